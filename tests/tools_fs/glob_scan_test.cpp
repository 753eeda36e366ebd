/*
 * Tests handle_glob_scan end to end on a temporary tree. The request's root is "work" under the
 * tree, and each response is compared as its JSON text. Matches are listed relative to the root,
 * files only, in code-point order and depth first. Limits, truncation, links inside and outside
 * the root, concurrent removal, refused patterns, logging of pattern errors and bad roots are all
 * covered.
 */
#include "tools/glob_scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

using testing::TempTree;

class GlobScan : public ::testing::Test {
 protected:
  // The default limit of 200 is the value the scan also falls back to for limits out of range.
  GlobScanResponse scan(std::string pattern, std::uint64_t limit = 200) {
    return handle_glob_scan(GlobScanRequest{(tree / "work").string(), std::move(pattern), limit});
  }
  // Comparing the whole serialised body checks field names, key order and the truncated flag
  // together.
  static std::string body(const GlobScanResponse& response) { return to_json(response).dump(); }

  TempTree tree;
};

TEST_F(GlobScan, ListsFilesInCodePointOrderDepthFirst) {
  tree.file("work/a.txt");
  tree.file("work/B.txt");
  tree.file("work/src/main.rs");
  tree.file("work/src/lib/mod.rs");
  tree.file("work/src/A.rs");
  tree.dir("work/empty");
  // 'B' sorts before 'a' and "src/A.rs" before "src/lib/mod.rs" because order follows code points,
  // not case; "src/lib" is fully listed before "src/main.rs", and the empty directory is never
  // listed.
  EXPECT_EQ(body(scan("**/*")),
            R"({"data":["B.txt","a.txt","src/A.rs","src/lib/mod.rs","src/main.rs"],)"
            R"("ok":true,"truncated":false})");
  EXPECT_EQ(body(scan("src/*.rs")),
            R"({"data":["src/A.rs","src/main.rs"],"ok":true,"truncated":false})");
  // An empty pattern matches nothing and is not an error.
  EXPECT_EQ(body(scan("")), R"({"data":[],"ok":true,"truncated":false})");
  EXPECT_EQ(body(scan("nothing*")), R"({"data":[],"ok":true,"truncated":false})");
  // A leading "./" is accepted, and the listed path comes back without it.
  EXPECT_EQ(body(scan("./src/main.rs")), R"({"data":["src/main.rs"],"ok":true,"truncated":false})");
}

TEST_F(GlobScan, HiddenNamesAreAllowedInPatterns) {
  tree.file("work/.git/config");
  tree.file("work/.git/HEAD");
  tree.file("work/.env");
  // "HEAD" precedes "config" because 'H' is below 'c'.
  EXPECT_EQ(body(scan(".git/*")),
            R"({"data":[".git/HEAD",".git/config"],"ok":true,"truncated":false})");
  // ".*" also meets "." and "..": directories, and ".." lies outside; neither is listed.
  EXPECT_EQ(body(scan(".*")), R"({"data":[".env"],"ok":true,"truncated":false})");
}

TEST_F(GlobScan, LimitAndTruncation) {
  for (int i = 0; i < 3; ++i) tree.file("work/f" + std::to_string(i));
  // Exactly the limit and nothing after: not truncated.
  EXPECT_EQ(body(scan("f*", 3)), R"({"data":["f0","f1","f2"],"ok":true,"truncated":false})");
  EXPECT_EQ(body(scan("f*", 2)), R"({"data":["f0","f1"],"ok":true,"truncated":true})");
  // Exactly the limit, then a matching directory: truncated, though it would not be listed.
  tree.dir("work/fz");
  // The directory "fz" matches after the third file, so truncated turns true while data stays at
  // three files.
  EXPECT_EQ(body(scan("f*", 3)), R"({"data":["f0","f1","f2"],"ok":true,"truncated":true})");
  EXPECT_EQ(body(scan("f*", 4)), R"({"data":["f0","f1","f2"],"ok":true,"truncated":false})");
}

TEST_F(GlobScan, LimitOutsideOneToThousandMeansTwoHundred) {
  // 1002 files, so every limit below leaves some unlisted and each response is truncated.
  for (int i = 0; i < 1002; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "work/f%04d", i);
    tree.file(name);
  }
  // Zero, anything above 1000 and the largest value all fall back to 200; 1 and 1000 are kept as
  // given.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, 200}, {5000, 200}, {1000, 1000}, {1, 1}, {1001, 200}, {UINT64_MAX, 200}};
  for (const auto& [limit, count] : cases) {
    const auto response = scan("*", limit);
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(response.data->size(), count) << limit;
    EXPECT_TRUE(response.truncated) << limit;
  }
}

// Relative links ("in", "in_file.rs", "src/loop") stay inside "work"; "out" and "out_file.txt" are
// absolute links to a sibling of "work".
TEST_F(GlobScan, LinksInsideAndOutsideTheRoot) {
  tree.file("work/src/main.rs");
  tree.file("outside/secret.txt");
  tree.link("work/in", "src");
  tree.link("work/in_file.rs", "src/main.rs");
  tree.link("work/out", tree / "outside");
  tree.link("work/out_file.txt", tree / "outside/secret.txt");
  // "loop" points back up to "work", a cycle the scan must end rather than follow forever.
  tree.link("work/src/loop", "..");
  // Targets are listed under their own path, so a file can appear twice; outside ones never.
  EXPECT_EQ(body(scan("**/*")),
            R"({"data":["src/main.rs","src/main.rs","src/main.rs"],"ok":true,"truncated":false})");
}

