// Random expressions against random lines: the built-in search, which skips lines with its
// pre-filter, finds exactly the lines that the compiled expression matches one by one.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/builtin_search.hpp"
#include "tools/search_matcher.hpp"
#include "tools/search_regex.hpp"
#include "tools_fs/fixture.hpp"

namespace zoravik::tools {
namespace {

using zoravik::testing::TempTree;

// Produces random regular expressions and random text lines from a fixed seed, so any failing
// expression shows up again on the next run.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // Returns a value from 0 to n-1; n must be at least 1.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  // A small grammar: literals, escapes, classes, groups, alternation, repetition.
  std::string expression(int depth) {
    std::string out;
    const std::size_t items = 1 + below(4);
    for (std::size_t i = 0; i < items; ++i) out += repeated(depth);
    // Alternation is added with probability 1 in 4 and only below depth 3, which limits how far
    // expressions nest.
    if (depth < 3 && below(4) == 0) out += "|" + expression(depth + 1);
    return out;
  }

  std::string line() {
    // The pieces pair letters with their Unicode look-alikes and case partners, such as k with the
    // Kelvin sign and ж with Ж, to exercise case-insensitive matching.
    static const std::vector<std::string> pieces = {"a", "b",      "c",   "ab", "abc",   "A",
                                                    "ж", "Ж",      " ",   ".",  "1",     "_",
                                                    "x", "\u0661", "bca", "k",  "\u212a"};
    std::string out;
    // From 0 to 7 pieces, so some lines are empty.
    const std::size_t length = below(8);
    for (std::size_t i = 0; i < length; ++i) out += pick(pieces);
    return out;
  }

 private:
  std::string repeated(int depth) {
    std::string out = atom(depth);
    static const std::vector<std::string> operators = {"",  "",    "",      "*",    "+",
                                                       "?", "{2}", "{1,2}", "{0,3}"};
    return out + pick(operators);
  }

  std::string atom(int depth) {
    static const std::vector<std::string> literals = {"a", "b",   "c", "abc", "ab", "bca", "ж",
                                                      "A", "\\.", ".", "_",   "1",  "x"};
    static const std::vector<std::string> escapes = {
        "\\x41", "\\x{62}", "\\pL", "\\d", "\\w", "\\s", "\\W", "\\b", "\\B", "\\u0063", "^", "$"};
    static const std::vector<std::string> classes = {
        "[ab]", "[^a]",   "[a-c]",  "[\\w&&[^b]]", "[a[c]]", "[[:alpha:]]",
        "[жЖ]", "[\\d_]", "[^\\s]", "[aA]",        "[kK]"};
    // At depth 3 only the first four choices (literals, escapes, classes) can be drawn, so groups
    // stop and recursion ends there.
    switch (below(depth < 3 ? 6 : 4)) {
      case 0:
      case 1:
        return pick(literals);
      case 2:
        return pick(escapes);
      case 3:
        return pick(classes);
      case 4:
        return "(" + expression(depth + 1) + ")";
      default:
        return "(?i:" + expression(depth + 1) + ")";
    }
  }

  std::mt19937 random_;
};

TEST(SearchPrefilterProperty, PrefilteredSearchFindsExactlyTheMatchingLines) {
  constexpr int kExpressions = 800;
  constexpr int kLinesPerFile = 40;
  Generator generate(20261213);
  TempTree tree;
  int searched = 0;
  int with_literals = 0;
  for (int n = 0; n < kExpressions; ++n) {
    const std::string query = generate.expression(0);
    const auto regex = compile_search_regex(query);
    // Queries that compile_search_regex refuses are skipped; searched counts the rest.
    if (!regex) continue;  // refused: nothing to compare (counted below)
    ++searched;
    with_literals += LineMatcher(**regex).literals().empty() ? 0 : 1;

    std::string content;
    std::set<std::uint64_t> expected;
    for (int i = 0; i < kLinesPerFile; ++i) {
      const std::string text = generate.line();
      // The expected lines come from RE2 applied to each line on its own. Line numbers start at 1.
      if (RE2::PartialMatch(text, **regex)) expected.insert(static_cast<std::uint64_t>(i + 1));
      // About one line in five ends with "\r\n". The expected result was computed without the
      // '\r', so the search must not let the carriage return change a match.
      content += text + (generate.below(5) == 0 ? "\r\n" : "\n");
    }
    // The same file is rewritten for every expression, so each search sees only this expression's
    // lines.
    tree.file("lines.txt", content);
    // The limit of 1000 is far above the 40 lines, so no match can be cut off.
    const auto response = fallback_search(tree.base(), **regex, std::nullopt, 1000);
    std::set<std::uint64_t> found;
    for (const auto& hit : *response.data) found.insert(hit.line_number);
    ASSERT_EQ(found, expected) << query << " read as " << (*regex)->pattern();
  }
  // The grammar mostly yields expressions both engines take, and many with required texts.
  EXPECT_GT(searched, kExpressions * 2 / 3);
  // At least 1 in 20 of the 800 expressions must yield texts, so the pre-filter path is actually
  // exercised and not only the plain expression.
  EXPECT_GT(with_literals, kExpressions / 20);
}

}  // namespace
}  // namespace zoravik::tools
