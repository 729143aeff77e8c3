#pragma once
// Where a visible layer lies on the project canvas: PreviewGeometry, the quadrilateral of one
// layer occurrence, and PreviewVisual, the occurrence with the element it renders and its
// authored transform.
//
// Canvas space: pixels of the project canvas, origin top-left, x right, y down; rotations in
// degrees, positive clockwise on screen. Corners are always top-left, top-right, bottom-right,
// bottom-left of the frame.
//
// A geometry built from an evaluated plan layer keeps that evaluation: its corners and deltas are
// the evaluation's (anchor, crop, fit, source rectangle, distortion, parent groups) and its own
// distortion is zero. One without it (a point, or what `changed` derives from one) is centre,
// size, rotation and distortion alone. Values are immutable and cheap to copy.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_execution/execution_evaluator.hpp>
#include <velmor_native_bridge/model/clip_distortion.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::preview {

using editor::ClipTransform;
using native_bridge::ClipDistortion;

struct CanvasOffset {
  double x = 0;
  double y = 0;
  friend constexpr CanvasOffset operator+(CanvasOffset a, CanvasOffset b) noexcept { return {a.x + b.x, a.y + b.y}; }
  friend constexpr CanvasOffset operator-(CanvasOffset a, CanvasOffset b) noexcept { return {a.x - b.x, a.y - b.y}; }
  friend constexpr CanvasOffset operator*(CanvasOffset a, double f) noexcept { return {a.x * f, a.y * f}; }
  friend constexpr bool operator==(CanvasOffset, CanvasOffset) noexcept = default;
};

struct CanvasSize {
  double width = 0;
  double height = 0;
  friend constexpr bool operator==(CanvasSize, CanvasSize) noexcept = default;
};

struct CanvasRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  [[nodiscard]] constexpr double width() const noexcept { return right - left; }
  [[nodiscard]] constexpr double height() const noexcept { return bottom - top; }
  [[nodiscard]] constexpr CanvasOffset center() const noexcept { return {(left + right) / 2, (top + bottom) / 2}; }
  friend constexpr bool operator==(CanvasRect, CanvasRect) noexcept = default;
};

class PreviewGeometry {
 public:
  PreviewGeometry(CanvasOffset center, CanvasSize size, double rotation, ClipDistortion distortion = {}) noexcept
      : center_(center), size_(size), rotation_(rotation), distortion_(distortion) {}
  // Centre between corners 0 and 2, size from the top and left edges, rotation of the top edge.
  [[nodiscard]] static PreviewGeometry fromExecution(execution::ExecutionVisualGeometry geometry);

  [[nodiscard]] CanvasOffset center() const noexcept { return center_; }
  [[nodiscard]] CanvasSize size() const noexcept { return size_; }
  [[nodiscard]] double rotation() const noexcept { return rotation_; }
  [[nodiscard]] const ClipDistortion& distortion() const noexcept { return distortion_; }
  [[nodiscard]] const std::optional<execution::ExecutionVisualGeometry>& executionGeometry() const noexcept {
    return execution_;
  }

  [[nodiscard]] std::array<CanvasOffset, 4> corners() const;
  [[nodiscard]] CanvasRect bounds() const;
  // The frame size that distortion offsets are fractions of.
  [[nodiscard]] CanvasSize distortionSize() const noexcept;
  // A vector turned by the geometry's rotation.
  [[nodiscard]] CanvasOffset rotate(CanvasOffset vector) const noexcept;
  // Inside or on an edge, in either winding; false for a quadrilateral without area.
  [[nodiscard]] bool contains(CanvasOffset point) const;
  // The geometry after the authored transform went from `before` to `after`.
  [[nodiscard]] PreviewGeometry changed(const ClipTransform& before, const ClipTransform& after,
                                        CanvasSize canvas) const;
  // An on-screen move as a move in the layer's parent space (the evaluation's "Cannot invert a
  // collapsed group" failures pass through).
  [[nodiscard]] CanvasOffset localDelta(CanvasOffset delta) const;
  // An on-screen move as distortion offsets, fractions of the frame.
  [[nodiscard]] CanvasOffset distortionDelta(CanvasOffset delta) const;

 private:
  CanvasOffset center_;
  CanvasSize size_;
  double rotation_;
  ClipDistortion distortion_;
  std::optional<execution::ExecutionVisualGeometry> execution_;
};

// One visible occurrence of a plan layer at a time.
struct PreviewVisual {
  std::string layerId;
  timeline::ElementId elementId;
  PreviewGeometry geometry;
  // The element's own canvas parameters at the time, without its parent groups.
  ClipTransform transform;
  // A higher lane is drawn above a lower one.
  std::int64_t lane = 0;
};

// Degrees in [-180, 180): 180 and 540 give -180, 359 gives -1, -190 gives 170.
[[nodiscard]] double normalizeRotationDegrees(double degrees) noexcept;

}  // namespace velmor::preview
