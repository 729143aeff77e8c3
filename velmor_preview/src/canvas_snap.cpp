/*
 * Finds the offset or scale factor that puts a clip on a canvas line, where each axis has three
 * lines: the two borders and the middle. The same three places of the clip's bounds are compared
 * with them, and the result is returned with the guides the placed clip touches. A caller passes
 * the last CanvasSnap back as `previous`, so a match made in one step is kept until the clip has
 * moved clearly away. Moves go through snapToCanvas and corner drags through snapScaleToCanvas,
 * which wraps scaleFromCorner. Nothing is stored here between calls.
 */
#include <velmor_preview/canvas_snap.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview {

namespace {

// Two distances closer than this count as equal, so rounding noise does not decide between pairs
// that rank() should order.
constexpr double kTieTolerance = 1e-9;
// Wider than rounding error, since an edge moved by a computed offset may miss its line by a tiny
// amount and must still show the guide.
constexpr double kGuideTolerance = 1e-6;
constexpr double kMinimumScale = 0.01;
constexpr double kMaximumScale = 100;
// A held match lets go farther out than it catches: an entry threshold of 6 gives a release
// distance of 10. With equal distances a pointer trembling at the threshold would switch the snap
// on and off.
constexpr double kReleaseRatio = 5.0 / 3.0;

using Positions = std::array<double, 3>;

// The enumerator value is used as an index into Positions, so start, center and end must keep the
// values 0, 1 and 2.
std::size_t indexOf(SnapAnchor anchor) noexcept { return static_cast<std::size_t>(anchor); }
constexpr std::array<SnapAnchor, 3> kAnchors{SnapAnchor::start, SnapAnchor::center, SnapAnchor::end};

Positions linesOf(double extent) noexcept { return {0, extent / 2, extent}; }
Positions xPositions(const CanvasRect& b) noexcept { return {b.left, b.center().x, b.right}; }
Positions yPositions(const CanvasRect& b) noexcept { return {b.top, b.center().y, b.bottom}; }

// 0 centre to centre, 1 an edge to its like line, 2 a cross pair.
int rank(SnapMatch match) noexcept {
  if (match.anchor == SnapAnchor::center && match.guide == SnapAnchor::center) return 0;
  return match.anchor == match.guide ? 1 : 2;
}

// Tests positions after the offset is applied and returns lines in canvas coordinates. More than
// one can be returned: a clip exactly as wide as the canvas and flush with it touches all three.
std::vector<double> alignedGuides(const Positions& positions, double offset, double extent) {
  std::vector<double> guides;
  for (const double line : linesOf(extent)) {
    const bool touches = std::any_of(positions.begin(), positions.end(),
                                     [&](double p) { return std::fabs(p + offset - line) <= kGuideTolerance; });
    if (touches) guides.push_back(line);
  }
  return guides;
}

struct AxisSnap {
  double offset = 0;
  std::optional<SnapMatch> match;
};

// Returns the signed offset that moves one position onto one line, or zero and no match if no pair
// is within `entry`. `held` is the pair from the step before.
AxisSnap snapAxis(const Positions& positions, const std::optional<SnapMatch>& held, double extent, double entry,
                  double release) {
  const Positions lines = linesOf(extent);
  if (held) {
    const double d = lines[indexOf(held->guide)] - positions[indexOf(held->anchor)];
    if (std::fabs(d) <= release) return {d, held};
  }
  std::optional<AxisSnap> best;
  for (const SnapAnchor guide : kAnchors) {
    for (const SnapAnchor anchor : kAnchors) {
      const double d = lines[indexOf(guide)] - positions[indexOf(anchor)];
      if (std::fabs(d) > entry) continue;
      const SnapMatch match{anchor, guide};
      // The nearest pair wins and rank() settles ties. A clip as wide as a 1920 canvas but shifted
      // by 4 has positions 4, 964 and 1924, so each like pair needs -4; centre to centre replaces
      // the start pair found first.
      if (best) {
        const double b = std::fabs(best->offset);
        const bool nearer = std::fabs(d) < b - kTieTolerance;
        const bool tie = std::fabs(std::fabs(d) - b) <= kTieTolerance;
        if (!nearer && !(tie && rank(match) < rank(*best->match))) continue;
      }
      best = AxisSnap{d, match};
    }
  }
  return best ? *best : AxisSnap{};
}

double clampScale(double value, double lo, double hi) noexcept { return std::min(std::max(value, lo), hi); }
double dot(CanvasOffset a, CanvasOffset b) noexcept { return a.x * b.x + a.y * b.y; }

// The transform's x and y are fractions of the canvas, so the local delta is divided by its size:
// 192 units on a canvas 1920 wide add 0.1. Both canvas dimensions must be non-zero.
ClipTransform movedBy(const PreviewVisual& visual, CanvasOffset onScreen, const ClipTransform& transform,
                      CanvasSize canvas) {
  const CanvasOffset d = visual.geometry.localDelta(onScreen);
  ClipTransform out = transform;
  out.x += d.x / canvas.width;
  out.y += d.y / canvas.height;
  return out;
}

// The factor that puts one of the scaled bounds' edges on a canvas line, for the locked snap.
struct ScaleCandidate {
  double factor = 1;
  bool xAxis = true;
  SnapMatch match;
  // Gap between the anchor and its line at the unsnapped factor, before this candidate is applied.
  double distance = 0;
  bool sticky = false;
};

// Under uniform scaling about `fixed`, an anchor at distance delta from it lands at delta *
// factor, so lambda / delta reaches the line. With fixed.x 100, a right edge at 500 and a canvas
// 1000 wide, the factor is 900 / 400 = 2.25; at an unsnapped 2.24 the edge is 4 short. `best` is
// carried through both axes because one factor can serve only one of them.
void scaleCandidates(const PreviewVisual& v, CanvasOffset fixed, double unsnapped, CanvasSize canvas,
                     const std::optional<CanvasSnap>& previous, double entry, std::optional<ScaleCandidate>& best) {
  const CanvasRect bounds = v.geometry.bounds();
  const bool sameCanvas = previous && previous->canvas == canvas;
  for (const bool xAxis : {true, false}) {
    const double origin = xAxis ? fixed.x : fixed.y;
    const Positions positions = xAxis ? xPositions(bounds) : yPositions(bounds);
    const Positions lines = linesOf(xAxis ? canvas.width : canvas.height);
    // The match the previous step held on this axis (gcc 12 misreads an optional here).
    bool hasHeld = false;
    SnapMatch held{};
    if (sameCanvas) {
      const std::optional<SnapMatch>& axisMatch = xAxis ? previous->xMatch : previous->yMatch;
      hasHeld = axisMatch.has_value();
      if (hasHeld) held = *axisMatch;
    }
    for (const SnapAnchor anchor : kAnchors) {
      const double delta = positions[indexOf(anchor)] - origin;
      // An anchor level with the fixed corner does not move with the scale, and its delta would
      // divide by zero.
      if (std::fabs(delta) < 1e-9) continue;
      for (const SnapAnchor guide : kAnchors) {
        const double lambda = lines[indexOf(guide)] - origin;
        const SnapMatch match{anchor, guide};
        const bool sticky = hasHeld && held.anchor == anchor && held.guide == guide;
        const double distance = std::fabs(lambda - delta * unsnapped);
        if (distance > (sticky ? entry * kReleaseRatio : entry)) continue;
        const double w = lambda / delta;
        const double sx = w * v.transform.scale;
        const double sy = w * v.transform.scaleY;
        // Out-of-range factors are dropped, not clamped, as a clamped one would miss the line.
        // This also rejects negative factors, where line and anchor lie on opposite sides of the
        // fixed corner, and NaN.
        if (!(sx >= kMinimumScale && sx <= kMaximumScale && sy >= kMinimumScale && sy <= kMaximumScale)) continue;
        // The held pair beats any other, even a nearer one; otherwise the smaller distance wins
        // and an exact tie keeps the earlier candidate.
        const bool take = !best || (sticky && !best->sticky) || (sticky == best->sticky && distance < best->distance);
        if (take) best = ScaleCandidate{w, xAxis, match, distance, sticky};
      }
    }
  }
}

}  // namespace

