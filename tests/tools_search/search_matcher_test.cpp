#include "tools/search_matcher.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace zoravik::tools {
namespace {

TEST(LineMatcher, FindsTheLongestTextEveryMatchNeeds) {
  const struct {
    const char* pattern;
    const char* literal;
  } cases[] = {
      {"needle", "needle"},
      {"^#define\\s+PTHREAD_ROBUST", "PTHREAD_ROBUST"},
      {"abcd?ef", "abc"},    // 'd' is optional
      {"abc+defg", "defg"},  // "abc" and "defg" are each required; the longer wins
      {"x{2}yzw", "yzw"},    // a counted item leaves the run
      {"a\\.bcd", "a.bcd"},  // escaped punctuation stands for itself
      {"(needle)?haystack", "haystack"},
      {"[abc]needle[^x]", "needle"},
      {"[]x]needle", "needle"},
      {"数据\\w+", "数据"},
      {"数?据据据", "据据据"},  // the whole optional character leaves the run
      {"needle|haystack", ""},  // alternatives: nothing is required
      {"(?i)needle", ""},       // flags may change what matches
      {"\\Qneedle\\E", ""},
      {"ab.c", ""},  // too short to be worth it
      {"x*", ""},
      {"\\bneedle\\b", "needle"},
      {"\\p{Greek}abc", "abc"},
  };
  for (const auto& c : cases) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 regex(c.pattern, options);
    ASSERT_TRUE(regex.ok()) << c.pattern;
    const LineMatcher matcher(regex);
    EXPECT_EQ(matcher.literal(), c.literal) << c.pattern;
  }
}

}  // namespace
}  // namespace zoravik::tools
