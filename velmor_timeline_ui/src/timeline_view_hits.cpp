// Hit testing: the item under a point, the items a marquee touches, trim edges and keyframe marks.
#include <cmath>

#include <fmt/format.h>

#include "timeline_view_drags.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui {

namespace {

// A mark is hit within this Manhattan distance of its centre.
constexpr double kKeyframeHitDistance = 10;
// Marks show only on bodies this much taller than the name strip.
constexpr double kKeyframeBodyMargin = 14;
// Bodies narrower than this are not searched for marks; the limit also keeps keyframeAt() from
// dividing by a zero width.
constexpr double kKeyframeMinimumWidth = 2;

// Half-open on both axes, so two items that share an edge do not both claim a point on it: for a
// span from 10 to 20, x = 10 is inside and x = 20 is outside.
bool contains(const TimelineRect& r, TimelinePoint p) noexcept {
  return r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom;
}

}  // namespace

// Nothing is trimmable without an editing root. A body that is not an element depends on the host
// callbacks; an element, given by handle or by body, needs a serial storyline and must not be
// expanded. Null components count as nothing expanded, and an identity that is neither a handle
// nor a body gives false.
bool TimelineViewController::trimmableIn(const TimelineIdentity& identity, const timeline::TimelineQuery& query,
                                         const layout::TimelineLayoutComponents* components) const {
  if (!editingRoot_) return false;
  const auto* body = std::get_if<layout::LayoutBodyId>(&identity);
  // Decided before the serial test, so a component body can be trimmed on a storyline that is not
  // serial. The resolver is tested for presence before it is called.
  if (body != nullptr && !body->isElement()) {
    return host_.setCaptionComponentInterval && host_.resolveCaptionComponent &&
           host_.resolveCaptionComponent(*body, query).has_value();
  }
  if (!isSerialDisplayed()) return false;
  if (const auto* element = std::get_if<ElementHandle>(&identity)) {
    return components == nullptr || !components->isExpanded(layout::LayoutBodyId::element(*element));
  }
  return body != nullptr && (components == nullptr || !components->isExpanded(*body));
}

// The answer is kept in serialMemo_ beside the kernel version it was computed from, so repeated
// hit tests on an unchanged version skip the query.
bool TimelineViewController::isSerialDisplayed() const {
  const timeline::TimelineVersionRef& version = displayedVersion().kernel();
  if (serialMemo_.first != version) {
    serialMemo_ = {version, version->sharedQuery().storylineTimeDomain(storyline_) == timeline::TimeDomain::serial};
  }
  return serialMemo_.second;
}

// Judges the displayed version, but takes the expansion state from the engine's current
// components.
bool TimelineViewController::canTrim(const TimelineIdentity& identity) {
  if (!editingRoot_) return false;
  const layout::TimelineLayoutComponentsRef components = editingRoot_->engine->currentComponents();
  return trimmableIn(identity, displayedVersion().kernel()->sharedQuery(), components ? &*components : nullptr);
}

// The plain row rect is the quick path. presentationBoundsAt() is used for an expanded owner, or
// for any body while a component drag is active, because it can replace the horizontal or the
// vertical extent.
TimelineRect TimelineViewController::rowBounds(const TimelineViewportFrame& frame, std::int64_t row,
                                               const layout::TimelineLayoutComponents* components) {
  const TimelineIdentity& identity = frame.identityAt(row);
  const auto* body = std::get_if<layout::LayoutBodyId>(&identity);
  // Only a dragged component or an expanded owner is drawn outside its row.
  if (body == nullptr) return frame.screenRectAt(row);
  const bool owner = body->isElement() && components != nullptr && components->isExpanded(*body);
  if (!owner && !activeComponentDrag_) return frame.screenRectAt(row);
  return presentationBoundsAt(frame, row);
}

