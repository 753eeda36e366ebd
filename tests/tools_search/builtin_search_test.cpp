/*
 * Tests the built-in fallback search by building temporary trees with TempTree and calling
 * fallback_search through a helper that compiles the query with RE2 and an optional glob. Each hit
 * is compared as "path:line:text". The cases cover the order files are walked in, the skipping of
 * dot entries, links and binary files, and carriage-return trimming. They also cover lines that
 * are not UTF-8, glob filtering, the limit with its truncated flag, and how paths are written. A
 * seeded random test checks the block reader against a plain line-by-line reader over a file of
 * more than a megabyte.
 */
#include "tools/builtin_search.hpp"

#include "tools/path_guard.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

using zoravik::testing::TempTree;

// Logging is off, so a bad pattern only fails the expectation and the search still runs. A null
// glob leaves the matcher empty, so no filter applies.
RipgrepResponse search(const std::filesystem::path& root, const std::string& query,
                       std::uint64_t limit = 100, const char* glob = nullptr) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 regex(query, options);
  EXPECT_TRUE(regex.ok()) << regex.error();
  std::optional<SearchGlob> matcher;
  if (glob != nullptr) matcher = SearchGlob::compile(glob);
  return fallback_search(root, regex, matcher, limit);
}

std::vector<std::string> hit_texts(const RipgrepResponse& response) {
  std::vector<std::string> out;
  for (const auto& hit : *response.data) {
    out.push_back(hit.path + ":" + std::to_string(hit.line_number) + ":" + hit.line);
  }
  return out;
}

using Hits = std::vector<std::string>;

TEST(BuiltinSearch, EmptyRootGivesAnEmptySuccess) {
  TempTree tree;
  const auto response = search(tree.base(), "x");
  EXPECT_TRUE(response.ok);
  ASSERT_TRUE(response.data.has_value());
  EXPECT_TRUE(response.data->empty());
  EXPECT_FALSE(response.truncated);
  EXPECT_EQ(response.engine, "pure_drav");
  EXPECT_FALSE(response.error.has_value());
}

TEST(BuiltinSearch, DotEntriesAreSkippedButADotRootIsSearched) {
  TempTree tree;
  // The root itself starts with a dot and is still searched; only entries below it are skipped,
  // whether at the top (.git, .env) or deeper (src/.hidden).
  const auto root = tree.dir(".workspace");
  tree.file(".workspace/.git/config", "needle\n");
  tree.file(".workspace/.env", "needle\n");
  tree.file(".workspace/src/.hidden/deep.txt", "needle\n");
  tree.file(".workspace/src/main.txt", "a needle here\n");
  EXPECT_EQ(hit_texts(search(root, "needle")), (Hits{"src/main.txt:1:a needle here"}));
}

TEST(BuiltinSearch, ZeroByteInTheFirst512BytesMarksAFileBinary) {
  TempTree tree;
  tree.file("early.bin", std::string("needle\n") + '\0' + "\nneedle\n");
  std::string late(600, 'x');
  late += "\nneedle\n";
  late.push_back('\0');
  late += "\nneedle again\n";
  tree.file("late.txt", late);
  std::string boundary(511, 'y');
  boundary.push_back('\0');
  tree.file("boundary.bin", boundary + "\nneedle\n");
  std::string after(512, 'z');
  after.push_back('\0');
  tree.file("after.txt", after + "\nneedle\n");

  auto hits = hit_texts(search(tree.base(), "needle"));
  // Sorted because the order across files follows the directory listing.
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (Hits{"after.txt:2:needle", "late.txt:2:needle", "late.txt:4:needle again"}));
}

