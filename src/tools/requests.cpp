/*
 * Turns a request body into one of three request records. Each parser hands json::read_record a
 * named spec built from a field table and gets back one value slot per field, in table order. It
 * then moves each slot into the matching record member by index. A failed read is passed on
 * unchanged as the parser's error, and a field the body leaves out keeps the record's default.
 */
#include "tools/requests.hpp"

#include <array>
#include <utility>

namespace zoravik::tools {
namespace {

using json::FieldSpec;
using json::FieldType;
using json::FieldValue;
using json::RecordSpec;

// Field tables in declaration order: the array form and the missing-field order follow them.
constexpr std::array kGlobScanFields = {
    FieldSpec{"root", FieldType::String, true},
    FieldSpec{"pattern", FieldType::String, true},
    FieldSpec{"limit", FieldType::U64, false},
};
// The parse_read_file_request indices 0 to 2 follow this order, so reordering the table means
// reordering those indices too.
constexpr std::array kReadFileFields = {
    FieldSpec{"root", FieldType::String, true},
    FieldSpec{"path", FieldType::String, true},
    FieldSpec{"binary", FieldType::Bool, false},
};
// Only a string slot sets glob (see the overload below), so any other slot content leaves it
// empty.
constexpr std::array kRipgrepFields = {
    FieldSpec{"root", FieldType::String, true},
    FieldSpec{"query", FieldType::String, true},
    FieldSpec{"glob", FieldType::StringOrNull, false},
    FieldSpec{"limit", FieldType::U64, false},
};

// Moves a present value out of its slot; absent slots leave the record's default alone.
template <class T>
void take(FieldValue& slot, T& target) {
  // get_if yields null when the slot holds another alternative, as for an absent field, and then
  // the target keeps its default.
  if (auto* value = std::get_if<T>(&slot)) target = std::move(*value);
}
// The slot holds a plain string, never an optional, so the template with T = optional<string>
// would never match; this overload looks for the string instead.
void take(FieldValue& slot, std::optional<std::string>& target) {
  if (auto* value = std::get_if<std::string>(&slot)) target = std::move(*value);
}

}  // namespace

Expected<GlobScanRequest, json::ReadError> parse_glob_scan_request(std::string_view body) {
  auto values = json::read_record(body, RecordSpec{"GlobScanRequest", kGlobScanFields});
  if (!values) return unexpected(std::move(values).error());
  GlobScanRequest request;
  take((*values)[0], request.root);
  take((*values)[1], request.pattern);
  take((*values)[2], request.limit);
  return request;
}

// For example, a body with only root and path leaves slot 2 empty, so binary stays false.
Expected<ReadFileRequest, json::ReadError> parse_read_file_request(std::string_view body) {
  auto values = json::read_record(body, RecordSpec{"ReadFileRequest", kReadFileFields});
  if (!values) return unexpected(std::move(values).error());
  ReadFileRequest request;
  take((*values)[0], request.root);
  take((*values)[1], request.path);
  take((*values)[2], request.binary);
  return request;
}

Expected<RipgrepRequest, json::ReadError> parse_ripgrep_request(std::string_view body) {
  auto values = json::read_record(body, RecordSpec{"RipgrepRequest", kRipgrepFields});
  if (!values) return unexpected(std::move(values).error());
  RipgrepRequest request;
  take((*values)[0], request.root);
  take((*values)[1], request.query);
  take((*values)[2], request.glob);
  take((*values)[3], request.limit);
  return request;
}

}  // namespace zoravik::tools
