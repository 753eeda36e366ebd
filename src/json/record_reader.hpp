#pragma once
// The strict JSON record reader: reads one JSON object (or its array form) into the fields of a
// record described by a table, with exact error texts ("missing field `root` at line 1 column 20").
// Syntax errors and data errors are told apart, since the tools service answers them with
// different statuses.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/expected.hpp"

namespace zoravik::json {

enum class ErrorClass { Syntax, Data };

struct ReadError {
  ErrorClass kind;
  std::string text;  // field path prefix, message, " at line {} column {}"
  bool operator==(const ReadError&) const = default;
};

enum class FieldType {
  String,        // a JSON string
  StringOrNull,  // a string, or null meaning absent
  Bool,          // true or false
  U64,           // a non-negative integer that fits in 64 bits
};

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;
};

struct RecordSpec {
  std::string_view name;  // "GlobScanRequest": used in "struct GlobScanRequest" texts
  std::span<const FieldSpec> fields;
};

enum class Trailing {
  Ignore,          // nothing after the first complete value is examined
  WhitespaceOnly,  // only JSON white space may follow the value
};

struct ReadOptions {
  Trailing trailing = Trailing::Ignore;
  // The array form must hold exactly one element per field (else a data error).
  bool exact_array_length = false;
};

// One value per field, in the spec's order: monostate when absent (or null for StringOrNull).
using FieldValue = std::variant<std::monostate, std::string, bool, std::uint64_t>;

Expected<std::vector<FieldValue>, ReadError> read_record(std::string_view body,
                                                         const RecordSpec& spec,
                                                         const ReadOptions& options = {});

}  // namespace zoravik::json
