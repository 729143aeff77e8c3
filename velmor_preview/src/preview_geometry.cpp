/*
 * Places a visual on the canvas as a four-cornered quad and answers questions about it: corners,
 * bounding box, hit test, canvas offsets in its own axes, and the quad after a transform change.
 * The quad has two possible sources: an execution geometry when one is held, otherwise centre,
 * size, rotation in degrees and corner distortion. corners() hides that choice, so bounds() and
 * contains() work on either. changed() stays with the source it started from.
 */
#include <velmor_preview/preview_geometry.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmor::preview {

namespace {

constexpr double kDegrees = std::numbers::pi / 180.0;

CanvasOffset offsetOf(execution::ExecutionPoint p) noexcept { return {p.x, p.y}; }
execution::ExecutionPoint pointOf(CanvasOffset o) noexcept { return {o.x, o.y}; }
double cross(CanvasOffset a, CanvasOffset b) noexcept { return a.x * b.y - a.y * b.x; }

}  // namespace

PreviewGeometry PreviewGeometry::fromExecution(execution::ExecutionVisualGeometry geometry) {
  const std::array<execution::ExecutionPoint, 4>& c = geometry.corners();
  const CanvasOffset c0 = offsetOf(c[0]);
  const CanvasOffset c1 = offsetOf(c[1]);
  const CanvasOffset c2 = offsetOf(c[2]);
  const CanvasOffset c3 = offsetOf(c[3]);
  // Corners (0,0), (4,0), (4,2), (0,2) give centre (2,1), size 4 by 2 and rotation 0. These three
  // can't describe a skewed quad, so the execution geometry is kept as well and corners() prefers
  // it.
  PreviewGeometry result((c0 + c2) * 0.5, {std::hypot(c1.x - c0.x, c1.y - c0.y), std::hypot(c3.x - c0.x, c3.y - c0.y)},
                         std::atan2(c1.y - c0.y, c1.x - c0.x) / kDegrees);
  result.execution_.emplace(std::move(geometry));
  return result;
}

CanvasOffset PreviewGeometry::rotate(CanvasOffset v) const noexcept {
  const double theta = rotation_ * kDegrees;
  const double cosine = std::cos(theta);
  const double sine = std::sin(theta);
  return {v.x * cosine - v.y * sine, v.x * sine + v.y * cosine};
}

std::array<CanvasOffset, 4> PreviewGeometry::corners() const {
  if (execution_) {
    const std::array<execution::ExecutionPoint, 4>& c = execution_->corners();
    return {offsetOf(c[0]), offsetOf(c[1]), offsetOf(c[2]), offsetOf(c[3])};
  }
  // With y pointing down the order is top left, top right, bottom right, bottom left. At width 200
  // corner 0 has local x -100, and a distortion offset of 0.1 moves it to (-0.5 + 0.1) * 200 =
  // -80.
  static constexpr std::array<CanvasOffset, 4> kSigns{{{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}}};
  const auto offsets = distortion_.corners();
  std::array<CanvasOffset, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const CanvasOffset local{(kSigns[i].x + offsets[i].first) * size_.width,
                             (kSigns[i].y + offsets[i].second) * size_.height};
    out[i] = rotate(local) + center_;
  }
  return out;
}

CanvasRect PreviewGeometry::bounds() const {
  const auto c = corners();
  CanvasRect r{c[0].x, c[0].y, c[0].x, c[0].y};
  for (const CanvasOffset& p : c) {
    r.left = std::min(r.left, p.x);
    r.top = std::min(r.top, p.y);
    r.right = std::max(r.right, p.x);
    r.bottom = std::max(r.bottom, p.y);
  }
  return r;
}

CanvasSize PreviewGeometry::distortionSize() const noexcept {
  if (!execution_) return size_;
  const execution::ExecutionPoint s = execution_->distortionSize();
  return {s.x, s.y};
}

bool PreviewGeometry::contains(CanvasOffset point) const {
  const auto c = corners();
  // The sign tells which way the quad winds, so mirrored quads work too. Zero or NaN means no
  // usable area, and nothing is inside.
  const double turn = cross(c[1] - c[0], c[2] - c[1]);
  if (turn == 0 || std::isnan(turn)) return false;
  const double sign = turn > 0 ? 1.0 : -1.0;
  for (std::size_t i = 0; i < 4; ++i) {
    const CanvasOffset from = c[i];
    const CanvasOffset to = c[(i + 1) % 4];
    // The negated comparison makes a NaN point fail, and the small slack keeps points on an edge
    // inside.
    if (!(cross(to - from, point - from) * sign >= -1e-9)) return false;
  }
  return true;
}

PreviewGeometry PreviewGeometry::changed(const ClipTransform& before, const ClipTransform& after,
                                         CanvasSize canvas) const {
  const double scaleX = after.scale / before.scale;
  const double scaleY = after.scaleY / before.scaleY;
  if (execution_) {
    // The execution geometry gets the x and y steps as they are, while the branch below multiplies
    // them by the canvas size: a step of 0.1 on a 1920 wide canvas moves the centre by 192.
    return fromExecution(execution_->changed(after.distortion, after.rotation - before.rotation, scaleX, scaleY,
                                             after.x - before.x, after.y - before.y));
  }
  return PreviewGeometry(
      center_ + CanvasOffset{(after.x - before.x) * canvas.width, (after.y - before.y) * canvas.height},
      {size_.width * scaleX, size_.height * scaleY}, rotation_ + after.rotation - before.rotation, after.distortion);
}

CanvasOffset PreviewGeometry::localDelta(CanvasOffset delta) const {
  return execution_ ? offsetOf(execution_->localDelta(pointOf(delta))) : delta;
}

CanvasOffset PreviewGeometry::distortionDelta(CanvasOffset delta) const {
  if (execution_) return offsetOf(execution_->distortionDelta(pointOf(delta)));
  // Turning back by the rotation and dividing by the size gives the fractions corners() adds. At
  // 90 degrees and size 200 by 100, a delta of (0,20) becomes (0.1,0).
  const double theta = -rotation_ * kDegrees;
  const double cosine = std::cos(theta);
  const double sine = std::sin(theta);
  const CanvasOffset turned{delta.x * cosine - delta.y * sine, delta.x * sine + delta.y * cosine};
  return {turned.x / size_.width, turned.y / size_.height};
}

double normalizeRotationDegrees(double degrees) noexcept {
  double m = std::fmod(degrees + 180.0, 360.0);
  if (m < 0) m += 360.0;
  // Adding 360 to a tiny negative remainder can round to exactly 360, so this keeps the result in
  // [-180, 180). For example, 190 gives -170, -190 gives 170 and 180 gives -180.
  if (m >= 360.0) m -= 360.0;
  return m - 180.0;
}

}  // namespace velmor::preview