CanvasSnap CanvasSnap::guides(const PreviewGeometry& geometry, CanvasSize canvas) {
  const CanvasRect b = geometry.bounds();
  return CanvasSnap{.offset = {},
                    .verticalGuides = alignedGuides(xPositions(b), 0, canvas.width),
                    .horizontalGuides = alignedGuides(yPositions(b), 0, canvas.height),
                    .canvas = canvas};
}

// Snaps each axis by itself, so one may hold its old match while the other catches a new one. The
// offset is measured from `geometry` as passed; of `previous` only the matches and the canvas are
// read, and its offset is not added.
CanvasSnap snapToCanvas(const PreviewGeometry& geometry, CanvasSize canvas, const std::optional<CanvasSnap>& previous,
                        double entryThreshold) {
  const double release = kReleaseRatio * entryThreshold;
  // The negated comparisons also catch NaN, and the check on `release` catches a threshold so
  // large that the ratio overflows.
  if (!std::isfinite(entryThreshold) || !(entryThreshold > 0) || !std::isfinite(release) ||
      !(release >= entryThreshold)) {
    throw timeline::ArgumentFailure("Snap thresholds must be finite, positive, and release >= entry");
  }
  // A match made on a canvas of another size is forgotten.
  const bool held = previous && previous->canvas == canvas;
  const CanvasRect b = geometry.bounds();
  const Positions xs = xPositions(b);
  const Positions ys = yPositions(b);
  const AxisSnap x = snapAxis(xs, held ? previous->xMatch : std::nullopt, canvas.width, entryThreshold, release);
  const AxisSnap y = snapAxis(ys, held ? previous->yMatch : std::nullopt, canvas.height, entryThreshold, release);
  return CanvasSnap{.offset = {x.offset, y.offset},
                    .verticalGuides = alignedGuides(xs, x.offset, canvas.width),
                    .horizontalGuides = alignedGuides(ys, y.offset, canvas.height),
                    .xMatch = x.match,
                    .yMatch = y.match,
                    .canvas = canvas};
}

