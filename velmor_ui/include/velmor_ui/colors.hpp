#pragma once
// Colours as 32-bit 0xAARRGGBB values and the few operations the kit composes them with.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmor::ui {

using Argb = std::uint32_t;

inline constexpr Argb kBlack = 0xFF000000;
inline constexpr Argb kWhite = 0xFFFFFFFF;
inline constexpr Argb kTransparent = 0x00000000;

[[nodiscard]] constexpr std::uint32_t alphaOf(Argb c) noexcept { return c >> 24; }

// The 8-bit alpha of a fraction: a × 255 rounded half up.
[[nodiscard]] constexpr std::uint32_t alphaByte(double a) noexcept {
  if (a <= 0) return 0;
  if (a >= 1) return 255;
  return static_cast<std::uint32_t>(a * 255.0 + 0.5);
}

// Replaces the colour's own alpha.
[[nodiscard]] constexpr Argb atAlpha(Argb c, double a) noexcept { return (c & 0x00FFFFFFu) | (alphaByte(a) << 24); }

// Multiplies the colour's own alpha (halving is factor 0.5); truncation is not wanted here either.
[[nodiscard]] constexpr Argb alphaScaled(Argb c, double factor) noexcept {
  return atAlpha(c, (alphaOf(c) / 255.0) * factor);
}

// Source-over of `x` at opacity `alpha` over an opaque `y`; the result is opaque. Taking the
// fraction (not the 8-bit alpha) keeps "X at alpha 0.06 composited over Y" exact.
[[nodiscard]] inline Argb compositeOver(Argb x, double alpha, Argb y) noexcept {
  auto channel = [&](int shift) {
    const double xs = (x >> shift) & 0xFF;
    const double ys = (y >> shift) & 0xFF;
    return static_cast<Argb>(std::lround(xs * alpha + ys * (1.0 - alpha))) << shift;
  };
  return 0xFF000000u | channel(16) | channel(8) | channel(0);
}
// Source-over using the colour's own alpha.
[[nodiscard]] inline Argb compositeOver(Argb x, Argb y) noexcept { return compositeOver(x, alphaOf(x) / 255.0, y); }

// Linear interpolation per channel, alpha included.
[[nodiscard]] inline Argb lerpColor(Argb a, Argb b, double t) noexcept {
  Argb out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double ca = (a >> shift) & 0xFF;
    const double cb = (b >> shift) & 0xFF;
    const double v = std::clamp(ca + (cb - ca) * t, 0.0, 255.0);
    out |= static_cast<Argb>(std::lround(v)) << shift;
  }
  return out;
}

}  // namespace velmor::ui
