#include "tools/search_regex.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace zoravik::tools {
namespace {

TEST(SearchRegex, PerlClassesAreSpelledOutAsUnicodeClasses) {
  const struct {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"a\\d+", "a[\\p{Nd}]+"},
      {"\\D", "[^\\p{Nd}]"},
      {"[\\d_]", "[\\p{Nd}_]"},
      {"[^\\s]", "[^\\t-\\r\\x{85}\\p{Z}]"},
      {"[\\D]", "[\\D]"},  // cannot be subtracted inside a class: left as it is
      {"\\\\d", "\\\\d"},  // an escaped backslash, then a plain d
      {"\\Q\\d\\E\\d", "\\Q\\d\\E[\\p{Nd}]"},
      {"[]\\d]", "[]\\p{Nd}]"},
      {"[[:alpha:]\\w]", "[[:alpha:]\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]"},
      {"\\pN\\x{41}\\bz", "\\pN\\x{41}\\bz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_unicode_perl_classes(c.pattern), c.expected) << c.pattern;
  }
}

TEST(SearchRegex, MatchesLikeAUnicodeEngine) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"^\\d+$", "\u0661\u0662\u0663", true},
      {"^\\w+$", "数据_x\u00e9", true},
      {"a\\sb", "a\u3000b", true},
      {"a\\Sb", "a\u3000b", false},
      {"^\\W$", "\u00e9", false},
      {"^\\d$", "x", false},
  };
  for (const auto& c : cases) {
    const auto regex = compile_search_regex(c.pattern);
    ASSERT_TRUE(regex.has_value()) << c.pattern;
    EXPECT_EQ(RE2::PartialMatch(c.text, **regex), c.matches) << c.pattern;
  }
}

TEST(SearchRegex, ErrorsAreTheEnginesDescription) {
  const auto regex = compile_search_regex("(abc");
  ASSERT_FALSE(regex.has_value());
  EXPECT_EQ(regex.error(), "missing ): (abc");
}

}  // namespace
}  // namespace zoravik::tools
