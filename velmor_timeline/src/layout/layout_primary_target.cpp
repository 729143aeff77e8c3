/*
 * Turns tick positions into insert and drop targets for a serial storyline, refusing those that
 * cannot be carried out. Insert targets keep a tick and a duration and require a splittable point;
 * drop targets keep a member index chosen by the nearer edge of the clip under the pointer. Each
 * target holds the version it was resolved against, so later steps can tell when it is stale.
 */
#include <velmor_timeline/layout/layout_primary_target.hpp>

#include <algorithm>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_target.hpp>

namespace velmor::timeline::layout {

LayoutTargetPolicy::LayoutTargetPolicy(std::int64_t primaryBottom)
    : primaryBottom_(checkLayoutInt64(primaryBottom, "primaryBottom")) {
  // A bottom equal to the top is refused as well, since the band would have no height.
  if (primaryBottom_ <= kPrimaryTop) throw ArgumentFailure("Primary target band must be non-empty");
}

LayoutPrimaryInsertTarget TimelineLayoutTargetResolver::resolvePrimaryInsertTarget(
    std::int64_t duration, std::int64_t position, const TimelineVersionRef& version) const {
  (void)checkLayoutInt64(position, "primaryPosition");
  (void)checkLayoutInt64(duration, "Primary insert duration");
  // Position 0 is allowed and inserts at the very start, while a duration of 0 is not.
  if (position < 0 || duration < 1) {
    throw LayoutStructuralError("Primary insertion requires a non-negative position and positive duration");
  }
  const TimelineQuery& query = version->sharedQuery();
  return resolveSerialInsertTarget(duration, position, query, version->roots().primaryStoryline, version);
}

// The overflow check uses the later of span and position, because an insert may start beyond the
// end: span 100, position 250 and duration 40 need 290 to fit.
LayoutPrimaryInsertTarget TimelineLayoutTargetResolver::resolveSerialInsertTarget(
    std::int64_t duration, std::int64_t position, const TimelineQuery& query, StorylineHandle storyline,
    const TimelineVersionRef& version) const {
  if (query.storylineTimeDomain(storyline) != TimeDomain::serial) {
    throw LayoutStructuralError("an editor Primary baseline requires a serial Storyline");
  }
  (void)checked::add_or_throw(std::max(query.storylineSpan(storyline), position), duration,
                              LayoutOverflow{"Primary insert span"});
  const std::optional<LayoutPrimaryPosition> at = primaryPosition(query, storyline, position);
  if (!at) throw LayoutStructuralError("Primary insertion intersects an unsplittable boundary");
  return LayoutPrimaryInsertTarget{{version, storyline}, *at, duration};
}

std::optional<LayoutPrimaryPosition> TimelineLayoutTargetResolver::primaryPosition(const TimelineQuery& query,
                                                                                   StorylineHandle storyline,
                                                                                   std::int64_t position) const {
  // The edit point is looked up no later than the end of the storyline, but the position returned
  // below is the requested one, so a distance past the end is kept.
  const StorylineEditPoint point =
      query.storylineEditPoint(storyline, std::min(position, query.storylineSpan(storyline)));
  if (!point.canSplit) return std::nullopt;
  // Index 0 has no member before it and an index equal to the length has none after it, hence the
  // two guards.
  if (point.index > 0) (void)query.elementAt(storyline, point.index - 1);
  if (point.index < query.storylineLength(storyline)) (void)query.elementAt(storyline, point.index);
  return LayoutPrimaryPosition{position};
}

LayoutPrimaryDropTarget TimelineLayoutTargetResolver::resolveOpenedPrimaryDropTarget(
    std::int64_t pointerTick, const TimelineLayoutSceneProjection& projection) const {
  (void)checkLayoutInt64(pointerTick, "Primary drop pointer");
  const TimelineVersionRef& version = projection.version();
  const TimelineQuery& query = version->sharedQuery();
  const StorylineHandle storyline = projection.definition();
  if (!query.containsStoryline(storyline) || query.storylineTimeDomain(storyline) != TimeDomain::serial) {
    throw LayoutStructuralError("drop requires an opened serial definition");
  }
  const std::int64_t count = query.storylineLength(storyline);
  std::int64_t index = 0;
  // A pointer at or before tick 0, or an empty storyline, keeps index 0; one at or past the end
  // gives the member count.
  if (pointerTick >= 1 && count > 0) {
    if (pointerTick >= query.storylineSpan(storyline)) {
      index = count;
    } else {
      // Asks for the one-tick range that starts at the pointer, so what comes back covers that
      // tick.
      const std::vector<RopeRangeEntry> covering = query.storylineEntriesInLocalTimeRange(
          storyline, pointerTick,
          checked::add_or_throw(pointerTick, std::int64_t{1}, LayoutOverflow{"drop point end"}));
      if (covering.empty()) throw LayoutStructuralError("drop pointer has no serial coverage");
      const RopeRangeEntry& under = covering.back();
      const std::int64_t i = query.positionOf(under.handle).index;
      const std::int64_t d = query.element(under.handle).duration();
      const std::int64_t offset = checked::sub_or_throw(pointerTick, under.start, LayoutOverflow{"drop offset"});
      // From the midpoint on, the drop goes after the clip. For member 2 starting at 100 with
      // duration 50, a pointer at 125 gives 25 >= 25 and index 3, and 124 gives 24 >= 26, which
      // fails, and index 2. Comparing with d - offset avoids doubling the offset, which could
      // overflow.
      index = offset >= d - offset ? i + 1 : i;
    }
  }
  return LayoutPrimaryDropTarget{version, storyline, index};
}

}  // namespace velmor::timeline::layout