TEST(BuiltinSearch, CrLfLinesLoseTheirCarriageReturnOnlyBeforeALineFeed) {
  TempTree tree;
  tree.file("crlf.txt", "one hit\r\ntwo\r\nthree hit\r");
  const auto response = search(tree.base(), "hit");
  ASSERT_EQ(response.data->size(), 2u);
  EXPECT_EQ((*response.data)[0].line, "one hit");
  EXPECT_EQ((*response.data)[0].line_number, 1u);
  EXPECT_EQ((*response.data)[1].line, "three hit\r");
  EXPECT_EQ((*response.data)[1].line_number, 3u);
  // '$' sees the end of the text, before the "\r\n".
  EXPECT_EQ(hit_texts(search(tree.base(), "hit$")), (Hits{"crlf.txt:1:one hit"}));
  // This matches only because the "\r" before the line feed was removed.
  EXPECT_EQ(hit_texts(search(tree.base(), "^two$")), (Hits{"crlf.txt:2:two"}));
}

TEST(BuiltinSearch, LinesThatAreNotUtf8AreSkippedButCounted) {
  TempTree tree;
  tree.file("mixed.txt", "first\nbad \xff needle\nneedle on three\n");
  EXPECT_EQ(hit_texts(search(tree.base(), "needle")), (Hits{"mixed.txt:3:needle on three"}));
}

TEST(BuiltinSearch, LimitOneAndTheThreeTruncatedCases) {
  {
    TempTree tree;
    tree.file("a.txt", "hit one\nhit two\n");
    // Two hits with a limit of 1: the first is returned, and the second is still unread, so the
    // result is truncated.
    const auto response = search(tree.base(), "hit", 1);
    EXPECT_EQ(hit_texts(response), (Hits{"a.txt:1:hit one"}));
    EXPECT_TRUE(response.truncated);
  }
  {
    TempTree tree;
    tree.file("a.txt", "nothing\nlast hit\n");
    // The one hit is on the last line of the only file, so nothing is left after the limit is
    // reached and the result is not truncated.
    const auto response = search(tree.base(), "hit", 1);
    EXPECT_EQ(hit_texts(response), (Hits{"a.txt:2:last hit"}));
    EXPECT_FALSE(response.truncated);
  }
  {
    // The last line of a file gives the last hit; a further entry of the walk (here an empty
    // folder, which is never searched) still counts.
    TempTree tree;
    tree.file("a.txt", "nothing\nlast hit\n");
    tree.dir("empty");
    const auto response = search(tree.base(), "hit", 1);
    EXPECT_EQ(hit_texts(response), (Hits{"a.txt:2:last hit"}));
    // The folder may come before or after the file in the listing; after it, it truncates.
    bool folder_after_file = false;
    bool seen_file = false;
    for (const auto& entry : std::filesystem::directory_iterator(tree.base())) {
      if (entry.path().filename() == "a.txt") seen_file = true;
      if (entry.path().filename() == "empty") folder_after_file = seen_file;
    }
    // The flag depends on whether the empty folder is listed after the file.
    EXPECT_EQ(response.truncated, folder_after_file);
  }
  {
    // Only dot-entries follow: they never count.
    TempTree tree;
    tree.file("a.txt", "last hit\n");
    tree.file(".b", "hit\n");
    tree.file(".c/d", "hit\n");
    const auto response = search(tree.base(), "hit", 1);
    EXPECT_EQ(hit_texts(response), (Hits{"a.txt:1:last hit"}));
    // Dot entries are skipped, so nothing that counts is left after the hit.
    EXPECT_FALSE(response.truncated);
  }
}

TEST(BuiltinSearch, AnExpressionMatchingEmptyTextHitsEveryLineUpToTheLimit) {
  TempTree tree;
  tree.file("a.txt", "one\n\nthree\nfour\n");
  const auto response = search(tree.base(), "x*", 3);
  EXPECT_EQ(hit_texts(response), (Hits{"a.txt:1:one", "a.txt:2:", "a.txt:3:three"}));
  EXPECT_TRUE(response.truncated);
}

TEST(BuiltinSearch, LinksAreNeitherSearchedNorEntered) {
  TempTree outside;
  outside.file("secret.txt", "needle outside\n");
  TempTree tree;
  tree.file("real/inside.txt", "needle inside\n");
  // There are three links: one to a file inside the tree, one to a folder inside it, and one to a
  // tree outside. The real file is found only once, and the outside file is never found.
  std::filesystem::create_symlink(tree.base() / "real/inside.txt", tree.base() / "file-link.txt");
  std::filesystem::create_directory_symlink(tree.base() / "real", tree.base() / "dir-link");
  std::filesystem::create_directory_symlink(outside.base(), tree.base() / "outside-link");
  EXPECT_EQ(hit_texts(search(tree.base(), "needle")), (Hits{"real/inside.txt:1:needle inside"}));
}

