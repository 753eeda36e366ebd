/*
 * Orders two version texts by major, minor and patch as numbers, then by build metadata split at
 * dots. Two digit pieces compare by value, a digit piece sorts before any other piece, and other
 * pieces compare byte by byte. When all shared pieces tie, the text with more pieces is greater.
 */
#include "updater/compare_versions.hpp"

#include <algorithm>
#include <tuple>

#include "semver/semver.hpp"

namespace zoravik::updater {
namespace {

// An empty piece counts as numeric, so "" sorts below "0" and below any letters.
bool is_numeric_piece(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Numeric pieces compare by value; at equal value the one with more leading zeros is greater.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // An all-zero piece has no non-zero character, so the clamp gives empty digits: "000" and "0"
  // tie by value, and "000" wins on length. Comparing lengths first puts "10" above "9" without
  // any integer conversion.
  const auto a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const auto b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (a_digits.size() != b_digits.size()) return a_digits.size() <=> b_digits.size();
  if (const auto c = compare_bytes(a_digits, b_digits); c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_piece(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric_piece(a);
  const bool b_numeric = is_numeric_piece(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_bytes(a, b);
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  while (true) {
    const auto a_dot = a.find('.');
    const auto b_dot = b.find('.');
    if (const auto c = compare_piece(a.substr(0, a_dot), b.substr(0, b_dot)); c != 0) return c;
    const bool a_more = a_dot != std::string_view::npos;
    const bool b_more = b_dot != std::string_view::npos;
    // Here at most one side has pieces left: "1.2" is less than "1.2.0", and with none left on
    // either side the two are equal.
    if (!a_more || !b_more) return a_more <=> b_more;
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

}  // namespace

std::strong_ordering compare_versions(std::string_view current, std::string_view other) {
  const auto a = semver::parse(current).value_or(semver::Version{});
  const auto b = semver::parse(other).value_or(semver::Version{});
  if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0)
    return c;
  return compare_build(a.build, b.build);
}

}  // namespace zoravik::updater
