// The record reader on arbitrary bytes: it must never crash, and every error must carry a well-
// formed position inside the input.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/record_reader.hpp"

namespace {

using namespace zoravik::json;

constexpr std::array kRipgrepFields = {
    FieldSpec{"root", FieldType::String, true},
    FieldSpec{"query", FieldType::String, true},
    FieldSpec{"glob", FieldType::StringOrNull, false},
    FieldSpec{"limit", FieldType::U64, false},
};
constexpr std::array kReadFileFields = {
    FieldSpec{"root", FieldType::String, true},
    FieldSpec{"path", FieldType::String, true},
    FieldSpec{"binary", FieldType::Bool, false},
};

void check(bool condition, const char* what, std::string_view detail) {
  if (condition) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// "... at line L column C" must point inside the input.
void check_position(std::string_view body, const ReadError& error) {
  const std::string_view text = error.text;
  const std::size_t at = text.rfind(" at line ");
  check(at != std::string_view::npos, "no position", text);
  unsigned long line = 0, column = 0;
  check(std::sscanf(std::string(text.substr(at)).c_str(), " at line %lu column %lu", &line,
                    &column) == 2,
        "unreadable position", text);
  std::size_t lines = 1, line_length = 0, longest = 0;
  for (char c : body) {
    if (c == '\n') {
      ++lines;
      line_length = 0;
    } else {
      longest = std::max(longest, ++line_length);
    }
  }
  check(line >= 1 && line <= lines, "line outside the input", text);
  check(column <= longest, "column outside the input", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const RecordSpec ripgrep{"RipgrepRequest", kRipgrepFields};
  const RecordSpec read_file{"ReadFileRequest", kReadFileFields};

  const auto lenient = read_record(body, ripgrep);
  const auto strict = read_record(body, ripgrep, {Trailing::WhitespaceOnly, true});
  if (!lenient) check_position(body, lenient.error());
  if (!strict) check_position(body, strict.error());
  // Stricter options only refuse more.
  if (strict) check(lenient.has_value(), "strict accepted what lenient refused", body);
  // An error that arises before the end of the value does not depend on what follows it.
  if (!lenient && !strict && strict.error().kind == ErrorClass::Data) {
    check(lenient.error() == strict.error() || lenient.error().text.find("invalid length") == 0,
          "data error differs", body);
  }
  const auto other = read_record(body, read_file);
  if (!other) check_position(body, other.error());
  return 0;
}
