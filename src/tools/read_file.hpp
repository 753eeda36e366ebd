#pragma once
// The read_file tool: one file under the workspace root, as UTF-8 text or as base64.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_handle.hpp"
#include "support/expected.hpp"
#include "tools/requests.hpp"

namespace zoravik::tools {

struct ReadFileResponse {
  bool ok = false;
  std::optional<std::string> content;
  std::optional<std::string> base64;
  std::optional<std::string> error;
};

ReadFileResponse handle_read_file(const ReadFileRequest& request);

// handle_read_file in its two steps, so a caller can choose where each runs: judging the target
// (the guard, holding it, its kind and size) touches names and metadata only; reading it costs its
// size.
struct JudgedFile {
  platform::FileHandle held;  // the target, held without being opened
  std::uint64_t size = 0;
};
// The regular file to read, or the failed response.
Expected<JudgedFile, ReadFileResponse> judge_read_file(const ReadFileRequest& request);
ReadFileResponse read_judged_file(const ReadFileRequest& request, const JudgedFile& file);

// The response as the tool envelope writes it (compact, absent fields left out, keys in byte
// order), written straight from its texts: a large file costs its bytes and its answer, nothing
// more.
std::string write_read_file_response(const ReadFileResponse& response);

// `text` (valid UTF-8) as a JSON string in double quotes, escaped as the envelope escapes it.
void append_json_string(std::string_view text, std::string& out);

}  // namespace zoravik::tools
