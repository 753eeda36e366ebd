/*
 * Reads one JSON array or object from a byte view into a vector of FieldValue, one slot per field
 * of a RecordSpec, in spec order. A single Reader walks the bytes once with one cursor, pos_. It
 * keeps a depth budget shared by the record and by any values it skips, and a stack of keys and
 * indices naming where it is. The first failure is stored together with that rendered path and a
 * byte offset. Later failures met while unwinding are dropped. run turns the stored failure into
 * "path: message at line L column C".
 */
#include "json/record_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "json/found_kind.hpp"
#include "support/utf8.hpp"

// The reader follows the serde_json deserializer step by step, because callers (and their
// tests) depend on its exact messages and on the byte where each error is reported: "error"
// positions point just past the last byte read, "peek" positions just past the byte looked at.
namespace zoravik::json {
namespace {

// Arrays and objects may nest 127 levels; the 128th is refused.
constexpr int kRecursionLimit = 128;

// Syntax messages, used verbatim; a ReadError's text is one of these or a filled template below,
// optionally prefixed by a path.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// Templates are plain string_views, so they are filled through fmt::runtime rather than checked
// format strings.
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
constexpr std::string_view kInvalidValue = "invalid value: {}, expected {}";
constexpr std::string_view kMissingField = "missing field `{}`";
constexpr std::string_view kDuplicateField = "duplicate field `{}`";
constexpr std::string_view kInvalidLength = "invalid length {}, expected {}";
constexpr std::string_view kPositionSuffix = " at line {} column {}";

// Names filled into the "expected {}" slot of type and value errors.
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectU64 = "u64";

// Powers of ten as the compiler rounds their literals; numbers are built from them the way the
// reference reader builds them, so the same texts give the same doubles (and the same errors).
constexpr double kPow10[309] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,
    1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,
    1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,
    1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,
    1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,  1e64,
    1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,
    1e78,  1e79,  1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,
    1e91,  1e92,  1e93,  1e94,  1e95,  1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103,
    1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116,
    1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142,
    1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155,
    1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168,
    1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179, 1e180, 1e181,
    1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192, 1e193, 1e194,
    1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220,
    1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233,
    1e234, 1e235, 1e236, 1e237, 1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246,
    1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271, 1e272,
    1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285,
    1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298,
    1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};

// Only the four JSON white-space bytes count; form feed and vertical tab do not.
bool is_white_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// A parsed JSON number in the reader's three kinds.
struct Number {
  // Only the member matching kind holds the number; the other two keep their zero defaults.
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;

  // Gives the "found" part of a type error, for example "integer `-3`" or "floating point `1.5`";
  // -0 is a Float and reads "floating point `-0.0`".
  std::string found_kind() const {
    switch (kind) {
      case Kind::Unsigned:
        return fmt::format("integer `{}`", unsigned_value);
      case Kind::Signed:
        return fmt::format("integer `{}`", signed_value);
      case Kind::Float:
        break;
    }
    return fmt::format("floating point `{}`", shortest_double_text(float_value));
  }
};

// One step of the path to the value being read: an object key or an array index.
struct Segment {
  std::string key;
  // When index is set the segment is an array position and key is unused.
  std::optional<std::size_t> index;
};

// Keys are joined with dots and indices are appended in brackets, so key a, index 2, key b renders
// as "a[2].b", and a lone index 0 renders as "[0]".
std::string render_path(const std::vector<Segment>& path) {
  std::string out;
  bool first = true;
  for (const Segment& segment : path) {
    if (segment.index) {
      out += fmt::format("[{}]", *segment.index);
    } else {
      if (!first) out += '.';
      out += segment.key;
    }
    first = false;
  }
  return out;
}

// The first error of a read, with the path it happened under and the byte offset it points to.
struct Failure {
  ErrorClass kind;
  std::string path;
  std::string message;
  std::optional<std::size_t> at;  // unset: placed where the record's reading ends
};

class Reader {
 public:
  // spec and options are held by reference, so both must outlive the Reader.
  Reader(std::string_view body, const RecordSpec& spec, const ReadOptions& options)
      : data_(body), spec_(spec), options_(options) {}

