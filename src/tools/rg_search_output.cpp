#include "tools/rg_search_output.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/utf8.hpp"
#include "tools/base64.hpp"

namespace zoravik::tools {
namespace {

// Every record rg writes is one line, and only a match record holds this text outside a string
// (inside one, its quotes would be escaped): the lines without it are passed over unparsed.
constexpr std::string_view kMatchTag = R"("type":"match")";

// rg writes a name or a line as {"text": ...} when it is valid UTF-8, else as {"bytes": base64}.
std::optional<std::string> arbitrary_data(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  if (const auto text = data.find("text"); text != data.end() && text->is_string()) {
    return text->get<std::string>();
  }
  if (const auto bytes = data.find("bytes"); bytes != data.end() && bytes->is_string()) {
    if (auto decoded = base64_decode(bytes->get_ref<const std::string&>())) {
      return utf8::to_lossy(*decoded);
    }
  }
  return std::nullopt;
}

// rg names what it searched relative to the root it runs in; a path given to it by its
// configuration may name a file it was granted beyond the root ("../.ignore"), which is no hit.
bool lies_under_root(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return true;
}

// A match record read: its path, the number of its first line and its lines (with their ends).
struct MatchRecord {
  std::string path;
  std::uint64_t line_number = 0;
  std::string lines;
};

std::optional<MatchRecord> read_match(std::string_view line) {
  const auto record = nlohmann::json::parse(line, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto type = record.find("type");
  const auto data = record.find("data");
  if (type == record.end() || *type != "match" || data == record.end() || !data->is_object()) {
    return std::nullopt;
  }
  const auto path = data->find("path");
  const auto lines = data->find("lines");
  const auto number = data->find("line_number");
  if (path == data->end() || lines == data->end() || number == data->end() ||
      !number->is_number_unsigned()) {
    return std::nullopt;
  }
  auto path_text = arbitrary_data(*path);
  auto lines_text = arbitrary_data(*lines);
  if (!path_text || !lines_text || !lies_under_root(*path_text)) return std::nullopt;
  return MatchRecord{std::move(*path_text), number->get<std::uint64_t>(), std::move(*lines_text)};
}

}  // namespace

RipgrepResponse parse_rg_output(std::string_view stdout_bytes, std::uint64_t limit) {
  std::vector<RipgrepHit> hits;
  bool truncated = false;
  std::string_view rest = stdout_bytes;
  while (!rest.empty() && !truncated) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find(kMatchTag) == std::string_view::npos) continue;
    const auto match = read_match(line);
    if (!match) continue;
    // A match over several lines (multi-line mode) holds each of them; every one is a hit of its
    // own, numbered on from the first, as rg's line-oriented output shows them.
    std::string_view lines = match->lines;
    std::uint64_t number = match->line_number;
    while (!lines.empty()) {
      if (hits.size() >= limit) {
        truncated = true;
        break;
      }
      const std::size_t line_end = lines.find('\n');
      std::string_view text = lines.substr(0, line_end);
      lines = line_end == std::string_view::npos ? std::string_view() : lines.substr(line_end + 1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      hits.push_back(RipgrepHit{match->path, std::string(text), number++});
    }
  }
  return search_success(std::move(hits), truncated, std::string("rg_exe"));
}

}  // namespace zoravik::tools