// Returns the topmost item at a point in viewport coordinates, with the bounds as presented. A
// non-finite point throws, while a finite point outside the viewport is an ordinary miss.
std::optional<TimelineHitResult> TimelineViewController::hitTest(TimelinePoint position,
                                                                 const TimelineViewportRect& viewport) {
  if (!std::isfinite(position.x) || !std::isfinite(position.y)) {
    throw timeline::ArgumentFailure("position", "must be finite", fmt::format("({}, {})", position.x, position.y));
  }
  if (position.x < 0 || position.x >= viewport.width() || position.y < 0 || position.y >= viewport.height()) {
    return std::nullopt;
  }
  // project() synchronizes the editing root, so it must run before editingRoot_ and its components
  // are read; otherwise the rows and the expansion state could belong to different roots.
  const TimelineViewportFrame frame = project(viewport);
  const layout::TimelineLayoutComponentsRef components =
      editingRoot_ ? editingRoot_->engine->currentComponents() : std::nullopt;
  const layout::TimelineLayoutComponents* expanded = components ? &*components : nullptr;
  // Rows are appended as primary items, then transitions, then connected bodies. Walking backwards
  // lets the row appended last win where rects overlap.
  for (std::int64_t row = frame.length() - 1; row >= 0; --row) {
    const TimelineIdentity& identity = frame.identityAt(row);
    const auto* body = std::get_if<layout::LayoutBodyId>(&identity);
    // An expanded owner spans the band of its components, so it is passed over and the point can
    // reach the components or whatever else lies there.
    if (body != nullptr && body->isElement() && expanded != nullptr && expanded->isExpanded(*body)) continue;
    const TimelineRect rect = rowBounds(frame, row, expanded);
    // The negated comparisons also drop a rect whose width or height is NaN.
    if (!(rect.width() > 0) || !(rect.height() > 0) || !contains(rect, position)) continue;
    return TimelineHitResult{identity, frame.kindAt(row), rect};
  }
  return std::nullopt;
}

// Returns the identities that a marquee meets, in row order, which is the reverse of the order
// hitTest() searches. Non-finite corners throw; an inverted, empty or fully outside rectangle
// gives an empty list before anything is projected.
std::vector<TimelineIdentity> TimelineViewController::hitTestRect(const TimelineRect& rectangle,
                                                                  const TimelineViewportRect& viewport) {
  if (!std::isfinite(rectangle.left) || !std::isfinite(rectangle.top) || !std::isfinite(rectangle.right) ||
      !std::isfinite(rectangle.bottom)) {
    throw timeline::ArgumentFailure(
        "rectangle", "must be finite",
        fmt::format("({}, {}, {}, {})", rectangle.left, rectangle.top, rectangle.right, rectangle.bottom));
  }
  // Clipping keeps items outside the viewport from being selected although resident rows reach
  // past it. In a viewport 400 wide, a marquee from -20 to 450 becomes 0 to 400.
  const TimelineRect clip{std::max(rectangle.left, 0.0), std::max(rectangle.top, 0.0),
                          std::min(rectangle.right, viewport.width()), std::min(rectangle.bottom, viewport.height())};
  if (clip.left >= clip.right || clip.top >= clip.bottom) return {};
  const TimelineViewportFrame frame = project(viewport);
  const layout::TimelineLayoutComponentsRef components =
      editingRoot_ ? editingRoot_->engine->currentComponents() : std::nullopt;
  const layout::TimelineLayoutComponents* expanded = components ? &*components : nullptr;
  std::vector<TimelineIdentity> found;
  std::set<TimelineIdentity> seen;
  for (std::int64_t row = 0; row < frame.length(); ++row) {
    const TimelineIdentity& identity = frame.identityAt(row);
    const auto* body = std::get_if<layout::LayoutBodyId>(&identity);
    if (body != nullptr && body->isElement() && expanded != nullptr && expanded->isExpanded(*body)) continue;
    const TimelineRect r = rowBounds(frame, row, expanded);
    if (!(r.width() > 0) || !(r.height() > 0)) continue;
    // Strict comparisons mean that touching is not meeting: a body ending at x = 100 is not caught
    // by a marquee starting at x = 100.
    const bool meets = clip.left < r.right && clip.right > r.left && clip.top < r.bottom && clip.bottom > r.top;
    // An identity that occupies several rows is reported once, at the first row that meets the
    // marquee; seen is not consulted for rows that miss.
    if (meets && seen.insert(identity).second) found.push_back(identity);
  }
  return found;
}

