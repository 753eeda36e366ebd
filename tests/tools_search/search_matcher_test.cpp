#include "tools/search_matcher.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <vector>

#include "tools/search_regex.hpp"

namespace zoravik::tools {
namespace {

using Texts = std::vector<std::string>;

TEST(LineMatcher, FindsTextsEveryMatchNeeds) {
  const struct {
    const char* query;
    Texts literals;
  } cases[] = {
      {"needle", {"needle"}},
      {"^#define\\s+PTHREAD_ROBUST", {"PTHREAD_ROBUST"}},
      {"abcd?ef", {"abcdef", "abcef"}},  // an optional character: both spellings
      {"abc+defg", {"defg"}},            // "ab" and "defg" are each required; the longer wins
      {"x{2}yzw", {"xxyzw"}},
      {"a\\.bcd", {"a.bcd"}},
      {"(needle)?haystack", {"haystack"}},
      {"[abc]needle[^x]", {"needle"}},
      {"数据\\w+", {"数据"}},
      {"needle|haystack", {"haystack", "needle"}},
      {"(?:foo|bar)baz", {"barbaz", "foobaz"}},
      {"(?i)needle", {"needle"}},  // case-insensitive texts are found in lower case
      {"(?i)NEEDLE", {"needle"}},
      // k and s also match the Kelvin sign and the long s: the texts stop before them
      {"(?i)sigaction", {"igaction"}},
      {"(?i)mkfifoat", {"fifoat"}},
      {"(?i)sigaction|mkfifo", {"fifo", "igaction"}},
      {"(?i)skis", {}},
      {"(?i)жук", {}},
      {"ab.c", {}},  // too short to be worth it
      {"x*", {}},
      {"\\bneedle\\b", {"needle"}},
      {"\\p{Greek}abc", {"abc"}},
      // Escapes that stand for one character never take the text after them along.
      {"\\x41bc", {"Abc"}},
      {"\\pLbc", {}},
      {"\\x{41}bcd", {"Abcd"}},
      {"needle|x", {}},                        // one alternative has no long text
      {"[Ll]icense", {"License", "license"}},  // a letter in both cases is two texts
  };
  for (const auto& c : cases) {
    const auto regex = compile_search_regex(c.query);
    ASSERT_TRUE(regex.has_value()) << c.query << ": " << regex.error();
    const LineMatcher matcher(**regex);
    Texts literals = matcher.literals();
    std::sort(literals.begin(), literals.end());
    EXPECT_EQ(literals, c.literals) << c.query << " as " << (*regex)->pattern();
  }
}

// Only a query made of plain texts and alternatives lets a line that holds one of the texts
// count as a match without the expression.
TEST(LineMatcher, CandidatesMatchOnlyForPlainTextsAndTheirAlternatives) {
  const struct {
    const char* query;
    bool decided_by_texts;
  } cases[] = {
      {"needle", true},
      {"needle|haystack", true},
      {"(?:foo|bar)baz", true},
      {"License|Copyright|warranty", true},
      {"[Ll]icense|[Cc]opyright", true},
      {"needle|hay.tack", false},
      {"^needle|haystack", false},
      {"needle$|haystack", false},
      {"\\bneedle|haystack", false},
      {"(?i)needle|haystack", false},
      {"needle|(?i:haystack)", false},
      {"needles?|haystack", false},
      {"needle|x", false},
  };
  for (const auto& c : cases) {
    const auto regex = compile_search_regex(c.query);
    ASSERT_TRUE(regex.has_value()) << c.query << ": " << regex.error();
    const LineMatcher matcher(**regex);
    EXPECT_EQ(matcher.candidates_match(), c.decided_by_texts) << c.query;
  }
}

// Patterns whose reading differs between the engines, or that the pre-filter cannot follow,
// give no texts at all rather than wrong ones.
TEST(LineMatcher, GivesUpOnWhatItDoesNotFullyUnderstand) {
  for (const char* pattern :
       {"\\Qneedle\\E", "\\101bcdef", "[a[b]needle", "needle{,5}x", "\\Cneedle"}) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 regex(pattern, options);
    ASSERT_TRUE(regex.ok()) << pattern;
    const LineMatcher matcher(regex);
    EXPECT_TRUE(matcher.literals().empty()) << pattern;
  }
}

}  // namespace
}  // namespace zoravik::tools
