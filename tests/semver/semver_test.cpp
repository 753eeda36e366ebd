/*
 * Checks the semver parser from both sides with table-driven cases. Each valid text must parse to
 * the expected fields, and to_string must give back exactly the text it came from. Each invalid
 * text must be refused. Leading zeros are tested separately, because build metadata and
 * pre-release identifiers treat them differently.
 */
#include "semver/semver.hpp"

#include <gtest/gtest.h>

namespace zoravik::semver {
namespace {

TEST(Semver, ParsesValidVersions) {
  struct Case {
    std::string_view text;
    Version expected;
  };
  // The fields are major, minor, patch, pre-release and build; the last case is the largest 64-bit
  // unsigned value.
  const Case cases[] = {
      {"0.0.3", {0, 0, 3, "", ""}},
      {"1.2.3", {1, 2, 3, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"0.0.4-beta.1", {0, 0, 4, "beta.1", ""}},
      {"0.0.3+build.7", {0, 0, 3, "", "build.7"}},
      {"1.0.0-alpha-a.b-c+001.sha-5114f85", {1, 0, 0, "alpha-a.b-c", "001.sha-5114f85"}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0+0", {1, 0, 0, "", "0"}},
      {"1.0.0-rc.1+build.1-x", {1, 0, 0, "rc.1", "build.1-x"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
    // Round trip: printing the parsed version reproduces the input character for character.
    EXPECT_EQ(to_string(*parsed), c.text);
  }
}

TEST(Semver, RefusesEverythingElse) {
  // These cases cover numbers one past the 64-bit range, leading zeros in numeric parts, empty
  // identifiers, disallowed characters, and missing or extra parts.
  const std::string_view cases[] = {
      "",
      "v0.0.4",
      "0.0.4 ",
      " 0.0.4",
      "1.0",
      "1",
      "1.0.0.0",
      "01.0.0",
      "0.01.0",
      "0.0.01",
      "1.0.0-",
      "1.0.0+",
      "1.0.0-01",
      "1.0.0-a..b",
      "1.0.0+a..b",
      "1.0.0-a_b",
      "1.0.0+a b",
      "1.0.0-\xC3\xA9",
      "18446744073709551616.0.0",
      "1.-1.0",
      "+1.0.0",
      "1..0",
      "1.0.0+a+b",
      "a.b.c",
  };
  // The text is printed between quotes, so cases that differ only by a leading or trailing space
  // can be told apart.
  for (const auto text : cases) EXPECT_FALSE(parse(text).has_value()) << '"' << text << '"';
}

TEST(Semver, BuildIdentifiersMayHaveLeadingZeros) {
  // Unlike pre-release identifiers, build metadata keeps leading zeros as written.
  EXPECT_TRUE(parse("1.0.0+007").has_value());
  EXPECT_TRUE(parse("1.0.0-rc.0+00").has_value());
  // A purely numeric pre-release identifier with a leading zero is refused.
  EXPECT_FALSE(parse("1.0.0-rc.00").has_value());
  // An identifier that contains a letter is not numeric, so its leading zero is allowed.
  EXPECT_TRUE(parse("1.0.0-rc.0a0").has_value());
}

}  // namespace
}  // namespace zoravik::semver
