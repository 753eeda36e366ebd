/*
 * Turns a comma-separated directive text into a list of (target prefix, maximum level) pairs, then
 * answers whether a level and target pass. parse is all-or-nothing: one bad piece rejects the
 * whole text, while empty pieces are skipped. from_env falls back to the default text when the
 * value is missing or rejected. enabled picks the longest directive whose target is a prefix of
 * the event's target.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

namespace zoravik::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matching ignores case, so "WARN" and "Warn" both give 2; the digits 0 to 5 are accepted as well.
std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
      {"0", 0},   {"1", 1},     {"2", 2},    {"3", 3},    {"4", 4},     {"5", 5}};
  for (const auto& [name, value] : kNames) {
    if (lower == name) return value;
  }
  return std::nullopt;
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_ascii(text.substr(0, comma));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // A bare piece is tried as a level first, so "info" or "3" is a level for every target.
        // Only otherwise is it read as a target, which allows all levels (5).
        if (auto level = parse_level(piece)) {
          filter.directives_.push_back({"", *level});
        } else if (is_target(piece)) {
          filter.directives_.push_back({std::string(piece), 5});
        } else {
          return std::nullopt;
        }
      } else {
        // The two sides of '=' are not trimmed, so "a = info" is rejected: the space fails
        // is_target on the left and parse_level on the right.
        const std::string_view name = piece.substr(0, eq);
        const auto level = parse_level(piece.substr(eq + 1));
        if (!is_target(name) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(name), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::default_filter() {
  // kDefaultFilter parses into two directives, so the optional holds a value here.
  return *parse(kDefaultFilter);
}

Filter Filter::from_env(std::optional<std::string_view> value) {
  if (value) {
    if (auto parsed = parse(*value)) return *parsed;
  }
  return default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  // No directive at all lets errors through, so a set but empty DRAV_LOG still shows failures.
  if (directives_.empty()) return level == Level::Error;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // This is a raw byte prefix, so target "zoravik" also matches "zoravik_desktop_x", and the
    // empty target matches every event.
    if (!target.starts_with(d.target)) continue;
    // With `>=`, a later directive of equal length replaces an earlier one, so "info,debug" ends
    // at debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // If only targeted directives exist and none matches, the event is dropped. Example with
  // "warn,zoravik_desktop=info", Debug (4) on "zoravik_desktop::tray": the longer match has 3, and
  // 4 <= 3 fails.
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

}  // namespace zoravik::log
