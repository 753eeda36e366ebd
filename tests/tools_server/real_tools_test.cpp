// The service wired to the real tools, over a small workspace built here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server_fixture.hpp"

namespace zoravik::tools_server::testing {
namespace {

class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each process gets its own folder, named by its process id, which TearDown removes whole.
    root_ = std::filesystem::temp_directory_path() /
            ("zoravik-tools-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "src");
    std::ofstream(root_ / "src" / "main.txt") << "alpha\nneedle here\n";
    std::ofstream(root_ / "notes.md") << "# notes\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Every tool answer must come with status 200 and a JSON type, refusals included: the "outside"
  // case checks ok false within a 200 answer.
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    const HttpReply reply = curl({"-X", "POST", "-H", "content-type: application/json",
                                  "--data-binary", body.dump(), server_.url(path)});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    return nlohmann::json::parse(reply.body);
  }

  std::filesystem::path root_;
  // Default-constructed, so the routes are wired to the real tools on the runtime's blocking pool.
  RunningServer server_;
};

TEST_F(RealToolsTest, ReadFileGlobScanAndSearch) {
  const auto read = post("/api/v1/read_file", {{"root", root_.string()}, {"path", "src/main.txt"}});
  EXPECT_EQ(read["ok"], true);
  EXPECT_EQ(read["content"], "alpha\nneedle here\n");

  // "../x" climbs above root and is answered with ok false and an error.
  const auto outside = post("/api/v1/read_file", {{"root", root_.string()}, {"path", "../x"}});
  EXPECT_EQ(outside["ok"], false);
  EXPECT_TRUE(outside.contains("error"));

  const auto glob = post("/api/v1/glob_scan", {{"root", root_.string()}, {"pattern", "**/*.md"}});
  EXPECT_EQ(glob["ok"], true);
  // Paths come back relative to root: notes.md lies at the top, and src/main.txt does not match
  // *.md.
  EXPECT_EQ(glob["data"], nlohmann::json::array({"notes.md"}));

  const auto search =
      post("/api/v1/ripgrep_search", {{"root", root_.string()}, {"query", "needle"}});
  EXPECT_EQ(search["ok"], true) << search.dump();
  ASSERT_EQ(search["data"].size(), 1u) << search.dump();
  EXPECT_EQ(search["data"][0]["line"], "needle here");
  // Line numbers count from 1, and the needle is on the file's second line.
  EXPECT_EQ(search["data"][0]["line_number"], 2);
}

}  // namespace
}  // namespace zoravik::tools_server::testing