  // Absent optional fields keep the value-initialised FieldValue that values starts with.
  Expected<std::vector<FieldValue>, ReadError> run() {
    std::vector<FieldValue> values(spec_.fields.size());
    bool ok = read_record(values);
    // Only WhitespaceOnly looks past the record; otherwise any bytes after the closing bracket are
    // ignored. Here skip_white_space is true exactly when a non-blank byte remains.
    if (ok && options_.trailing == Trailing::WhitespaceOnly && skip_white_space()) {
      ok = syntax_peek(kTrailingCharacters);
    }
    if (ok) return values;
    Failure& failure = *failure_;
    const std::size_t at = failure.at.value_or(pos_);
    std::string text;
    // has_path_ keeps the ": " prefix when the failure happened under a path that renders empty,
    // such as an object key "", giving ": message".
    if (!failure.path.empty() || has_path_) text = failure.path + ": ";
    text += failure.message;
    const auto [line, column] = position_of(at);
    text += fmt::format(fmt::runtime(kPositionSuffix), line, column);
    return unexpected(ReadError{failure.kind, std::move(text)});
  }

 private:
  // ---- errors and positions -------------------------------------------------------------

  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const {
    // The line is one plus the newlines before index. The column is the byte count from the line
    // start to index, so it names the byte just before the offset, and 0 means the line start.
    // Columns count bytes, not characters.
    const std::string_view before = data_.substr(0, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto lines = static_cast<std::size_t>(
        std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return {lines + 1, index - line_start};
  }

  // Only the first call records anything. Callers such as skip_array still run end_array after a
  // failed element, and that second failure returns false without replacing the first.
  bool fail(ErrorClass kind, std::string message, std::optional<std::size_t> at) {
    if (!failure_) {
      has_path_ = !path_.empty();
      failure_ = Failure{kind, render_path(path_), std::move(message), at};
    }
    return false;
  }
  // Error just past the last byte read.
  bool syntax_here(std::string_view message) {
    return fail(ErrorClass::Syntax, std::string(message), pos_);
  }
  // Error just past the byte looked at (the end of input at most).
  bool syntax_peek(std::string_view message) {
    // The offset is just past the byte at pos_; at the end of input it is capped at data_.size(),
    // so a position never lies beyond the body.
    return fail(ErrorClass::Syntax, std::string(message), std::min(data_.size(), pos_ + 1));
  }
  bool data_here(std::string message) { return fail(ErrorClass::Data, std::move(message), pos_); }
  // A record-level error whose position is where the record's reading ends.
  bool data_at_end(std::string message) {
    return fail(ErrorClass::Data, std::move(message), std::nullopt);
  }

  // ---- bytes ------------------------------------------------------------------------------

  bool at_end() const { return pos_ >= data_.size(); }
  // A NUL in the input and the end of input both read as 0, and no caller accepts 0 as a token.
  unsigned char peek_or_null() const {
    return at_end() ? 0 : static_cast<unsigned char>(data_[pos_]);
  }
  // Skips white space; true when a byte follows (then peek_or_null() is that byte).
  bool skip_white_space() {
    while (!at_end() && is_white_space(static_cast<unsigned char>(data_[pos_]))) ++pos_;
    return !at_end();
  }

  // Bytes are consumed one at a time, so "nulx" reports expected ident just past the x, and "nul"
  // at end of input reports EOF while parsing a value.
  bool read_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return syntax_here(kEofValue);
      const char next = data_[pos_++];
      if (next != expected) return syntax_here(kExpectedIdent);
    }
    return true;
  }

  // ---- nesting ----------------------------------------------------------------------------

  // Enters one array or object level (the opening byte not yet consumed).
  bool enter_level() {
    // The budget starts at 128 and is decremented before the check, so 127 nested levels pass and
    // the 128th opening byte fails with a peek position. Callers undo the decrement with
    // leave_level whether or not the contents were read.
    if (--remaining_depth_ == 0) return syntax_peek(kRecursionLimitExceeded);
    ++pos_;
    return true;
  }
  void leave_level() { ++remaining_depth_; }

  // After the elements of an array: the closing bracket, else what is wrong there.
  bool end_array() {
    // On the success path the byte here is ']'. A ',' means more elements than read_array_form
    // wanted, for example a fifth element for a four-field record, which reports trailing
    // characters just past that element's first byte; ", ]" reports trailing comma instead.
    if (!skip_white_space()) return syntax_peek(kEofList);
    const unsigned char c = peek_or_null();
    if (c == ']') {
      ++pos_;
      return true;
    }
    if (c == ',') {
      ++pos_;
      if (skip_white_space() && peek_or_null() == ']') return syntax_peek(kTrailingComma);
      return syntax_peek(kTrailingCharacters);
    }
    return syntax_peek(kTrailingCharacters);
  }

