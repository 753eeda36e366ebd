/*
 * Reads the release manifest by handing the body to the JSON record reader with the six-field
 * table below. It then moves the values into a ReleaseManifest by position.
 */
#include "updater/release_manifest.hpp"

#include <array>

#include "json/record_reader.hpp"

namespace zoravik::updater {
namespace {

using json::FieldSpec;
using json::FieldType;

// The table order is the order of the values read back and of the elements in the array form; the
// assignments below index by it.
constexpr std::array<FieldSpec, 6> kFields{{
    {"version", FieldType::String, true},
    {"releasedAt", FieldType::StringOrNull, false},
    {"downloadUrl", FieldType::StringOrNull, false},
    {"portableUrl", FieldType::StringOrNull, false},
    {"releaseNotes", FieldType::StringOrNull, false},
    {"minOsVersion", FieldType::StringOrNull, false},
}};

constexpr json::RecordSpec kSpec{"ReleaseManifest", kFields};

// Anything other than a string, such as a null, becomes nullopt.
std::optional<std::string> optional_text(json::FieldValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return std::nullopt;
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(std::string_view body) {
  auto fields = json::read_record(
      body, kSpec,
      json::ReadOptions{.trailing = json::Trailing::WhitespaceOnly, .exact_array_length = true});
  // Only the error's text is passed on.
  if (!fields) return unexpected(std::move(fields.error().text));

  auto& values = *fields;
  ReleaseManifest manifest;
  manifest.version = std::get<std::string>(std::move(values[0]));
  manifest.releasedAt = optional_text(values[1]);
  manifest.downloadUrl = optional_text(values[2]);
  manifest.portableUrl = optional_text(values[3]);
  manifest.releaseNotes = optional_text(values[4]);
  manifest.minOsVersion = optional_text(values[5]);
  return manifest;
}

}  // namespace zoravik::updater