// Tells which edge a press on an earlier hit would trim. A handle width of zero turns trimming
// off, a negative or non-finite one throws, and transitions have no trim edges.
std::optional<TimelineTrimEdge> TimelineViewController::trimEdgeAt(const std::optional<TimelineHitResult>& hit,
                                                                   TimelinePoint position, double trimHandleWidth) {
  if (!std::isfinite(trimHandleWidth) || trimHandleWidth < 0) {
    throw timeline::ArgumentFailure("extent", "must be finite and non-negative", std::to_string(trimHandleWidth));
  }
  if (trimHandleWidth == 0 || !hit || hit->kind == TimelineViewportItemKind::transition) return std::nullopt;
  // The hit comes from the displayed version, which hitTest has just followed.
  const timeline::TimelineQuery& query = displayedVersion().kernel()->sharedQuery();
  const layout::TimelineLayoutComponentsRef components =
      editingRoot_ ? editingRoot_->engine->currentComponents() : std::nullopt;
  if (!trimmableIn(hit->identity, query, components ? &*components : nullptr)) return std::nullopt;
  std::optional<ElementHandle> element;
  if (const auto* handle = std::get_if<ElementHandle>(&hit->identity)) {
    element = *handle;
  } else {
    element = elementForIdentityIn(hit->identity, query);
  }
  const TimelineClipLayout layout = clipLayout(hit->bounds, element);
  // The point must lie in the clip's body, not just in its bounds, so a press on the header beside
  // an edge does not start a trim.
  if (!contains(layout.toViewport(layout.body()), position)) return std::nullopt;
  const double dl = position.x - hit->bounds.left;
  const double dr = hit->bounds.right - position.x;
  // On a clip narrower than two handles the zones overlap, and the nearer edge wins with ties
  // going to trailing. With width 10 and handle 8, x = 3 is leading (3 < 7) and x = 5 is trailing
  // (5 is not less than 5).
  if (dl >= 0 && dl < trimHandleWidth && dl < dr) return TimelineTrimEdge::leading;
  if (dr >= 0 && dr < trimHandleWidth) return TimelineTrimEdge::trailing;
  return std::nullopt;
}

std::optional<TimelineKeyframeHit> TimelineViewController::hitTestKeyframe(TimelinePoint position,
                                                                           const TimelineViewportRect& viewport,
                                                                           double nameHeight) {
  if (!editingRoot_) return std::nullopt;
  return keyframeAt(position, viewport, nameHeight);
}

