// The content search through the real tools service on loopback, with curl as the client.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools_server/tools_server.hpp"

namespace zoravik::tools {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class Workspace {
 public:
  Workspace() {
    std::random_device seed;
    root_ = fs::temp_directory_path() /
            ("zoravik-search-service-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH")) {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The real service with the search route wired to the real search.
class SearchService {
 public:
  SearchService() {
    auto [sender, receiver] = rt::oneshot_channel(runtime_.executor());
    sender_.emplace(std::move(sender));
    tools_server::ToolHandlers handlers;
    asio::thread_pool* blocking = &runtime_.blocking_pool();
    handlers.ripgrep_search =
        [blocking](RipgrepRequest request) -> asio::awaitable<nlohmann::json> {
      auto response = co_await handle_ripgrep_search(std::move(request), *blocking);
      co_return write_ripgrep_response(response);
    };
    asio::ip::tcp::acceptor listener(asio::make_strand(runtime_.io()),
                                     {asio::ip::make_address("127.0.0.1"), 0});
    port_ = listener.local_endpoint().port();
    served_ = asio::co_spawn(
        runtime_.io(),
        tools_server::serve_tools_server(std::move(listener),
                                         tools_server::build_tools_router(std::move(handlers)),
                                         std::move(receiver)),
        asio::use_future);
  }
  ~SearchService() {
    sender_.reset();
    served_.wait_for(std::chrono::seconds(10));
  }

  // POSTs the body with curl; the status code and the body as received.
  std::pair<int, std::string> post(const std::string& body) const {
    platform::Command command;
    command.program = *curl_;
    command.args = {"-sS",
                    "-X",
                    "POST",
                    "-H",
                    "content-type: application/json",
                    "--data-binary",
                    body,
                    "-w",
                    "\n%{http_code}",
                    "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/ripgrep_search"};
    command.stdin_mode = platform::Stdio::Null;
    command.stdout_mode = platform::Stdio::Capture;
    command.stderr_mode = platform::Stdio::Capture;
    const auto run = platform::run_captured(command);
    EXPECT_TRUE(run.has_value());
    if (!run) return {0, ""};
    const std::string& out = run->stdout_bytes;
    const auto split = out.rfind('\n');
    return {std::atoi(out.c_str() + split + 1), out.substr(0, split)};
  }

 private:
  // Looked up before any test hides programs from PATH.
  std::optional<fs::path> curl_ = platform::find_on_path("curl");
  rt::Runtime runtime_{2, 2};
  std::optional<rt::OneShotSender> sender_;
  std::future<void> served_;
  unsigned short port_ = 0;
};

std::string request(const Workspace& workspace, const std::string& query,
                    std::optional<std::uint64_t> limit = std::nullopt) {
  nlohmann::json body{{"root", workspace.root().string()}, {"query", query}};
  if (limit) body["limit"] = *limit;
  return body.dump();
}

class SearchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  }
};

TEST_F(SearchServiceTest, BothEnginesAnswerWithTheSameSortedJson) {
  Workspace workspace;
  workspace.write("src/a.txt", "one\nthe needle: here\n");
  SearchService service;
  const std::string expected_data =
      R"({"data":[{"line":"the needle: here","line_number":2,"path":"src/a.txt"}],)";
  if (platform::find_on_path("rg")) {
    const auto [status, body] = service.post(request(workspace, "needle"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, expected_data + R"("engine":"rg_exe","ok":true,"truncated":false})");
  }
  ScopedPath hidden(workspace.root().string() + "/no-programs-here");
  const auto [status, body] = service.post(request(workspace, "needle"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, expected_data + R"("engine":"pure_drav","ok":true,"truncated":false})");
}

TEST_F(SearchServiceTest, RefusalsAndFailuresAreOkFalseWithStatus200) {
  Workspace workspace;
  SearchService service;
  {
    const auto [status, body] = service.post(request(workspace, "(a+)+"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(
        body,
        R"({"error":"检测到灾难性正则模式（嵌套量词），可能引发 ReDoS 攻击：(a+)+","ok":false,"truncated":false})");
  }
  {
    const auto [status, body] = service.post(request(workspace, " \t "));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, R"({"error":"query 不能为空","ok":false,"truncated":false})");
  }
  {
    nlohmann::json missing{{"root", (workspace.root() / "missing").string()}, {"query", "x"}};
    const auto [status, body] = service.post(missing.dump());
    EXPECT_EQ(status, 200);
    const auto reply = nlohmann::json::parse(body);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("IO 错误: ", 0), 0u) << body;
  }
  {
    const auto [status, body] = service.post(request(workspace, "(unclosed"));
    EXPECT_EQ(status, 200);
    const auto reply = nlohmann::json::parse(body);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("正则编译失败: ", 0), 0u) << body;
  }
}

TEST_F(SearchServiceTest, TheLimitRuleAndTruncated) {
  Workspace workspace;
  std::string lines;
  for (int i = 0; i < 250; ++i) lines += "hit\n";
  workspace.write("many.txt", lines);
  workspace.write("a.txt", "hit\n");
  workspace.write("b.txt", "hit\n");
  SearchService service;
  ScopedPath hidden(workspace.root().string() + "/no-programs-here");
  for (const auto& [limit, count] :
       std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>>{
           {std::nullopt, 100}, {0, 200}, {5000, 200}, {2, 2}}) {
    const auto [status, body] = service.post(request(workspace, "hit", limit));
    EXPECT_EQ(status, 200);
    const auto reply = nlohmann::json::parse(body);
    EXPECT_EQ(reply["data"].size(), count) << body.substr(0, 200);
    EXPECT_EQ(reply["truncated"], true);
  }
}

}  // namespace
}  // namespace zoravik::tools
