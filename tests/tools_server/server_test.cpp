// The tools service on a loopback port, driven by curl.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "logging/log.hpp"
#include "platform/process.hpp"
#include "server_fixture.hpp"

namespace zoravik::tools_server::testing {
namespace {

constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";
constexpr const char* kJsonHeader = "content-type: application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

class ToolsServerTest : public ::testing::Test {
 protected:
  RunningServer server_{echo_handlers()};

  HttpReply post(const std::string& path, const std::string& body,
                 std::vector<std::string> extra = {"-H", kJsonHeader}) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server_.url(path));
    return curl(args);
  }
};

void expect_any_origin(const HttpReply& reply) {
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_EQ(reply.header("vary"), kVary);
  EXPECT_EQ(reply.headers.count("vary") ? reply.headers.at("vary").size() : 0u, 1u);
}

TEST_F(ToolsServerTest, HealthAnswersWithItsFixedBody) {
  const HttpReply get = curl({server_.url("/health")});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-type"), "application/json");
  EXPECT_EQ(get.body, R"({"ok":true,"version":"0.0.3"})");
  EXPECT_EQ(get.header("content-length"), "29");
  expect_any_origin(get);

  const HttpReply head = curl({"-I", server_.url("/health")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "29");
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(curl({server_.url("/health?probe=1")}).status, 200);
  EXPECT_EQ(curl({"-X", "GET", "--data-binary", "ignored", server_.url("/health")}).status, 200);
}

TEST_F(ToolsServerTest, UnknownPathsAndWrongMethods) {
  for (const char* path : {"/health/", "/HEALTH", "//health", "/api/v1/read_file/", "/"}) {
    const HttpReply reply = curl({"--path-as-is", server_.url(path)});
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_TRUE(reply.body.empty()) << path;
    expect_any_origin(reply);
  }
  const HttpReply post_health = post("/health", "{}");
  EXPECT_EQ(post_health.status, 405);
  EXPECT_EQ(post_health.header("allow"), "GET,HEAD");
  expect_any_origin(post_health);
  const HttpReply get_tool = curl({server_.url("/api/v1/read_file")});
  EXPECT_EQ(get_tool.status, 405);
  EXPECT_EQ(get_tool.header("allow"), "POST");
  EXPECT_TRUE(get_tool.body.empty());
  expect_any_origin(get_tool);
}

struct FailureRow {
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  int status;
  std::string text;
};

TEST_F(ToolsServerTest, RequestsThatNeverReachATool) {
  const std::string unsupported = "Expected request with `Content-Type: application/json`";
  const std::vector<FailureRow> rows = {
      {"/api/v1/read_file",
       {"-H", "Content-Type:"},
       R"({"root":"r","path":"p"})",
       415,
       unsupported},
      {"/api/v1/read_file",
       {"-H", "content-type: text/plain"},
       R"({"root":"r","path":"p"})",
       415,
       unsupported},
      {"/api/v1/glob_scan", {"-H", "content-type: application/jsonx"}, "{}", 415, unsupported},
      {"/api/v1/glob_scan", {"-H", "content-type: application/"}, "{}", 415, unsupported},
      {"/api/v1/glob_scan", {"-H", "content-type: text/json"}, "{}", 415, unsupported},
      {"/api/v1/read_file",
       {"-H", kJsonHeader},
       "",
       400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"/api/v1/read_file",
       {"-H", kJsonHeader},
       R"({"root":"r",)",
       400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 12"},
      {"/api/v1/glob_scan",
       {"-H", kJsonHeader},
       R"({"pattern":"abcdef"})",
       422,
       "Failed to deserialize the JSON body into the target type: missing field `root` at line 1 "
       "column 20"},
      {"/api/v1/ripgrep_search",
       {"-H", kJsonHeader},
       R"({"root":"r","query":"q","glob":5})",
       422,
       "Failed to deserialize the JSON body into the target type: glob: invalid type: integer "
       "`5`, expected a string at line 1 column 32"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.body + " " + row.headers.back());
    const HttpReply reply = post(row.path, row.body, row.headers);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.text);
    EXPECT_EQ(reply.header("content-type"), kText);
    expect_any_origin(reply);
  }
}

TEST_F(ToolsServerTest, ToolAnswersComeInTheSortedEnvelope) {
  const HttpReply read = post("/api/v1/read_file", R"({"root":"r","path":"p"} trailing bytes)");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.header("content-type"), "application/json");
  EXPECT_EQ(read.body, R"({"binary":false,"ok":true,"path":"p","root":"r"})");
  expect_any_origin(read);

  for (const char* type : {"application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.api+json", "application/json;charset=\"utf-8\""}) {
    EXPECT_EQ(
        post("/api/v1/glob_scan", R"(["r","*.md"])", {"-H", std::string("content-type: ") + type})
            .body,
        R"({"limit":200,"ok":true,"pattern":"*.md"})")
        << type;
  }
  EXPECT_EQ(post("/api/v1/ripgrep_search", R"({"root":"r","query":"needle"})").body,
            R"({"data":[{"line":"needle","line_number":1,"path":"a.txt"}],"ok":true,)"
            R"("truncated":false})");
}

