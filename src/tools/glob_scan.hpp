#pragma once
// The glob_scan tool: every file under the workspace root that matches a glob pattern, as
// root-relative paths with '/' separators.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tools/requests.hpp"

namespace zoravik::tools {

struct GlobScanResponse {
  bool ok = false;
  std::optional<std::vector<std::string>> data;
  std::optional<std::string> error;
  bool truncated = false;
};

GlobScanResponse handle_glob_scan(const GlobScanRequest& request);

// Absent fields are left out; the tool envelope orders the keys.
nlohmann::json to_json(const GlobScanResponse& response);

}  // namespace zoravik::tools
