#include "tools/read_file.hpp"

#include <fmt/format.h>

#include <array>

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

std::string not_a_file(const ReadFileRequest& request) {
  // The path as sent, spaces included: this message is about the request, not the guard.
  return fmt::format(kNotAFileText, request.path);
}

// The file's bytes, or the failure text. The file is opened beneath the root's descriptor
// without following any link, so the bytes come from the object the guard judged: a canonical
// target holds no link, and one met now was swapped in since.
Expected<std::string, std::string> read_checked(const ReadFileRequest& request) {
  const auto resolved = resolve_target(request.root, request.path);
  if (!resolved) return unexpected(format_path_guard_error(resolved.error()));

  const auto root =
      platform::open_canonical_directory(resolved->root, platform::OpenIntent::Lookup);
  if (!root) {
    return unexpected(format_path_guard_error(
        PathGuardError{PathGuardError::Kind::Io, {}, {}, platform::os_error_text(root.error())}));
  }
  auto file = platform::open_beneath(*root, resolved->relative(), platform::OpenIntent::Read);
  if (!file) {
    const std::error_code& error = file.error();
    if (!resolved->exists) return unexpected(not_a_file(request));
    if (error == std::errc::too_many_symbolic_link_levels ||
        error == std::errc::cross_device_link) {
      return unexpected(
          format_path_guard_error(escapes_root_error(resolved->root, resolved->target)));
    }
    // The canonical target holds no link: asking its name is asking about the same object.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        !platform::is_regular_file(resolved->target)) {
      return unexpected(not_a_file(request));
    }
    return unexpected(platform::os_error_text(error));
  }
  if (!platform::is_regular_file(*file)) return unexpected(not_a_file(request));

  auto bytes = platform::read_whole_file(*file);
  if (!bytes) return unexpected(platform::os_error_text(bytes.error()));
  return std::move(*bytes);
}

constexpr std::string_view kOkTail = "\"ok\":true}";

// The escape of each byte below 0x80 that JSON needs one for (empty: the byte stands as it is).
constexpr std::array<std::string_view, 0x80> make_escapes() {
  constexpr std::array<std::string_view, 0x20> kControls = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  std::array<std::string_view, 0x80> escapes{};
  for (std::size_t c = 0; c < kControls.size(); ++c) escapes[c] = kControls[c];
  escapes['"'] = "\\\"";
  escapes['\\'] = "\\\\";
  return escapes;
}
constexpr std::array<std::string_view, 0x80> kEscapes = make_escapes();

std::size_t escaped_length(std::string_view text) {
  std::size_t length = text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !kEscapes[byte].empty()) length += kEscapes[byte].size() - 1;
  }
  return length;
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80 || kEscapes[byte].empty()) continue;
    out.append(text.substr(plain_from, i - plain_from));
    out.append(kEscapes[byte]);
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}

ReadFileResponse handle_read_file(const ReadFileRequest& request) {
  auto bytes = read_checked(request);
  if (!bytes) return failure(std::move(bytes.error()));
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

std::string read_file_answer(const ReadFileRequest& request) {
  const auto failed = [](std::string text) {
    return to_json(failure(std::move(text)))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto bytes = read_checked(request);
  if (!bytes) return failed(std::move(bytes.error()));

  // Keys in byte order: "base64" or "content", then "ok". Sized once, written once.
  std::string answer;
  if (request.binary) {
    constexpr std::string_view kHead = "{\"base64\":\"";
    answer.reserve(kHead.size() + base64_length(bytes->size()) + 2 + kOkTail.size());
    answer.append(kHead);
    base64_append(*bytes, answer);
    answer.append("\",");
  } else {
    if (!utf8::is_valid(*bytes)) return failed(kNotUtf8Text);
    constexpr std::string_view kHead = "{\"content\":";
    answer.reserve(kHead.size() + escaped_length(*bytes) + 3 + kOkTail.size());
    answer.append(kHead);
    append_json_string(*bytes, answer);
    answer.push_back(',');
  }
  answer.append(kOkTail);
  return answer;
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
