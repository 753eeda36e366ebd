#pragma once
// Base64 with the standard alphabet of RFC 4648, padded with '='.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zoravik::tools {

std::string base64_encode(std::string_view bytes);

// The encoded length of `size` bytes.
constexpr std::size_t base64_length(std::size_t size) {
  return (size + 2) / 3 * 4;
}

// Appends the encoding to `out` (which the caller may have sized already).
void base64_append(std::string_view bytes, std::string& out);

// The bytes of a padded encoding; nullopt when `text` is not one.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zoravik::tools
