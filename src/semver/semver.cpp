/*
 * Parses strict version text by taking pieces off its end: the build part after the first '+',
 * then the pre-release part after the first '-' of what remains, then exactly three dot-separated
 * numbers. Because the build is split off first, a '-' inside build metadata never counts as the
 * start of a pre-release. For example, "1.2.3-rc.1+exp.07" gives build "exp.07" and pre-release
 * "rc.1", then 1, 2 and 3. to_string puts the parts back together in the same order.
 */
#include "semver/semver.hpp"

#include <charconv>

namespace zoravik::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// A numeric identifier: "0" or digits without a leading zero.
bool is_numeric_without_leading_zero(std::string_view s) {
  return !s.empty() && all_digits(s) && (s.size() == 1 || s.front() != '0');
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_numeric_without_leading_zero(s)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value that does not fit in 64 bits makes from_chars report an error, so
  // "18446744073709551616" gives nullopt rather than a value that has wrapped around.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers must not
// have leading zeros (build identifiers may).
bool valid_identifiers(std::string_view text, bool is_pre_release) {
  while (true) {
    const auto dot = text.find('.');
    const auto ident = text.substr(0, dot);
    // An empty identifier rejects a trailing separator ("1.0.0-"), a doubled dot ("rc..1") and a
    // leading dot.
    if (ident.empty()) return false;
    for (char c : ident)
      if (!is_identifier_char(c)) return false;
    // Only identifiers made entirely of digits are checked for leading zeros: "01" fails, while
    // "0" and "0a" pass.
    if (is_pre_release && all_digits(ident) && !is_numeric_without_leading_zero(ident))
      return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version version;

  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
    const auto pre = text.substr(hyphen + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    version.pre_release = std::string(pre);
    text = text.substr(0, hyphen);
  }

  // The pointers let one loop fill major, minor and patch in turn.
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    if (!last) text.remove_prefix(dot + 1);
  }
  return version;
}

std::string to_string(const Version& version) {
  std::string out = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                    std::to_string(version.patch);
  if (!version.pre_release.empty()) out += '-' + version.pre_release;
  if (!version.build.empty()) out += '+' + version.build;
  return out;
}

}  // namespace zoravik::semver
