#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "support/expected.hpp"

namespace zoravik::updater {

// The document that describes the newest published release. Field names are its JSON keys.
struct ReleaseManifest {
  std::string version;
  std::optional<std::string> releasedAt;
  std::optional<std::string> downloadUrl;
  std::optional<std::string> portableUrl;
  std::optional<std::string> releaseNotes;
  std::optional<std::string> minOsVersion;

  bool operator==(const ReleaseManifest&) const = default;
};

// Reads a whole response body: one JSON object (or the six-element array form) and nothing but
// white space around it. The error text is the JSON reader's own and is for diagnostics only.
Result<ReleaseManifest> read_release_manifest(std::string_view body);

}  // namespace zoravik::updater
