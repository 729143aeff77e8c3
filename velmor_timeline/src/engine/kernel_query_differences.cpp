// Differences between two versions of one kernel, found by node identity: shared pages, index
// nodes and records are skipped, so a comparison costs what the edit changed.

#include <unordered_set>

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/ordered_handles.hpp>
#include <velmor_timeline/engine/ownership_euler.hpp>
#include <velmor_timeline/engine/value_identity.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

// Two null maps are equal and a null map differs from a present one. Sharing one object settles
// the answer without a walk; otherwise the segments are compared pairwise by position with the
// caller's equal, so the same segments in another order count as different.
template <class Map>
[[nodiscard]] bool sameSegments(const Map& a, const Map& b, auto&& equal) {
  if (!a || !b) return !a && !b;
  if (a.get() == b.get()) return true;
  const auto& x = a->segments();
  const auto& y = b->segments();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!equal(x[i], y[i])) return false;
  }
  return true;
}

// Follows the same null and shared-object rules as sameSegments, but compares windows() by offset
// and duration.
[[nodiscard]] bool sameWindows(const TransitionEffectWindowMap& a, const TransitionEffectWindowMap& b) {
  if (!a || !b) return !a && !b;
  if (a.get() == b.get()) return true;
  const auto& x = a->windows();
  const auto& y = b->windows();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].boundaryOffset() != y[i].boundaryOffset() || x[i].projectDuration() != y[i].projectDuration()) {
      return false;
    }
  }
  return true;
}

// Equal by their effective values: a field stated explicitly equal to its default is no change.
[[nodiscard]] bool sameTransition(const std::optional<TransitionRecord>& a, const std::optional<TransitionRecord>& b) {
  if (!a || !b) return !a && !b;
  // Copies the payload out of the pointer so that the comparison is by payload value. Comparing
  // the raw pointers would report a difference between two records that hold equal payloads at
  // different addresses.
  const auto payload = [](const TransitionRecord& t) {
    const PayloadRef* p = t.effectivePayload();
    return p ? std::optional(*p) : std::nullopt;
  };
  const auto samePhase = [](const TransitionPhaseSegmentRecord& x, const TransitionPhaseSegmentRecord& y) {
    return x.projectDuration() == y.projectDuration() && x.phaseStart() == y.phaseStart() &&
           x.phaseDelta() == y.phaseDelta();
  };
  // The cheap scalar fields come before the two maps, so a differing id or duration ends the
  // comparison before any segment is walked. A field added to TransitionRecord has to be added
  // here too, or an edit to it goes unreported.
  return a->id() == b->id() && a->left() == b->left() && a->right() == b->right() && a->duration() == b->duration() &&
         a->startOffset() == b->startOffset() && a->effectiveEffectDuration() == b->effectiveEffectDuration() &&
         sameSegments(a->phaseMap(), b->phaseMap(), samePhase) && sameWindows(a->effectWindows(), b->effectWindows()) &&
         a->effectiveOverlapReduction() == b->effectiveOverlapReduction() && a->timing() == b->timing() &&
         payload(*a) == payload(*b);
}

[[nodiscard]] bool sameConnection(const ConnectionRecord& a, const ConnectionRecord& b) {
  return a.id() == b.id() && a.anchor() == b.anchor() && a.target() == b.target() && a.anchorTime() == b.anchorTime() &&
         a.targetTime() == b.targetTime();
}

// Reverses packedKey: the upper bits are the slot and the low 16 bits the handle's second number.
// For example, key 327682 is 5 * 65536 + 2 and gives ElementHandle(5, 2).
[[nodiscard]] ElementHandle handleOfKey(std::int64_t packedKey) {
  return ElementHandle(static_cast<std::int32_t>(packedKey >> 16), static_cast<std::int32_t>(packedKey & 0xffff));
}

}  // namespace

// The comparisons below rest on node identity, which means nothing between unrelated Kernels, so a
// null or foreign version is refused here before any root is read. The new query is given this
// query's metrics, so work done on the old version is counted with it.
TimelineQuery TimelineQuery::previousQuery(const TimelineVersionRef& previous) const {
  if (!previous || !previous->belongsWith(*version_)) {
    throw ArgumentFailure("versions belong to different Kernels");
  }
  return TimelineQuery(previous, metrics_);
}

