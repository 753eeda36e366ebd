// A class of one letter in both cases ([kK]) matches those two letters only, wherever it stands,
// as in ripgrep; only case-insensitive letters also match the characters that fold to them (the
// Kelvin sign for k, the long s for s). RE2 once made such a class a case-folded letter, which it
// folds the Unicode way where it merges alternatives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin_search.hpp"
#include "tools/ripgrep_search.hpp"
#include "tools/search_regex.hpp"
#include "tools_fs/fixture.hpp"
#include "tools_search/hits.hpp"

namespace zoravik::tools {
namespace {

using zoravik::testing::TempTree;

// Lines a folded k or s would wrongly find, beside plain letters.
constexpr const char* kLines[] = {
    "\u212a",   // 1: the Kelvin sign
    "\u017f",   // 2: the long s
    "-\u212a",  // 3
    "t\u017f",  // 4
    "\u212aa",  // 5
    "k",        // 6
    "S",        // 7
    "xy",       // 8
};

struct Case {
  const char* query;
  std::vector<int> lines;  // the lines that match, as ripgrep finds them
};

const Case kCases[] = {
    {"[kK]", {6}},
    {"[kK]|x", {6, 8}},
    {"a|[kK]", {5, 6}},
    {"[sS]|x", {7, 8}},
    {"(?:[kK]|x)", {6, 8}},
    {"[Kk]|y", {6, 8}},
    {"[kK]+|y", {6, 8}},
    {"[kK]a|b", {}},
    {"[sS][tT]", {}},
    // alternatives that share a first letter leave the class alone in an alternation
    {"x[kK]|xy", {8}},
    {"t[sS]|tx", {}},
    // classes read otherwise: nested, set operations, negated, ASCII mode, beside \b
    {"[[kK]]|y", {6, 8}},
    {"[A-Za-z&&[kK]]|y", {6, 8}},
    {"[^\\x00-JL-jl-\\x{10FFFF}]|y", {6, 8}},
    {"(?-u:[kK])|x", {6, 8}},
    {"(?i-u:k)|x", {6, 8}},
    {"-\\b[kK!]|y", {8}},
    // case-insensitive letters do fold the Unicode way
    {"(?i)k|y", {1, 3, 5, 6, 8}},
    {"(?i)[kK]|y", {1, 3, 5, 6, 8}},
    {"(?i)s|y", {2, 4, 7, 8}},
};

std::string tree_text() {
  std::string text;
  for (const char* line : kLines) text += std::string(line) + "\n";
  return text;
}

Hits expected_hits(const Case& c) {
  Hits out;
  for (const int line : c.lines) {
    out.push_back("signs.txt:" + std::to_string(line) + ":" + kLines[line - 1]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CasePairClass, MatchesTheTwoLettersOnlyAsRipgrepDoes) {
  TempTree tree;
  tree.file("signs.txt", tree_text());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    const auto regex = compile_search_regex(c.query);
    ASSERT_TRUE(regex.has_value()) << regex.error();
    const auto builtin = fallback_search(tree.base(), **regex, std::nullopt, 100);
    EXPECT_EQ(sorted_hits(builtin), expected_hits(c)) << "as " << (*regex)->pattern();
  }
}

// The table above is ripgrep's answer: checked against the rg installed here.
TEST(CasePairClass, TheTableIsWhatRipgrepFinds) {
  if (!platform::find_on_path("rg")) GTEST_SKIP() << "ripgrep is not installed";
  TempTree tree;
  tree.file("signs.txt", tree_text());
  rt::Runtime runtime(1, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    const auto with_rg = runtime.run_to_completion_here(
        search_with_rg(tree.base(), c.query, std::nullopt, 100, runtime.blocking_pool(),
                       rg_settings_of_this_program()));
    ASSERT_TRUE(with_rg.has_value()) << with_rg.error();
    EXPECT_EQ(sorted_hits(*with_rg), expected_hits(c));
  }
}

}  // namespace
}  // namespace zoravik::tools