TEST(BuiltinSearch, HitsComeInWalkOrderThenLineOrder) {
  TempTree tree;
  for (const char* name : {"b.txt", "a.txt", "z/y.txt", "z/x/w.txt", "m.txt", "c/d.txt"}) {
    tree.file(name, std::string("hit 1 ") + name + "\nmiss\nhit 3\n");
  }
  // The order the file system lists the entries, each folder before its contents.
  Hits expected;
  for (auto it = std::filesystem::recursive_directory_iterator(tree.base());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const auto relative = std::filesystem::relative(it->path(), tree.base()).generic_string();
    expected.push_back(relative + ":1:hit 1 " + relative);
    expected.push_back(relative + ":3:hit 3");
  }
  EXPECT_EQ(hit_texts(search(tree.base(), "hit")), expected);
}

TEST(BuiltinSearch, GlobFiltersTheRelativePath) {
  TempTree tree;
  tree.file("top.rs", "hit\n");
  tree.file("src/deep/lib.rs", "hit\n");
  tree.file("src/notes.md", "hit\n");
  auto rs = hit_texts(search(tree.base(), "hit", 100, "*.rs"));
  std::sort(rs.begin(), rs.end());
  EXPECT_EQ(rs, (Hits{"src/deep/lib.rs:1:hit", "top.rs:1:hit"}));
  EXPECT_EQ(hit_texts(search(tree.base(), "hit", 100, "src/*.md")), (Hits{"src/notes.md:1:hit"}));
  // A glob that does not compile means no filter.
  EXPECT_EQ(search(tree.base(), "hit", 100, "[oops").data->size(), 3u);
}

TEST(BuiltinSearch, PathsAreLossyTextWithBackslashesKeptInNames) {
  TempTree tree;
  // The backslash is a character of the file name, not a separator, and it stays in the reported
  // path.
  tree.file("dir/back\\slash.txt", "needle\n");
  // The 0xFF byte in this name is reported as U+FFFD in the hit path.
  tree.file(
      "bad\xff"
      "name.txt",
      "needle\n");
  auto hits = hit_texts(search(tree.base(), "needle"));
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (Hits{"bad\uFFFDname.txt:1:needle", "dir/back\\slash.txt:1:needle"}));
  // The same text as the path guard gives for the file.
  for (const auto* name : {"dir/back\\slash.txt",
                           "bad\xff"
                           "name.txt"}) {
    // Each reported path must be the text that relative_slash_path gives for the same file.
    const auto relative = relative_slash_path(tree.base(), tree.base() / name);
    ASSERT_TRUE(relative.has_value());
    EXPECT_NE(std::find(hits.begin(), hits.end(), *relative + ":1:needle"), hits.end()) << name;
  }
}

TEST(BuiltinSearch, ARootThatIsAFileIsSearchedWithAnEmptyPath) {
  TempTree tree;
  const auto file = tree.file("only.txt", "x\nneedle\n");
  // When the root is the file itself, the relative path is empty, so the hit text starts with ":".
  EXPECT_EQ(hit_texts(search(file, "needle")), (Hits{":2:needle"}));
}