// Runs the rope comparison once in each direction, because the two results use different index
// spaces: current holds member indexes in this version, previous holds indexes in the older one. A
// range from one must not be applied to the other. Each rope is given a lookup that resolves roots
// in the opposite version.
StorylineMemberChanges TimelineQuery::storylineMemberChangesFrom(const TimelineVersionRef& previous,
                                                                 StorylineHandle storyline, bool membershipOnly) const {
  const TimelineQuery before = previousQuery(previous);
  const RopeRoot now = storylineRoot(storyline.packedKey());
  const RopeRoot then = before.storylineRoot(storyline.packedKey());
  StorylineMemberChanges changes;
  changes.current = storylineRope_.changedIndexRanges(
      membershipOnly, before.storylineRope_, then, [&](std::int64_t key) { return before.storylineRoot(key); }, now);
  changes.previous = before.storylineRope_.changedIndexRanges(
      membershipOnly, storylineRope_, now, [&](std::int64_t key) { return storylineRoot(key); }, then);
  return changes;
}

// Gets the full and the membership-only ranges from one comparison per direction, where
// storylineMemberChangesFrom would need a separate call for each kind. In every pair the current
// side comes first and the previous side second.
StorylineMemberChangeKinds TimelineQuery::storylineMemberChangeKindsFrom(const TimelineVersionRef& previous,
                                                                         StorylineHandle storyline) const {
  const TimelineQuery before = previousQuery(previous);
  const RopeRoot now = storylineRoot(storyline.packedKey());
  const RopeRoot then = before.storylineRoot(storyline.packedKey());
  RopeChangedIndexRanges current = storylineRope_.changedIndexRangesOfBothKinds(
      before.storylineRope_, then, [&](std::int64_t key) { return before.storylineRoot(key); }, now);
  RopeChangedIndexRanges past = before.storylineRope_.changedIndexRangesOfBothKinds(
      storylineRope_, now, [&](std::int64_t key) { return storylineRoot(key); }, then);
  return StorylineMemberChangeKinds{{std::move(current.all), std::move(past.all)},
                                    {std::move(current.membershipOnly), std::move(past.membershipOnly)},
                                    std::move(current.shifted),
                                    std::move(past.shifted)};
}

std::vector<TransitionRecordChange> TimelineQuery::transitionRecordChangesFrom(
    const TimelineVersionRef& previous) const {
  const TimelineQuery before = previousQuery(previous);
  std::vector<TransitionRecordChange> changes;
  // The stored records passed to the callback are ignored. What counts is what transitionById
  // resolves in each version, since a stored record can be hidden there by a missing neighbour or
  // a lost boundary. A record hidden in both versions compares as equal and is not reported.
  version_->roots().transitions.visitChangesFrom(
      previous->roots().transitions, [&](const std::string& key, const TransitionRecord*, const TransitionRecord*) {
        const TransitionId id(key);
        std::optional<TransitionRecord> after = transitionById(id);
        std::optional<TransitionRecord> was = before.transitionById(id);
        if (!sameTransition(after, was)) changes.push_back({std::move(after), std::move(was), id});
      });
  return changes;
}

std::vector<ConnectionRecordChange> TimelineQuery::connectionRecordChangesFrom(
    const TimelineVersionRef& previous) const {
  (void)previousQuery(previous);
  std::vector<ConnectionRecordChange> changes;
  version_->roots().connectionsByTarget.visitChangesFrom(
      previous->roots().connectionsByTarget,
      [&](std::int64_t key, const ConnectionRecord* before, const ConnectionRecord* after) {
        // A record that was rewritten with equal fields is no change. An addition or a removal has
        // one null side and is always reported, with nullopt standing for that side.
        if (before && after && sameConnection(*before, *after)) return;
        changes.push_back({after ? std::optional(*after) : std::nullopt, before ? std::optional(*before) : std::nullopt,
                           handleOfKey(key)});
      });
  return changes;
}

