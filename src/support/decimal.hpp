#pragma once
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace zoravik {

// An unsigned decimal number as the environment variables and rg's output write it: an optional
// leading '+', then one or more ASCII digits and nothing else (no spaces, no '-'), within T.
template <std::unsigned_integral T>
std::optional<T> parse_plus_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace zoravik
