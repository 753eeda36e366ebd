// read_file and glob_scan through the real tools service on loopback, with curl as the client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "tools_fs/fixture.hpp"
#include "tools_server/server_fixture.hpp"

namespace zoravik::tools {
namespace {

using testing::TempTree;
using tools_server::testing::RunningServer;

// POSTs a JSON body with curl; the answer as "<status> <body>", so a table reads "200 {...}".
std::string post(const RunningServer& server, const std::string& route, const std::string& body) {
  const auto reply = tools_server::testing::curl(
      {"-H", "content-type: application/json", "--data-binary", body, server.url(route)});
  return std::to_string(reply.status) + " " + reply.body;
}

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump();
}

class FileToolsOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("work/hello.txt", "héllo\n");
    tree.file("work/empty.txt", "");
    tree.file("work/latin1.txt", "caf\xe9");
    tree.file("work/bom.txt", "\xef\xbb\xbfhi");
    tree.file("work/B.md", "b");
    tree.file("work/a.md", "a");
    tree.dir("work/c.md");
    tree.file("work/src/lib.rs", "");
    tree.file("work/.git/config", "[core]");
    tree.file("outside/secret.txt", "secret");
    tree.link("work/in.rs", "src/lib.rs");
    tree.link("work/out", tree / "outside");
    tree.link("work/src/cycle", "..");
  }
  std::string work() const { return (tree / "work").string(); }
  std::string read(const std::string& path, bool binary = false) const {
    return post(service, "/api/v1/read_file",
                R"({"root":)" + quoted(work()) + R"(,"path":)" + quoted(path) +
                    (binary ? R"(,"binary":true})" : "}"));
  }
  std::string glob(const std::string& pattern, std::optional<int> limit = std::nullopt) const {
    return post(service, "/api/v1/glob_scan",
                R"({"root":)" + quoted(work()) + R"(,"pattern":)" + quoted(pattern) +
                    (limit ? R"(,"limit":)" + std::to_string(*limit) : "") + "}");
  }

  TempTree tree;
  RunningServer service;  // the real route table
};

TEST_F(FileToolsOverHttp, ReadFile) {
  EXPECT_EQ(read("hello.txt"), R"(200 {"content":"héllo\n","ok":true})");
  EXPECT_EQ(read("hello.txt", true), R"(200 {"base64":"aMOpbGxvCg==","ok":true})");
  EXPECT_EQ(read("empty.txt"), R"(200 {"content":"","ok":true})");
  EXPECT_EQ(read("empty.txt", true), R"(200 {"base64":"","ok":true})");
  EXPECT_EQ(read(" src "), R"(200 {"error":"不是文件或不存在:  src ","ok":false})");
  EXPECT_EQ(read("latin1.txt"),
            R"(200 {"error":"文件不是合法 UTF-8 文本，请用 binary=true 读取","ok":false})");
  EXPECT_EQ(read("latin1.txt", true), R"(200 {"base64":"Y2Fm6Q==","ok":true})");
  EXPECT_EQ(read("bom.txt"), "200 {\"content\":\"\xef\xbb\xbfhi\",\"ok\":true}");
  EXPECT_EQ(read(".git/config"),
            R"(200 {"error":"包含隐藏目录段 (.开头): .git/config","ok":false})");
  EXPECT_EQ(read("out/secret.txt"), R"(200 {"error":"路径跳出工作区根: )" + work() + " -> " +
                                        (tree / "outside/secret.txt").string() +
                                        R"(","ok":false})");
}

TEST_F(FileToolsOverHttp, GlobScan) {
  EXPECT_EQ(glob("*.md"), R"(200 {"data":["B.md","a.md"],"ok":true,"truncated":false})");
  EXPECT_EQ(glob("*.md", 1), R"(200 {"data":["B.md"],"ok":true,"truncated":true})");
  // The limit reached, then a matching directory: truncated; nothing after the limit: not.
  EXPECT_EQ(glob("*.md", 2), R"(200 {"data":["B.md","a.md"],"ok":true,"truncated":true})");
  EXPECT_EQ(glob("*.md", 3), R"(200 {"data":["B.md","a.md"],"ok":true,"truncated":false})");
  EXPECT_EQ(glob(".git/*"), R"(200 {"data":[".git/config"],"ok":true,"truncated":false})");
  EXPECT_EQ(glob("**/*.rs"),
            R"(200 {"data":["src/lib.rs","src/lib.rs"],"ok":true,"truncated":false})");
  EXPECT_EQ(glob("out/*"), R"(200 {"data":[],"ok":true,"truncated":false})");
  EXPECT_EQ(glob(""), R"(200 {"data":[],"ok":true,"truncated":false})");
  EXPECT_EQ(glob("/etc/*"),
            R"(200 {"error":"pattern 不允许为绝对路径: /etc/*","ok":false,"truncated":false})");
  EXPECT_EQ(glob("../*"),
            R"(200 {"error":"pattern 包含穿越段: ../*","ok":false,"truncated":false})");
  EXPECT_EQ(glob("["), R"(200 {"error":"glob pattern 错误: Pattern syntax error near position )" +
                           std::to_string(work().size() + 1) +
                           R"(: invalid range pattern","ok":false,"truncated":false})");
}

TEST_F(FileToolsOverHttp, LimitZeroAndTooLargeMeanTwoHundred) {
  for (int i = 0; i < 201; ++i) tree.file("work/many/f" + std::to_string(1000 + i));
  for (const int limit : {0, 5000}) {
    const std::string answer = glob("many/*", limit);
    EXPECT_TRUE(answer.starts_with(R"(200 {"data":["many/f1000",)")) << limit;
    EXPECT_TRUE(answer.ends_with(R"("many/f1199"],"ok":true,"truncated":true})")) << limit;
  }
}

}  // namespace
}  // namespace zoravik::tools
