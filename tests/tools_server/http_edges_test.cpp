// The HTTP layer's edges on raw connections: bodies that nobody reads, requests that name their
// destination ambiguously, and versions other than 1.0 and 1.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace zoravik::tools_server::testing {
namespace {

// The exact body every /health answer carries. It is checked on the answer to the trailing health
// request, to show that it was read as a request of its own.
constexpr const char* kHealthBody = R"({"ok":true,"version":"0.0.3"})";
// Asks the server to close once it has answered, so that reading until the end shows every
// answer the connection got.
constexpr const char* kLastHealth =
    "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// One raw request, sent as bytes without any framing added, and the status expected of its first
// answer.
struct RawCase {
  std::string name;
  std::string request;
  int status;
};

class HttpEdgesTest : public ::testing::Test {
 protected:
  // Each test gets its own server with echoing handlers, so no connection state carries over
  // between tests.
  RunningServer server_{echo_handlers()};

  // The request gets exactly one answer, with this status and in HTTP/1.1, and the connection
  // ends after it: whatever was sent after the request stays unanswered.
  void expect_one_answer_then_close(const RawCase& c) {
    SCOPED_TRACE(c.name);
    const RawExchange result = exchange(server_.port(), c.request);
    // closed is true only when the read ended by end of file or a reset, not when exchange's guard
    // timer cancelled it.
    EXPECT_TRUE(result.closed);
    ASSERT_EQ(result.replies.size(), 1u) << result.received;
    EXPECT_EQ(result.replies[0].status, c.status);
    EXPECT_EQ(result.replies[0].header("connection"), "close");
    EXPECT_TRUE(result.received.starts_with("HTTP/1.1 ")) << result.received;
  }
};

TEST_F(HttpEdgesTest, AnUnreadBodyIsSkippedAndTheConnectionServesTheNextRequest) {
  const std::string json = R"({"root":"r","path":"p"})";
  // Each case's body is complete and no larger than kMaxBodyBytes; the largest case sends exactly
  // kMaxBodyBytes bytes and must still be skipped.
  const std::vector<RawCase> cases = {
      {"health with a body",
       "GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", 200},
      {"health with a chunked body",
       "GET /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200},
      {"health with a body of the largest size taken",
       "GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(kMaxBodyBytes) + "\r\n\r\n" + std::string(kMaxBodyBytes, 'x'),
       200},
      {"unknown path", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
       404},
      {"wrong method", "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
       405},
      {"tool without a JSON type",
       "POST /api/v1/read_file HTTP/1.1\r\nHost: localhost\r\ncontent-type: text/plain\r\n"
       "Content-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json,
       415},
      {"foreign origin",
       "POST /api/v1/read_file HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n"
       "content-type: application/json\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json,
       403},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    // kLastHealth follows on the same connection. Two answers with the health body show that the
    // first body was skipped whole: any byte left over would have been read as the start of the
    // next request.
    const RawExchange result = exchange(server_.port(), c.request + kLastHealth);
    EXPECT_TRUE(result.closed);
    ASSERT_EQ(result.replies.size(), 2u) << result.received.substr(0, 400);
    EXPECT_EQ(result.replies[0].status, c.status);
    // The first answer carries no connection header, which shows the server kept the connection
    // open for the next request.
    EXPECT_FALSE(result.replies[0].has("connection"));
    EXPECT_EQ(result.replies[1].status, 200);
    EXPECT_EQ(result.replies[1].body, kHealthBody);
  }
}

// In both cases the body is never fully sent: the first announces kMaxBodyBytes + 1 bytes but
// sends only "abc", and the second sends nothing. The server answers the head and then closes
// rather than wait for the body.
TEST_F(HttpEdgesTest, ABodyThatCannotBeSkippedEndsTheConnectionAfterTheAnswer) {
  const std::vector<RawCase> cases = {
      {"over the body limit",
       "GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(kMaxBodyBytes + 1) + "\r\n\r\nabc",
       200},
      // Such a client sends its body only once told to go on, which it never is here.
      {"waiting to be told to go on",
       "GET /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
       "Expect: 100-continue\r\n\r\n",
       200},
  };
  for (const RawCase& c : cases) expect_one_answer_then_close(c);
}

TEST_F(HttpEdgesTest, AmbiguousDestinationsAreRefusedAndTheConnectionCloses) {
  const std::vector<RawCase> refused = {
      {"two hosts, loopback first",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"two equal hosts", "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
       400},
      {"two hosts in HTTP/1.0", "GET /health HTTP/1.0\r\nHost: localhost\r\nHost: x\r\n\r\n", 400},
      {"two origins, loopback first",
       "GET /health HTTP/1.1\r\nHost: localhost\r\nOrigin: http://127.0.0.1:3000\r\n"
       "Origin: http://evil.example\r\n\r\n",
       400},
      {"HTTP/1.1 without a host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"absolute target with a foreign authority",
       "GET http://evil.example/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"absolute target whose loopback name is user information",
       "GET http://127.0.0.1@evil.example/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"tool request with two hosts",
       "POST /api/v1/read_file HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n"
       "content-type: application/json\r\nContent-Length: 9\r\n\r\n[\"r\",\"p\"]",
       400},
  };
  // The trailing health request is appended, and it must stay unanswered: a refusal ends the
  // connection instead of going on to the next request.
  for (const RawCase& c : refused) {
    expect_one_answer_then_close({c.name, c.request + kLastHealth, c.status});
  }

  // These are sent alone, without kLastHealth. The first case names port 1, not the server's port,
  // and is still served, so only the loopback host of the absolute target decides.
  const std::vector<RawCase> served = {
      {"absolute target with a loopback authority",
       "GET http://127.0.0.1:1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       200},
      {"absolute target in capitals with a query",
       "GET HTTP://LOCALHOST/health?x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       200},
      {"HTTP/1.0 without a host", "GET /health HTTP/1.0\r\n\r\n", 200},
  };
  for (const RawCase& c : served) {
    SCOPED_TRACE(c.name);
    const RawExchange result = exchange(server_.port(), c.request);
    ASSERT_EQ(result.replies.size(), 1u) << result.received;
    EXPECT_EQ(result.replies[0].status, c.status);
    EXPECT_EQ(result.replies[0].body, kHealthBody);
  }
}

// A body framed by anything but "chunked" alone would be read by us as no body at all, and its
// bytes as the next request, while a proxy or the client reads them as the body.
TEST_F(HttpEdgesTest, TransferCodingsOtherThanChunkedAloneAreRefusedAndTheConnectionCloses) {
  // Follows the head directly. If the server took the codings as framing no body, it would answer
  // this as a second request; exactly one answer shows it did not.
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const auto with_coding = [&](std::string version, std::string codings) {
    return "GET /health HTTP/" + version + "\r\nHost: localhost\r\n" + codings + "\r\n" + smuggled;
  };
  // Codings that cannot be parsed, that leave chunked out of last place, or that sit beside a
  // length get 400. Well-formed lists that end in chunked but also hold another coding get 501.
  const std::vector<RawCase> cases = {
      {"unknown coding", with_coding("1.1", "Transfer-Encoding: xchunked\r\n"), 400},
      {"chunked not last", with_coding("1.1", "Transfer-Encoding: chunked, identity\r\n"), 400},
      {"a coding without chunked", with_coding("1.1", "Transfer-Encoding: gzip\r\n"), 400},
      {"an empty coding list", with_coding("1.1", "Transfer-Encoding: ,\r\n"), 400},
      {"a coding beside a length",
       with_coding("1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"), 400},
      {"chunked in a later line than another coding",
       with_coding("1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501},
      {"a coding before chunked", with_coding("1.1", "Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"any coding in HTTP/1.0", with_coding("1.0", "Transfer-Encoding: chunked\r\n"), 400},
  };
  for (const RawCase& c : cases) expect_one_answer_then_close(c);
}

// A well-formed version other than 1.0 or 1.1 gets 505. A version line that does not match the
// HTTP/digit.digit shape, or a request line with a stray space, gets 400.
TEST_F(HttpEdgesTest, OtherVersionsAreNotSupportedAndMalformedOnesAreBadRequests) {
  const std::vector<RawCase> cases = {
      {"a space inside the target", "GET /hea lth HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"two spaces before the version", "GET /health  HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"HTTP/1.2", "GET /health HTTP/1.2\r\nHost: localhost\r\n\r\n", 505},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\nHost: localhost\r\n\r\n", 505},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"HTTP/0.9 named", "GET /health HTTP/0.9\r\n\r\n", 505},
      {"letters for digits", "GET /health HTTP/1.x\r\nHost: localhost\r\n\r\n", 400},
      {"two-digit major", "GET /health HTTP/11.0\r\nHost: localhost\r\n\r\n", 400},
      {"lower-case name", "GET /health http/1.1\r\nHost: localhost\r\n\r\n", 400},
  };
  for (const RawCase& c : cases) expect_one_answer_then_close(c);
}

}  // namespace
}  // namespace zoravik::tools_server::testing
