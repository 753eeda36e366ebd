/*
 * Tests that compile_search_regex reads ripgrep-style patterns the way ripgrep does. Its result
 * holds either an RE2 object or an error text. The first test checks whether chosen inputs match,
 * covering Unicode classes, word boundaries, class set operations, byte mode, ICU-backed
 * properties and counts written with spaces. The second test checks that unsupported or
 * differently read patterns are refused with an exact reason.
 */
#include "tools/search_regex.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace zoravik::tools {
namespace {

// Each case pairs a pattern and a text with whether RE2::PartialMatch should find the pattern
// anywhere in the text. Anchors in the patterns pin cases that must cover the whole text, such as
// "^\\w$" on a single circled letter.
TEST(SearchRegex, MatchesLikeRipgrepsEngine) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"^\\d+$", "\u0661\u0662\u0663", true},
      {"^\\w+$", "数据_x\u00e9", true},
      {"^\\w$", "\u24b6", true},  // circled letters are Alphabetic
      {"a\\sb", "a\u3000b", true},
      {"a\\Sb", "a\u3000b", false},
      {"^\\W$", "\u00e9", false},
      {"^[\\W]$", "\u00e9", false},
      {"^[\\D]$", "\u0661", false},
      {"\\bжук\\b", "x жук y", true},
      {"\\bжук\\b", "zжук", false},
      {"\\bfoo", "\u00e9foo", false},
      {"foo\\B", "fooж", true},
      {"x\\b y", "x y", true},
      {"x\\by", "xy", false},
      {"^\\bfoo", "foo", true},
      // a side that may be empty is judged with what follows it
      {"\\bfoo\\b\\s*=", "foo = 1", true},
      {"\\bfoo\\b\\s*=", "fooz = 1", false},
      {"=\\s*\\b\\d", "x = 5", true},
      // a class of either kind beside a known side: narrowed to the characters that fit
      {"x\\b.", "x-", true},
      {"x\\b.", "xy", false},
      {"x\\b.", "x\u0436", false},
      {"=\\b\\S+", "=\u0436-", true},
      {"=\\b\\S+", "=-", false},
      {"\\S+\\bx", "-x", true},
      {"\\S+\\bx", "ax", false},
      {"\u0436\\B.", "\u0436a", true},
      {"\u0436\\B.", "\u0436 ", false},
      {"(?i)[[:^alpha:]]", "\u017f", false},  // folded before it is negated
      {"[a[b]]z", "bz", true},
      {"[a[b]]z", "]z", false},
      {"^[\\p{Greek}&&\\p{Ll}]$", "\u03b1", true},
      {"^[\\p{Greek}&&\\p{Ll}]$", "\u0391", false},
      {"^[\\p{Greek}&&\\p{Ll}]$", "&", false},
      {"^[a-z--aeiou]+$", "bcd", true},
      {"^[a-z--aeiou]+$", "bad", false},
      {"^[a-c~~b-d]+$", "ad", true},
      {"^[a-c~~b-d]+$", "b", false},
      {"(?-u:\\w)", "x", true},
      {"^(?-u:\\w)$", "ж", false},
      {"^(?i-u:k)$", "\u212a", false},
      {"^(?i)k$", "\u212a", true},
      {"(?x) a b # comment", "ab", true},
      {"\\x41bc", "Abc", true},
      {"\\u{41}\\U00000042", "AB", true},
      {"\\p{sc=Greek}", "\u03b1", true},
      {"\\p{Lowercase_Letter}", "a", true},
      // properties RE2 lacks, from ICU's Unicode data, named as ripgrep names them
      {"^\\p{Alphabetic}$", "\u0436", true},
      {"^\\p{Alphabetic}$", "1", false},
      {"^\\p{Uppercase}$", "\u2160", true},  // a letter number, no letter
      {"^\\p{Lowercase}$", "\u00aa", true},
      {"^\\p{Emoji}$", "\U0001F600", true},
      {"^\\p{Math}$", "+", true},
      {"^\\p{Dash}$", "\u2014", true},
      {"^\\p{Cased_Letter}$", "\u01c5", true},
      {"^\\p{IsGreek}$", "\u03b1", true},
      {"^\\p{scx=Greek}$", "\u0342", true},  // Inherited as a script, Greek by extension
      {"^\\p{sc=Greek}$", "\u0342", false},
      {"^\\pC$", "\x01", true},
      {"^\\pC$", "\U000E0080", true},  // unassigned counts as other
      {"^\\PC$", "a", true},
      {"^\\p{age=2.0}$", "\u20ac", false},  // the euro sign came with Unicode 2.1
      {"^\\p{age=2.1}$", "\u20ac", true},
      // counts with spaces, as ripgrep reads them
      {"^x{ 2}$", "xx", true},
      {"^x{ 2 , 3 }$", "xxx", true},
      {"^x{ 2 , 3 }$", "x", false},
      {"^x{2 ,}$", "xxxx", true},
      {"\\w{400}", "x", false},
  };
  // The cases run in table order, and every one is compiled afresh.
  for (const auto& c : cases) {
    const auto regex = compile_search_regex(c.pattern);
    // If compilation fails, the test stops here and prints the refusal reason, so a refused
    // pattern cannot pass as an expected non-match.
    ASSERT_TRUE(regex.has_value()) << c.pattern << ": " << regex.error();
    // The result is dereferenced twice, once for its value and once for the RE2 object it refers
    // to. The message adds the pattern RE2 actually received, which shows how the input was
    // rewritten.
    EXPECT_EQ(RE2::PartialMatch(c.text, **regex), c.matches)
        << c.pattern << " on " << c.text << " as " << (*regex)->pattern();
  }
}

// Patterns RE2 would read differently from ripgrep, or that the built-in search cannot honour,
// must fail to compile. The reason string is compared exactly, so rewording an error message means
// updating this table.
TEST(SearchRegex, RefusesWhatItCannotReadAlike) {
  const struct {
    const char* pattern;
    // The exact text that error() must return for this pattern.
    const char* reason;
  } cases[] = {
      {"(abc", "unclosed group"},
      {"\\101bc", "backreferences are not supported"},
      {"\\<", "unrecognized escape sequence"},
      {"\\Qa\\E", "unrecognized escape sequence"},
      {"a{,5}", "repetition quantifier expects a valid decimal"},
      {"[a&&b]", "empty character classes are not allowed"},
      {"\\n", "the literal \"\\n\" is not allowed in a regex"},
      {"[\\n]", "the literal \"\\n\" is not allowed in a regex"},
      {"(?-u:.)", "'.' outside Unicode mode matches single bytes, not supported"},
      {"(?-u:\\W)", "a class outside Unicode mode that matches bytes above \\x7F is not supported"},
      {"(?-u:ж)", "Unicode not allowed here"},
      {"\\p{No_Such_Property}", "Unicode property not found: No_Such_Property"},
      {"x{2, }", "repetition quantifier expects a valid decimal"},
      {"foo\\b.*bar",
       "Unicode \\b is only supported by the built-in search next to characters that are all "
       "word characters or all not, or at the start or end of the expression"},
      {"(?<n>a)", "unrecognized flag"},
  };
  for (const auto& c : cases) {
    const auto regex = compile_search_regex(c.pattern);
    // Asserting first keeps error() from being called on a result that holds a value.
    ASSERT_FALSE(regex.has_value()) << c.pattern;
    // Examples: "\\101bc" is refused as a backreference, and "foo\\b.*bar" because its \b sits
    // between sides whose word status is not known.
    EXPECT_EQ(regex.error(), c.reason) << c.pattern;
  }
}

}  // namespace
}  // namespace zoravik::tools
