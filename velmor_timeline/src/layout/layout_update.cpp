#include <velmor_timeline/layout/layout_update.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <velmor_timeline/engine/anchor_connection_index.hpp>
#include <velmor_timeline/engine/ordered_handles.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/model/failures.hpp>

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

// The local context in other of an anchor with the very same connections in q and other, when it
// is live in both. At the same context as in q, its connected clips cannot have moved through it,
// however its index in the storyline shifted (a blade or an insert that keeps time).
std::optional<LocalContext> anchorContextElsewhere(ElementHandle anchor, const TimelineQuery& q,
                                                   const TimelineQuery& other) {
  const std::int64_t key = anchor.packedKey();
  // A connected anchor is live through its chain. A storyline member is live exactly when a rope
  // holds it, which is what its local context reads: that throws for a member no rope holds.
  const bool connected = q.version().roots().connectionsByTarget.find(key) != nullptr ||
                         other.version().roots().connectionsByTarget.find(key) != nullptr;
  if (connected && (!q.isLive(anchor) || !other.isLive(anchor))) return std::nullopt;
  try {
    return other.localContext(anchor);
  } catch (const StateFailure&) {
    return std::nullopt;
  }
}

// The anchors settled so far, by packed key: one flat table with open addressing, where a node set
// would allocate for every anchor a ripple meets.
class SettledAnchors {
 public:
  [[nodiscard]] bool contains(std::int64_t key) const noexcept {
    if (slots_.empty()) return false;
    for (std::size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i]) return false;
      if (*slots_[i] == key) return true;
    }
  }
  void insert(std::int64_t key) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    for (std::size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i]) {
        slots_[i] = key;
        ++size_;
        return;
      }
      if (*slots_[i] == key) return;
    }
  }

 private:
  [[nodiscard]] std::size_t slotOf(std::int64_t key) const noexcept {
    const std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29)) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<std::optional<std::int64_t>> old(std::max<std::size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    size_ = 0;
    for (const auto& slot : old) {
      if (slot) insert(*slot);
    }
  }

  std::vector<std::optional<std::int64_t>> slots_;
  std::size_t size_ = 0;
};

}  // namespace

struct TimelineLayoutUpdate::MemberChangesMemo {
  std::mutex mutex;
  std::map<std::int64_t, StorylineMemberChangeKinds> changes;
};

TimelineLayoutUpdate::TimelineLayoutUpdate(TimelineVersionRef previous, TimelineVersionRef next,
                                           TimelineChangeSet changeSet, bool full)
    : previous_(std::move(previous)),
      next_(std::move(next)),
      changeSet_(std::move(changeSet)),
      full_(full),
      memberChanges_(std::make_shared<MemberChangesMemo>()) {}

const StorylineMemberChanges& TimelineLayoutUpdate::storylineMemberChanges(StorylineHandle s,
                                                                           bool membershipOnly) const {
  requireIncremental();
  const std::lock_guard lock(memberChanges_->mutex);
  // Both kinds come from one comparison of the ropes, and readers ask for both.
  const auto [entry, fresh] = memberChanges_->changes.try_emplace(s.packedKey());
  if (fresh) {
    try {
      entry->second = next_->sharedQuery().storylineMemberChangeKindsFrom(previous_, s);
    } catch (...) {
      memberChanges_->changes.erase(entry);
      throw;
    }
  }
  return membershipOnly ? entry->second.membershipOnly : entry->second.all;
}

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
    const std::function<bool(StorylineHandle, StorylineHandle)>& anchorFilter, std::size_t limit,
    std::vector<ShiftedConnectionTarget>* shifted) const {
  requireIncremental();
  const TimelineQuery& q0 = previous_->sharedQuery();
  const TimelineQuery& q1 = next_->sharedQuery();
  OrderedHandles result;
  for (const StorylineHandle s : changedStorylines()) {
    const StorylineMemberChanges& ranges = storylineMemberChanges(s);
    if ((!ranges.previous.empty() || !ranges.current.empty()) && !memberFilter(s)) continue;
    const std::array<std::pair<const TimelineQuery*, const std::vector<RopeIndexRange>*>, 2> sides{
        {{&q0, &ranges.previous}, {&q1, &ranges.current}}};
    // An anchor with the very same connections on both sides is settled by one look: kept in place,
    // or its targets, the same on either side, added once.
    SettledAnchors settled;
    for (const auto& [q, list] : sides) {
      const TimelineQuery& other = q == &q0 ? q1 : q0;
      for (const RopeIndexRange& range : *list) {
        for (const ElementHandle anchor : q->connectionAnchorsInStorylineRange(s, range.start, range.end)) {
          const std::int64_t key = anchor.packedKey();
          if (settled.contains(key)) continue;
          const AnchorConnectionIndex* index = q->version().roots().anchorIndexes.find(key);
          if (index == nullptr) continue;
          const LocalContext here = q->localContext(anchor);
          if (!anchorFilter(s, here.storyline)) continue;
          const AnchorConnectionIndex* there = other.version().roots().anchorIndexes.find(key);
          if (there != nullptr && there->root().get() == index->root().get()) {
            settled.insert(key);
            const std::optional<LocalContext> elsewhere = anchorContextElsewhere(anchor, *q, other);
            if (elsewhere && *elsewhere == here) continue;
            if (shifted != nullptr && elsewhere && elsewhere->storyline == here.storyline) {
              const LayoutOverflow overflow{"anchor shift"};
              const std::int64_t d = q == &q1 ? checked::sub_or_throw(here.start, elsewhere->start, overflow)
                                              : checked::sub_or_throw(elsewhere->start, here.start, overflow);
              for (const ConnectionRecord& c : *index) shifted->push_back({c.target(), d});
              continue;
            }
          }
          for (const ConnectionRecord& c : *index) result.add(c.target());
          if (result.items().size() >= limit) return result.take();
        }
      }
    }
  }
  return result.take();
}

}  // namespace velmor::timeline::layout
