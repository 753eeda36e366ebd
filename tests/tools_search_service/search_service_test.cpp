// The content search through the real tools service on loopback, with curl as the client.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/platform.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools_fs/fixture.hpp"
#include "tools_server/server_fixture.hpp"

namespace zoravik::tools {
namespace {

namespace fs = std::filesystem;
using tools_server::testing::curl;
using tools_server::testing::HttpReply;
using tools_server::testing::RunningServer;
using zoravik::testing::TempTree;

// This program's settings with rg looked for only in a folder without it.
RgSettings without_rg(const TempTree& workspace) {
  // Starts from this program's own rg settings so that only the lookup changes: with no exe_dir
  // and a search path that names a folder that does not exist, the service has no rg to run, and
  // the tests expect the built-in engine, reported as "pure_drav".
  RgSettings settings = rg_settings_of_this_program();
  settings.exe_dir = std::nullopt;
  settings.search_path = (workspace.base() / "no-such-folder").string();
  return settings;
}

// The service with its routes wired to the real tools, on a free loopback port.
class SearchService {
 public:
  SearchService() = default;
  // Wires the real tools with these rg settings; the default constructor wires them with the
  // service's usual settings, so on a machine with rg either engine may answer.
  explicit SearchService(RgSettings rg_settings) : server_(std::move(rg_settings)) {}

  // Posts the body unchanged as JSON to the search route. The reply is the last one curl printed,
  // and its status is checked by each test.
  HttpReply post(const std::string& body) const {
    return curl({"-X", "POST", "-H", "content-type: application/json", "--data-binary", body,
                 server_.url("/api/v1/ripgrep_search")});
  }

 private:
  RunningServer server_;
};

// Builds the search request with root set to the workspace's base folder. The limit key is written
// only when a limit is given, so nullopt exercises the service's default rather than a sent value.
std::string request(const TempTree& workspace, const std::string& query,
                    std::optional<std::uint64_t> limit = std::nullopt) {
  nlohmann::json body{{"root", workspace.base().string()}, {"query", query}};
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
  TempTree workspace;
  workspace.file("src/a.txt", "one\nthe needle: here\n");
  SearchService service;
  const std::string expected_data =
      R"({"data":[{"line":"the needle: here","line_number":2,"path":"src/a.txt"}],)";
  // The rg half runs only where rg is on the path, but the built-in half always runs. Both must
  // give the same data text byte for byte, with keys in sorted order, and may differ only in the
  // engine field.
  if (platform::find_on_path("rg")) {
    const auto reply = service.post(request(workspace, "needle"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, expected_data + R"("engine":"rg_exe","ok":true,"truncated":false})");
  }
  const SearchService builtin_only(without_rg(workspace));
  const auto reply = builtin_only.post(request(workspace, "needle"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, expected_data + R"("engine":"pure_drav","ok":true,"truncated":false})");
}

TEST_F(SearchServiceTest, RefusalsAndFailuresAreOkFalseWithStatus200) {
  TempTree workspace;
  SearchService service;
  {
    // A nested quantifier is refused before any search: the answer has no data key, and truncated
    // is false.
    const auto reply = service.post(request(workspace, "(a+)+"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(
        reply.body,
        R"({"error":"检测到灾难性正则模式（嵌套量词），可能引发 ReDoS 攻击：(a+)+","ok":false,"truncated":false})");
  }
  {
    // A query made only of spaces and a tab counts as empty.
    const auto reply = service.post(request(workspace, " \t "));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"error":"query 不能为空","ok":false,"truncated":false})");
  }
  {
    // A root that does not exist fails as an IO error. Only the message's prefix is checked, since
    // the rest comes from the system.
    nlohmann::json missing{{"root", (workspace.base() / "missing").string()}, {"query", "x"}};
    const auto reply = service.post(missing.dump());
    EXPECT_EQ(reply.status, 200);
    const auto json = nlohmann::json::parse(reply.body);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["error"].get<std::string>().rfind("IO 错误: ", 0), 0u) << reply.body;
  }
  {
    const auto reply = service.post(request(workspace, "(unclosed"));
    EXPECT_EQ(reply.status, 200);
    const auto json = nlohmann::json::parse(reply.body);
    EXPECT_EQ(json["error"].get<std::string>().rfind("正则编译失败: ", 0), 0u) << reply.body;
  }
}

// The workspace holds 250 + 1 + 1 = 252 matching lines, more than any case returns, so every
// answer is truncated. Per the cases, no limit gives 100, 0 and 5000 both give 200, and 2 gives 2.
TEST_F(SearchServiceTest, TheLimitRuleAndTruncated) {
  TempTree workspace;
  std::string lines;
  for (int i = 0; i < 250; ++i) lines += "hit\n";
  workspace.file("many.txt", lines);
  workspace.file("a.txt", "hit\n");
  workspace.file("b.txt", "hit\n");
  const SearchService service(without_rg(workspace));
  for (const auto& [limit, count] :
       std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>>{
           {std::nullopt, 100}, {0, 200}, {5000, 200}, {2, 2}}) {
    const auto reply = service.post(request(workspace, "hit", limit));
    EXPECT_EQ(reply.status, 200);
    const auto json = nlohmann::json::parse(reply.body);
    EXPECT_EQ(json["data"].size(), count) << reply.body.substr(0, 200);
    EXPECT_EQ(json["truncated"], true);
  }
}

// Lowers this process's descriptor limit to a few above what is open now, for one scope.
class FewDescriptors {
 public:
  // Counts the entries of /proc/self/fd, which include the iterator's own descriptor, and sets
  // only the soft limit to that count plus spare. The hard limit is kept so that the destructor
  // can raise the soft limit back.
  explicit FewDescriptors(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit lowered = saved_;
    lowered.rlim_cur = open + spare;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Puts back both limits exactly as read, so later tests in this process are not starved of
  // descriptors.
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(SearchServiceTest, DeepTreeIsSearchedWithFewDescriptors) {
  // One descriptor per folder level would run out long before the bottom.
  TempTree workspace;
  std::string deep;
  // Builds a path of 1000 "d/" levels. With only 64 spare descriptors, a walk that held one open
  // per level could not reach needle.txt.
  for (int level = 0; level < 1000; ++level) deep += "d/";
  workspace.file(deep + "needle.txt", "the needle\n");
  workspace.file("top.txt", "a needle on top\n");
  const SearchService service(without_rg(workspace));
  // Declared outside the scope so that the limit is back to normal before the reply is parsed and
  // checked.
  HttpReply reply;
  {
    FewDescriptors few(64);
    reply = service.post(request(workspace, "needle"));
  }
  EXPECT_EQ(reply.status, 200);
  const auto answer = nlohmann::json::parse(reply.body);
  // Compared as a set because the order of hits from the two files is not asserted.
  std::set<std::string> paths;
  for (const auto& hit : answer["data"]) paths.insert(hit["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{deep + "needle.txt", "top.txt"})) << reply.body;
  EXPECT_EQ(answer["engine"], "pure_drav");
}

}  // namespace
}  // namespace zoravik::tools