// `corner` must be 0 to 3; the corner two places on is the one that stays put. `pointer` is where
// the dragged corner should go, in the same space as corners().
ClipTransform scaleFromCorner(const PreviewVisual& visual, int corner, CanvasOffset pointer, CanvasSize canvas,
                              bool locked) {
  const auto c = visual.geometry.corners();
  const auto opposite = static_cast<std::size_t>((corner + 2) % 4);
  const CanvasOffset fixed = c[opposite];
  const CanvasOffset handle = c[static_cast<std::size_t>(corner)] - fixed;
  const CanvasOffset q = pointer - fixed;
  const double s = visual.transform.scale;
  const double t = visual.transform.scaleY;
  double fx = 1;
  double fy = 1;
  if (locked) {
    const double length = dot(handle, handle);
    if (!(length > 0)) return visual.transform;
    // One factor serves both scales, so its limits are the tighter of the two. With scales 50 and
    // 2 it may reach only 2, where the first scale hits 100.
    const double lo = std::max(kMinimumScale / s, kMinimumScale / t);
    const double hi = std::min(kMaximumScale / s, kMaximumScale / t);
    // Projects the pointer onto the diagonal. For a handle of (40, 30), a pointer at (80, 60)
    // gives 5000 / 2500 = 2, while (10, 70) gives 1, because movement across the diagonal does not
    // count.
    fx = fy = clampScale(dot(q, handle) / length, lo, hi);
  } else {
    const CanvasOffset h = visual.geometry.distortionDelta(handle);
    const CanvasOffset p = visual.geometry.distortionDelta(q);
    // With no extent along one axis there is no ratio to take, so the transform comes back
    // unchanged.
    if (std::fabs(h.x) < 1e-12 || std::fabs(h.y) < 1e-12) return visual.transform;
    fx = clampScale(p.x / h.x, kMinimumScale / s, kMaximumScale / s);
    fy = clampScale(p.y / h.y, kMinimumScale / t, kMaximumScale / t);
  }
  ClipTransform scaled = visual.transform;
  scaled.scale = s * fx;
  scaled.scaleY = t * fy;
  // The new scale may shift the opposite corner, so its new place is measured and the clip is
  // moved back by the difference.
  const CanvasOffset moved = visual.geometry.changed(visual.transform, scaled, canvas).corners()[opposite];
  return movedBy(visual, fixed - moved, scaled, canvas);
}