// Finds the keyframe mark nearest to the point on the item that hitTest() returns. It converts the
// pointer to ticks within the element, asks the source clock for offsets near it, then measures
// those on screen.
std::optional<TimelineKeyframeHit> TimelineViewController::keyframeAt(TimelinePoint position,
                                                                      const TimelineViewportRect& viewport,
                                                                      double nameHeight) {
  const std::optional<TimelineHitResult> h = hitTest(position, viewport);
  if (!h || !canTrim(h->identity) || h->bounds.height() < nameHeight + kKeyframeBodyMargin) return std::nullopt;
  std::optional<ElementHandle> element;
  if (const auto* handle = std::get_if<ElementHandle>(&h->identity)) element = *handle;
  const auto* body = std::get_if<layout::LayoutBodyId>(&h->identity);
  if (body != nullptr && body->isElement()) element = body->source();
  // canTrim() also accepts component bodies that are not elements; these have no element record to
  // read curves from, so they end here.
  if (!element) return std::nullopt;
  const TimelineClipLayout layout = clipLayout(h->bounds, element, nameHeight);
  // Height is tested again on the body that the clip layout yields, because bounds tall enough for
  // marks can still hold a body that is too short.
  if (layout.body().height() < nameHeight + kKeyframeBodyMargin) return std::nullopt;
  const double y0 = layout.bounds().top + layout.keyframeCenterY();
  const timeline::TimelineQuery& query = displayedVersion().kernel()->sharedQuery();
  const timeline::ElementRecord& record = query.element(*element);
  // A zero duration would make k zero, and k is a divisor when offsets are turned back into screen
  // positions.
  if (record.duration() <= 0 || h->bounds.width() < kKeyframeMinimumWidth) return std::nullopt;
  // k is ticks per screen unit. A 1000-tick element drawn 200 wide gives k = 5, so a pointer 40
  // from the left edge is at p = 200 and the search runs from 150 to 251.
  const double k = static_cast<double>(record.duration()) / h->bounds.width();
  const double p = (position.x - h->bounds.left) * k;
  std::vector<timeline::ParameterCurveRecordRef> curves;
  if (record.parameters()) {
    record.parameters()->forEach(
        [&curves](const std::string&, const timeline::ParameterCurveRecordRef& curve) { curves.push_back(curve); });
  }
  // Rounding outwards makes the range slightly too wide on purpose; the distance test below
  // rejects the extra offsets.
  const auto from = static_cast<std::int64_t>(std::floor(p - kKeyframeHitDistance * k));
  const auto to = static_cast<std::int64_t>(std::ceil(p + kKeyframeHitDistance * k)) + 1;
  std::optional<std::int64_t> best;
  double bestDistance = 0;
  for (const std::int64_t o : timeline::TimelineSourceClock(record).keyframeOffsets(curves, from, to)) {
    // Horizontal and vertical distances add up, so a pointer 6 to the side and 5 below a mark is
    // at 11 and misses. On equal distances the offset listed first is kept.
    const double d = std::abs(position.x - (static_cast<double>(o) / k + h->bounds.left)) + std::abs(position.y - y0);
    if (d <= kKeyframeHitDistance && (!best || d < bestDistance)) {
      best = o;
      bestDistance = d;
    }
  }
  if (!best) return std::nullopt;
  return TimelineKeyframeHit{h->identity, *element, *best, query.localContext(*element).start};
}

// Clears leftovers of earlier edits, then selects the item and its keyframe. selectedKeyframe_ is
// written after replaceSelection(), so that call cannot overwrite it. The playhead needs a
// storyline tick: offset 30 in an element starting at 100 gives 130.
void TimelineViewController::selectKeyframe(const TimelineKeyframeHit& hit) {
  retainedTrimOutline_.reset();
  lastEditFailure_.reset();
  dragRejection_.reset();
  replaceSelection({hit.identity});
  selectedKeyframe_ = TimelineSelectedKeyframe{hit.element, hit.offset};
  playheadTick_ = hit.offset + hit.elementStart;
}

// On a miss selectKeyframe() is not run and listeners are not told, so the caller can treat the
// press as something else.
bool TimelineViewController::selectKeyframeAt(TimelinePoint position, const TimelineViewportRect& viewport,
                                              double nameHeight) {
  const std::optional<TimelineKeyframeHit> hit = hitTestKeyframe(position, viewport, nameHeight);
  if (!hit) return false;
  selectKeyframe(*hit);
  notifyListeners();
  return true;
}

// The equality test matters because pointer moves repeat the same identity; without it, every such
// call would notify the viewport.
void TimelineViewController::setHoveredIdentity(const std::optional<TimelineIdentity>& identity) {
  if (identity == hoveredIdentity_) return;
  hoveredIdentity_ = identity;
  notifyViewport();
}

}  // namespace velmor::timeline_ui
