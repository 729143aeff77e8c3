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
  // Room for n keys without growing, on an empty table.
  void reserve(std::size_t n) {
    std::size_t size = 64;
    while (size < 2 * n) size *= 2;
    if (size_ == 0 && size > slots_.size()) slots_.assign(size, std::nullopt);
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

// One version's side of a storyline's changed member ranges: the connection anchors in them, in
// range order, and the local starts of the members there. The starts come from one walk of the
// ranges, taken at most once and only where the ranges are not much longer than the anchors asked
// for; anchors that are members meet them in the same order, so a cursor finds each a few steps
// on, where a look-up of its own costs a rope walk and a cache entry. Members met out of order (a
// reorder) or anchors that are no members cost a scan; past a budget of scans the look-ups take over.
class SerialSide {
 public:
  SerialSide(const TimelineQuery& q, StorylineHandle s, const std::vector<RopeIndexRange>& ranges)
      : q_(q), s_(s), ranges_(ranges) {}

  [[nodiscard]] const TimelineQuery& query() const noexcept { return q_; }
  [[nodiscard]] std::vector<ElementHandle> anchors() const {
    std::vector<ElementHandle> out;
    for (const RopeIndexRange& r : ranges_) {
      const std::vector<ElementHandle> found = q_.connectionAnchorsInStorylineRange(s_, r.start, r.end);
      out.insert(out.end(), found.begin(), found.end());
    }
    return out;
  }
  // The local context of e where it is a member of s in the ranges, found by the walk; none
  // otherwise, or where the walk is not taken for that many look-ups.
  [[nodiscard]] std::optional<LocalContext> memberContext(ElementHandle e, std::size_t lookups) const {
    if (!walked_) walk(lookups);
    for (std::size_t i = next_; i < members_.size() && budget_ > 0; ++i, --budget_) {
      if (members_[i].handle == e) {
        next_ = i + 1;
        return LocalContext{s_, members_[i].start};
      }
    }
    return std::nullopt;
  }
  // localContext, read from the walk where e, connected or not, is a member of s in the ranges.
  [[nodiscard]] LocalContext contextOf(ElementHandle e, bool connected, std::size_t lookups) const {
    if (!connected) {
      if (const std::optional<LocalContext> member = memberContext(e, lookups)) return *member;
    }
    return q_.localContext(e);
  }

 private:
  static constexpr std::int64_t kMembersPerLookup = 16;
  void walk(std::size_t lookups) const {
    walked_ = true;
    std::int64_t length = 0;
    for (const RopeIndexRange& r : ranges_) length += r.end - r.start;
    if (length > kMembersPerLookup * static_cast<std::int64_t>(lookups)) return;
    for (const RopeIndexRange& r : ranges_) {
      std::vector<RopeRangeEntry> found = q_.memberStartsInStorylineRange(s_, r.start, r.end);
      if (members_.empty()) {
        members_ = std::move(found);
      } else {
        members_.insert(members_.end(), found.begin(), found.end());
      }
    }
    budget_ = 4 * static_cast<std::int64_t>(members_.size()) + 64;
  }

  const TimelineQuery& q_;
  StorylineHandle s_;
  const std::vector<RopeIndexRange>& ranges_;
  mutable bool walked_ = false;
  mutable std::vector<RopeRangeEntry> members_;
  mutable std::size_t next_ = 0;
  mutable std::int64_t budget_ = 0;
};

// The local context in other of an anchor with the very same connections in q and other, when it
// is live in both. At the same context as in q, its connected clips cannot have moved through it,
// however its index in the storyline shifted (a blade or an insert that keeps time).
std::optional<LocalContext> anchorContextElsewhere(ElementHandle anchor, bool connectedInQ, const TimelineQuery& q,
                                                   const SerialSide& other, std::size_t lookups) {
  const TimelineQuery& there = other.query();
  // A connected anchor is live through its chain. A storyline member is live exactly when a rope
  // holds it, which is what its local context reads: that throws for a member no rope holds.
  const bool connected =
      connectedInQ || there.version().roots().connectionsByTarget.find(anchor.packedKey()) != nullptr;
  if (connected && (!q.isLive(anchor) || !there.isLive(anchor))) return std::nullopt;
  if (!connected) {
    if (const std::optional<LocalContext> member = other.memberContext(anchor, lookups)) return member;
  }
  try {
    return there.localContext(anchor);
  } catch (const StateFailure&) {
    return std::nullopt;
  }
}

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
    const std::array<SerialSide, 2> sides{SerialSide(q0, s, ranges.previous), SerialSide(q1, s, ranges.current)};
    // An anchor with the very same connections on both sides is settled by one look: kept in place,
    // or its targets, the same on either side, added once.
    SettledAnchors settled;
    for (const SerialSide& side : sides) {
      const TimelineQuery* q = &side.query();
      const SerialSide& other = q == &q0 ? sides[1] : sides[0];
      const std::vector<ElementHandle> anchors = side.anchors();
      settled.reserve(anchors.size());
      for (const ElementHandle anchor : anchors) {
        const std::int64_t key = anchor.packedKey();
        if (settled.contains(key)) continue;
        const AnchorConnectionIndex* index = q->version().roots().anchorIndexes.find(key);
        if (index == nullptr) continue;
        const bool connected = q->version().roots().connectionsByTarget.find(key) != nullptr;
        const LocalContext here = side.contextOf(anchor, connected, anchors.size());
        if (!anchorFilter(s, here.storyline)) continue;
        const AnchorConnectionIndex* there = other.query().version().roots().anchorIndexes.find(key);
        if (there != nullptr && there->root().get() == index->root().get()) {
          settled.insert(key);
          const std::optional<LocalContext> elsewhere =
              anchorContextElsewhere(anchor, connected, *q, other, anchors.size());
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
  return result.take();
}

}  // namespace velmor::timeline::layout