std::vector<ElementHandle> TimelineQuery::connectionLivenessChangesFrom(
    const TimelineVersionRef& previous, std::span<const StorylineHandle> changedStorylines) const {
  // One buffer is reused for successive storylines, so the reference handed out holds its ranges
  // only until the next request. The overload below fits this, as it finishes with one storyline
  // before asking for another.
  StorylineMemberChanges changes;
  return connectionLivenessChangesFrom(previous, changedStorylines,
                                       [&](StorylineHandle s) -> const StorylineMemberChanges& {
                                         changes = storylineMemberChangesFrom(previous, s, true);
                                         return changes;
                                       });
}

// Finds connection targets whose anchor gained or lost its owner. Candidate anchors come from two
// sources, the changed member ranges and the subtrees of connection targets whose own ownership
// flipped; the candidates are then tested one by one. A storyline missing from changedStorylines
// contributes nothing through the first source, so the caller has to pass the complete set.
std::vector<ElementHandle> TimelineQuery::connectionLivenessChangesFrom(
    const TimelineVersionRef& previous, std::span<const StorylineHandle> changedStorylines,
    const std::function<const StorylineMemberChanges&(StorylineHandle)>& membershipChanges) const {
  const TimelineQuery before = previousQuery(previous);
  OrderedHandles candidates;
  for (const StorylineHandle s : changedStorylines) {
    const StorylineMemberChanges& changes = membershipChanges(s);
    // Old ranges are resolved in the old version and new ranges in this one, because the indexes
    // fit only their own member sequence. Anchors that were removed can be found only through the
    // old version.
    for (const RopeIndexRange& r : changes.previous) {
      candidates.add(before.connectionAnchorsInStorylineRange(s, r.start, r.end));
    }
    for (const RopeIndexRange& r : changes.current)
      candidates.add(connectionAnchorsInStorylineRange(s, r.start, r.end));
  }
  for (const ConnectionRecordChange& change : connectionRecordChangesFrom(previous)) {
    const bool then = before.ownerOf(change.target).has_value();
    const bool now = ownerOf(change.target).has_value();
    // When the target is owned in both versions or in neither, this connection change did not
    // alter the ownership of what hangs beneath it. Otherwise the subtree is read from the version
    // where the target is owned.
    if (then == now) continue;
    const std::array<ElementHandle, 1> target{change.target};
    if (then) candidates.add(before.ownershipEditorFor().anchorsInElementSubtrees(target));
    if (now) candidates.add(ownershipEditorFor().anchorsInElementSubtrees(target));
  }
  OrderedHandles result;
  for (const ElementHandle anchor : candidates.items()) {
    // A candidate may merely have moved within a changed range. It matters only if it has an owner
    // in exactly one of the two versions.
    if (before.ownerOf(anchor).has_value() == ownerOf(anchor).has_value()) continue;
    // Both versions are read because a connection may exist at this anchor in just one of them.
    for (const TimelineQuery* q : {&before, this}) {
      const AnchorConnectionIndex* index = q->version_->roots().anchorIndexes.find(anchor.packedKey());
      if (!index) continue;
      for (const ConnectionRecord& c : *index) {
        ++metrics_->relationVisits;
        result.add(c.target());
      }
    }
  }
  return result.take();
}

std::vector<RopeOrderSegment> TimelineQuery::connectionOrderSegmentsFrom(const TimelineVersionRef& previous,
                                                                         StorylineHandle storyline,
                                                                         ConnectionSide side) const {
  const TimelineQuery before = previousQuery(previous);
  // Each storyline has two order ropes under neighbouring keys: slot 5 uses key 10 for above and
  // key 11 for below.
  const std::int64_t key = static_cast<std::int64_t>(storyline.slot()) * 2 + (side == ConnectionSide::above ? 0 : 1);
  const RopeRoot* now = version_->roots().connectionOrderRoots.find(key);
  // Segments describe the order in this version, so without a current order there are none to
  // give. A missing older order is different: it is compared as an empty root.
  if (!now || !*now) return {};
  const RopeRoot* then = previous->roots().connectionOrderRoots.find(key);
  return connectionOrderRope_.orderSegmentsFrom(*now, before.connectionOrderRope_, then ? *then : RopeRoot{});
}

}  // namespace velmor::timeline
