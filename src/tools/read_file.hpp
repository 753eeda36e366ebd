#pragma once
// The read_file tool: one file under the workspace root, as UTF-8 text or as base64.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "tools_server/requests.hpp"

namespace zoravik::tools {

struct ReadFileResponse {
  bool ok = false;
  std::optional<std::string> content;
  std::optional<std::string> base64;
  std::optional<std::string> error;
};

ReadFileResponse handle_read_file(const ReadFileRequest& request);

// Absent fields are left out; the tool envelope orders the keys.
nlohmann::json to_json(const ReadFileResponse& response);

}  // namespace zoravik::tools
