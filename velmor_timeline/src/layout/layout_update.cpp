#include <velmor_timeline/layout/layout_update.hpp>

#include <velmor_timeline/engine/anchor_connection_index.hpp>
#include <velmor_timeline/engine/ordered_handles.hpp>
#include <velmor_timeline/model/failures.hpp>

#include <array>
#include <optional>
#include <unordered_set>

namespace velmor::timeline::layout {
namespace {

// Whether the target's connection, liveness, local context or order stack differ between q0 and q1.
bool targetMoved(const ConnectionRecordChange& change, const TimelineQuery& q0, const TimelineQuery& q1) {
  if (!change.before || !change.after) return true;
  for (const TimelineQuery* q : {&q0, &q1}) {
    if (!q->connectionForTarget(change.target) || !q->isLive(change.target)) return true;
  }
  if (q0.localContext(change.target) != q1.localContext(change.target)) return true;
  const std::optional<ConnectionOrderLocation> then = q0.connectionOrderLocation(change.target);
  const std::optional<ConnectionOrderLocation> now = q1.connectionOrderLocation(change.target);
  if (then.has_value() != now.has_value()) return true;
  return then && (then->storyline != now->storyline || then->side != now->side);
}

}  // namespace

TimelineLayoutUpdate TimelineLayoutUpdate::initial(TimelineVersionRef version) {
  TimelineChangeSet changes = version->changeSet();
  return TimelineLayoutUpdate(nullptr, std::move(version), std::move(changes), true);
}

TimelineLayoutUpdate TimelineLayoutUpdate::between(const TimelineKernel& kernel, TimelineVersionRef previous,
                                                   TimelineVersionRef next) {
  TimelineChangeSet changes = kernel.changesBetween(previous, next);
  if (changes.fromRevision() != previous->revision() || changes.toRevision() != next->revision()) {
    throw StateFailure("change set is not bound to the supplied versions");
  }
  const bool full = changes.fullRebuild();
  return TimelineLayoutUpdate(std::move(previous), std::move(next), std::move(changes), full);
}

void TimelineLayoutUpdate::requireIncremental() const {
  if (full_ || !previous_) throw StateFailure("full layout update requires initial scene projection");
}

std::vector<ConnectionRecordChange> TimelineLayoutUpdate::connectionRecordChanges() const {
  requireIncremental();
  if (!changeSet_.connectionsChanged()) return {};
  return next_->sharedQuery().connectionRecordChangesFrom(previous_);
}

std::vector<TransitionRecordChange> TimelineLayoutUpdate::transitionRecordChanges() const {
  requireIncremental();
  if (!changeSet_.transitionsChanged()) return {};
  return next_->sharedQuery().transitionRecordChangesFrom(previous_);
}

std::vector<ElementHandle> TimelineLayoutUpdate::connectionProjectionTargets(
    const std::function<bool(StorylineHandle)>& includeStoryline) const {
  const std::vector<ConnectionRecordChange> changes = connectionRecordChanges();
  if (changes.empty()) return {};
  const TimelineQuery& q0 = previous_->sharedQuery();
  const TimelineQuery& q1 = next_->sharedQuery();
  OrderedHandles result;
  std::vector<ElementHandle> moved;
  for (const ConnectionRecordChange& change : changes) {
    result.add(change.target);
    if (targetMoved(change, q0, q1)) moved.push_back(change.target);
  }
  if (!moved.empty()) {
    for (const TimelineQuery* q : {&q0, &q1}) {
      for (const ConnectionRecord& c : q->connectionsInElementSubtrees(moved, includeStoryline)) result.add(c.target());
    }
  }
  return result.take();
}

std::vector<ElementHandle> TimelineLayoutUpdate::serialConnectionProjectionTargets(
    const std::function<bool(StorylineHandle)>& memberFilter,
    const std::function<bool(StorylineHandle, StorylineHandle)>& anchorFilter) const {
  requireIncremental();
  const TimelineQuery& q0 = previous_->sharedQuery();
  const TimelineQuery& q1 = next_->sharedQuery();
  OrderedHandles result;
  for (const StorylineHandle s : changedStorylines()) {
    const StorylineMemberChanges ranges = q1.storylineMemberChangesFrom(previous_, s);
    if ((!ranges.previous.empty() || !ranges.current.empty()) && !memberFilter(s)) continue;
    const std::array<std::pair<const TimelineQuery*, const std::vector<RopeIndexRange>*>, 2> sides{
        {{&q0, &ranges.previous}, {&q1, &ranges.current}}};
    for (const auto& [q, list] : sides) {
      for (const RopeIndexRange& range : *list) {
        for (const ElementHandle anchor : q->connectionAnchorsInStorylineRange(s, range.start, range.end)) {
          const AnchorConnectionIndex* index = q->version().roots().anchorIndexes.find(anchor.packedKey());
          if (index == nullptr || !anchorFilter(s, q->localContext(anchor).storyline)) continue;
          for (const ConnectionRecord& c : *index) result.add(c.target());
        }
      }
    }
  }
  return result.take();
}

}  // namespace velmor::timeline::layout
