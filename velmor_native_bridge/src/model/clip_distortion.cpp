/*
 * Stores eight numbers as x and y offsets for the four corners of a unit square, and decides
 * whether the moved square is still usable. isValid makes that decision, and constrained relies on
 * it to pull an unusable shape back towards a known good one. fromValues and withCorner do not
 * test the shape, so a bad one can exist until one of those two is called.
 */
#include <velmor_native_bridge/model/clip_distortion.hpp>

#include <cmath>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

ClipDistortion ClipDistortion::fromValues(std::span<const double> values) {
  if (values.size() != 8) throw WireArgumentError("Expected four corner positions");
  ClipDistortion d;
  for (std::size_t i = 0; i < 8; ++i) d.v_[i] = values[i];
  return d;
}

std::array<ClipDistortion::Corner, 4> ClipDistortion::corners() const noexcept {
  return {Corner{v_[0], v_[1]}, Corner{v_[2], v_[3]}, Corner{v_[4], v_[5]}, Corner{v_[6], v_[7]}};
}

ClipDistortion ClipDistortion::withCorner(int index, double x, double y) const noexcept {
  ClipDistortion d = *this;
  d.v_[static_cast<std::size_t>(index) * 2] = x;
  d.v_[static_cast<std::size_t>(index) * 2 + 1] = y;
  return d;
}

// Adds the offsets to the unit square and requires the same turn direction at all four corners,
// which keeps the outline convex. With zero offsets the first cross product is 1 * 1 - 0 * 0 = 1.
bool ClipDistortion::isValid() const noexcept {
  for (const double v : v_) {
    if (!std::isfinite(v) || std::fabs(v) > 4) return false;
  }
  static constexpr double base[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  double p[4][2];
  for (int i = 0; i < 4; ++i) {
    p[i][0] = base[i][0] + v_[static_cast<std::size_t>(i) * 2];
    p[i][1] = base[i][1] + v_[static_cast<std::size_t>(i) * 2 + 1];
  }
  for (int i = 0; i < 4; ++i) {
    const double* a = p[i];
    const double* b = p[(i + 1) % 4];
    const double* c = p[(i + 2) % 4];
    const double cross = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]);
    if (!(cross > 0.0001)) return false;
  }
  return true;
}

ClipDistortion ClipDistortion::constrained(const ClipDistortion& from) const noexcept {
  if (isValid()) return *this;
  for (const double v : v_) {
    if (!std::isfinite(v)) return ClipDistortion();
  }
  if (!from.isValid()) return ClipDistortion();
  // Bisects between from at 0 and this shape at 1. Since lo stays on a valid blend, best is valid
  // even if every midpoint fails.
  double lo = 0;
  double hi = 1;
  ClipDistortion best = from;
  for (int step = 0; step < 32; ++step) {
    const double t = (lo + hi) / 2;
    ClipDistortion candidate;
    for (std::size_t i = 0; i < 8; ++i) candidate.v_[i] = from.v_[i] + (v_[i] - from.v_[i]) * t;
    if (candidate.isValid()) {
      best = candidate;
      lo = t;
    } else {
      hi = t;
    }
  }
  return best;
}

}  // namespace velmor::native_bridge
