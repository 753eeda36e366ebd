#pragma once
// The strict JSON record reader: reads one JSON object (or its array form) into the fields of a
// record described by a table, with exact error texts ("missing field `root` at line 1 column 20").
// Syntax errors and data errors are told apart, since the tools service answers them with
// different statuses.
//
// The texts and positions are those of a serde_json reader: "line" counts from 1, "column" is the
// number of bytes of that line read when the reader stopped. Errors inside a field's value (or
// inside an unknown key's value, at any depth) start with the path to it: "limit: ",
// "x.a[1]: ", "[3]: " in the array form. Arrays and objects nest at most 127 levels, the
// record's own being the first. The expectation named for U64 fields is "u64".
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
  // The array form must hold exactly one element per field: fewer is the data error
  // "invalid length {n}, expected struct {name} with {fields} elements" even when the missing
  // fields are optional (more is always the syntax error "trailing characters").
  bool exact_array_length = false;
};

// One value per field, in the order of RecordSpec::fields: monostate when absent (or null for
// StringOrNull).
using FieldValue = std::variant<std::monostate, std::string, bool, std::uint64_t>;

Expected<std::vector<FieldValue>, ReadError> read_record(std::string_view body,
                                                         const RecordSpec& spec,
                                                         const ReadOptions& options = {});

}  // namespace zoravik::json