TEST_F(GlobScan, FilesRemovedWhileListedKeepTheNamesTheyHadInTheirFolder) {
  // Two threads create and remove files while the folder is listed: a file the walk holds may be
  // gone by the time it is named, and must still be named as it was spelled in its folder.
  tree.dir("work");
  std::atomic<bool> stop{false};
  // Each thread cycles through 50 names of its own parity, c0000 to c0098 or c0001 to c0099,
  // creating and removing each at once.
  const auto churn = [&](int first) {
    for (int round = 0; !stop; ++round) {
      char name[32];
      std::snprintf(name, sizeof name, "c%04d.txt", first + 2 * (round % 50));
      const auto path = tree / "work" / name;
      std::FILE* file = std::fopen(path.c_str(), "w");
      if (file != nullptr) std::fclose(file);
      std::remove(path.c_str());
    }
  };
  std::thread even(churn, 0);
  std::thread odd(churn, 1);
  const std::regex spelled(R"(c\d{4}\.txt)");
  std::vector<std::string> misnamed;
  // Stops early after five misnamed entries, so a failure shows a few examples quickly.
  for (int request = 0; request < 3000 && misnamed.size() < 5; ++request) {
    const auto response = scan("*");
    ASSERT_TRUE(response.ok);
    for (const std::string& name : *response.data) {
      // Any listed name not spelled exactly like c followed by four digits and ".txt" is counted
      // as misnamed.
      if (!std::regex_match(name, spelled)) misnamed.push_back(name);
    }
  }
  stop = true;
  even.join();
  odd.join();
  EXPECT_EQ(misnamed, std::vector<std::string>{});
}

TEST_F(GlobScan, PatternRefusals) {
  tree.dir("work");
  const std::string work = (tree / "work").string();
  // Error positions count characters over the root plus "/" plus the pattern, so the '[' right
  // after the root's slash sits at the root's length plus one.
  const std::size_t bracket = work.size() + 1;  // ASCII temp path: bytes are characters
  struct Case {
    std::string pattern, body;
  };
  const std::vector<Case> cases = {
      {"/x/*", R"({"error":"pattern 不允许为绝对路径: /x/*","ok":false,"truncated":false})"},
      {"../*", R"({"error":"pattern 包含穿越段: ../*","ok":false,"truncated":false})"},
      {"a/../b", R"({"error":"pattern 包含穿越段: a/../b","ok":false,"truncated":false})"},
      {"[", R"({"error":"glob pattern 错误: Pattern syntax error near position )" +
                std::to_string(bracket) +
                R"(: invalid range pattern","ok":false,"truncated":false})"},
      {"a/***",
       R"({"error":"glob pattern 错误: Pattern syntax error near position )" +
           std::to_string(bracket + 4) +
           R"(: wildcards are either regular `*` or recursive `**`","ok":false,"truncated":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(body(scan(c.pattern)), c.body) << c.pattern;
}

TEST_F(GlobScan, PatternErrorIsLoggedAsWarning) {
  tree.dir("work");
  log::Capture capture;
  scan("[");
  // The logged text is the full pattern, root and all, and the reported position is the index of
  // its final '['.
  const std::string text = (tree / "work").string() + "/[";
  EXPECT_TRUE(capture.contains(log::Level::Warn, "zoravik_desktop::tools::glob_scan",
                               "glob pattern error: " + text +
                                   " -> Pattern syntax error near position " +
                                   std::to_string(text.size() - 1) + ": invalid range pattern"));
}

TEST_F(GlobScan, MissingRootGivesTheGuardText) {
  // "work" is never created here, so the root itself is missing.
  EXPECT_EQ(body(scan("*")),
            R"j({"error":"IO 错误: No such file or directory (os error 2)","ok":false,)j"
            R"("truncated":false})");
}

TEST_F(GlobScan, RootWhoseCanonicalNameIsNotUtf8) {
  // The folder name ends in a byte that is not valid UTF-8, and "work" links to it; the request is
  // valid text, but the root's canonical name is not.
  tree.file("caf\xe9/a.txt");
  tree.link("work", "caf\xe9");
  EXPECT_EQ(body(scan("*")), R"({"error":"pattern 含非法 UTF-8","ok":false,"truncated":false})");
}

TEST_F(GlobScan, RootWithWildcardCharactersIsTakenLiterally) {
  tree.file("work/[x]*?/a.txt");
  // The root holds '[', '*' and '?', which must be taken as plain characters, so only the pattern
  // "*" is matched.
  const auto response = handle_glob_scan(GlobScanRequest{(tree / "work/[x]*?").string(), "*", 200});
  EXPECT_EQ(body(response), R"({"data":["a.txt"],"ok":true,"truncated":false})");
}

}  // namespace
}  // namespace zoravik::tools
