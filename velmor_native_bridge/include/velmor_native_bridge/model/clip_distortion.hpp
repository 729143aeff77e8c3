#pragma once
// Corner pinning of a clip: four corner offsets (topLeft, topRight, bottomRight, bottomLeft), each
// in units of the clip's own width and height from its undistorted corner, y down.

#include <array>
#include <span>
#include <utility>

namespace velmor::native_bridge {

class ClipDistortion {
 public:
  using Corner = std::pair<double, double>;
  // The zero distortion: the undistorted rectangle.
  constexpr ClipDistortion() noexcept = default;
  // Eight numbers in `values` order; WireArgumentError "Expected four corner positions" otherwise.
  [[nodiscard]] static ClipDistortion fromValues(std::span<const double> values);
  [[nodiscard]] std::array<Corner, 4> corners() const noexcept;
  [[nodiscard]] const std::array<double, 8>& values() const noexcept { return v_; }
  [[nodiscard]] ClipDistortion withCorner(int index, double x, double y) const noexcept;
  // Exact comparison of all eight numbers.
  [[nodiscard]] bool same(const ClipDistortion& other) const noexcept { return v_ == other.v_; }
  // Every offset finite and |offset| <= 4, and the quadrilateral strictly convex in corner order
  // (each turn's cross product above 0.0001).
  [[nodiscard]] bool isValid() const noexcept;
  // This distortion when valid; the zero distortion for a non-finite offset or an invalid `from`;
  // else the last valid point of 32 bisection steps on the line from `from` to this.
  [[nodiscard]] ClipDistortion constrained(const ClipDistortion& from) const noexcept;
  [[nodiscard]] ClipDistortion constrained() const noexcept { return constrained(ClipDistortion()); }

 private:
  std::array<double, 8> v_{};
};

}  // namespace velmor::native_bridge
