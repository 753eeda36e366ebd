#include "tools/read_file.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <system_error>
#include <utility>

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

std::string out_of_memory() {
  return platform::os_error_text(std::make_error_code(std::errc::not_enough_memory));
}

// What the reads in flight have been promised, all together.
std::atomic<std::uint64_t> promised_bytes{0};

constexpr std::string_view kOkTail = "\"ok\":true}";
constexpr std::string_view kFailedTail = "\"ok\":false}";
constexpr std::string_view kBase64Head = "{\"base64\":";
constexpr std::string_view kBase64Open = "{\"base64\":\"";
constexpr std::string_view kContentHead = "{\"content\":";

// The written answer for a text of `escaped` bytes once escaped.
std::uint64_t text_answer_bytes(std::uint64_t escaped) {
  return kContentHead.size() + 2 + escaped + 1 + kOkTail.size();
}

// The written answer of `size` bytes as base64.
std::uint64_t base64_answer_bytes(std::uint64_t size) {
  return kBase64Head.size() + 2 + (size + 2) / 3 * 4 + 1 + kOkTail.size();
}

// What a read of `size` bytes holds at its peak before the text is known: the bytes and the
// answer, which for a text is at least as long as its bytes and for base64 is written over the
// encoded text.
std::uint64_t peak_before_reading(std::uint64_t size, bool binary) {
  return size + (binary ? base64_answer_bytes(size) : text_answer_bytes(size));
}

}  // namespace

