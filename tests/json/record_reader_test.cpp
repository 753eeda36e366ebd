// The record reader on its own: every JSON document of a conformance suite inside an unknown
// key, the nesting limit, the manifest-style options and the texts that name found values.
#include "json/record_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/found_kind.hpp"

namespace zoravik::json {
namespace {

// Three fields in declared order: two required strings and one optional unsigned integer. That
// order fixes the index of each value in a result (see ValuesComeBackInFieldOrder), and the
// optional third field lets a two-element array stand for a whole record.
constexpr std::array kFields = {
    FieldSpec{"root", FieldType::String, true},
    FieldSpec{"pattern", FieldType::String, true},
    FieldSpec{"limit", FieldType::U64, false},
};
// The first argument is the name the reader puts into data error texts, as the ReleaseManifest
// message further down shows.
const RecordSpec kSpec{"GlobScanRequest", kFields};

// Binary mode keeps each suite file's bytes as they are, with no line-end translation, so raw
// control and line-end bytes reach the reader unchanged.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Places value after both required fields, as the value of an unknown key x, so the record is
// otherwise complete and any error comes from value itself. The prefix is 31 bytes long, and the
// offsets in the nesting test count on that.
std::string with_extra_key(const std::string& value) {
  return R"({"root":"r","pattern":"p","x": )" + value + "}";
}

// Files named y_ must be accepted and files named n_ must be refused. Files with any other prefix
// are read but neither checked nor counted.
TEST(RecordReader, ConformanceSuiteInsideAnUnknownKey) {
  const std::filesystem::path dir =
      std::filesystem::path(ZORAVIK_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  // ZORAVIK_TESTDATA_DIR comes from the build. Without the suite on disk the loop would run zero
  // times, so the test stops here instead of failing later on the counts.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  // Only white space may follow, so a document with surplus closing bytes cannot pass as the
  // end of the record.
  const ReadOptions strict{Trailing::WhitespaceOnly, false};
  int accepted = 0, rejected = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const auto result = read_record(with_extra_key(read_file(entry.path())), kSpec, strict);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error().text;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(result.has_value()) << name;
      // The if keeps error() from being read when the EXPECT_FALSE above has already failed and a
      // value is present.
      if (!result) EXPECT_EQ(result.error().kind, ErrorClass::Syntax) << name;
      ++rejected;
    }
  }
  // Lower bounds on both counts, so a suite that is mostly missing cannot pass with few checks.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(rejected, 180);
}

// For example, nested_arrays(3) is "[[[]]]".
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// With the record as level one, 126 arrays make 127 levels and are read. One more array is
// refused.
TEST(RecordReader, NestingLimitCountsTheRecordAsTheFirstLevel) {
  EXPECT_TRUE(read_record(with_extra_key(nested_arrays(126)), kSpec).has_value());

  const auto refused = read_record(with_extra_key(nested_arrays(127)), kSpec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorClass::Syntax);
  // The path names key x, then index 0 in each of the 126 arrays opened before the refused one.
  std::string path = "x";
  for (int i = 0; i < 126; ++i) path += "[0]";
  // The innermost opening bracket is at offset 157 (31 bytes of prefix, 126 brackets).
  EXPECT_EQ(refused.error().text, path + ": recursion limit exceeded at line 1 column 158");

  // Deep input far beyond the limit stays an ordinary error.
  EXPECT_FALSE(read_record(with_extra_key(std::string(100000, '[')), kSpec).has_value());
}

constexpr std::array kManifestFields = {
    FieldSpec{"version", FieldType::String, true},
    FieldSpec{"notes", FieldType::StringOrNull, false},
};
const RecordSpec kManifest{"ReleaseManifest", kManifestFields};
// The second flag, set here, makes an array form list every field. With it a one-element array is
// refused; with the defaults the same array is read.
const ReadOptions kManifestOptions{Trailing::WhitespaceOnly, true};

TEST(RecordReader, ManifestOptions) {
  // White space around the array, including a CR LF at the end, is allowed, and null is accepted
  // for the StringOrNull field.
  EXPECT_TRUE(read_record(" [\"1.0.0\", null] \r\n", kManifest, kManifestOptions).has_value());
  // The object form may still leave notes out, because the flag concerns only the length of an
  // array.
  EXPECT_TRUE(read_record("{\"version\":\"1\"}\n", kManifest, kManifestOptions).has_value());

  const auto short_array = read_record(R"(["1.0.0"])", kManifest, kManifestOptions);
  ASSERT_FALSE(short_array.has_value());
  // Column 9 is the closing bracket of the 9-byte input, where the array turns out one element
  // short.
  EXPECT_EQ(short_array.error(),
            (ReadError{ErrorClass::Data,
                       "invalid length 1, expected struct ReleaseManifest with 2 elements at "
                       "line 1 column 9"}));
  // The same array is complete when the optional element may be left out.
  EXPECT_TRUE(read_record(R"(["1.0.0"])", kManifest).has_value());

  const auto second_value = read_record("{\"version\":\"1\"}\n{}", kManifest, kManifestOptions);
  ASSERT_FALSE(second_value.has_value());
  EXPECT_EQ(second_value.error(),
            (ReadError{ErrorClass::Syntax, "trailing characters at line 2 column 1"}));

  // The bytes before the opening brace are not skipped as white space, so the document fails as
  // syntax.
  const auto bom = read_record("\xef\xbb\xbf{\"version\":\"1\"}", kManifest, kManifestOptions);
  ASSERT_FALSE(bom.has_value());
  EXPECT_EQ(bom.error().kind, ErrorClass::Syntax);

  // The text opens with the field name, and column 25 is the last digit of 10.
  const auto number = read_record(R"({"version":"1","notes":10})", kManifest, kManifestOptions);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().text,
            "notes: invalid type: integer `10`, expected a string at line 1 column 25");
}

// Keys arrive as limit, pattern, root, but the values follow the spec's order: root is at index 0
// and limit at index 2.
TEST(RecordReader, ValuesComeBackInFieldOrder) {
  const auto values = read_record(R"({"limit":3,"pattern":"p","root":"r"})", kSpec);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(std::get<std::string>((*values)[0]), "r");
  EXPECT_EQ(std::get<std::string>((*values)[1]), "p");
  EXPECT_EQ(std::get<std::uint64_t>((*values)[2]), 3u);
  // An optional field left out of a short array comes back as std::monostate.
  const auto absent = read_record(R"(["r","p"])", kSpec);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*absent)[2]));
}

// Digits are the shortest that round-trip, and whole values keep ".0". Decimal exponents from -5
// up to 15 print in plain notation; anything outside that range uses mantissa, "e" and exponent,
// with no plus sign or leading zeros. For example, 1e15 prints plainly while 1e16 becomes "1e16".
TEST(FoundKind, ShortestDoubleTexts) {
  const std::pair<double, const char*> rows[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.0001, "0.0001"},
      {0.00001234, "0.00001234"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  // Streaming the expected text names the failing row.
  for (const auto& [value, text] : rows) EXPECT_EQ(shortest_double_text(value), text) << text;
}

TEST(FoundKind, QuotedStrings) {
  EXPECT_EQ(quoted_for_message("plain"), R"("plain")");
  EXPECT_EQ(quoted_for_message("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  // The length is given explicitly because a C string would end at the NUL.
  EXPECT_EQ(quoted_for_message(std::string("\0\x1b", 2)), R"("\0\u{1b}")");
  EXPECT_EQ(quoted_for_message("中文 é '"), "\"中文 é '\"");
}

}  // namespace
}  // namespace zoravik::json
