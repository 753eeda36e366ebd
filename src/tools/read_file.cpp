#include "tools/read_file.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/platform.hpp"
#include "support/utf8.hpp"
#include "tools/base64.hpp"
#include "tools/path_guard.hpp"

namespace zoravik::tools {
namespace {

constexpr char kNotAFileText[] = "不是文件或不存在: {}";
constexpr char kNotUtf8Text[] = "文件不是合法 UTF-8 文本，请用 binary=true 读取";

ReadFileResponse failure(std::string error) {
  ReadFileResponse response;
  response.error = std::move(error);
  return response;
}

}  // namespace

ReadFileResponse handle_read_file(const ReadFileRequest& request) {
  const auto resolved = resolve_in_workspace(request.root, request.path);
  if (!resolved) return failure(format_path_guard_error(resolved.error()));
  // The path as sent, spaces included: this message is about the request, not the guard.
  if (!platform::is_regular_file(*resolved))
    return failure(fmt::format(kNotAFileText, request.path));

  auto bytes = platform::read_whole_file(*resolved);
  if (!bytes) return failure(platform::os_error_text(bytes.error()));

  ReadFileResponse response;
  if (request.binary) {
    response.ok = true;
    response.base64 = base64_encode(*bytes);
    return response;
  }
  if (!utf8::is_valid(*bytes)) return failure(kNotUtf8Text);
  response.ok = true;
  response.content = std::move(*bytes);
  return response;
}

nlohmann::json to_json(const ReadFileResponse& response) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = response.ok;
  if (response.content) out["content"] = *response.content;
  if (response.base64) out["base64"] = *response.base64;
  if (response.error) out["error"] = *response.error;
  return out;
}

}  // namespace zoravik::tools