std::pair<ClipTransform, CanvasSnap> snapScaleToCanvas(const PreviewVisual& visual, int corner, CanvasOffset pointer,
                                                       CanvasSize canvas, bool locked,
                                                       const std::optional<CanvasSnap>& previous,
                                                       double entryThreshold) {
  if (!locked) {
    // In free scaling the pointer itself snaps, as bounds of zero size. Its three positions
    // coincide, so rank() pairs each line with its like anchor. The guides returned are those of
    // the pointer, not of the clip.
    const PreviewGeometry point(pointer, {0, 0}, 0);
    CanvasSnap snap = snapToCanvas(point, canvas, previous, entryThreshold);
    return {scaleFromCorner(visual, corner, pointer + snap.offset, canvas, false), std::move(snap)};
  }
  // The ratio of scales recovers the factor after clamping, relative to the clip's present scale.
  const double unsnapped = scaleFromCorner(visual, corner, pointer, canvas, true).scale / visual.transform.scale;
  const auto c = visual.geometry.corners();
  const CanvasOffset fixed = c[static_cast<std::size_t>((corner + 2) % 4)];
  std::optional<ScaleCandidate> best;
  scaleCandidates(visual, fixed, unsnapped, canvas, previous, entryThreshold, best);
  const double factor = best ? best->factor : unsnapped;
  // This point lies on the diagonal at `factor` times the handle, so the projection in
  // scaleFromCorner gives that same factor back.
  const CanvasOffset target = fixed + (c[static_cast<std::size_t>(corner)] - fixed) * factor;
  const ClipTransform transform = scaleFromCorner(visual, corner, target, canvas, true);
  CanvasSnap snap = CanvasSnap::guides(visual.geometry.changed(visual.transform, transform, canvas), canvas);
  // Only the axis that set the factor records a match to hold in the next step, though the guides
  // may show lines touched on both.
  if (best) (best->xAxis ? snap.xMatch : snap.yMatch) = best->match;
  return {transform, std::move(snap)};
}

// Moves along one axis only, measured from the bounds. On a canvas 1920 wide, bounds from 100 to
// 500 move by 960 - 300 = 660 to centre and by 1420 to sit right.
ClipTransform alignToCanvas(const PreviewVisual& visual, CanvasSize canvas, CanvasAlignment alignment) {
  const CanvasRect b = visual.geometry.bounds();
  CanvasOffset d{};
  switch (alignment) {
    case CanvasAlignment::left:
      d = {-b.left, 0};
      break;
    case CanvasAlignment::horizontalCenter:
      d = {canvas.width / 2 - b.center().x, 0};
      break;
    case CanvasAlignment::right:
      d = {canvas.width - b.right, 0};
      break;
    case CanvasAlignment::top:
      d = {0, -b.top};
      break;
    case CanvasAlignment::verticalCenter:
      d = {0, canvas.height / 2 - b.center().y};
      break;
    case CanvasAlignment::bottom:
      d = {0, canvas.height - b.bottom};
      break;
  }
  return movedBy(visual, d, visual.transform, canvas);
}

}  // namespace velmor::preview