  // On success before_next_item already stopped at '}'; the other branches only matter after a
  // failure, when their own error is discarded.
  bool end_object() {
    if (!skip_white_space()) return syntax_peek(kEofObject);
    const unsigned char c = peek_or_null();
    if (c == '}') {
      ++pos_;
      return true;
    }
    if (c == ',') return syntax_peek(kTrailingComma);
    return syntax_peek(kTrailingCharacters);
  }

  // Before the next element of an array or pair of an object (close is ']' or '}'): the comma
  // between items, or the end. Sets has_item when an item follows; it is not read yet.
  bool before_next_item(char close, bool& first, bool& has_item) {
    const bool in_array = close == ']';
    has_item = false;
    if (!skip_white_space()) return syntax_peek(in_array ? kEofList : kEofObject);
    unsigned char c = peek_or_null();
    if (c == close) return true;
    if (c == ',' && !first) {
      ++pos_;
      if (!skip_white_space()) return syntax_peek(kEofValue);
      c = peek_or_null();
    } else if (first) {
      first = false;
    } else {
      return syntax_peek(in_array ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
    }
    if (c == close) return syntax_peek(kTrailingComma);
    has_item = true;
    return true;
  }

  bool next_element(bool& first, bool& has_element) {
    return before_next_item(']', first, has_element);
  }

  // Before the next key of an object; reads the key when one follows.
  bool next_key(bool& first, std::optional<std::string>& key) {
    key.reset();
    bool has_pair = false;
    if (!before_next_item('}', first, has_pair)) return false;
    if (!has_pair) return true;
    if (peek_or_null() != '"') return syntax_peek(kKeyMustBeString);
    ++pos_;
    std::string text;
    if (!read_string_body(text)) return false;
    key = std::move(text);
    return true;
  }

  bool read_colon() {
    if (!skip_white_space()) return syntax_peek(kEofObject);
    if (peek_or_null() != ':') return syntax_peek(kExpectedColon);
    ++pos_;
    return true;
  }

  // ---- strings ----------------------------------------------------------------------------

  // Reads four hex digits of a \u escape.
  bool read_hex4(std::uint16_t& out) {
    // With fewer than four bytes left, the cursor jumps to the end and the error is EOF while
    // parsing a string there.
    if (data_.size() - pos_ < 4) {
      pos_ = data_.size();
      return syntax_here(kEofString);
    }
    std::uint16_t value = 0;
    bool valid = true;
    // All four bytes are consumed before judging, so the invalid escape position falls after the
    // fourth byte even when an earlier one was bad.
    for (int i = 0; i < 4; ++i) {
      const char c = data_[pos_ + static_cast<std::size_t>(i)];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        valid = false;
        digit = 0;
      }
      value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    pos_ += 4;
    if (!valid) return syntax_here(kInvalidEscape);
    out = value;
    return true;
  }

  bool read_unicode_escape(std::string& out) {
    std::uint16_t unit = 0;
    if (!read_hex4(unit)) return false;
    // A trailing surrogate with no leading one before it is refused with the same lone-surrogate
    // message.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return syntax_here(kLoneSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
      utf8::append(out, unit);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : std::string_view("\\u")) {
      if (at_end()) return syntax_here(kEofString);
      ++pos_;
      if (data_[pos_ - 1] != expected) return syntax_here(kUnexpectedEndOfHexEscape);
    }
    std::uint16_t trailing = 0;
    if (!read_hex4(trailing)) return false;
    if (trailing < 0xDC00 || trailing > 0xDFFF) return syntax_here(kLoneSurrogate);
    // For example, D83D then DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
    const char32_t code_point =
        ((static_cast<char32_t>(unit - 0xD800) << 10) | (trailing - 0xDC00)) + 0x10000;
    utf8::append(out, code_point);
    return true;
  }

  bool read_escape(std::string& out) {
    if (at_end()) return syntax_here(kEofString);
    const char c = data_[pos_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return read_unicode_escape(out);
      default:
        return syntax_here(kInvalidEscape);
    }
  }

