#pragma once
// The read_file tool: one file under the workspace root, as UTF-8 text or as base64.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "tools/requests.hpp"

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

// The same answer as to_json(handle_read_file(request)) written as compact JSON with sorted keys,
// straight from the file's bytes: a large file costs its bytes and its answer, nothing more.
std::string read_file_answer(const ReadFileRequest& request);

// `text` (valid UTF-8) as a JSON string in double quotes, escaped as the envelope escapes it.
void append_json_string(std::string_view text, std::string& out);

}  // namespace zoravik::tools
