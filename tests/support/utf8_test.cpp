/*
 * Tests the UTF-8 helpers. Validation rejects overlong forms, surrogates, values above the Unicode
 * range, cut-off and stray bytes. Lossy conversion replaces each bad run with one replacement
 * sequence and keeps valid text. Trimming strips Unicode white space at both ends, and counting
 * counts scalar values, not bytes.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace zoravik::utf8 {
namespace {

TEST(Utf8, ValidityFollowsRfc3629) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // cut off
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(to_lossy("a\xFF"
                     "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_lossy("\xE4\xB8"
                     "x"),
            "\xEF\xBF\xBD"
            "x");
  // A truncated four-byte lead with two continuations is one maximal subpart, so it gives a single
  // replacement, not three.
  EXPECT_EQ(to_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_lossy("ok"), "ok");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");      // U+3000, U+00A0
  // A byte-order mark is left in place, as it is not white space.
  EXPECT_EQ(trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // a byte-order mark is not white space
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, CountsScalarValues) {
  // One ASCII byte, a three-byte sequence and a four-byte sequence: eight bytes, three scalar
  // values.
  EXPECT_EQ(count_chars("a\xE4\xB8\xAD\xF0\x9F\x98\x80"), 3u);
}

}  // namespace
}  // namespace zoravik::utf8