std::filesystem::path write_body_file(std::size_t size) {
  // A valid read_file request padded with an ignored string to exactly `size` bytes.
  const std::string head = R"({"root":"r","path":"p","pad":")";
  const std::string tail = R"("})";
  std::string body = head + std::string(size - head.size() - tail.size(), 'x') + tail;
  const auto path = std::filesystem::temp_directory_path() /
                    ("zoravik-body-" + std::to_string(::getpid()) + "-" + std::to_string(size));
  std::ofstream(path, std::ios::binary) << body;
  return path;
}

TEST_F(ToolsServerTest, BodyLimitIsTwoMebibytes) {
  const auto exact = write_body_file(kMaxBodyBytes);
  const auto over = write_body_file(kMaxBodyBytes + 1);
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";

  EXPECT_EQ(post("/api/v1/read_file", "@" + exact.string()).status, 200);
  const HttpReply refused = post("/api/v1/read_file", "@" + over.string());
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, too_large);
  EXPECT_EQ(refused.header("content-type"), kText);

  // Without a declared length the limit applies while the chunks arrive.
  const std::vector<std::string> with_type = {"-H", kJsonHeader, "-H",
                                              "Transfer-Encoding: chunked"};
  EXPECT_EQ(post("/api/v1/read_file", "@" + exact.string(), with_type).status, 200);
  const HttpReply chunked_over = post("/api/v1/read_file", "@" + over.string(), with_type);
  EXPECT_EQ(chunked_over.status, 413);
  EXPECT_EQ(chunked_over.body, too_large);

  // A content type that is refused comes first, whatever the size.
  EXPECT_EQ(
      post("/api/v1/read_file", "@" + over.string(), {"-H", "content-type: text/plain"}).status,
      415);
  std::filesystem::remove(exact);
  std::filesystem::remove(over);
}

