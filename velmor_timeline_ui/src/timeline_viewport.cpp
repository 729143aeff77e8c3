/*
 * Turns a layout version and a camera into rows with screen positions, keeping a resident window
 * larger than the viewport so that small scrolls need no new query. projectScene() reuses that
 * window when serves() accepts it and otherwise has rebuild() fill the shared buffer again. Rows
 * keep horizontal values in ticks relative to the window start; the frame scales and shifts them
 * when they are read. After an edit, adoptLayoutUpdate() moves the window to the next version if
 * its rows cannot have changed, or else drops it.
 */
#include <velmor_timeline_ui/timeline_viewport.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include <velmor_base/checked.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>

namespace velmor::timeline_ui {

namespace {

using layout::LayoutOverflow;
using timeline::StorylineHandle;
using timeline::TimelineQuery;

// There is no fallback value: a NaN or infinite result throws a layout overflow carrying the
// label.
double finiteOr(double value, std::string_view label) {
  if (!std::isfinite(value)) layout::throwLayoutOverflow(label);
  return value;
}

// Both ranges are half-open, so 0 to 10 and 10 to 20 do not overlap.
bool overlaps(std::int64_t start, std::int64_t end, std::int64_t windowStart, std::int64_t windowEnd) noexcept {
  return start < windowEnd && windowStart < end;
}

// Whether one of the changed transitions has an effect window inside [start, end) of storyline.
bool changedEffectIntersects(const TimelineQuery& query, StorylineHandle storyline, std::int64_t start,
                             std::int64_t end, const std::set<timeline::TransitionId>& changed) {
  // The window is cut to the storyline's extent before the query; one that lies wholly before tick
  // 0 or past the end has no effect ranges to examine.
  const std::int64_t to = std::min(end, query.storylineSpan(storyline));
  const std::int64_t from = std::max<std::int64_t>(start, 0);
  if (from >= to) return false;
  for (const auto& range : query.transitionEffectRangesInTimeRange(storyline, from, to)) {
    if (changed.contains(range.transition.id())) return true;
  }
  return false;
}

}  // namespace

// Rows are stored flat, four doubles apiece: left and width in ticks, then top and height. Row 3,
// column 2 is therefore element 14.
double TimelineViewportFrame::rect(std::int64_t index, int column) const {
  (void)buffer_->kindAt(index);  // bounds check
  return buffer_->rectView()[static_cast<std::size_t>(4 * index + column)];
}

// residentScreenX_ is the screen position of the window start, so a scroll or zoom changes the
// result without touching the stored rows.
double TimelineViewportFrame::screenLeftAt(std::int64_t index) const {
  return residentScreenX_ + rect(index, 0) * camera_.pixelsPerTick();
}
double TimelineViewportFrame::screenWidthAt(std::int64_t index) const {
  return rect(index, 1) * camera_.pixelsPerTick();
}
double TimelineViewportFrame::screenTopAt(std::int64_t index) const {
  return camera_.screenYForWorld(viewport_, rect(index, 2));
}
// Not scaled by the camera, whose zoom applies to ticks and so to the horizontal axis.
double TimelineViewportFrame::screenHeightAt(std::int64_t index) const { return rect(index, 3); }

// Reads the four columns after a single bounds check, where the separate accessors repeat it for
// each value.
TimelineRect TimelineViewportFrame::screenRectAt(std::int64_t index) const {
  (void)buffer_->kindAt(index);  // bounds check
  const double* r = buffer_->rectView().data() + 4 * index;
  const double left = residentScreenX_ + r[0] * camera_.pixelsPerTick();
  const double top = r[2] - camera_.verticalOffset();
  return {left, top, left + r[1] * camera_.pixelsPerTick(), top + r[3]};
}

TimelineViewportEngine::TimelineViewportEngine() : buffer_(std::make_shared<layout::ViewportProjectionBuffer>()) {}

// The resident rows can be reused if version, storyline and geometry are unchanged and the visible
// area lies wholly inside the window. Zoom is not compared: it shows up in the visible ticks, and
// rows are scaled when read.
bool TimelineViewportEngine::serves(const layout::LayoutVersion& version, StorylineHandle storyline,
                                    const TimelineViewportGeometry& geometry, const layout::ViewportTickRange& ticks,
                                    double top, double bottom) const {
  if (!resident_) return false;
  const Resident& r = *resident_;
  return r.version.isIdenticalTo(version) && r.storyline == storyline && r.geometry == geometry &&
         ticks.start >= r.start && ticks.end <= r.end && top >= r.top && bottom <= r.bottom;
}

// Returns a frame for the camera, rebuilding first if needed. The frame is given the engine's own
// buffer, which rebuild() resets in place, so use it before projecting again.
TimelineViewportFrame TimelineViewportEngine::projectScene(const TimelineCamera& camera,
                                                           const TimelineViewportGeometry& geometry,
                                                           TimelineViewportMetrics& metrics, StorylineHandle storyline,
                                                           const layout::LayoutVersion& version,
                                                           const TimelineViewportRect& viewport) {
  const layout::ViewportTickRange ticks = camera.visibleTicks(viewport);
  const double top = camera.verticalOffset();
  const double bottom = finiteOr(top + viewport.height(), "viewport vertical extent");
  if (serves(version, storyline, geometry, ticks, top, bottom)) {
    ++metrics.reusedFrames;
  } else {
    rebuild(camera, geometry, metrics, storyline, version, viewport, top, bottom);
  }
  // The large tick values are subtracted as integers before conversion to double, which keeps
  // fractions of a tick precise far from zero. With start 1000, base 1200, fraction 0.5 and 2
  // pixels per tick, the window starts at (-200 - 0.5) * 2 = -401.
  const std::int64_t relative =
      checked::sub_or_throw(resident_->start, camera.baseTick(), LayoutOverflow{"camera resident translation"});
  const double residentX = finiteOr((static_cast<double>(relative) - camera.fractionalTick()) * camera.pixelsPerTick(),
                                    "resident screen translation");
  return TimelineViewportFrame(buffer_, version, viewport, camera, residentX);
}

void TimelineViewportEngine::rebuild(const TimelineCamera& camera, const TimelineViewportGeometry& geometry,
                                     TimelineViewportMetrics& metrics, StorylineHandle storyline,
                                     const layout::LayoutVersion& version, const TimelineViewportRect& viewport,
                                     double top, double bottom) {
  // Forgotten first: rows of a rebuild that fails part way are never served.
  resident_.reset();
  const layout::ViewportTickRange window = camera.visibleTicks(viewport, viewport.width());
  // One viewport height is added above and below. At offset 100 and height 800 the window covers
  // -700 to 1700, so scrolling on to offset 500, which shows 500 to 1300, can still be served.
  const double residentTop = finiteOr(top - viewport.height(), "resident vertical extent");
  const double residentBottom = finiteOr(bottom + viewport.height(), "resident vertical extent");
  // Rows are written relative to this start, and projectScene() adds the same start back through
  // resident_.
  layout::detail::resetViewportProjection(*buffer_, window.start);
  const TimelineQuery& query = version.kernel()->sharedQuery();
  // The order of these three calls is the row order, and hit testing relies on it by searching
  // from the last row.
  appendPrimary(query, storyline, geometry, window.start, window.end, residentTop, residentBottom);
  appendTransitions(query, storyline, geometry, window.start, window.end, residentTop, residentBottom);
  appendConnected(version, window.start, window.end, residentTop, residentBottom);
  resident_ = Resident{version, storyline, geometry, window.start, window.end, residentTop, residentBottom};
  ++metrics.projections;
  metrics.projectedItems += buffer_->length();
}

// The primary band is one strip, so a window that misses it vertically skips the query. Ticks
// before 0 are cut off as well.
void TimelineViewportEngine::appendPrimary(const TimelineQuery& query, StorylineHandle storyline,
                                           const TimelineViewportGeometry& geometry, std::int64_t start,
                                           std::int64_t end, double top, double bottom) {
  const std::int64_t bandBottom = checked::add_or_throw(
      TimelineViewportGeometry::primaryTop(), geometry.primaryHeight(), LayoutOverflow{"viewport band bottom"});
  if (!(bottom > static_cast<double>(TimelineViewportGeometry::primaryTop()) &&
        top < static_cast<double>(bandBottom))) {
    return;
  }
  const std::int64_t from = std::max<std::int64_t>(start, 0);
  if (from >= end) return;
  const auto entries = query.storylineEntriesInLocalTimeRange(storyline, from, end);
  layout::detail::appendViewportPrimary(*buffer_, query, entries, geometry);
}

void TimelineViewportEngine::appendTransitions(const TimelineQuery& query, StorylineHandle storyline,
                                               const TimelineViewportGeometry& geometry, std::int64_t start,
                                               std::int64_t end, double top, double bottom) {
  const std::int64_t from = std::max<std::int64_t>(start, 0);
  // The upper end is cut to the storyline's span, so a window beyond the content returns before
  // any query.
  const std::int64_t to = std::min(end, query.storylineSpan(storyline));
  if (from >= to) return;
  const auto bandTop = static_cast<double>(geometry.transitionTop());
  if (!(bottom > bandTop && top < bandTop + static_cast<double>(TimelineViewportGeometry::transitionHeight()))) return;
  const auto ranges = query.transitionEffectRangesInTimeRange(storyline, from, to);
  layout::detail::appendViewportTransitions(*buffer_, ranges, geometry);
}

void TimelineViewportEngine::appendConnected(const layout::LayoutVersion& version, std::int64_t start, std::int64_t end,
                                             double top, double bottom) {
  for (const layout::LayoutPartition& partition : version.partitionBodies().keys()) {
    // Emptied for each partition; otherwise bodies of the previous partition could be appended a
    // second time.
    scratch_.clear();
    version.queryViewportBodiesInto(start, end, partition, scratch_, top, bottom);
    layout::detail::appendViewportConnections(*buffer_, scratch_, version);
  }
}

// Needs a resident window. A changed body counts if it overlaps the window's ticks in the old or
// the new scene, so bodies that moved in, moved out or were removed are all noticed. Vertical
// position is not considered, which errs towards a rebuild.
bool TimelineViewportEngine::updateTouchesWindow(const layout::LayoutApplyResult& result) const {
  const Resident& r = *resident_;
  const layout::LayoutScene& before = r.version.scene();
  const layout::LayoutScene& after = result.layout().scene();
  const auto touches = [&](const layout::LayoutBodyId& id) {
    for (const layout::LayoutScene* scene : {&before, &after}) {
      const layout::LayoutSceneBodyRef body = scene->body(id);
      if (body != nullptr && overlaps(body->start(), body->end(), r.start, r.end)) return true;
    }
    return false;
  };
  for (const layout::LayoutBodyId& id : after.changedBodies()) {
    if (touches(id)) return true;
  }
  for (const layout::LayoutBodyId& id : result.changedBodies()) {
    if (touches(id)) return true;
  }
  // Any domain shift counts as touching, wherever it happened.
  return !result.domainShifts().empty();
}

namespace {

// Whether the kernel step from before to after changed what the resident storyline shows.
bool storylineChanged(const timeline::TimelineVersionRef& before, const timeline::TimelineVersionRef& after,
                      StorylineHandle storyline, std::int64_t start, std::int64_t end) {
  const TimelineQuery& query = after->sharedQuery();
  if (after->changeSet().transitionsChanged()) {
    std::set<timeline::TransitionId> changed;
    for (const auto& change : query.transitionRecordChangesFrom(before)) changed.insert(change.id);
    // Both versions are asked because a removed transition has its effect range in the old one and
    // an added transition in the new one.
    if (!changed.empty() && (changedEffectIntersects(before->sharedQuery(), storyline, start, end, changed) ||
                             changedEffectIntersects(query, storyline, start, end, changed))) {
      return true;
    }
  }
  // Member changes count anywhere in the storyline, not just inside the window.
  const timeline::StorylineMemberChanges members = query.storylineMemberChangesFrom(before, storyline);
  return !members.current.empty() || !members.previous.empty();
}

}  // namespace

// Keeps the resident rows across an edit that cannot have altered them, and returns whether it
// did. Each check that cannot prove this ends in refuse(), so the cost of doubt is a rebuild at
// the next projection.
bool TimelineViewportEngine::adoptLayoutUpdate(const layout::LayoutApplyResult& result,
                                               TimelineViewportMetrics& metrics) {
  const auto refuse = [&] {
    invalidate();
    ++metrics.invalidatedUpdates;
    return false;
  };
  if (!resident_) return refuse();
  const layout::LayoutVersion& next = result.layout();
  const timeline::TimelineVersionRef& before = resident_->version.kernel();
  const auto base = next.kernel()->changeSet().fromRevision();
  // The update must be exactly one step from the resident version under the same policy. If the
  // window is at revision 7 and the update starts from 8, the step from 7 to 8 was not examined
  // and the rows cannot be kept.
  if (!base || *base != before->revision() || !next.scene().isDirectSuccessorOf(resident_->version.scene()) ||
      !next.policy().isIdenticalTo(resident_->version.policy())) {
    return refuse();
  }
  if (updateTouchesWindow(result)) return refuse();
  // Change queries that throw a state or argument failure give no proof that the storyline is
  // unchanged, so they count as a refusal and not as an error.
  try {
    if (storylineChanged(before, next.kernel(), resident_->storyline, resident_->start, resident_->end))
      return refuse();
  } catch (const timeline::StateFailure&) {
    return refuse();
  } catch (const timeline::ArgumentFailure&) {
    return refuse();
  }
  // Replacing the version is enough: rows and window bounds stay, and serves() will now match the
  // new version.
  resident_->version = next;
  ++metrics.adoptedUpdates;
  return true;
}

}  // namespace velmor::timeline_ui
