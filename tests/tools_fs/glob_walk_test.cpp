/*
 * Tests the glob matcher at two levels. The first is GlobComponent, which compiles one path
 * component and matches names by code point. The helpers chars and utf8_of convert between UTF-8
 * and code points for it. The second is GlobWalk, built from a full pattern text and the length of
 * its literal start folder, whose next yields items in order until it returns empty. Component
 * matching is checked on fixed cases and against a plain recursive matcher on random input. Walks
 * are checked for error positions, item order, dot entries, links and unreadable folders.
 */
#include "tools/glob_walk.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/utf8.hpp"
#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

using path_syntax::Style;
using testing::TempTree;

// Decodes UTF-8 into code points by stepping over each sequence with the length that
// sequence_length reports.
std::u32string chars(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(text, i);
    out.push_back(utf8::decode(text, i, n));
    i += n;
  }
  return out;
}

std::string utf8_of(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) utf8::append(out, c);
  return out;
}

// Compiles the whole pattern as a single component; a compile failure also fails the running test,
// so a case cannot pass just by being refused.
bool component_matches(std::string_view pattern, std::string_view name) {
  const std::u32string p = chars(pattern);
  auto component = GlobComponent::compile(p, 0, p.size(), 0, Style::Posix);
  EXPECT_TRUE(component) << pattern;
  return component && component->matches(chars(name));
}

