/*
 * Rasterises the default icon entirely at compile time. For every pixel, draw tests a 4 x 4 grid
 * of sample points against the rounded-square and Z shapes. The share of samples inside the square
 * becomes alpha, and the share of those that also fall in the Z sets a blend from brand to mark
 * colour. The result is a constexpr array that default_icon_rgba exposes as a span.
 */
#include "app_config/default_icon.hpp"

#include <array>

namespace zoravik::config {
namespace {

// A rounded square in the brand indigo with a light "Z", anti-aliased by 4 x 4 supersampling.
struct Rgb {
  double r, g, b;
};
constexpr Rgb kBrand{79, 70, 229};
constexpr Rgb kMark{248, 250, 252};

constexpr double kInset = 1.0;   // transparent margin around the square
constexpr double kRadius = 7.0;  // corner radius
constexpr double kStroke = 3.0;  // thickness of the Z's strokes
constexpr double kZLeft = 9.0, kZRight = 23.0, kZTop = 8.0, kZBottom = 24.0;
constexpr int kSamples = 4;

constexpr double square(double v) {
  return v * v;
}
constexpr double clamp(double v, double lo, double hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Clamping the point into the square shrunk by the radius gives its nearest inner point, which
// away from the corners is the point itself, so only corners are rounded. For example, (1.125,
// 1.125) clamps to (8, 8), about 9.7 away, and lies outside.
constexpr bool in_rounded_square(double x, double y) {
  const double lo = kInset, hi = kDefaultIconSide - kInset;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = clamp(x, lo + kRadius, hi - kRadius);
  const double cy = clamp(y, lo + kRadius, hi - kRadius);
  return square(x - cx) + square(y - cy) <= square(kRadius);
}

constexpr bool in_z(double x, double y) {
  if (x < kZLeft || x > kZRight || y < kZTop || y > kZBottom) return false;
  if (y <= kZTop + kStroke || y >= kZBottom - kStroke) return true;  // the two bars
  // The diagonal from the top bar's right end to the bottom bar's left end.
  const double ax = kZRight, ay = kZTop + kStroke, bx = kZLeft, by = kZBottom - kStroke;
  const double dx = bx - ax, dy = by - ay;
  const double cross = (x - ax) * dy - (y - ay) * dx;
  // Squared values avoid a square root: the point's distance from the line between (23, 11) and
  // (9, 21) must be at most 2.1. At (16, 16) the cross product is 0, so the point lies on the
  // line.
  return square(cross) <= square(kStroke / 2 * 1.4) * (dx * dx + dy * dy);
}

constexpr std::array<std::uint8_t, kDefaultIconBytes> draw() {
  std::array<std::uint8_t, kDefaultIconBytes> out{};
  for (std::uint32_t py = 0; py < kDefaultIconSide; ++py) {
    for (std::uint32_t px = 0; px < kDefaultIconSide; ++px) {
      int covered = 0, mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          if (!in_rounded_square(x, y)) continue;
          ++covered;
          mark += in_z(x, y) ? 1 : 0;
        }
      }
      const std::size_t at = (py * kDefaultIconSide + px) * 4;
      if (covered == 0) continue;  // fully transparent (all four bytes zero)
      // Colour is blended straight, not premultiplied: 8 Z samples out of 16 covered give t = 0.5,
      // and red becomes 79 + 169 x 0.5 + 0.5, truncated to 164.
      const double t = static_cast<double>(mark) / covered;
      const auto mix = [t](double a, double b) {
        return static_cast<std::uint8_t>(a + (b - a) * t + 0.5);
      };
      out[at] = mix(kBrand.r, kMark.r);
      out[at + 1] = mix(kBrand.g, kMark.g);
      out[at + 2] = mix(kBrand.b, kMark.b);
      // Alpha follows coverage: 4 covered samples of 16 give 63.75 + 0.5, truncated to 64.
      out[at + 3] = static_cast<std::uint8_t>(255.0 * covered / (kSamples * kSamples) + 0.5);
    }
  }
  return out;
}

constexpr std::array<std::uint8_t, kDefaultIconBytes> kIcon = draw();

}  // namespace

std::span<const std::uint8_t, kDefaultIconBytes> default_icon_rgba() {
  return kIcon;
}

}  // namespace zoravik::config
