/*
 * Plans a cut at one tick through the selected clips and applies it as a single transaction edit.
 * selectionAtTime only reads the version: each clip the tick falls strictly inside becomes a
 * queued step that carries ids drawn during planning. When the edit runs, it first lengthens or
 * inserts a trailing gap if a connected clip needs an anchor past the storyline's content, then
 * runs the steps. preview hands the finished edit on to the shared connection preview.
 */
#include <velmor_timeline/layout/layout_blade_edit.hpp>

#include <algorithm>
#include <optional>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connection_selection.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>

namespace velmor::timeline::layout {

namespace {

RationalTime bladeTicks(std::int64_t t) { return RationalTime::timelineTicks(t); }

using BladeStep = std::function<void(TimelineTransaction&, const std::optional<ElementHandle>& tailGap)>;

}  // namespace

LayoutBladeEdit LayoutBladeEdit::selectionAtTime(const std::function<ConnectionId()>& newConnectionId,
                                                 const std::function<ElementId()>& newElementId,
                                                 std::span<const ElementHandle> selection, StorylineHandle storyline,
                                                 std::int64_t tick, const TimelineVersionRef& version) {
  tick = checkLayoutInt64(tick, "blade tick");
  const TimelineQuery& query = version->sharedQuery();
  const std::vector<LayoutSelectedRange> ranges = detail::selectedOwnershipRanges(selection, query, storyline);
  const std::int64_t span = query.storylineSpan(storyline);
  const std::int64_t length = query.storylineLength(storyline);
  // A storyline that already ends in a gap has that gap lengthened when an anchor is needed,
  // instead of getting a second one behind it.
  std::optional<ElementHandle> lastGap;
  if (length > 0) {
    const ElementHandle last = query.elementAt(storyline, length - 1);
    if (query.element(last).structure() == ElementStructure::gap) lastGap = last;
  }
  // Start of the tail gap, present or still to be inserted. With a span of 100 and a last gap
  // starting at 80, it is 80, and a blade at tick 120 anchors 40 into the gap.
  const std::int64_t gapStart = lastGap ? query.localContext(*lastGap).start : span;
  std::int64_t tailEnd = span;
  std::optional<ElementId> tailGapId;
  std::vector<BladeStep> steps;
  std::vector<ElementId> created;
  // Walking backwards also fixes the order of created: the new id of the last range comes first.
  for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
    const ElementHandle clip = range->element;
    const LocalContext local = query.localContext(clip);
    const std::int64_t duration = query.element(clip).duration();
    const std::int64_t offset = checked::sub_or_throw(tick, local.start, LayoutOverflow{"blade offset"});
    // A tick on a clip's edge has nothing to split. A clip at 10 with duration 20 is cut for ticks
    // 11 to 29 and skipped at 10 and 30.
    if (offset <= 0 || offset >= duration) continue;
    if (!isLiveConnectedClip(query, clip)) {
      const ElementId id = newElementId();
      created.push_back(id);
      steps.emplace_back(
          [offset, clip, id](TimelineTransaction& t, const auto&) { (void)t.blade(bladeTicks(offset), clip, id); });
      continue;
    }
    const std::optional<StorylineAnchorPoint> point = query.storylineAnchorPoint(storyline, tick, tick, tick);
    if (!point) {
      // One gap serves every connected cut of the edit, so its id is chosen once.
      if (!tailGapId) tailGapId = lastGap ? query.element(*lastGap).id() : newElementId();
      // In the storyline's own time, like the span it is compared with.
      tailEnd = std::max(tailEnd, checked::add_or_throw(local.start, duration, LayoutOverflow{"connected blade end"}));
    }
    const ElementId id = newElementId();
    const ConnectionId connection = newConnectionId();
    created.push_back(id);
    const ConnectionId existing = query.connectionForTarget(clip)->id();
    const std::int64_t gapAnchor = checked::sub_or_throw(tick, gapStart, LayoutOverflow{"gap anchor"});
    // Captured by value because the step runs after this function has returned. The ids are part
    // of the capture, so the step does not draw new ones.
    steps.emplace_back([=](TimelineTransaction& t, const std::optional<ElementHandle>& tailGap) {
      if (!point && !tailGap) throw LayoutStructuralError("connected blade requires a Primary anchor");
      const ElementHandle anchor = point ? point->anchor : *tailGap;
      const std::int64_t anchorTime = point ? point->anchorTime : gapAnchor;
      (void)t.bladeConnected(bladeTicks(offset), existing, anchor, bladeTicks(anchorTime), connection, id);
    });
  }
  if (steps.empty()) throw LayoutStructuralError("playhead is not inside a selected clip");
  // The gap must reach the end of the furthest connected clip that needs it. With gapStart 80,
  // span 100 and such a clip at 90 to 150, the length is 70. The value goes unused when tailGapId
  // is empty.
  const std::int64_t gapLength = checked::sub_or_throw(tailEnd, gapStart, LayoutOverflow{"blade tail gap"});
  LayoutTransactionEdit edit = [=, steps = std::move(steps)](TimelineTransaction& t) {
    std::optional<ElementHandle> tailGap;
    if (tailGapId && lastGap) {
      t.setDuration(*lastGap, bladeTicks(gapLength));
      tailGap = lastGap;
    } else if (tailGapId) {
      // Index length is one past the last member, which puts the new gap at the end.
      tailGap = t.insertPayload(ElementDto(*tailGapId, ElementStructure::gap,
                                           TimeRange(bladeTicks(0), bladeTicks(gapLength)), bladeTicks(gapLength)),
                                length, storyline);
    }
    for (const BladeStep& step : steps) step(t, tailGap);
  };
  return LayoutBladeEdit(std::move(edit), version, std::move(created));
}

LayoutConnectionEditPreview LayoutBladeEdit::preview(TimelineLayoutEngine& engine, TimelineKernel& kernel,
                                                     const TimelineLayoutSceneProjection& projection) const {
  // The steps hold handles and offsets read from the base version, so they mean nothing for a
  // projection of another one.
  if (base_ != projection.version()) throw StateFailure("blade selection plan is stale");
  return detail::prepareConnectionEdit(edit_, engine, kernel, projection);
}

}  // namespace velmor::timeline::layout