TEST(GlobComponent, MatchesNames) {
  struct Case {
    std::string pattern, name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.rs", "main.rs", true},
      {"*.rs", "main.rsx", false},
      {"*", ".git", true},
      {"*", "", true},
      {"?", "ü", true},
      {"??", "ü", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*stdio*.h", "x_stdio_ext.h", true},
      {"*stdio*.h", "stdio.hpp", false},
      {"[abc]", "b", true},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[Z-a]", "_", true},
      {"Main.rs", "main.rs", false},
      {"*.RS", "a.rs", false},
      {"[*]", "*", true},
      {"[?]", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(component_matches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

// A plain recursive matcher over the same syntax, to hold the fast one against.
bool reference_match(std::u32string_view p, std::u32string_view n) {
  // An empty pattern matches only an empty name.
  if (p.empty()) return n.empty();
  if (p[0] == U'*') {
    // A doubled star is consumed as one wildcard; either form then tries every split of the rest
    // of the name, from empty to all of it.
    const std::size_t stars = p.size() > 1 && p[1] == U'*' ? 2 : 1;
    for (std::size_t k = 0; k <= n.size(); ++k) {
      if (reference_match(p.substr(stars), n.substr(k))) return true;
    }
    return false;
  }
  if (n.empty()) return false;
  if (p[0] == U'?') return reference_match(p.substr(1), n.substr(1));
  if (p[0] == U'[') {
    const bool negated = p.size() > 1 && p[1] == U'!';
    const std::size_t first = negated ? 2 : 1;
    // The search for ']' starts one past the first member, so a ']' in that place is a member and
    // not the end of the class.
    const std::size_t close = p.find(U']', first + 1);
    const std::u32string_view set = p.substr(first, close - first);
    bool inside = false;
    for (std::size_t k = 0; k < set.size();) {
      // A dash between two members makes an inclusive range; a dash with no member after it is
      // compared literally.
      if (k + 2 < set.size() && set[k + 1] == U'-') {
        inside |= set[k] <= n[0] && n[0] <= set[k + 2];
        k += 3;
      } else {
        inside |= set[k] == n[0];
        ++k;
      }
    }
    // The class must hold the character exactly when the class is not negated, and then the rest
    // of the pattern must match the rest of the name.
    return inside != negated && reference_match(p.substr(close + 1), n.substr(1));
  }
  return p[0] == n[0] && reference_match(p.substr(1), n.substr(1));
}

TEST(GlobComponent, AgreesWithAPlainRecursiveMatcher) {
  // The fixed seed makes every run draw the same patterns, so a failure reproduces.
  std::mt19937 random(12345);
  const std::u32string pattern_alphabet = U"ab.*?[]!-";
  const std::u32string name_alphabet = U"ab.-]!";
  const auto pick = [&](const std::u32string& alphabet, std::size_t max_length) {
    // The length is drawn from 0 to max_length inclusive, so empty patterns and names are tried
    // too.
    std::u32string out(random() % (max_length + 1), U' ');
    for (auto& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  int compiled = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::u32string pattern = pick(pattern_alphabet, 7);
    auto component = GlobComponent::compile(pattern, 0, pattern.size(), 0, Style::Posix);
    // Patterns that do not compile are skipped; the reference matcher is only run on ones that
    // compiled.
    if (!component) continue;
    ++compiled;
    for (int k = 0; k < 8; ++k) {
      const std::u32string name = pick(name_alphabet, 8);
      ASSERT_EQ(component->matches(name), reference_match(pattern, name))
          << utf8_of(pattern) << " ~ " << utf8_of(name);
    }
  }
  // Holds that at least a quarter of the 20000 random patterns compiled, so the comparison was not
  // nearly empty.
  EXPECT_GT(compiled, 5000);
}

// The text of the error for a pattern walked from a start folder of `start` (taken literally).
std::string create_error(std::string_view start, std::string_view rest) {
  const std::string text = std::string(start) + std::string(rest);
  // The start length is given in bytes of the text, while error positions are counted in
  // characters.
  auto walk = GlobWalk::create(text, start.size(), Style::Posix);
  return walk ? "" : walk.error().text();
}

// Positions are character indices over start and rest together: in "/w" + "/[" the '[' is at index
// 3.
TEST(GlobWalkPattern, ErrorsCountCharactersOverTheWholeText) {
  struct Case {
    std::string start, rest, expected;
  };
  // With "/wü" the '[' is character 4 although it is byte 5, since "ü" takes two bytes.
  const std::vector<Case> cases = {
      {"/w", "/[", "Pattern syntax error near position 3: invalid range pattern"},
      {"/wü", "/[", "Pattern syntax error near position 4: invalid range pattern"},
      {"/w", "/a/[]", "Pattern syntax error near position 5: invalid range pattern"},
      {"/w", "/[!]", "Pattern syntax error near position 3: invalid range pattern"},
      {"/w", "/***",
       "Pattern syntax error near position 5: wildcards are either regular `*` or recursive `**`"},
      {"/w", "/a**",
       "Pattern syntax error near position 3: recursive wildcards must form a single path "
       "component"},
      {"/w", "/**a",
       "Pattern syntax error near position 5: recursive wildcards must form a single path "
       "component"},
      // A class may not span a separator: the component holding its '[' is refused there.
      {"/w", "/x/[a/b]", "Pattern syntax error near position 5: invalid range pattern"},
      // The start folder is literal: its wildcard characters are no syntax.
      {"/w[", "/*", ""},
      {"/w", "/**/*.rs", ""},
      {"/w", "/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create_error(c.start, c.rest), c.expected) << c.start << c.rest;
  }
}

// Walks the pattern under the tree's base and returns each item's path with the base removed, with
// a '!' before items that carry an error.
std::vector<std::string> walk_all(const TempTree& tree, std::string_view pattern) {
  const std::string start = tree.base().string();
  const std::string text = start + "/" + std::string(pattern);
  // No style is given here, so the walk uses create's default.
  auto walk = GlobWalk::create(text, start.size());
  EXPECT_TRUE(walk) << pattern;
  std::vector<std::string> out;
  if (!walk) return out;
  while (auto item = walk->next()) {
    std::string path = item->path.substr(start.size());
    out.push_back(item->error ? "!" + path : path);
  }
  return out;
}

TEST(GlobWalk, OrderIsByCodePointDepthFirstAndDirectoriesAreItems) {
  TempTree tree;
  tree.file("B.txt");
  tree.file("a.txt");
  tree.file("a/z.txt");
  tree.file("a/b/c.txt");
  tree.file("\xc3\xa9.txt");
  tree.file("_.txt");
  EXPECT_EQ(walk_all(tree, "*"),
            (std::vector<std::string>{"/B.txt", "/_.txt", "/a", "/a.txt", "/\xc3\xa9.txt"}));
  // Depth first: everything under "/a" is listed before its sibling "/a.txt".
  EXPECT_EQ(walk_all(tree, "**/*"),
            (std::vector<std::string>{"/B.txt", "/_.txt", "/a", "/a/b", "/a/b/c.txt", "/a/z.txt",
                                      "/a.txt", "/\xc3\xa9.txt"}));
  EXPECT_EQ(walk_all(tree, "**/*.txt"),
            (std::vector<std::string>{"/B.txt", "/_.txt", "/a/b/c.txt", "/a/z.txt", "/a.txt",
                                      "/\xc3\xa9.txt"}));
  EXPECT_EQ(walk_all(tree, "a/**"), (std::vector<std::string>{"/a/b"}));
  EXPECT_EQ(walk_all(tree, "*/"), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(walk_all(tree, "a/b/c.txt"), (std::vector<std::string>{"/a/b/c.txt"}));
  EXPECT_EQ(walk_all(tree, "a/missing"), (std::vector<std::string>{}));
  // Unlike the scan, the walk keeps the "./" of the pattern in the paths it yields.
  EXPECT_EQ(walk_all(tree, "./a/?.txt"), (std::vector<std::string>{"/./a/z.txt"}));
}

TEST(GlobWalk, DotComponentsReachTheSpecialEntries) {
  TempTree tree;
  tree.file(".git/config");
  tree.file(".env");
  // ".*" reaches the special entries ".." and ".", which come before the real dot names, while "*"
  // reaches none of them.
  EXPECT_EQ(walk_all(tree, ".*"), (std::vector<std::string>{"/..", "/.", "/.env", "/.git"}));
  EXPECT_EQ(walk_all(tree, "*"), (std::vector<std::string>{"/.env", "/.git"}));
}

TEST(GlobWalk, FollowsLinksAndEndsLinkCycles) {
  TempTree tree;
  tree.file("real/f.txt");
  tree.link("real/loop", ".");
  tree.link("real/up", "..");
  tree.link("alias", "real");
  // "loop" and "up" lead back to folders on their own path and are not entered again; "alias"
  // reaches "real" from beside it, so its file is listed once through it.
  const auto items = walk_all(tree, "**/f.txt");
  EXPECT_EQ(items, (std::vector<std::string>{"/alias/f.txt", "/real/f.txt"}));
}

TEST(GlobWalk, MatchesAreNamedAsTheyLieInTheirFolders) {
  TempTree tree;
  tree.file("real/f.txt");
  tree.link("real/l.txt", "f.txt");
  tree.link("real/dangling", "missing");
  tree.link("alias", "real");
  const std::string start = tree.base().string();
  auto walk = GlobWalk::create(start + "/*/*", start.size());
  ASSERT_TRUE(walk);
  std::vector<std::pair<std::string, std::string>> named;
  while (auto item = walk->next()) {
    // The location is where each match really lies, kept beside the path it was reached by.
    named.emplace_back(item->path.substr(start.size()), item->location);
  }
  // A file reached through a linked folder lies in the real folder; a link is named by the file
  // it leads to; a dangling link names nothing.
  const std::string file = (tree / "real/f.txt").string();
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{{"/alias/dangling", ""},
                                                                     {"/alias/f.txt", file},
                                                                     {"/alias/l.txt", file},
                                                                     {"/real/dangling", ""},
                                                                     {"/real/f.txt", file},
                                                                     {"/real/l.txt", file}}));
}

TEST(GlobWalk, UnreadableDirectoryIsAnErrorItem) {
  // Root ignores the permission bits, so the folder would stay readable and the case could not be
  // shown.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempTree tree;
  tree.file("closed/x.txt");
  tree.file("open/y.txt");
  std::filesystem::permissions(tree / "closed", std::filesystem::perms::none);
  const auto items = walk_all(tree, "*/*");
  // Permissions are restored before checking, so a failing assertion still leaves the tree
  // removable.
  std::filesystem::permissions(tree / "closed", std::filesystem::perms::owner_all);
  // The unreadable folder appears as an error item in its sorted place, and the walk goes on into
  // "open".
  EXPECT_EQ(items, (std::vector<std::string>{"!/closed", "/open/y.txt"}));
}

}  // namespace
}  // namespace zoravik::tools
