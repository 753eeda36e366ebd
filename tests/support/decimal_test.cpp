/*
 * Tests the parsing of unsigned decimal text into a given integer width, where a single leading
 * plus is accepted and leading zeros are allowed. Signs, spaces, stray characters and values
 * beyond the type are refused.
 */
#include "support/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zoravik {
namespace {

TEST(PlusDecimal, ReadsDigitsWithAnOptionalPlusWithinTheType) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"4313", 4313}, {"+4400", 4400},
      {"0", 0},       {"65535", 65535},
      {"00080", 80},  {"65536", {}},
      {"-1", {}},     {"", {}},
      {"+", {}},      {" 80", {}},
      {"80 ", {}},    {"8a", {}},
      {"++1", {}},    {"99999999999999999999", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_plus_decimal<std::uint16_t>(c.text), c.port) << c.text;
  // The limits are exact: the type's maximum parses, and one more overflows to nullopt.
  EXPECT_EQ(parse_plus_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_plus_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace zoravik
