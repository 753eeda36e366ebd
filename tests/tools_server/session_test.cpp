// One connection's session on its own, and how connections are spread over the event loops.
#include "tools_server/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "server_fixture.hpp"

namespace zoravik::tools_server::testing {
namespace {

using asio::ip::tcp;

// A session is spawned and every other reference to it dropped before its loop ever runs: the
// coroutine's frame alone must keep it alive (under AddressSanitizer a session owned from outside
// is read after it was freed).
TEST(ToolsServerSession, OwnsItselfHoweverLateItStarts) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  {
    auto registry = std::make_shared<ConnectionRegistry>(io.get_executor(), 1);
    const std::size_t loop = registry->claim_loop();
    asio::co_spawn(
        io,
        serve_connection(acceptor.accept(), build_tools_router(echo_handlers()), registry, loop),
        asio::detached);
  }
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(client, asio::buffer(request));
  io.run();

  std::string received;
  boost::system::error_code error;
  asio::read(client, asio::dynamic_buffer(received), error);
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_TRUE(received.ends_with(R"({"ok":true,"version":"0.0.3"})")) << received;
}

TEST(ToolsServerSession, ConnectionsFillALoopBeforeTheNextIsWoken) {
  constexpr std::size_t kPerLoop = ConnectionRegistry::kConnectionsPerLoop;
  asio::io_context io;
  ConnectionRegistry registry(io.get_executor(), 3);
  std::vector<std::size_t> claimed;
  for (std::size_t i = 0; i < 3 * kPerLoop + 3; ++i) claimed.push_back(registry.claim_loop());
  // Loop 0 fills up, then loop 1, then loop 2; once all are full, the quietest takes the next.
  for (std::size_t i = 0; i < 3 * kPerLoop; ++i) EXPECT_EQ(claimed[i], i / kPerLoop) << i;
  EXPECT_EQ(claimed[3 * kPerLoop], 0u);
  EXPECT_EQ(claimed[3 * kPerLoop + 1], 1u);
  EXPECT_EQ(claimed[3 * kPerLoop + 2], 2u);
  // A connection of the full loop 2 ends: the loop with room again takes the next.
  registry.give_back_loop(2);
  registry.give_back_loop(2);
  EXPECT_EQ(registry.claim_loop(), 2u);
}

TEST(ToolsServerSession, ALoopHeldByItsOneConnectionTakesNoOtherAndOneLoopStaysOpen) {
  asio::io_context io;
  ConnectionRegistry registry(io.get_executor(), 3);
  EXPECT_EQ(registry.claim_loop(), 0u);
  // Alone on loop 0: it may keep its work there, and new connections go elsewhere meanwhile.
  ASSERT_TRUE(registry.hold_alone(0));
  EXPECT_FALSE(registry.hold_alone(0));
  EXPECT_EQ(registry.claim_loop(), 1u);
  EXPECT_EQ(registry.claim_loop(), 1u);
  // Loop 1 serves two connections: neither may hold it.
  EXPECT_FALSE(registry.hold_alone(1));
  EXPECT_EQ(registry.claim_loop(), 1u);
  registry.give_back_loop(1);
  registry.give_back_loop(1);
  ASSERT_TRUE(registry.hold_alone(1));
  // Loop 2 is the last open one: its lone connection may not close it.
  EXPECT_EQ(registry.claim_loop(), 2u);
  EXPECT_FALSE(registry.hold_alone(2));
  EXPECT_EQ(registry.claim_loop(), 2u);
  registry.release_alone(0);
  registry.release_alone(1);
  // Open again: loop 0 has room and is the busiest with room after loop 2.
  EXPECT_EQ(registry.claim_loop(), 2u);
}

}  // namespace
}  // namespace zoravik::tools_server::testing
