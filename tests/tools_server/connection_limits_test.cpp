// What one connection can make the service hold: bytes of a request that never ends, and time
// while it sends nothing.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace zoravik::tools_server::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr std::size_t kMiB = 1024 * 1024;

struct Stream {
  std::size_t sent = 0;  // bytes the server took before it ended the connection
  bool ended = false;    // the server closed (or reset) the connection
  std::string received;
};

// Sends `head`, then `piece` again and again until the server ends the connection or `most`
// bytes have gone; then reads what the server answered.
Stream stream_until_closed(unsigned short port, const std::string& head, const std::string& piece,
                           std::size_t most) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  Stream result;
  boost::system::error_code error;
  asio::write(socket, asio::buffer(head), error);
  while (!error && result.sent < most) {
    result.sent += asio::write(socket, asio::buffer(piece), error);
  }
  result.ended = static_cast<bool>(error);
  // A server that took everything is still reading: there is no answer to wait for.
  if (result.ended) asio::read(socket, asio::dynamic_buffer(result.received), error);
  return result;
}

// A chunk's size line (and so its extension) or a trailer has to be held whole to be read: each is
// bounded by the connection's buffer, past which the request is refused and the connection ends.
TEST(ToolsServerConnectionLimits, AnEndlessChunkExtensionOrTrailerIsRefusedAfterABoundedAmount) {
  // The refusal's drain and the sockets' buffers let through a few MiB more than the bound.
  constexpr std::size_t kMostSent = 32 * kMiB;
  RunningServer server(echo_handlers(), {.idle_timeout = 5s, .transfer_timeout = 5s});
  const std::string tool_head =
      "POST /api/v1/glob_scan HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string health_head =
      "GET /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"extension of a tool's body", tool_head + "2;ext=", 400},
      {"extension of an ignored body", health_head + "2;ext=", 400},
      {"trailer of a tool's body", tool_head + "2\r\n{}\r\n0\r\nx-trailer: ", 400},
  };
  const std::string piece(64 * 1024, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream result = stream_until_closed(server.port(), c.head, piece, kMostSent);
    EXPECT_TRUE(result.ended) << "the server took " << result.sent << " bytes";
    EXPECT_TRUE(result.received.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << result.received.substr(0, 200);
  }
}

ConnectionTimeouts short_times() {
  return {.idle_timeout = 200ms, .transfer_timeout = 200ms};
}

// Each connection is left waiting by its client; the server ends it once the (shortened) time is
// up. exchange() itself gives up after a long guard time, which would leave `closed` false.
TEST(ToolsServerConnectionLimits, AConnectionLeftWaitingIsClosedByTheServer) {
  RunningServer server(echo_handlers(), short_times());
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"never sends a request", "", 0},
      {"idle after an answer", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 1},
      {"never completes its head", "GET /health HTTP/1.1\r\nHost: local", 0},
      {"never sends its whole body",
       "POST /api/v1/glob_scan HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/json\r\n"
       "Content-Length: 10\r\n\r\n{",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawExchange result = exchange(server.port(), c.bytes);
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.replies.size(), c.answers) << result.received;
  }
}

// A tool that takes longer than the time-outs is not cut off: only waiting for the client is.
TEST(ToolsServerConnectionLimits, ToolWorkIsNotBoundedByTheConnectionTimes) {
  auto gate = std::make_shared<Gate>(asio::system_executor());
  RunningServer server(echo_handlers(gate), short_times());
  std::future<RawExchange> searched = std::async(std::launch::async, [&] {
    return exchange(server.port(),
                    "POST /api/v1/ripgrep_search HTTP/1.1\r\nHost: localhost\r\n"
                    "content-type: application/json\r\nConnection: close\r\nContent-Length: 27\r\n"
                    "\r\n{\"root\":\"r\",\"query\":\"q\"}   ");
  });
  gate->wait_for_arrival();
  // Several times the limits pass while the tool works: a second connection is opened and closed
  // by the server meanwhile, which takes at least one time-out.
  EXPECT_TRUE(exchange(server.port(), "").closed);
  EXPECT_TRUE(exchange(server.port(), "").closed);
  gate->open();
  const RawExchange result = searched.get();
  ASSERT_EQ(result.replies.size(), 1u) << result.received;
  EXPECT_EQ(result.replies[0].status, 200);
}

// An answer far larger than the sockets' buffers is written as the client takes it, step after
// step, until the last byte: it arrives whole. The client's time per step is long here, so that a
// busy machine that stalls the reading thread cannot end the answer early.
TEST(ToolsServerConnectionLimits, AnAnswerLargerThanTheSocketBuffersArrivesWhole) {
  const std::string content(32 * kMiB, 'x');
  ToolHandlers handlers = echo_handlers();
  handlers.read_file = [&content](tools::ReadFileRequest,
                                  const LoopTenancy&) -> asio::awaitable<ToolAnswer> {
    co_return WrittenAnswer{R"({"content":")" + content + R"(","ok":true})"};
  };
  RunningServer server(std::move(handlers), {.idle_timeout = 200ms, .transfer_timeout = 30s});
  const std::string body = R"({"root":"r","path":"p"})";
  const RawExchange result =
      exchange(server.port(),
               "POST /api/v1/read_file HTTP/1.1\r\nHost: localhost\r\n"
               "content-type: application/json\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(result.replies.size(), 1u);
  EXPECT_EQ(result.replies[0].status, 200);
  EXPECT_EQ(result.replies[0].body.size(), content.size() + 24);
  EXPECT_EQ(result.replies[0].header("content-length"), std::to_string(content.size() + 24));
}

}  // namespace
}  // namespace zoravik::tools_server::testing
