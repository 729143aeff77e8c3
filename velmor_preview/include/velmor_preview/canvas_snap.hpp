#pragma once
// Snapping on the canvas: moves and corner scales snap the layer's bounds to the canvas edges and
// centre lines, with an entry threshold and a release threshold of 5/3 of it once a line is held;
// the guides of the lines touched; corner scaling with the opposite corner fixed; alignment of a
// layer to a canvas edge or centre. Pure functions; W and H are the canvas width and height.
//
// Among candidates equally near (within 1e-9) centre-to-centre wins over an edge to its like
// canvas line, which wins over cross pairs.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <velmor_editor/commands/commands.hpp>
#include <velmor_preview/preview_geometry.hpp>

namespace velmor::preview {

using editor::CanvasAlignment;

// An edge of the moving bounds on one axis (left or top, centre, right or bottom), and a canvas
// line on that axis (0, half the extent, the extent).
enum class SnapAnchor : std::uint8_t { start, center, end };

struct SnapMatch {
  SnapAnchor anchor = SnapAnchor::start;
  SnapAnchor guide = SnapAnchor::start;
  friend constexpr bool operator==(SnapMatch, SnapMatch) noexcept = default;
};

struct CanvasSnap {
  // Correction to add to the moved bounds; zero when nothing snapped and for scaling.
  CanvasOffset offset{};
  // Positions among 0, W/2, W (and 0, H/2, H) in that order.
  std::vector<double> verticalGuides{};
  std::vector<double> horizontalGuides{};
  std::optional<SnapMatch> xMatch{};
  std::optional<SnapMatch> yMatch{};
  // A held match is honoured only on this canvas size.
  CanvasSize canvas{};

  // The lines the geometry's bounds already touch.
  [[nodiscard]] static CanvasSnap guides(const PreviewGeometry& geometry, CanvasSize canvas);
};

// ArgumentFailure "Snap thresholds must be finite, positive, and release >= entry".
[[nodiscard]] CanvasSnap snapToCanvas(const PreviewGeometry& geometry, CanvasSize canvas,
                                      const std::optional<CanvasSnap>& previous, double entryThreshold);
// The transform that puts corner `corner` (0 top-left … 3 bottom-left) at the pointer with the
// opposite corner fixed; locked keeps the aspect ratio (the pointer projected onto the diagonal).
// Scales stay within [0.01, 100]; a degenerate free frame gives the transform unchanged.
[[nodiscard]] ClipTransform scaleFromCorner(const PreviewVisual& visual, int corner, CanvasOffset pointer,
                                            CanvasSize canvas, bool locked = true);
// Corner scaling whose moving edges snap: unlocked the pointer itself snaps, locked the factor
// snaps to put an edge on a line.
[[nodiscard]] std::pair<ClipTransform, CanvasSnap> snapScaleToCanvas(const PreviewVisual& visual, int corner,
                                                                     CanvasOffset pointer, CanvasSize canvas,
                                                                     bool locked,
                                                                     const std::optional<CanvasSnap>& previous,
                                                                     double entryThreshold);
// The transform that moves the whole (rotated, distorted) quadrilateral to the edge or centre.
[[nodiscard]] ClipTransform alignToCanvas(const PreviewVisual& visual, CanvasSize canvas, CanvasAlignment alignment);

}  // namespace velmor::preview