  // Reads a string whose opening quote was consumed; the text must be valid UTF-8.
  bool read_string_body(std::string& out) {
    // Runs of plain bytes are copied in one append each, and escapes are decoded between runs. Raw
    // bytes below 0x20 are refused where they stand. UTF-8 is checked only once the closing quote
    // is read, so an invalid byte is reported just past that quote rather than at the byte itself.
    std::size_t start = pos_;
    while (true) {
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(data_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (at_end()) return syntax_here(kEofString);
      const char c = data_[pos_];
      out.append(data_.substr(start, pos_ - start));
      ++pos_;
      if (c == '"') break;
      if (c != '\\') return syntax_here(kControlCharacter);
      if (!read_escape(out)) return false;
      start = pos_;
    }
    if (!utf8::is_valid(out)) return syntax_here(kInvalidCodePoint);
    return true;
  }

  // ---- numbers ----------------------------------------------------------------------------

  bool float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent,
                        double& out) {
    // The significand becomes a double, rounded above 2^53, and is scaled by one table power of
    // ten. For decimal exponents beyond 308, a negative exponent is first divided by 1e308 in
    // steps; 1e-400 thus becomes 1e-308 / 1e92, which underflows to 0. A positive one is out of
    // range unless the significand is zero, so 0e400 is 0, while 2e308 overflows to infinity and
    // is refused.
    double f = static_cast<double>(significand);
    while (true) {
      const std::uint32_t magnitude =
          exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : exponent;
      if (magnitude < std::size(kPow10)) {
        if (exponent >= 0) {
          f *= kPow10[magnitude];
          if (std::isinf(f)) return syntax_here(kNumberOutOfRange);
        } else {
          f /= kPow10[magnitude];
        }
        break;
      }
      if (f == 0.0) break;
      if (exponent >= 0) return syntax_here(kNumberOutOfRange);
      f /= 1e308;
      exponent += 308;
    }
    out = positive ? f : -f;
    return true;
  }

  // UINT64_MAX / 10 is 1844674407370955161 and UINT64_MAX % 10 is 5. After that prefix, digit 5
  // still fits (18446744073709551615) and digit 6 would overflow.
  static bool would_overflow_u64(std::uint64_t value, unsigned digit) {
    constexpr std::uint64_t kMax = UINT64_MAX;
    return value >= kMax / 10 && (value > kMax / 10 || digit > kMax % 10);
  }