// The block reader must give exactly what reading line by line gives.
Hits reference_search(const std::filesystem::path& file, const std::string& name,
                      const RE2& regex) {
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Hits hits;
  std::uint64_t number = 0;
  std::size_t at = 0;
  // Every line counts toward the number, even one that is later dropped. After a final line feed,
  // no empty extra line is produced.
  while (at < content.size()) {
    const std::size_t newline = content.find('\n', at);
    std::string line =
        content.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
    at = newline == std::string::npos ? content.size() : newline + 1;
    ++number;
    // A "\r" is cut only when a line feed follows it, as in the block reader.
    if (newline != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    bool valid = true;
    // In the generator below, 0xFF is the only byte that can make a line invalid, so this check is
    // enough.
    for (unsigned char c : line) valid = valid && c != 0xFF;
    if (valid && RE2::PartialMatch(line, regex)) {
      hits.push_back(name + ":" + std::to_string(number) + ":" + line);
    }
  }
  return hits;
}

TEST(BuiltinSearch, BlockReadingAgreesWithLineByLineReading) {
  TempTree tree;
  // The fixed seed makes the same content on every run.
  std::mt19937 random(7);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "needle", "Needle", "\r",
                                          "x",     "  ",   "\xff",  "数据",   "end"};
  std::string content;
  // Over a megabyte, so that lines cross the read blocks, plus one line longer than a block.
  while (content.size() < 1'200'000) {
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) content += words[random() % words.size()];
    content += (random() % 7 == 0) ? "\r\n" : "\n";
    // Each pass adds at most 11 words of up to 6 bytes plus 2 line-end bytes, which is 68 bytes.
    // That is less than the 99-byte window, so the 700,000-byte line is added exactly once, and
    // always at the start of a line.
    if (content.size() > 400'000 && content.size() < 400'100) {
      content += std::string(700'000, 'q') + "needle" + "\n";
    }
  }
  // The final line has no line feed, so its trailing "\r" stays in its text.
  content += "needle at the end without a line feed\r";
  tree.file("big.txt", content);
  for (const std::string query :
       {"needle", "Needle", "^needle", "needle$", "end$", "^$", "a.*needle", "(?i)NEEDLE", "数据",
        "\\bx\\b", "[^a-z]needle", "gamma\\s*$", "\\Aalpha", "q{5}needle", "(?s).", "(?-m:^)beta",
        "beta\\s*gamma", "ne+dle", "nee?dle", "x?needle", "ne(ed)?le", "a|needle", "alpha\\.?beta",
        "[ab]eta\\S", "needle\\r", "数据+",
        // a plain text ending in a raw "\r": found before "\r\n", but no line's text holds it
        "needle\r"}) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 regex(query, options);
    ASSERT_TRUE(regex.ok()) << query;
    const auto expected = reference_search(tree.base() / "big.txt", "big.txt", regex);
    // Only the first 1000 expected hits are compared, and the result is truncated exactly when
    // more than 1000 exist.
    const auto response = fallback_search(tree.base(), regex, std::nullopt, 1000);
    const Hits limited(expected.begin(),
                       expected.begin() + std::min<std::size_t>(expected.size(), 1000));
    EXPECT_EQ(hit_texts(response), limited) << query;
    EXPECT_EQ(response.truncated, expected.size() > 1000) << query;
  }
}

}  // namespace
}  // namespace zoravik::tools

namespace zoravik::tools {
namespace {

// Case-insensitive texts are looked for in a lower-case copy of each block, eight bytes at a
// time: capitals at the ends of the range, next to the bytes just outside it, at every offset.
TEST(BuiltinSearch, CaseInsensitiveTextsAreFoundInEveryCaseAtEveryOffset) {
  TempTree tree;
  std::string content;
  Hits expected;
  int line = 0;
  for (int offset = 0; offset < 9; ++offset) {
    // "@Z[Z" and "`z{z" use the bytes just below and above the letter ranges. Lowering them the
    // wrong way would make a false match. The offsets 0 to 8 move each spelling across an
    // eight-byte group.
    for (const std::string spelled : {"AZAZ", "azaz", "aZaZ", "@Z[Z", "`z{z"}) {
      content += std::string(static_cast<std::size_t>(offset), '.') + spelled + ".\n";
      ++line;
      // Only the spellings that start with a letter are real case variants of "azaz".
      if (spelled[0] == 'a' || spelled[0] == 'A') {
        expected.push_back("f.txt:" + std::to_string(line) + ":" +
                           std::string(static_cast<std::size_t>(offset), '.') + spelled + ".");
      }
    }
  }
  tree.file("f.txt", content);
  EXPECT_EQ(hit_texts(search(tree.base(), "(?i:azaz)")), expected);
}

}  // namespace
}  // namespace zoravik::tools