TEST_F(ToolsServerTest, CrossOriginAnswers) {
  for (const char* origin : {"http://localhost:3000", "http://127.0.0.1:4312", "https://localhost",
                             "http://[::1]:8080", "HTTP://LOCALHOST:1"}) {
    const HttpReply reply = curl({"-H", std::string("Origin: ") + origin, server_.url("/health")});
    EXPECT_EQ(reply.status, 200) << origin;
    EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
    EXPECT_EQ(reply.header("vary"), kVary);
  }
  for (const char* origin :
       {"http://evil.example", "null", "http://localhost.evil.example",
        "http://127.0.0.1.nip.io:80", "file://", "http://localhost/path", "ftp://localhost"}) {
    for (const char* path : {"/health", "/api/v1/read_file"}) {
      const HttpReply reply =
          curl({"-X", "POST", "-H", std::string("Origin: ") + origin, "-H", kJsonHeader,
                "--data-binary", R"(["r","p"])", server_.url(path)});
      EXPECT_EQ(reply.status, 403) << origin;
      EXPECT_TRUE(reply.body.empty());
      EXPECT_FALSE(reply.has("access-control-allow-origin")) << origin;
      EXPECT_EQ(reply.header("vary"), kVary);
    }
  }
  for (const char* host : {"evil.example", "evil.example:4312", "localhost.evil.example"}) {
    const HttpReply reply = curl({"-H", std::string("Host: ") + host, server_.url("/health")});
    EXPECT_EQ(reply.status, 403) << host;
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_EQ(curl({"-H", "Host: localhost:1", server_.url("/health")}).status, 200);
  EXPECT_EQ(curl({"-H", "Host: [::1]", server_.url("/health")}).status, 200);
}

TEST_F(ToolsServerTest, Preflight) {
  const HttpReply tool =
      curl({"-X", "OPTIONS", "-H", "Origin: http://localhost:3000", "-H",
            "Access-Control-Request-Method: POST", "-H",
            "Access-Control-Request-Headers: content-type", server_.url("/api/v1/read_file")});
  EXPECT_EQ(tool.status, 200);
  EXPECT_TRUE(tool.body.empty());
  EXPECT_EQ(tool.header("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(tool.header("access-control-allow-methods"), "*");
  EXPECT_EQ(tool.header("access-control-allow-headers"), "*");
  EXPECT_EQ(tool.header("vary"), kVary);
  EXPECT_EQ(tool.header("allow"), "POST");
  EXPECT_FALSE(tool.has("access-control-allow-credentials"));
  EXPECT_FALSE(tool.has("access-control-max-age"));

  const HttpReply health = curl({"-X", "OPTIONS", server_.url("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("allow"), "GET,HEAD");
  expect_any_origin(health);

  const HttpReply elsewhere = curl({"-X", "OPTIONS", server_.url("/nowhere")});
  EXPECT_EQ(elsewhere.status, 200);
  EXPECT_FALSE(elsewhere.has("allow"));
  EXPECT_EQ(elsewhere.header("access-control-allow-methods"), "*");

  const HttpReply foreign =
      curl({"-X", "OPTIONS", "-H", "Origin: https://evil.example", "-H",
            "Access-Control-Request-Method: POST", server_.url("/api/v1/read_file")});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.has("access-control-allow-methods"));
}

TEST(ToolsServerOrigins, ForeignRequestsReachNoHandler) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ToolHandlers handlers = echo_handlers();
  handlers.read_file = [calls](tools::ReadFileRequest,
                               const LoopTenancy&) -> asio::awaitable<ToolAnswer> {
    ++*calls;
    co_return nlohmann::json{{"ok", true}};
  };
  RunningServer server(std::move(handlers));
  const std::vector<std::string> request = {"-X",        "POST",          "-H",
                                            kJsonHeader, "--data-binary", R"(["r","p"])"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), request.begin(), request.end());
    extra.push_back(server.url("/api/v1/read_file"));
    return curl(extra).status;
  };
  EXPECT_EQ(with({"-H", "Origin: http://evil.example"}), 403);
  EXPECT_EQ(with({"-H", "Host: evil.example"}), 403);
  EXPECT_EQ(calls->load(), 0);
  EXPECT_EQ(with({"-H", "Origin: http://localhost:5173"}), 200);
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(ToolsServerTest, KeepAliveAndHttp10) {
  const CurlRun run = run_curl({"-sS", "-v", "-o", "/dev/null", "-o", "/dev/null",
                                server_.url("/health"), server_.url("/health")});
  EXPECT_NE(run.err.find("Re-using existing connection"), std::string::npos) << run.err;

  const auto replies = curl_all({"--http1.0", server_.url("/health"), server_.url("/health")});
  ASSERT_EQ(replies.size(), 2u);
  for (const HttpReply& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true,"version":"0.0.3"})");
  }
}

bool connection_refused(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  return error == asio::error::connection_refused;
}

TEST(ToolsServerShutdownTest, SlowRequestIsAnsweredThenTheConnectionCloses) {
  auto gate = std::make_shared<Gate>(asio::system_executor());
  RunningServer server(echo_handlers(gate));

  std::promise<std::string> output;
  std::thread client([&] {
    output.set_value(
        run_curl({"-sS", "-i", "-X", "POST", "-H", kJsonHeader, "--data-binary",
                  R"({"root":"r","query":"late"})", server.url("/api/v1/ripgrep_search")})
            .out);
  });
  gate->wait_for_arrival();
  server.shut_down();

  // The listener closes while the search is still held.
  bool refused = false;
  for (int attempt = 0; attempt < 500 && !refused; ++attempt) {
    refused = connection_refused(server.port());
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(server.wait_served(std::chrono::seconds(0)));

  gate->open();
  client.join();
  const std::string reply = output.get_future().get();
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("line":"late")"), std::string::npos) << reply;
  EXPECT_TRUE(server.wait_served(std::chrono::seconds(10)));
}

TEST(ToolsServerShutdownTest, DroppedSenderStopsLikeSending) {
  RunningServer server(echo_handlers());
  EXPECT_EQ(curl({server.url("/health")}).status, 200);
  server.shut_down(/*drop_instead=*/true);
  EXPECT_TRUE(server.wait_served(std::chrono::seconds(10)));
  EXPECT_TRUE(connection_refused(server.port()));
}

TEST(ToolsServerShutdownTest, IdleKeptAliveConnectionIsClosed) {
  RunningServer server(echo_handlers());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string received(512, '\0');
  const std::size_t n = socket.read_some(asio::buffer(received));
  EXPECT_NE(received.substr(0, n).find("200 OK"), std::string::npos);

  server.shut_down();
  boost::system::error_code error;
  socket.read_some(asio::buffer(received), error);  // ends when the server closes
  EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error;
  EXPECT_TRUE(server.wait_served(std::chrono::seconds(10)));
}

TEST(ToolsServerStart, TakenPortLogsAndKeepsRunning) {
  rt::Runtime runtime(2, 1);
  asio::ip::tcp::acceptor occupant(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto address = occupant.local_endpoint();
  auto [sender, receiver] = rt::oneshot_channel(runtime.executor());

  log::Capture capture;
  runtime.run_to_completion_here(start_tools_server(runtime, address, std::move(receiver),
                                                    build_tools_router(echo_handlers())));
  const auto records = capture.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, log::target::kToolsServer);
  EXPECT_EQ(records[0].message,
            "Drav tools HTTP server binding on 127.0.0.1:" + std::to_string(address.port()));
  EXPECT_EQ(records[1].level, log::Level::Error);
  EXPECT_EQ(records[1].target, log::target::kApp);
  EXPECT_EQ(records[1].message,
            "Failed to start the Drav tools HTTP server: Address already in use (os error 98)");
  EXPECT_EQ(records.size(), 2u);
  // The run time still works.
  EXPECT_EQ(runtime.run_to_completion_here([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(ToolsServerStart, ServesOnTheGivenAddress) {
  rt::Runtime runtime(2, 1);
  asio::ip::tcp::endpoint address;
  {
    asio::ip::tcp::acceptor probe(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});
    address = probe.local_endpoint();
  }
  auto [sender, receiver] = rt::oneshot_channel(runtime.executor());
  runtime.run_to_completion_here(start_tools_server(runtime, address, std::move(receiver),
                                                    build_tools_router(echo_handlers())));
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(address.port()) + "/health"}).body,
            R"({"ok":true,"version":"0.0.3"})");
  EXPECT_TRUE(sender.send());
}

}  // namespace
}  // namespace zoravik::tools_server::testing
