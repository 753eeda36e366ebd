/*
 * Checks compare_versions against tables of expected orderings, first with the running version
 * "0.0.3" fixed on the left, then with arbitrary pairs. Each result goes through name so that a
 * failure prints a word, and the failing input is streamed after the assertion. The second test
 * also runs every pair reversed, so each row checks antisymmetry too. The tables expect the
 * numeric core to decide first, the pre-release part to be ignored, build metadata to break ties
 * piece by piece, and unparseable text to count as 0.0.0.
 */
#include "updater/compare_versions.hpp"

#include <gtest/gtest.h>

namespace zoravik::updater {
namespace {

// Turns an ordering into a word by comparing it with 0, so EXPECT_EQ on the words prints less,
// greater or equal instead of the raw ordering object.
const char* name(std::strong_ordering o) {
  return o < 0 ? "less" : (o > 0 ? "greater" : "equal");
}

TEST(CompareVersions, RunningVersionAgainstPublishedOnes) {
  struct Case {
    std::string_view other;
    std::strong_ordering expected;  // 0.0.3 against `other`
  };
  // Read each row as "0.0.3 compared with other", so less means other is newer. "0.0.3+0" is newer
  // because equal cores fall through to build metadata, and any build part ranks above none.
  const Case cases[] = {
      // newer
      {"0.0.4", std::strong_ordering::less},
      {"1.0.0", std::strong_ordering::less},
      {"0.0.4-beta.1", std::strong_ordering::less},
      {"0.0.4-alpha", std::strong_ordering::less},
      {"0.0.3+1", std::strong_ordering::less},
      {"0.0.3+0", std::strong_ordering::less},
      {"0.0.3+build.7", std::strong_ordering::less},
      {"0.1.0", std::strong_ordering::less},
      {"0.0.10", std::strong_ordering::less},  // numeric, not text, order
      // not newer
      {"0.0.3", std::strong_ordering::equal},
      {"0.0.3-rc.1", std::strong_ordering::equal},  // pre-release takes no part
      {"0.0.2", std::strong_ordering::greater},
      {"0.0.2+999", std::strong_ordering::greater},
      // texts that do not parse count as 0.0.0
      {"v0.0.4", std::strong_ordering::greater},
      {"0.0.4 ", std::strong_ordering::greater},
      {" 0.0.4", std::strong_ordering::greater},
      {"1.0", std::strong_ordering::greater},
      {"", std::strong_ordering::greater},
      {"00.0.4", std::strong_ordering::greater},
      {"0.0.4-01", std::strong_ordering::greater},
  };
  // The other text is quoted in the message so that stray spaces and the empty string stay
  // visible.
  for (const auto& c : cases)
    EXPECT_EQ(name(compare_versions("0.0.3", c.other)), name(c.expected)) << '"' << c.other << '"';
}

TEST(CompareVersions, BuildMetadataPieceByPiece) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering expected;
  };
  // Build pieces split at '.'. Numeric pieces compare by value, then more leading zeros is
  // greater. Numeric ranks below text, and text compares by bytes, so 'B' (0x42) < 'a' (0x61). If
  // all shared pieces tie, more pieces is greater. The 18446744073709551615 row is 2^64-1, the top
  // of the unsigned 64-bit range.
  const Case cases[] = {
      {"1.0.0+2", "1.0.0+10", std::strong_ordering::less},       // by value
      {"1.0.0+1", "1.0.0+01", std::strong_ordering::less},       // more leading zeros: greater
      {"1.0.0+007", "1.0.0+07", std::strong_ordering::greater},  // same value, more zeros
      {"1.0.0+0", "1.0.0+00", std::strong_ordering::less},
      {"1.0.0+9", "1.0.0+a", std::strong_ordering::less},  // numeric below non-numeric
      {"1.0.0+b", "1.0.0+a", std::strong_ordering::greater},
      {"1.0.0+ab", "1.0.0+abc", std::strong_ordering::less},    // proper prefix is smaller
      {"1.0.0+B", "1.0.0+a", std::strong_ordering::less},       // byte order
      {"1.0.0+a.1", "1.0.0+a", std::strong_ordering::greater},  // more pieces
      {"1.0.0+a.1", "1.0.0+a.1", std::strong_ordering::equal},
      {"1.0.0+1.a", "1.0.0+1.2", std::strong_ordering::greater},
      {"1.0.0+x-1", "1.0.0+x-2", std::strong_ordering::less},
      {"1.0.0-rc.1+5", "1.0.0+5", std::strong_ordering::equal},
      {"2.0.0", "1.9.9+zzz", std::strong_ordering::greater},  // build only breaks a tie
      {"18446744073709551615.0.0", "18446744073709551614.9.9", std::strong_ordering::greater},
      {"garbage", "also garbage", std::strong_ordering::equal},  // both 0.0.0
      {"garbage", "0.0.0", std::strong_ordering::equal},
      {"garbage", "0.0.0+0", std::strong_ordering::less},
  };
  // 0 <=> expected swaps less and greater and keeps equal, so the reversed call is checked against
  // the mirrored result.
  for (const auto& c : cases) {
    EXPECT_EQ(name(compare_versions(c.a, c.b)), name(c.expected)) << c.a << " vs " << c.b;
    // The order is antisymmetric.
    EXPECT_EQ(name(compare_versions(c.b, c.a)), name(0 <=> c.expected)) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace zoravik::updater
