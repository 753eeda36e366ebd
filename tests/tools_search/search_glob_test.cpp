/*
 * Tests that SearchGlob compiles a glob and matches it against an entire relative path, and that
 * compile refuses malformed globs. The table cases show the semantics: '*' and '?' cross '/', "**"
 * works as a path component, classes accept '!' or '^', braces nest, and regex characters and
 * non-ASCII text are literal.
 */
#include "tools/search_glob.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/param_name.hpp"

namespace zoravik::tools {
namespace {

struct GlobCase {
  const char* glob;
  const char* path;
  bool matches;
};

// gtest calls this to print a case, so failures read as "glob matches/differs from path" instead
// of raw bytes.
void PrintTo(const GlobCase& c, std::ostream* out) {
  *out << "'" << c.glob << "' " << (c.matches ? "matches" : "differs from") << " '" << c.path
       << "'";
}

class SearchGlobMatch : public ::testing::TestWithParam<GlobCase> {};

TEST_P(SearchGlobMatch, MatchesTheWholeRelativePath) {
  const auto& c = GetParam();
  const auto glob = SearchGlob::compile(c.glob);
  // A glob in the match table that fails to compile is an error in the table, so the case stops
  // here before glob is dereferenced.
  ASSERT_TRUE(glob.has_value()) << c.glob;
  // The failure message also shows regex_text, the expression the glob was translated into, so a
  // wrong translation is visible.
  EXPECT_EQ(glob->matches(c.path), c.matches)
      << c.glob << " vs " << c.path << " as " << glob->regex_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchGlobMatch,
    ::testing::Values(
        // '*' and '?' also match '/'.
        GlobCase{"*.rs", "main.rs", true}, GlobCase{"*.rs", "src/deep/main.rs", true},
        GlobCase{"*.rs", "main.rs.bak", false}, GlobCase{"src/*", "src/a/b.c", true},
        GlobCase{"a?c", "a/c", true}, GlobCase{"a?c", "abbc", false},
        // Case-sensitive, whole path.
        GlobCase{"*.RS", "main.rs", false}, GlobCase{"main", "src/main", false},
        // '\' is an ordinary character, not an escape.
        GlobCase{"a\\*", "a\\bc", true}, GlobCase{"a\\*", "a*", false},
        // "**" as a component.
        GlobCase{"**/*.rs", "main.rs", true}, GlobCase{"**/*.rs", "a/b/main.rs", true},
        GlobCase{"src/**", "src/a/b", true}, GlobCase{"src/**", "src", false},
        GlobCase{"a/**/b", "a/b", true}, GlobCase{"a/**/b", "a/x/y/b", true},
        GlobCase{"a/**/b", "ab", false}, GlobCase{"**", "any/thing", true},
        GlobCase{"a**b", "a/x/b", true},
        // Classes, negation, ranges; a ']' first is literal; classes may match '/'.
        GlobCase{"[ab].txt", "b.txt", true}, GlobCase{"[ab].txt", "c.txt", false},
        GlobCase{"[!ab].txt", "c.txt", true}, GlobCase{"[^ab].txt", "a.txt", false},
        GlobCase{"[a-c]x", "bx", true}, GlobCase{"[a-c]x", "dx", false}, GlobCase{"[]]", "]", true},
        GlobCase{"[a-]", "-", true}, GlobCase{"a[/]b", "a/b", true},
        // Alternatives, nested too; ',' outside braces is literal.
        GlobCase{"*.{rs,toml}", "Cargo.toml", true}, GlobCase{"*.{rs,toml}", "x.md", false},
        GlobCase{"{a,b{c,d}}", "bd", true}, GlobCase{"{**/x,y}", "p/q/x", true},
        GlobCase{"{**/x,y}", "x", true}, GlobCase{"a,b", "a,b", true}, GlobCase{"{}", "", true},
        // Regex characters are literal; non-ASCII text.
        GlobCase{"a.(b)+$", "a.(b)+$", true}, GlobCase{"a.b", "axb", false},
        GlobCase{"数据/*.txt", "数据/文件.txt", true}, GlobCase{"?.txt", "文.txt", true}),
    [](const auto& info) {
      // Test names join the index with the glob, path and expected outcome, so two cases stay
      // distinct even if param_name reduces their texts to the same name.
      const GlobCase& c = info.param;
      return std::to_string(info.index) + "_" +
             testing::param_name(std::string(c.glob) + " vs " + c.path +
                                 (c.matches ? " matches" : " differs"));
    });

// The refused globs are an unclosed class, an unclosed brace, a stray '}', a reversed range and a
// '!' with no closing bracket.
TEST(SearchGlob, GlobsThatDoNotCompile) {
  for (const char* glob : {"[abc", "{a,b", "a}", "[z-a]", "[!"}) {
    EXPECT_FALSE(SearchGlob::compile(glob).has_value()) << glob;
  }
}

}  // namespace
}  // namespace zoravik::tools