  // starting is the power of ten already implied by integer and fraction digits. "1e" at end of
  // input reports EOF while parsing a value, and "1e+x" reports invalid number just past the x.
  bool read_exponent(bool positive, std::uint64_t significand, std::int32_t starting, double& out) {
    ++pos_;  // 'e' or 'E'
    bool positive_exponent = true;
    if (peek_or_null() == '+') {
      ++pos_;
    } else if (peek_or_null() == '-') {
      ++pos_;
      positive_exponent = false;
    }
    if (at_end()) return syntax_here(kEofValue);
    const char first = data_[pos_++];
    if (first < '0' || first > '9') return syntax_here(kInvalidNumber);
    std::int32_t exponent = first - '0';
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      const int digit = data_[pos_++] - '0';
      constexpr std::int32_t kMax = INT32_MAX;
      if (exponent >= kMax / 10 && (exponent > kMax / 10 || digit > kMax % 10)) {
        // Too large an exponent: infinity is an error, zero is zero.
        if (significand != 0 && positive_exponent) return syntax_here(kNumberOutOfRange);
        while (peek_or_null() >= '0' && peek_or_null() <= '9') ++pos_;
        out = positive ? 0.0 : -0.0;
        return true;
      }
      exponent = exponent * 10 + digit;
    }
    // The sum is taken in 64 bits and clamped to int32, so a huge digit-count exponent and a huge
    // written exponent cannot wrap.
    const std::int64_t total =
        positive_exponent ? std::int64_t{starting} + exponent : std::int64_t{starting} - exponent;
    const auto saturated =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(total, INT32_MIN, INT32_MAX));
    return float_from_parts(positive, significand, saturated, out);
  }

  // Each fraction digit joins the significand and lowers the exponent by one, so 1.5e3 is read as
  // 15 with exponent -1+3 = 2, giving 1500. "1." with no digit is refused at the byte after the
  // point.
  bool read_fraction(bool positive, std::uint64_t significand, std::int32_t exponent_before,
                     double& out) {
    ++pos_;  // '.'
    std::int32_t exponent_after = 0;
    bool overflowed = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      const auto digit = static_cast<unsigned>(data_[pos_] - '0');
      if (would_overflow_u64(significand, digit)) {
        // Further digits no longer change the double.
        overflowed = true;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') ++pos_;
        break;
      }
      ++pos_;
      significand = significand * 10 + digit;
      --exponent_after;
    }
    if (!overflowed && exponent_after == 0) {
      return at_end() ? syntax_peek(kEofValue) : syntax_peek(kInvalidNumber);
    }
    const std::int32_t exponent = exponent_before + exponent_after;
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      return read_exponent(positive, significand, exponent, out);
    }
    return float_from_parts(positive, significand, exponent, out);
  }

  // Reached when the integer part no longer fits u64. The digit that would overflow and every
  // later integer digit are dropped, each raising the exponent by one. So 18446744073709551616 is
  // read as 1844674407370955161 × 10^1.
  bool read_long_integer(bool positive, std::uint64_t significand, double& out) {
    std::int32_t exponent = 0;
    while (true) {
      const unsigned char c = peek_or_null();
      if (c >= '0' && c <= '9') {
        ++pos_;
        ++exponent;
      } else if (c == '.') {
        return read_fraction(positive, significand, exponent, out);
      } else if (c == 'e' || c == 'E') {
        return read_exponent(positive, significand, exponent, out);
      } else {
        return float_from_parts(positive, significand, exponent, out);
      }
    }
  }

  bool read_number_tail(bool positive, std::uint64_t significand, Number& number) {
    const unsigned char c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
      number.kind = Number::Kind::Float;
      return c == '.' ? read_fraction(positive, significand, 0, number.float_value)
                      : read_exponent(positive, significand, 0, number.float_value);
    }
    if (positive) {
      number.kind = Number::Kind::Unsigned;
      number.unsigned_value = significand;
      return true;
    }
    // Negating in unsigned arithmetic leaves a negative int64 only for magnitudes 1 through 2^63.
    // -9223372036854775808 is Signed, while -9223372036854775809 and -0 become Float.
    const auto negated = static_cast<std::int64_t>(0 - significand);
    if (negated >= 0) {  // -0, or below the signed range
      number.kind = Number::Kind::Float;
      number.float_value = -static_cast<double>(significand);
    } else {
      number.kind = Number::Kind::Signed;
      number.signed_value = negated;
    }
    return true;
  }

  // Reads a number; a leading minus was already consumed when positive is false.
  bool read_number(bool positive, Number& number) {
    // A leading zero followed by another digit is refused at that digit, so 01 is an invalid
    // number, while 0, 0.5 and 0e1 are fine. A minus with nothing after it reports EOF while
    // parsing a value.
    if (at_end()) return syntax_here(kEofValue);
    const char first = data_[pos_++];
    if (first == '0') {
      const unsigned char next = peek_or_null();
      if (next >= '0' && next <= '9') return syntax_peek(kInvalidNumber);
      return read_number_tail(positive, 0, number);
    }
    if (first < '1' || first > '9') return syntax_here(kInvalidNumber);
    std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      const auto digit = static_cast<unsigned>(data_[pos_] - '0');
      if (would_overflow_u64(significand, digit)) {
        number.kind = Number::Kind::Float;
        return read_long_integer(positive, significand, number.float_value);
      }
      ++pos_;
      significand = significand * 10 + digit;
    }
    return read_number_tail(positive, significand, number);
  }

  // ---- values -----------------------------------------------------------------------------

  // Reads a value the record does not want (any kind, any depth) and drops it.
  bool skip_value() {
    // Unwanted values are still fully checked, for syntax, UTF-8 and the depth budget, so a
    // malformed unknown field fails the whole record.
    if (!skip_white_space()) return syntax_peek(kEofValue);
    switch (peek_or_null()) {
      case 'n':
        ++pos_;
        return read_ident("ull");
      case 't':
        ++pos_;
        return read_ident("rue");
      case 'f':
        ++pos_;
        return read_ident("alse");
      case '-': {
        ++pos_;
        Number ignored;
        return read_number(false, ignored);
      }
      case '"': {
        ++pos_;
        std::string ignored;
        return read_string_body(ignored);
      }
      case '[':
        return skip_array();
      case '{':
        return skip_object();
      default:
        if (peek_or_null() >= '0' && peek_or_null() <= '9') {
          Number ignored;
          return read_number(true, ignored);
        }
        return syntax_peek(kExpectedValue);
    }
  }

  // Each element is read under its index in path_, so an error inside reports a path such as
  // "[2]". end_array runs even after a failure; its result counts only when the elements were all
  // read.
  bool skip_array() {
    if (!enter_level()) return false;
    bool ok = true;
    bool first = true;
    for (std::size_t index = 0;; ++index) {
      bool has_element = false;
      if (!next_element(first, has_element)) {
        ok = false;
        break;
      }
      if (!has_element) break;
      path_.push_back(Segment{{}, index});
      ok = skip_value();
      path_.pop_back();
      if (!ok) break;
    }
    leave_level();
    const bool closed = end_array();
    return ok && closed;
  }

  bool skip_object() {
    if (!enter_level()) return false;
    bool ok = true;
    bool first = true;
    while (true) {
      std::optional<std::string> key;
      if (!next_key(first, key) || (key && !read_colon())) {
        ok = false;
        break;
      }
      if (!key) break;
      path_.push_back(Segment{std::move(*key), std::nullopt});
      ok = skip_value();
      path_.pop_back();
      if (!ok) break;
    }
    leave_level();
    const bool closed = end_object();
    return ok && closed;
  }

  // The value is not of the expected kind: name what it is (reading it whole where needed).
  bool invalid_type(std::string_view expected) {
    std::string found;
    switch (peek_or_null()) {
      case 'n':
        ++pos_;
        if (!read_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++pos_;
        if (!read_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++pos_;
        if (!read_ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        ++pos_;
        std::string text;
        if (!read_string_body(text)) return false;
        found = "string " + quoted_for_message(text);
        break;
      }
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default: {
        const unsigned char c = peek_or_null();
        const bool negative = c == '-';
        if (!negative && (c < '0' || c > '9')) return syntax_peek(kExpectedValue);
        if (negative) ++pos_;
        Number number;
        if (!read_number(!negative, number)) return false;
        found = number.found_kind();
      }
    }
    return data_here(fmt::format(fmt::runtime(kInvalidType), found, expected));
  }

  // Any non-string value here becomes a type error naming what was found; a string is decoded and
  // stored.
  bool read_string_field(FieldValue& out) {
    if (!skip_white_space()) return syntax_peek(kEofValue);
    if (peek_or_null() != '"') return invalid_type(kExpectString);
    ++pos_;
    std::string text;
    if (!read_string_body(text)) return false;
    out = std::move(text);
    return true;
  }

  bool read_bool_field(FieldValue& out) {
    if (!skip_white_space()) return syntax_peek(kEofValue);
    const unsigned char c = peek_or_null();
    if (c != 't' && c != 'f') return invalid_type(kExpectBool);
    ++pos_;
    if (!read_ident(c == 't' ? "rue" : "alse")) return false;
    out = c == 't';
    return true;
  }

  // Negative integers are refused as invalid values, for example "invalid value: integer `-1`,
  // expected u64". Every Float, including 1.0, -0 and integers too large for u64, is refused as an
  // invalid type.
  bool read_u64_field(FieldValue& out) {
    if (!skip_white_space()) return syntax_peek(kEofValue);
    const unsigned char c = peek_or_null();
    const bool negative = c == '-';
    if (!negative && (c < '0' || c > '9')) return invalid_type(kExpectU64);
    if (negative) ++pos_;
    Number number;
    if (!read_number(!negative, number)) return false;
    switch (number.kind) {
      case Number::Kind::Unsigned:
        out = number.unsigned_value;
        return true;
      case Number::Kind::Signed:
        return data_here(fmt::format(fmt::runtime(kInvalidValue), number.found_kind(), kExpectU64));
      case Number::Kind::Float:
        break;
    }
    return data_here(fmt::format(fmt::runtime(kInvalidType), number.found_kind(), kExpectU64));
  }

  bool read_field(FieldType type, FieldValue& out) {
    switch (type) {
      case FieldType::String:
        return read_string_field(out);
      case FieldType::StringOrNull:
        // Only a leading 'n' selects the null path, and that path still requires the full "null".
        if (skip_white_space() && peek_or_null() == 'n') {
          ++pos_;
          out = std::monostate{};
          return read_ident("ull");
        }
        return read_string_field(out);
      case FieldType::Bool:
        return read_bool_field(out);
      case FieldType::U64:
        return read_u64_field(out);
    }
    return false;
  }

  // ---- the record -------------------------------------------------------------------------

  std::string expected_type_text() const { return fmt::format("struct {}", spec_.name); }

  // The record may be written as an array, matched by position, or as an object, matched by key.
  // Any other value is a type error against "struct <name>". The record itself uses one level of
  // the depth budget.
  bool read_record(std::vector<FieldValue>& values) {
    if (!skip_white_space()) return syntax_peek(kEofValue);
    const unsigned char c = peek_or_null();
    if (c != '[' && c != '{') return invalid_type(expected_type_text());
    if (!enter_level()) return false;
    const bool ok = c == '[' ? read_array_form(values) : read_object_form(values);
    leave_level();
    const bool closed = c == '[' ? end_array() : end_object();
    return ok && closed;
  }

  // Element i fills field i. If the list ends early, a required field or exact_array_length makes
  // it an invalid length. With the four-field ripgrep spec, ["a"] gives "invalid length 1,
  // expected struct RipgrepRequest with 4 elements", while ["a","b"] passes in lenient mode and
  // leaves glob and limit unset. Extra elements are caught by end_array.
  bool read_array_form(std::vector<FieldValue>& values) {
    bool first = true;
    std::size_t present = 0;
    for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
      bool has_element = false;
      if (!next_element(first, has_element)) return false;
      if (!has_element) {
        if (spec_.fields[i].required || options_.exact_array_length) {
          return data_at_end(fmt::format(
              fmt::runtime(kInvalidLength), present,
              fmt::format("{} with {} elements", expected_type_text(), spec_.fields.size())));
        }
        continue;
      }
      path_.push_back(Segment{{}, i});
      const bool ok = read_field(spec_.fields[i].type, values[i]);
      path_.pop_back();
      if (!ok) return false;
      ++present;
    }
    return true;
  }

  bool read_object_form(std::vector<FieldValue>& values) {
    std::vector<bool> seen(spec_.fields.size(), false);
    bool first = true;
    while (true) {
      std::optional<std::string> key;
      if (!next_key(first, key)) return false;
      if (!key) break;
      const auto field = std::find_if(spec_.fields.begin(), spec_.fields.end(),
                                      [&](const FieldSpec& f) { return f.name == *key; });
      const auto index = static_cast<std::size_t>(field - spec_.fields.begin());
      // Only known fields are tracked, so repeated unknown keys are skipped each time. A repeated
      // known key fails before its colon, and the position is where end_object then stopped: for
      // {"root":"a","root":"b"} that is column 18, just after the second key.
      if (field != spec_.fields.end() && seen[index]) {
        return data_at_end(fmt::format(fmt::runtime(kDuplicateField), field->name));
      }
      if (!read_colon()) return false;
      path_.push_back(Segment{std::move(*key), std::nullopt});
      bool ok;
      if (field == spec_.fields.end()) {
        ok = skip_value();
      } else {
        seen[index] = true;
        ok = read_field(field->type, values[index]);
      }
      path_.pop_back();
      if (!ok) return false;
    }
    // Required fields are checked in spec order once the object closes, so only the first missing
    // one is named.
    for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
      if (spec_.fields[i].required && !seen[i]) {
        return data_at_end(fmt::format(fmt::runtime(kMissingField), spec_.fields[i].name));
      }
    }
    return true;
  }

  // data_ is a view, so the body must stay alive for the whole read. pos_ only moves forward.
  std::string_view data_;
  const RecordSpec& spec_;
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kRecursionLimit;
  std::vector<Segment> path_;
  std::optional<Failure> failure_;
  bool has_path_ = false;
};

}  // namespace

// Each call builds a fresh Reader, so nothing carries over between reads of the same body under
// different specs or options.
Expected<std::vector<FieldValue>, ReadError> read_record(std::string_view body,
                                                         const RecordSpec& spec,
                                                         const ReadOptions& options) {
  return Reader(body, spec, options).run();
}

}  // namespace zoravik::json