MemoryClaim::MemoryClaim(MemoryClaim&& other) noexcept
    : room_(std::move(other.room_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryClaim& MemoryClaim::operator=(MemoryClaim&& other) noexcept {
  if (this != &other) {
    promised_bytes.fetch_sub(bytes_);
    room_ = std::move(other.room_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryClaim::~MemoryClaim() {
  promised_bytes.fetch_sub(bytes_);
}

Expected<void, std::error_code> MemoryClaim::raise_to(std::uint64_t bytes, std::uint64_t held) {
  if (bytes <= bytes_) return {};
  const std::uint64_t extra = bytes - bytes_;
  if (bytes <= kUnmeasuredReadBytes) {
    promised_bytes.fetch_add(extra);
    bytes_ = bytes;
    return {};
  }
  const auto room = room_();
  if (!room) return unexpected(room.error());
  const std::uint64_t to_take = bytes - std::min(held, bytes);
  const std::uint64_t usable = *room > kMemoryHeadroomBytes ? *room - kMemoryHeadroomBytes : 0;
  std::uint64_t promised = promised_bytes.load();
  do {
    // The room measured already shows some of what others were promised; counting all of it
    // again errs on the side of refusing.
    const std::uint64_t others = promised - bytes_;
    if (others > usable || to_take > usable - others) {
      return unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
  } while (!promised_bytes.compare_exchange_weak(promised, promised + extra));
  bytes_ = bytes;
  return {};
}

// Nothing is opened for reading before it is judged: the target is held without being opened (a
// FIFO's writer is not released, a device's lines are not touched) and found to be a regular file;
// read_judged_file then opens it through that same descriptor, so the bytes come from the object
// that was judged. The target is reached from "/" through real folders only: a canonical target
// holds no link, and one met now was swapped in since.
Expected<JudgedFile, ReadFileResponse> judge_read_file(const ReadFileRequest& request,
                                                       const MemoryRoom& room) {
  const auto refuse = [](std::string text) { return unexpected(failure(std::move(text))); };
  auto found = resolve_and_hold_target(request.root, request.path, platform::OpenIntent::Inspect);
  if (!found) return refuse(format_path_guard_error(found.error()));
  const ResolvedTarget& resolved = found->resolved;
  if (!resolved.exists) return refuse(not_a_file(request));

  auto& held = found->held;
  if (!held) {
    const std::error_code& error = held.error();
    if (error == std::errc::too_many_symbolic_link_levels ||
        error == std::errc::cross_device_link) {
      return refuse(format_path_guard_error(escapes_root_error(resolved.root, resolved.target)));
    }
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      return refuse(not_a_file(request));
    }
    return refuse(platform::os_error_text(error));
  }
  const auto judged = platform::describe(*held);
  if (!judged) return refuse(platform::os_error_text(judged.error()));
  if (judged->kind != platform::ObjectKind::RegularFile) return refuse(not_a_file(request));
  JudgedFile file{std::move(*held), judged->size, MemoryClaim(room)};
  if (auto claimed = file.claim.raise_to(peak_before_reading(file.size, request.binary));
      !claimed) {
    return refuse(platform::os_error_text(claimed.error()));
  }
  return file;
}

namespace {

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

ReadFileResponse read_judged_file(const ReadFileRequest& request, JudgedFile& file) {
  try {
    auto opened = platform::reopen_for_reading(file.held);
    if (!opened) return failure(platform::os_error_text(opened.error()));
    // No further than the size judged: a file that grows meanwhile would hold the read, and
    // memory, for as long as it grows.
    auto bytes = platform::read_at_most(*opened, file.size);
    if (!bytes) return failure(platform::os_error_text(bytes.error()));
    ReadFileResponse response;
    if (request.binary) {
      response.ok = true;
      // Sized for the whole answer, so the writer wraps it where it lies.
      response.base64.emplace();
      response.base64->reserve(base64_answer_bytes(bytes->size()));
      base64_append(*bytes, *response.base64);
      return response;
    }
    if (!utf8::is_valid(*bytes)) return failure(kNotUtf8Text);
    response.ok = true;
    response.content = std::move(*bytes);
    return response;
  } catch (const std::bad_alloc&) {
    // A file that the size check let through but memory could not hold after all.
    return failure(out_of_memory());
  }
}

ReadFileResponse handle_read_file(const ReadFileRequest& request) {
  auto judged = judge_read_file(request);
  if (!judged) return std::move(judged.error());
  return read_judged_file(request, *judged);
}

std::string answer_judged_file(const ReadFileRequest& request, JudgedFile& file) {
  ReadFileResponse response = read_judged_file(request, file);
  if (response.content) {
    // Now the text's true answer is known: a control byte takes six bytes there.
    const std::uint64_t answer = text_answer_bytes(escaped_length(*response.content));
    const std::uint64_t bytes = response.content->size();
    if (auto claimed = file.claim.raise_to(bytes + answer, bytes); !claimed) {
      return write_read_file_response(failure(platform::os_error_text(claimed.error())));
    }
  }
  return write_read_file_response(std::move(response));
}

std::string answer_read_file(const ReadFileRequest& request, const MemoryRoom& room) {
  auto judged = judge_read_file(request, room);
  if (!judged) return write_read_file_response(judged.error());
  return answer_judged_file(request, *judged);
}

std::string write_read_file_response(const ReadFileResponse& response) {
  try {
    // Keys in byte order: "base64", "content", "error", then "ok". Sized once, written once.
    std::string answer;
    const auto field = [&answer](std::string_view head, const std::string& value) {
      answer.append(head);
      append_json_string(value, answer);
      answer.push_back(',');
    };
    if (response.base64) {
      answer.reserve(base64_answer_bytes(response.base64->size() / 4 * 3));
      field(kBase64Head, *response.base64);
    } else if (response.content) {
      answer.reserve(text_answer_bytes(escaped_length(*response.content)));
      field(kContentHead, *response.content);
    } else {
      answer.push_back('{');
    }
    if (response.error) {
      // Error texts may hold a path's bytes: written as the envelope writes any text.
      answer.append("\"error\":");
      answer.append(nlohmann::json(*response.error)
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      answer.push_back(',');
    }
    answer.append(response.ok ? kOkTail : kFailedTail);
    return answer;
  } catch (const std::bad_alloc&) {
    return write_read_file_response(failure(out_of_memory()));
  }
}

std::string write_read_file_response(ReadFileResponse&& response) {
  if (!response.base64 || response.error || !response.ok) return write_read_file_response(response);
  std::string& answer = *response.base64;
  const std::size_t length = answer.size() + kBase64Open.size() + 2 + kOkTail.size();
  if (answer.capacity() < length) return write_read_file_response(response);
  // base64 needs no escape: the text only gains its head and tail, within its own buffer.
  answer.insert(0, kBase64Open);
  answer.append("\",");
  answer.append(kOkTail);
  return std::move(answer);
}

}  // namespace zoravik::tools
