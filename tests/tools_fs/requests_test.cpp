// The tool request readers: one row per error kind with its exact text and position.
#include "tools/requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zoravik::tools {
namespace {

using json::ErrorClass;
using json::ReadError;

// Picks which of the three request readers a table row is fed to.
enum class Route { GlobScan, ReadFile, Ripgrep };

// Runs the reader for the route and keeps only the failure, so rows for three request types with
// different result types share one table. A successful parse becomes an empty value and its fields
// are discarded.
Expected<void, ReadError> read_for(Route route, std::string_view body) {
  // Generic because each parser returns its own Expected type: a failure moves its ReadError out,
  // and a success turns into Expected<void>.
  auto drop = [](auto result) -> Expected<void, ReadError> {
    if (!result) return unexpected(std::move(result).error());
    return {};
  };
  switch (route) {
    case Route::GlobScan:
      return drop(parse_glob_scan_request(body));
    case Route::ReadFile:
      return drop(parse_read_file_request(body));
    case Route::Ripgrep:
      return drop(parse_ripgrep_request(body));
  }
  // Reached only for a route outside the three enumerators. It reports success, so such a row
  // would fail the ASSERT_FALSE in ErrorTable rather than pass unnoticed.
  return {};
}

// One expected failure: the route, the raw body, and the class and exact text the reader must
// give, with the position.
struct ErrorRow {
  Route route;
  std::string body;
  ErrorClass kind;
  std::string text;
};

// Short aliases keep each row on one or two lines. S and D are the syntax and data error classes;
// G, F and R are the three routes.
constexpr auto S = ErrorClass::Syntax;
constexpr auto D = ErrorClass::Data;
constexpr auto G = Route::GlobScan;
constexpr auto F = Route::ReadFile;
constexpr auto R = Route::Ripgrep;

// Prefix that makes a complete GlobScanRequest apart from its last key: 26 bytes.
const std::string kGlob = R"({"root":"r","pattern":"p",)";

// Columns count from 1 and mark the last byte read before the failure. For example, kGlob is 26
// bytes and `"limit":` adds 8, so in kGlob + `"limit":-1}` the value ends at column 36, which is
// where the error is reported. Malformed JSON is a Syntax error; well-formed JSON of the wrong
// type or shape is a Data error. Any number with an exponent or too many digits is read as
// floating point (1e2 is shown as 100.0). A number beyond the double range, such as 1e400, is a
// Syntax error instead.
const ErrorRow kErrorRows[] = {
    // Nothing, or the wrong kind of body.
    {G, "", S, "EOF while parsing a value at line 1 column 0"},
    {G, "  \n ", S, "EOF while parsing a value at line 2 column 1"},
    {F, "null", D, "invalid type: null, expected struct ReadFileRequest at line 1 column 4"},
    {G, "5", D, "invalid type: integer `5`, expected struct GlobScanRequest at line 1 column 1"},
    {G, R"("x")", D,
     R"(invalid type: string "x", expected struct GlobScanRequest at line 1 column 3)"},
    {G, "x", S, "expected value at line 1 column 1"},
    {G, "tru", S, "EOF while parsing a value at line 1 column 3"},
    // Missing and duplicate fields: reported where the record's reading ended.
    {G, R"({"pattern":"abcdef"})", D, "missing field `root` at line 1 column 20"},
    {G, "{}", D, "missing field `root` at line 1 column 2"},
    {G, R"({"Root":"r","pattern":"p"})", D, "missing field `root` at line 1 column 26"},
    {R, R"({"root":"r"} )", D, "missing field `query` at line 1 column 12"},
    {G, R"({"root":"a","root":"a","pattern":"p"})", D,
     "duplicate field `root` at line 1 column 18"},
    {G, R"({"root":"a","root"  :1})", D, "duplicate field `root` at line 1 column 20"},
    {R, R"({"root":"r","query":"q","glob":null,"glob":null})", D,
     "duplicate field `glob` at line 1 column 42"},
    // Field types, with the key as path.
    {G, kGlob + R"("limit":null})", D,
     "limit: invalid type: null, expected u64 at line 1 column 38"},
    {G, kGlob + R"("limit":-1})", D,
     "limit: invalid value: integer `-1`, expected u64 at line 1 column 36"},
    {G, kGlob + R"("limit":1.5})", D,
     "limit: invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
    {G, kGlob + R"("limit":1e2})", D,
     "limit: invalid type: floating point `100.0`, expected u64 at line 1 column 37"},
    {G, kGlob + R"("limit":18446744073709551616})", D,
     "limit: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
     "54"},
    {G, kGlob + R"("limit":-9223372036854775808})", D,
     "limit: invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 54"},
    {G, kGlob + R"("limit":"5"})", D,
     R"(limit: invalid type: string "5", expected u64 at line 1 column 37)"},
    {G, kGlob + R"("limit":[5]})", D,
     "limit: invalid type: sequence, expected u64 at line 1 column 34"},
    {G, kGlob + R"("limit":1e400})", S, "limit: number out of range at line 1 column 39"},
    {G, kGlob + R"("limit":01})", S, "limit: invalid number at line 1 column 36"},
    {G, kGlob + R"("limit":1.})", S, "limit: invalid number at line 1 column 37"},
    {G, kGlob + R"("limit":-})", S, "limit: invalid number at line 1 column 36"},
    {G, kGlob + R"("limit":1e})", S, "limit: invalid number at line 1 column 37"},
    {G, R"({"root":5})", D,
     "root: invalid type: integer `5`, expected a string at line 1 column 9"},
    {G, R"({"root":{}})", D, "root: invalid type: map, expected a string at line 1 column 8"},
    {G, R"({"root":true})", D,
     "root: invalid type: boolean `true`, expected a string at line 1 column 12"},
    {G, "{\n  \"root\": 5\n}", D,
     "root: invalid type: integer `5`, expected a string at line 2 column 11"},
    {F, R"({"root":"r","path":"p","binary":"a\"b\\c\n"})", D,
     R"(binary: invalid type: string "a\"b\\c\n", expected a boolean at line 1 column 43)"},
    {F, R"({"root":"r","path":"p","binary":null})", D,
     "binary: invalid type: null, expected a boolean at line 1 column 36"},
    {R, R"({"root":"r","query":"q","glob":5})", D,
     "glob: invalid type: integer `5`, expected a string at line 1 column 32"},
    // Strings.
    {G, R"({"root":"abc)", S, "root: EOF while parsing a string at line 1 column 12"},
    {G, "{\"root\":\"a\x01\"}", S,
     "root: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
    {G, R"({"root":"\x"})", S, "root: invalid escape at line 1 column 11"},
    {G, R"({"root":"\u12G4"})", S, "root: invalid escape at line 1 column 15"},
    {G, R"({"root":"\u12)", S, "root: EOF while parsing a string at line 1 column 13"},
    {G, R"({"root":"\ud800"})", S, "root: unexpected end of hex escape at line 1 column 16"},
    {G, R"({"root":"\ud800\u0041"})", S,
     "root: lone leading surrogate in hex escape at line 1 column 21"},
    {G, R"({"root":"\udc00"})", S,
     "root: lone leading surrogate in hex escape at line 1 column 15"},
    {G, "{\"root\":\"\xff\"}", S, "root: invalid unicode code point at line 1 column 11"},
    {G, R"({"root":nul})", S, "root: expected ident at line 1 column 12"},
    {G, R"({"root":)", S, "root: EOF while parsing a value at line 1 column 8"},
    // Between the pairs: no path.
    {G, R"({"root" "r"})", S, "expected `:` at line 1 column 9"},
    {G, R"({"root")", S, "EOF while parsing an object at line 1 column 7"},
    {G, R"({"root":"r" "pattern":"p"})", S, "expected `,` or `}` at line 1 column 13"},
    {G, R"({1:2})", S, "key must be a string at line 1 column 2"},
    {G, R"({"root":"r",)", S, "EOF while parsing a value at line 1 column 12"},
    {G, kGlob + "}", S, "trailing comma at line 1 column 27"},
    {G, "{", S, "EOF while parsing an object at line 1 column 1"},
    {G, R"({"root":"r")", S, "EOF while parsing an object at line 1 column 11"},
    // Unknown keys: read whole, with the path continuing inside them.
    {G, kGlob + R"("x":[1,2)", S, "x: EOF while parsing a list at line 1 column 34"},
    {G, R"({"x":{"a":[1,tru]}})", S, "x.a[1]: expected ident at line 1 column 17"},
    {G, R"({"x":[1,]})", S, "x: trailing comma at line 1 column 9"},
    {G, R"({"x":{"a":1,}})", S, "x: trailing comma at line 1 column 13"},
    {G, R"({"\u00e9":[,]})", S, "\xc3\xa9[0]: expected value at line 1 column 12"},
    {G, R"({"x":1e999})", S, "x: number out of range at line 1 column 10"},
    {G, R"({"x":"\q"})", S, "x: invalid escape at line 1 column 8"},
    // The array form.
    {G, "[", S, "EOF while parsing a list at line 1 column 1"},
    {G, "[1]", D, "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
    {R, R"(["r"])", D,
     "invalid length 1, expected struct RipgrepRequest with 4 elements at line 1 column 5"},
    {F, "[]", D,
     "invalid length 0, expected struct ReadFileRequest with 3 elements at line 1 column 2"},
    {R, R"(["r","q",null,7,8])", S, "trailing characters at line 1 column 17"},
    {R, R"(["r","q",null,7,])", S, "trailing comma at line 1 column 17"},
    {R, R"(["r","q",null,-7])", D,
     "[3]: invalid value: integer `-7`, expected u64 at line 1 column 16"},
    {G, R"(["r" "p"])", S, "expected `,` or `]` at line 1 column 6"},
    {G, R"(["r",)", S, "EOF while parsing a value at line 1 column 5"},
    {G, R"(["r",])", S, "trailing comma at line 1 column 6"},
};

// SCOPED_TRACE names the body, so a failing row can be found among the many. ASSERT_FALSE stops at
// the first row that parses, because error() may not be read on a success.
TEST(RequestReaders, ErrorTable) {
  for (const ErrorRow& row : kErrorRows) {
    SCOPED_TRACE(row.body);
    const auto result = read_for(row.route, row.body);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, row.text);
    EXPECT_EQ(result.error().kind, row.kind);
  }
}

// Omitted optional keys take their defaults: a glob limit of 200, a ripgrep limit of 100, binary
// false, and no glob. The read_file body gives its keys out of order to show that order does not
// matter.
TEST(RequestReaders, DefaultsAndForms) {
  const auto glob = parse_glob_scan_request(R"({"root":"r","pattern":"p"})");
  ASSERT_TRUE(glob.has_value());
  EXPECT_EQ(glob->limit, 200u);

  const auto read = parse_read_file_request(R"({"path":"p","root":"r"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->root, "r");
  EXPECT_EQ(read->path, "p");
  EXPECT_FALSE(read->binary);

  const auto search = parse_ripgrep_request(R"({"root":"r","query":"q"})");
  ASSERT_TRUE(search.has_value());
  EXPECT_FALSE(search->glob.has_value());
  EXPECT_EQ(search->limit, 100u);

  // The array form is positional (root, query, glob, limit). A null in the glob position leaves
  // glob absent, just as omitting the key does.
  const auto array = parse_ripgrep_request(R"(["r","q",null,7])");
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(array->glob.has_value());
  EXPECT_EQ(array->limit, 7u);

  // Every reader accepts a two-string array, so the later fields are optional in the array form
  // too. An extra element inside the array is reported as trailing characters, but text after the
  // closing bracket, as in the second body, is ignored.
  for (const char* two : {R"(["r","p"])", R"([ "r" , "p" ] trailing)"}) {
    EXPECT_TRUE(parse_glob_scan_request(two).has_value()) << two;
    EXPECT_TRUE(parse_read_file_request(two).has_value()) << two;
    EXPECT_TRUE(parse_ripgrep_request(two).has_value()) << two;
  }
}

TEST(RequestReaders, ValuesPassThroughUntouched) {
  const auto request = parse_ripgrep_request(
      R"({"x":[1,{"y":null},"\u00e9"],"r\u006fot":" a\/b ","query":"\ud83d\ude00","glob":"",)"
      R"("limit":18446744073709551615,"x":true} and anything after)");
  // The message is streamed only when the assertion fails, which is the only case where error()
  // may be read.
  ASSERT_TRUE(request.has_value()) << request.error().text;
  EXPECT_EQ(request->root, " a/b ");
  EXPECT_EQ(request->query, "\xf0\x9f\x98\x80");
  ASSERT_TRUE(request->glob.has_value());
  // An empty glob string counts as present; only an omitted key or null leaves it absent.
  EXPECT_EQ(*request->glob, "");
  // The largest u64 is accepted as an integer, while one more (18446744073709551616 in the table)
  // becomes a floating-point type error.
  EXPECT_EQ(request->limit, UINT64_MAX);

  // Empty root and path strings parse; the reader does not judge the values themselves.
  const auto binary = parse_read_file_request(R"({"root":"","path":"","binary":true})");
  ASSERT_TRUE(binary.has_value());
  EXPECT_TRUE(binary->binary);

  // The reader keeps a limit of 0 as given rather than replacing it with the default.
  const auto zero = parse_glob_scan_request(R"({"root":"r","pattern":"p","limit":0})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->limit, 0u);
}

}  // namespace
}  // namespace zoravik::tools
