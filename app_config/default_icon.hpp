#pragma once
// The 32 x 32 RGBA default window icon (also the tray icon), drawn at compile time.
#include <cstdint>
#include <span>

namespace zoravik::config {

inline constexpr std::uint32_t kDefaultIconSide = 32;
inline constexpr std::size_t kDefaultIconBytes = kDefaultIconSide * kDefaultIconSide * 4;

// Rows top to bottom, four bytes (red, green, blue, alpha) per pixel; static storage.
std::span<const std::uint8_t, kDefaultIconBytes> default_icon_rgba();

}  // namespace zoravik::config
