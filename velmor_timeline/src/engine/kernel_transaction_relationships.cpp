// Relationship editing: transitions on storyline boundaries, connections and connection orders.

#include <algorithm>
#include <array>
#include <unordered_set>

#include "kernel_internal.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/ownership_euler.hpp>
#include <velmor_timeline/engine/tick_conversion.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

namespace {

using Code = TimelineModelErrorCode;

// This index becomes the low bit of an order key, so above orders have even keys and below orders
// odd ones; connectionOrderLocation relies on that when it decodes a key.
[[nodiscard]] std::int64_t sideIndex(ConnectionSide side) noexcept { return side == ConnectionSide::above ? 0 : 1; }

// Packs a scope and a side into one integer. Slot 5 gives 10 for above and 11 for below. Just the
// slot goes in, which is why decoding has to supply the second part of the handle itself.
[[nodiscard]] std::int64_t orderKey(StorylineHandle scope, ConnectionSide side) noexcept {
  return static_cast<std::int64_t>(scope.slot()) * 2 + sideIndex(side);
}

// Order ropes live in a RopeEditor that attaches roots to storyline handles, so the order key is
// passed off as a slot. The result names no real storyline and must not be looked up as one. The
// key has to fit in 32 bits to survive the cast.
[[nodiscard]] StorylineHandle orderPseudoHandle(std::int64_t key) {
  return StorylineHandle(static_cast<std::int32_t>(key), 1);
}

// The located order key and index of a target, or absent when it is in no order.
struct OrderPlace {
  std::int64_t key = -1;
  std::int64_t index = 0;
};

// A target can be absent in two ways: locate throws StateFailure, or it reports a negative packed
// storyline. Both become an empty result, so each caller picks its own error.
[[nodiscard]] std::optional<OrderPlace> orderPlaceOf(const RopeEditor& orders, ElementHandle target) {
  RopeMemberLocation at;
  try {
    at = orders.locate(target);
  } catch (const StateFailure&) {
    return std::nullopt;
  }
  if (at.storylinePacked < 0) return std::nullopt;
  // The shift drops the low 16 bits of the packed pseudo handle and leaves its slot, which is the
  // order key that orderPseudoHandle put there.
  return OrderPlace{at.storylinePacked >> 16, at.index};
}

[[noreturn]] void throwNoSemanticOrder() { throw StateFailure("connection target has no semantic order"); }

[[noreturn]] void throwOwnershipCycle() {
  detail::throwModel(Code::structuralCycle, "connection would create an ownership cycle");
}

}  // namespace

// ---- Transitions ------------------------------------------------------------------------------

void TimelineTransaction::removeTransition(const TransitionId& id) {
  // The work sits in a separate step so that clearBoundaryAt and setTransitionBoundary can call it
  // inside an edit that is already running.
  runAtomically([&] { removeTransitionStep(id); });
}

// An unknown ID is not an error: setTransitionBoundary calls this for its own ID without knowing
// whether that transition exists yet. A known one loses the adjustment on its right member first,
// then its entries in both maps.
void TimelineTransaction::removeTransitionStep(const TransitionId& id) {
  const TransitionRecord* found = working_.transitions.find(id.value());
  if (!found) return;
  // Copied because the boundary key is still needed after the map entry behind the pointer has
  // been erased.
  const TransitionRecord transition = *found;
  // The right member is preferred because the adjustment is kept on it. A transition without one
  // sits at the end of its storyline and is found through its left member.
  const ElementHandle member = transition.right() ? *transition.right() : *transition.left();
  std::optional<RopeMemberLocation> at;
  try {
    // The member may be in no storyline rope. There is then no adjustment to reset, and just the
    // map entries are removed.
    at = rope().locate(member);
  } catch (const StateFailure&) {}
  if (at && at->storylinePacked >= 0) {
    const StorylineHandle s = detail::storylineOfLocation(*at);
    const RopeRoot root = storyline(s).root();
    // An end transition has no right member and so never stored an adjustment; its root is set
    // again unchanged.
    setRoot(s, transition.right() ? rope().updateTransitionAdjustment(root, at->index, 0) : root);
  }
  working_.transitions.removeInPlace(id.value(), owner_);
  working_.transitionBoundaries.removeInPlace(transition.boundaryKey(), owner_);
}

// Boundary i lies before member i, and the boundary equal to the count is the end of the
// storyline. With 3 members, 0 to 2 are looked up on that member and 3 on the end of member 2. An
// empty storyline or an index out of range is ignored.
void TimelineTransaction::clearBoundaryAt(StorylineHandle s, std::int64_t index) {
  if (working_.transitionBoundaries.length() == 0) return;
  const RopeRoot root = storyline(s).root();
  const std::int64_t count = root ? root->count() : 0;
  if (count == 0 || index < 0 || index > count) return;
  const std::optional<TransitionRecord> transition = index == count
                                                         ? transitionAtEnd(rope().elementAt(root, count - 1))
                                                         : transitionAtBoundary(rope().elementAt(root, index));
  if (transition) removeTransitionStep(transition->id());
}

// Places the members of page before the member at index. The transition on that boundary goes
// first, because its two endpoints stop being neighbours.
void TimelineTransaction::insertRoot(StorylineHandle s, std::int64_t index, const RopeRoot& page) {
  clearBoundaryAt(s, index);
  // The root is read after clearBoundaryAt, which may have replaced it. A root fetched earlier
  // would bring the cleared adjustment back.
  auto [left, right] = rope().split(storyline(s).root(), index);
  setRoot(s, rope().concat(rope().concat(left, page), right));
}

// Creates a transition, moves the one with the same ID, or replaces the one on the boundary. The
// checks come before the first write, so a request they reject leaves the maps and ropes as they
// were.
void TimelineTransaction::setTransitionBoundary(const TransitionBoundaryArgs& a) {
  ensureOpen();
  const StorylineHandle s = a.storyline;
  const RopeRoot root = storyline(s).root();
  if (storyline(s).timeDomain() != TimeDomain::serial) {
    detail::throwModel(Code::invalidTransition, "nonserial definitions cannot contain serial transitions");
  }
  const auto notAdjacent = [] { detail::throwModel(Code::invalidTransition, "transition endpoints must be adjacent"); };
  // An element in no rope and an element in another storyline get the same answer as a wrong
  // neighbour: the endpoints are not adjacent.
  const auto memberIndex = [&](ElementHandle e) {
    RopeMemberLocation at;
    try {
      at = rope().locate(e);
    } catch (const StateFailure&) {
      notAdjacent();
    }
    if (at.storylinePacked != s.packedKey()) notAdjacent();
    return at.index;
  };
  const std::int64_t count = root ? root->count() : 0;
  if (count == 0 || (!a.left && !a.right)) notAdjacent();
  // -1 for an endpoint not given.
  const std::int64_t leftIndex = a.left ? memberIndex(*a.left) : -1;
  const std::int64_t rightIndex = a.right ? memberIndex(*a.right) : -1;
  // Three shapes pass: a right endpoint alone at index 0, a left endpoint alone at the last index,
  // or two direct neighbours. With 4 members that means right 0, left 3, or pairs such as 1 and 2.
  // The -1 of a missing endpoint takes no part in the pair test.
  if ((!a.left && rightIndex != 0) || (!a.right && leftIndex != count - 1) ||
      (a.left && a.right && rightIndex != leftIndex + 1)) {
    notAdjacent();
  }

  const std::int64_t duration = detail::positiveTicks(a.duration, "transition");
  const std::int64_t startOffset = detail::exactTicks(a.startOffset);
  auto [effectDuration, phaseMap] = detail::transitionPhaseFromDto(duration, a.effectDuration, a.phaseSegments);
  TransitionEffectWindowMap windows = detail::transitionWindowsFromDto(duration, startOffset, a.effectWindows);
  // When the caller gives no reduction, an overlap takes the full duration and other timings take
  // zero.
  const std::optional<std::int64_t> reduction = detail::transitionOverlapReductionFromDto(
      a.timing, duration,
      a.overlapReduction.value_or(a.timing == TransitionTiming::overlap ? a.duration : RationalTime::zero()));
  // The number of ticks that material from the right endpoint onward has to supply. If the
  // conversion yields no reduction, an overlap still counts its full duration.
  const std::int64_t covered = reduction.value_or(a.timing == TransitionTiming::overlap ? duration : 0);

  const ElementRecord* leftRecord = a.left ? &element(*a.left) : nullptr;
  const ElementRecord* rightRecord = a.right ? &element(*a.right) : nullptr;
  std::optional<std::int64_t> rightCoverage;
  // A right member shorter than the overlap borrows from the members after it. If 10 ticks are
  // needed and the members from rightIndex last 4, 3 and 5, all three are used and the coverage is
  // 12.
  if (rightRecord && rightRecord->duration() < covered) {
    const std::int64_t reached = rope().indexAfterRawSpan(root, rightIndex, covered);
    // The range starts one past rightIndex because the boundary of the right member itself is the
    // one being set and may already carry a transition.
    if (rope().transitionCountInIndexRange(root, rightIndex + 1, reached) > 0) {
      detail::throwModel(Code::invalidTransition, "fragmented overlap cannot cross another transition boundary");
    }
    rightCoverage = rope().prefixRawSpan(root, reached) - rope().prefixRawSpan(root, rightIndex);
  }
  // Looks the other way: an earlier transition may already borrow members across this boundary.
  // Index 0 has nothing before it.
  if (a.right && rightIndex > 0) validateNotInsideFragmentedOverlap(root, rightIndex);
  if (windows) {
    // The windows are checked against the room on each side of the boundary. With a span of 100
    // and the boundary at 30, 70 ticks follow and 30 precede. A transition at the end has 0 ticks
    // after it.
    const std::int64_t span = root->span();
    const std::int64_t boundary = a.right ? rope().prefixSpan(root, rightIndex) : span;
    detail::validateTransitionEffectWindowPlacement(*windows, span - boundary, boundary);
  }
  TransitionRecord transition(a.id, a.left, a.right, duration, startOffset, a.timing, effectDuration,
                              std::move(phaseMap), std::move(windows), reduction, a.payloadRef);
  // rightCoverage is empty when the right member is long enough alone, or when there is no right
  // member.
  validateTransitionGeometry(transition, leftRecord, rightRecord, rightCoverage);

  // The second argument tells the boundary before an element (0) from the one after it (1). An
  // inner boundary is filed under its right member, so two transitions set on it get the same key
  // and the later one finds the earlier.
  const std::int64_t key = a.right ? detail::boundaryKeyOf(*a.right, 0) : detail::boundaryKeyOf(*a.left, 1);
  // The removals and the final write can each set a new root on the same storyline, so the group
  // runs under one deferral of container span updates.
  deferContainerSpanPropagation([&] {
    // Another transition on this boundary is displaced. Its ID is copied into a TransitionId
    // before the removal erases the entry that existing points to.
    if (const std::string* existing = working_.transitionBoundaries.find(key); existing && *existing != a.id.value()) {
      removeTransitionStep(TransitionId(*existing));
    }
    // The same ID may sit on a different boundary, and its old key and adjustment must go. This
    // has to run before the new record is stored, or it would delete that record.
    removeTransitionStep(a.id);
    working_.transitions.setInPlace(a.id.value(), transition, owner_);
    working_.transitionBoundaries.setInPlace(key, a.id.value(), owner_);
    // Read again because the removals may have set a new root. rightIndex still holds, since they
    // change adjustments and not the membership.
    const RopeRoot current = storyline(s).root();
    if (a.right) {
      setRoot(s, rope().updateTransitionAdjustment(current, rightIndex, transition.transitionAdjustment(),
                                                   transition.minimumEffectOffset(), transition.maximumEffectEnd()));
    } else {
      setRoot(s, current);
    }
  });
}

// Rejects an index that lies within the members borrowed by an earlier overlap. If the overlap
// starts at member 2 and its coverage ends at 5, index 4 fails and index 5 passes.
void TimelineTransaction::validateNotInsideFragmentedOverlap(const RopeRoot& root, std::int64_t index) {
  const std::optional<FragmentedOverlap> overlap = fragmentedOverlapBefore(root, index);
  if (overlap && rope().indexAfterRawSpan(root, overlap->rightIndex, overlap->reduction) > index) {
    detail::throwModel(Code::invalidTransition, "fragmented overlap cannot cross another transition boundary");
  }
}

// Finds the nearest earlier transition whose right member is too short for its overlap. It does
// not tell how far the overlap reaches; callers work that out with indexAfterRawSpan and compare
// it with their own index.
std::optional<TimelineTransaction::FragmentedOverlap> TimelineTransaction::fragmentedOverlapBefore(const RopeRoot& root,
                                                                                                   std::int64_t index) {
  RopeEditor& ropes = rope();
  if (!root || index <= 0 || ropes.transitionCountInIndexRange(root, 0, index) == 0) return std::nullopt;
  // The nearest member before index that carries a transition: only its overlap can reach index,
  // since no fragmented overlap crosses another transition boundary.
  std::int64_t low = 0;
  std::int64_t high = index - 1;
  // Binary search for the largest start whose range up to index still holds a transition. With
  // index 6 and transitions at 1 and 3, mid is 3 and low moves to 3, then mid is 4 with none and
  // high drops to 3.
  while (low < high) {
    // Rounds up so that low = mid makes progress. With low 3 and high 4, rounding down would pick
    // 3 again and the loop would not end.
    const std::int64_t mid = low + (high - low + 1) / 2;
    if (ropes.transitionCountInIndexRange(root, mid, index) > 0) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  const ElementHandle member = ropes.elementAt(root, low);
  const std::optional<TransitionRecord> before = transitionAtBoundary(member);
  if (!before) return std::nullopt;
  const std::int64_t covered = before->effectiveOverlapReduction();
  // A right member that lasts as long as the reduction covers the overlap alone, so nothing after
  // it is borrowed.
  if (element(member).duration() >= covered) return std::nullopt;
  return FragmentedOverlap{.rightIndex = low, .reduction = covered};
}

// Checks an edit at index before it is accepted: root is the storyline as it was, next as it would
// become. The start found in root is reused in next, so the edit must leave the members before
// index in place.
void TimelineTransaction::validateFragmentedOverlapCoverage(const RopeRoot& root, const RopeRoot& next,
                                                            std::int64_t index) {
  const std::optional<FragmentedOverlap> overlap = fragmentedOverlapBefore(root, index);
  if (!overlap) return;
  RopeEditor& ropes = rope();
  // An overlap that ended at or before index in the old root borrows nothing the edit touches.
  if (ropes.indexAfterRawSpan(root, overlap->rightIndex, overlap->reduction) <= index) return;
  // Fails by itself when the members after the right one no longer cover the overlap.
  const std::int64_t reached = ropes.indexAfterRawSpan(next, overlap->rightIndex, overlap->reduction);
  if (ropes.transitionCountInIndexRange(next, overlap->rightIndex + 1, reached) > 0) {
    detail::throwModel(Code::invalidTransition, "fragmented overlap cannot cross another transition boundary");
  }
}

// ---- Connections ------------------------------------------------------------------------------

void TimelineTransaction::link(const LinkArgs& a) {
  // Turns a storyline member into a connected clip. Checks come first, then the clip leaves its
  // storyline, moves under the anchor in the ownership tour and gets its record, and last the
  // reaches above it are recomputed.
  runAtomically([&] {
    const ElementRecord& anchorRecord = element(a.anchor);
    const ElementRecord& targetRecord = element(a.target);
    // An anchor that lies below the target would make the two own each other.
    if (a.anchor == a.target || ownership().isAncestor(a.target, a.anchor)) throwOwnershipCycle();
    RopeMemberLocation at;
    try {
      at = rope().locate(a.target);
    } catch (const StateFailure&) {
      throw StateFailure("target must be a Storyline member before link");
    }
    if (at.storylinePacked < 0) throw StateFailure("target must be a Storyline member before link");
    const StorylineHandle s = detail::storylineOfLocation(at);
    validateNotSelectedChild(a.target, storyline(s));
    const StorylineHandle scope = contextStorylineOf(a.anchor);
    // Connections that hang from the target are ordered in the scope it leaves. The arguments
    // carry an order boundary for the target alone, so a change of scope is refused when there are
    // such connections.
    if (s != scope) {
      validateConnectionScopeTransferBoundaries(connectionsInOwnershipRangeForScope(a.target, a.target, s), scope);
    }
    // The boundary index is computed here just to make a stale boundary fail before the storyline
    // is changed. insertConnectionOrder works it out again when it inserts.
    const std::int64_t key = orderKey(scope, a.side);
    (void)connectionOrderBoundaryIndex(key, connectionOrderRoot(key), a.orderBoundary);
    const std::int64_t anchorTicks = detail::exactTicks(a.anchorTime);
    const std::int64_t targetTicks = detail::exactTicks(a.targetTime);
    // Points count from the start of their own endpoint, and both ends are allowed: for a duration
    // of 10, 0 and 10 pass and 11 fails.
    if (anchorTicks < 0 || anchorTicks > anchorRecord.duration() || targetTicks < 0 ||
        targetTicks > targetRecord.duration()) {
      detail::throwModel(Code::invalidConnectionPoint, "connection point is outside an endpoint");
    }

    // The target loses its neighbours on both sides, so the transitions before and after it are
    // removed. at.index stays valid because clearing a boundary moves no members.
    clearBoundaryAt(s, at.index);
    clearBoundaryAt(s, at.index + 1);
    // Copied after the boundaries are cleared, because the copy is written back below and must
    // carry the root those calls may have set.
    const StorylineRecord record = storyline(s);
    if (record.timeDomain() == TimeDomain::parallel) {
      const ElementRecord target = element(a.target);
      if (record.syncIntervals() || record.owner()) {
        // The entry has to be rebuilt from the offset the clip still has, for example 30 to 42 for
        // offset 30 and duration 12. That is why the offset is reset to 0 only after this step.
        const SyncIntervalEntry entry(
            a.target, target.parallelOffset(),
            checked::add_or_throw(target.parallelOffset(), target.duration(), throwTickOverflow));
        const SyncIntervalTree tree = SyncIntervalNode::remove(record.syncIntervals(), entry);
        validateSynchronizedDefinitionRange(record, tree);
        putStoryline(s, record.withSyncIntervals(tree));
      }
    }
    // A connected clip has no offset of its own, whichever offset domain it leaves.
    if (const ElementRecord& target = element(a.target); target.parallelOffset() != 0) {
      writeElement(a.target, target.copyWith({.parallelOffset = 0}));
    }
    // Two splits cut out the single target. With 5 members and index 2, the parts hold 2, 1 and 2
    // members, and the first and last are joined again.
    auto [left, rest] = rope().split(storyline(s).root(), at.index);
    auto [piece, remainder] = rope().split(rest, 1);
    rope().detachRoot(piece);
    setRoot(s, rope().concat(left, remainder));
    // Taking the target out of its storyline may have resized the anchor (a container showing it).
    if (anchorTicks > element(a.anchor).duration()) {
      detail::throwModel(Code::invalidConnectionPoint, "connection point is outside an endpoint");
    }
    ownership().moveElementUnderAnchor(a.anchor, a.target);
    insertConnectionRecord(ConnectionRecord(a.id, a.anchor, a.target, anchorTicks, targetTicks), a.orderBoundary,
                           a.side);
    // Starts at the anchor because what hangs from the target itself has not changed.
    refreshConnectionReach(a.anchor);
  });
}

void TimelineTransaction::unlink(const ConnectionId& id, StorylineHandle s, std::int64_t index) {
  // The reverse of link: the connection record goes away and its target becomes the member at
  // index of storyline s.
  runAtomically([&] {
    const ConnectionRecord c = requireConnection(id);
    // Taken while index still counts the members without the target. After insertRoot, index would
    // point at the target itself.
    const ElementHandle token = destinationEulerToken(s, index);
    validateNoDefinitionCycle(c.target(), s);
    const StorylineHandle scope = contextStorylineOf(c.target());
    if (scope != s) {
      // The target's own connections would need new order places in s, and this call has no
      // boundary to give them.
      validateConnectionScopeTransferBoundaries(connectionsInOwnershipRangeForScope(c.target(), c.target(), scope), s);
    }
    removeConnectionRecord(c);
    refreshConnectionReach(c.anchor());
    const StorylineRecord record = storyline(s);
    const ElementRecord target = element(c.target());
    const std::array<ElementHandle, 1> handles{c.target()};
    const std::array<std::int64_t, 1> weights{ropeWeight(record, target.duration())};
    const RopeRoot page = rope().build(handles, weights);
    // Mirrors the removal in link. link leaves the offset at 0, so a 12 tick clip that kept it
    // enters the tree as 0 to 12.
    if (record.timeDomain() == TimeDomain::parallel && (record.syncIntervals() || record.owner())) {
      const SyncIntervalEntry entry(
          c.target(), target.parallelOffset(),
          checked::add_or_throw(target.parallelOffset(), target.duration(), throwTickOverflow));
      const SyncIntervalTree tree = SyncIntervalNode::insert(record.syncIntervals(), entry);
      validateSynchronizedDefinitionRange(record, tree);
      // Must come before insertRoot. record is a copy with the old root, and writing it afterwards
      // would lose the inserted member.
      putStoryline(s, record.withSyncIntervals(tree));
    }
    insertRoot(s, index, page);
    ownership().moveElementToStoryline(token, c.target());
  });
}

void TimelineTransaction::setConnectionPlacement(ElementHandle anchor, const RationalTime& anchorTime,
                                                 const ConnectionId& id, const RationalTime& targetTime) {
  runAtomically([&] {
    const ConnectionRecord c = requireConnection(id);
    const std::int64_t anchorTicks = detail::exactTicks(anchorTime);
    const std::int64_t targetTicks = detail::exactTicks(targetTime);
    validateConnectionAnchorPoint(c, anchor, anchorTicks);
    // Both points are given by the caller, so the clip may move in absolute time. reanchor is the
    // call that can hold it still.
    setConnectionPlacementTicks(anchor, anchorTicks, "target point is outside the connected clip", c, targetTicks);
  });
}

void TimelineTransaction::reanchor(ElementHandle anchor, const RationalTime& anchorTime, const ConnectionId& id,
                                   bool followAnchor) {
  runAtomically([&] {
    const ConnectionRecord c = requireConnection(id);
    const std::int64_t anchorTicks = detail::exactTicks(anchorTime);
    validateConnectionAnchorPoint(c, anchor, anchorTicks);
    std::int64_t targetTicks = c.targetTime();
    // With followAnchor the target point is kept and the clip moves along with its new anchor
    // point. Otherwise the target point is shifted so that the clip stays at its absolute time.
    if (!followAnchor) {
      const auto add = [](std::int64_t x, std::int64_t y) { return checked::add_or_throw(x, y, throwTickOverflow); };
      const auto sub = [](std::int64_t x, std::int64_t y) { return checked::sub_or_throw(x, y, throwTickOverflow); };
      // The shift is the new absolute anchor point minus the old one. If the old is 100 + 10 and
      // the new 130 + 5, the shift is 25; a target point of 3 becomes 28, and the clip starts at
      // 107 both before and after.
      const std::int64_t shift =
          sub(sub(add(anchorTicks, absoluteStart(anchor)), absoluteStart(c.anchor())), c.anchorTime());
      targetTicks = add(targetTicks, shift);
    }
    setConnectionPlacementTicks(anchor, anchorTicks,
                                "preserving absolute time places the target point outside its clip", c, targetTicks);
  });
}

void TimelineTransaction::validateConnectionAnchorPoint(const ConnectionRecord& c, ElementHandle anchor,
                                                        std::int64_t anchorTicks) {
  const ElementRecord& record = element(anchor);
  // Same ownership rule as in link: a clip cannot be anchored to itself or to something it owns.
  if (anchor == c.target() || ownership().isAncestor(c.target(), anchor)) throwOwnershipCycle();
  if (anchorTicks < 0 || anchorTicks > record.duration()) {
    detail::throwModel(Code::invalidConnectionPoint, "anchor point is outside the new anchor");
  }
}

// Shared end of setConnectionPlacement and reanchor. They pass their own message because the
// target point is the caller's input in one and may be computed in the other.
void TimelineTransaction::setConnectionPlacementTicks(ElementHandle anchor, std::int64_t anchorTicks,
                                                      const char* message, const ConnectionRecord& c,
                                                      std::int64_t targetTicks) {
  if (targetTicks < 0 || targetTicks > element(c.target()).duration()) {
    detail::throwModel(Code::invalidConnectionPoint, message);
  }
  // An order place belongs to one scope. Moving to another needs a boundary there, which neither
  // caller has.
  if (contextStorylineOf(c.target()) != contextStorylineOf(anchor)) {
    throw StateFailure("cross-scope reanchor requires a destination order boundary");
  }
  applyReanchor(anchor, anchorTicks, c, targetTicks);
}

// c must be the caller's copy and not a reference into a map, since its old anchor is read again
// after the record has been replaced.
void TimelineTransaction::applyReanchor(ElementHandle anchor, std::int64_t anchorTicks, const ConnectionRecord& c,
                                        std::int64_t targetTicks) {
  const ConnectionRecord next = c.copyWith({.anchor = anchor, .anchorTime = anchorTicks, .targetTime = targetTicks});
  ownership().moveElementUnderAnchor(anchor, c.target());
  replaceConnectionRecord(c, next);
  // Both chains are refreshed: the old anchor may have lost its reach and the new one may have
  // gained. If the anchor is unchanged, the second pass repeats the first.
  refreshConnectionReach(c.anchor());
  refreshConnectionReach(anchor);
}

// Rejects three placements of e: straight into its own definition, into a storyline nested in that
// definition, and into a storyline below e itself. Nesting is read from positions in the ownership
// tour, where whatever lies inside something falls between its enter and exit tokens.
void TimelineTransaction::validateNoDefinitionCycle(ElementHandle e, StorylineHandle destination) {
  const auto fail = [] { detail::throwModel(Code::structuralCycle, "container would lie inside its own definition"); };
  const std::optional<StorylineHandle> definition = element(e).containerStoryline();
  if (definition && *definition == destination) fail();
  const RopeEditor& tour = ownership().rope();
  const std::int64_t at = tour.locate(storylineEnterToken(destination)).index;
  if (definition) {
    const std::int64_t enter = tour.locate(storylineEnterToken(*definition)).index;
    const std::int64_t exit = tour.locate(storylineExitToken(*definition)).index;
    // With enter 10 and exit 20, a destination at 14 is inside. Equality needs no test, since a
    // destination equal to the definition was caught above.
    if (enter < at && at < exit) fail();
  }
  // An element without an interval in the tour has no subtree that could hold the destination.
  if (const auto subtree = ownership().elementIntervalIfAttached(e);
      subtree && subtree->start < at && at < subtree->end) {
    fail();
  }
}

void TimelineTransaction::validateNotSelectedChild(ElementHandle member, const StorylineRecord& s) const {
  if (!s.alternativeSelections()) return;
  // The table maps a child to the instances that select it. A missing or empty entry means nothing
  // selects it and it may leave.
  const StorylineRecord::Instances* selecting = s.alternativeSelections()->find(member.packedKey());
  if (selecting && selecting->length() > 0) {
    detail::throwModel(Code::invalidSelection, "a selected child cannot leave its definition");
  }
}

// ---- Connection bookkeeping -------------------------------------------------------------------

void TimelineTransaction::insertConnectionRecordWithoutOrder(const ConnectionRecord& r) {
  // Tested before the first write, so a duplicate ID leaves the indexes untouched.
  if (working_.connectionIds.find(r.id().value())) {
    detail::throwModel(Code::duplicateConnectionId, "duplicate connection " + r.id().value());
  }
  // This index leads from the ID to the target; the record itself is stored by target in
  // connectionsByTarget.
  working_.connectionIds.setInPlace(r.id().value(), r.target(), owner_);
  setConnectionTarget(r);
  appendAnchor(r);
  ownership().setHasOutgoingConnections(r.anchor(), true);
}

void TimelineTransaction::insertConnectionRecord(const ConnectionRecord& r, const ConnectionOrderBoundary& boundary,
                                                 ConnectionSide side) {
  insertConnectionRecordWithoutOrder(r);
  insertConnectionOrder(r, side, boundary);
}

void TimelineTransaction::removeConnectionRecord(const ConnectionRecord& r, bool discardTarget) {
  const ElementHandle* indexed = working_.connectionIds.find(r.id().value());
  // The index must agree on the target before anything is erased, otherwise the entries of another
  // connection could be removed.
  if (!indexed || *indexed != r.target()) throw StateFailure("connection ID index is inconsistent");
  working_.connectionIds.removeInPlace(r.id().value(), owner_);
  removeAnchor(r);
  // removeAnchor erases an index that becomes empty, so a missing entry means the anchor has no
  // connections left and its flag can be cleared.
  if (!working_.anchorIndexes.find(r.anchor().packedKey())) ownership().setHasOutgoingConnections(r.anchor(), false);
  (void)removeConnectionOrder(r.target());
  removeConnectionTarget(r.target());
  // A target that lives on, as in unlink, may still anchor other clips, and its reach has to stay
  // for them.
  if (discardTarget) working_.connectionReaches.removeInPlace(r.target().packedKey(), owner_);
}

// Swaps a record in place. Target and scope must stay the same, because the maps are keyed by
// target and the order ropes are not touched here.
void TimelineTransaction::replaceConnectionRecord(const ConnectionRecord& old, const ConnectionRecord& next) {
  if (old.target() != next.target()) throw StateFailure("connection identity cannot change its target handle");
  if (contextStorylineOf(old.anchor()) != contextStorylineOf(next.anchor())) {
    throw StateFailure("connection scope/side changes require an explicit order boundary");
  }
  // With the same anchor, the record must be stored before replaceAnchor runs, as that method
  // prefers the stored record to the one it is given.
  if (old.anchor() == next.anchor()) {
    setConnectionTarget(next);
    replaceAnchor(next);
    return;
  }
  removeAnchor(old);
  if (!working_.anchorIndexes.find(old.anchor().packedKey()))
    ownership().setHasOutgoingConnections(old.anchor(), false);
  setConnectionTarget(next);
  appendAnchor(next);
  ownership().setHasOutgoingConnections(next.anchor(), true);
}

// Keyed by target, so an element can be the target of at most one connection.
void TimelineTransaction::setConnectionTarget(const ConnectionRecord& r) {
  markChangedElement(r.target().packedKey());
  markConnectionsChanged();
  working_.connectionsByTarget.setInPlace(r.target().packedKey(), r, owner_);
}

void TimelineTransaction::removeConnectionTarget(ElementHandle target) {
  markChangedElement(target.packedKey());
  markConnectionsChanged();
  working_.connectionsByTarget.removeInPlace(target.packedKey(), owner_);
}

// Combines the target's duration with the reach of what hangs from it. The target's stored reach
// must be up to date before this is called.
ConnectionReach TimelineTransaction::connectionContribution(const ConnectionRecord& r) const {
  const ConnectionReach* reach = working_.connectionReaches.find(r.target().packedKey());
  return detail::connectionContributionFrom(r, element(r.target()).duration(),
                                            reach ? std::optional(*reach) : std::nullopt);
}

void TimelineTransaction::appendAnchor(const ConnectionRecord& r) {
  const std::int64_t key = r.anchor().packedKey();
  const AnchorConnectionIndex* index = working_.anchorIndexes.find(key);
  const AnchorConnectionIndex& current = index ? *index : AnchorConnectionIndex::empty();
  working_.anchorIndexes.setInPlace(key, current.insert(r, connectionContribution(r)), owner_);
}

void TimelineTransaction::removeAnchor(const ConnectionRecord& r) {
  const std::int64_t key = r.anchor().packedKey();
  const AnchorConnectionIndex* index = working_.anchorIndexes.find(key);
  const std::optional<ConnectionRecord> entry = index ? index->recordFor(r.target()) : std::nullopt;
  // Covers a missing index, a missing entry and an entry with a different ID, so index is known to
  // be non-null below.
  if (!entry || entry->id() != r.id()) throw StateFailure("connection anchor index is inconsistent");
  const AnchorConnectionIndex rest = index->remove(r.target());
  // Empty indexes are erased and not stored, because callers test for the entry to decide whether
  // an anchor still has connections.
  if (rest.length() == 0) {
    working_.anchorIndexes.removeInPlace(key, owner_);
  } else {
    working_.anchorIndexes.setInPlace(key, rest, owner_);
  }
}

void TimelineTransaction::replaceAnchor(const ConnectionRecord& r) {
  const std::int64_t key = r.anchor().packedKey();
  const AnchorConnectionIndex* index = working_.anchorIndexes.find(key);
  if (!index || !index->recordFor(r.target())) throw StateFailure("connection anchor index is inconsistent");
  // The contribution is computed again even if the record is unchanged. refreshConnectionReach
  // depends on this to carry a new reach up to the anchor.
  const ConnectionRecord* indexed = connectionOf(r.target());
  const ConnectionRecord current = indexed ? *indexed : r;
  working_.anchorIndexes.setInPlace(key, index->replace(current, connectionContribution(current)), owner_);
}

// Walks from e up through its anchors. Each turn stores the reach of one element and then renews
// that element's entry in its anchor's index, so the next turn reads fresh data. It ends at an
// element that is not itself connected.
void TimelineTransaction::refreshConnectionReach(ElementHandle e) {
  std::unordered_set<std::int64_t> visited;
  for (ElementHandle at = e;;) {
    // A closed chain of anchors would keep this loop running forever, so a repeated element is
    // reported as a cycle.
    if (!visited.insert(at.packedKey()).second) {
      detail::throwModel(Code::structuralCycle, "connection reach update encountered a cycle");
    }
    const AnchorConnectionIndex* index = working_.anchorIndexes.find(at.packedKey());
    const std::optional<ConnectionReach> reach = index ? index->reach() : std::nullopt;
    if (!reach) {
      working_.connectionReaches.removeInPlace(at.packedKey(), owner_);
    } else {
      working_.connectionReaches.setInPlace(at.packedKey(), *reach, owner_);
      // These two limits only widen here. If a start of -20 later shrinks to -5, the limit stays
      // at -20, so read them as outer bounds and not as exact values.
      working_.smallestReachStart = std::min(working_.smallestReachStart, reach->start);
      working_.largestReachEnd = std::max(working_.largestReachEnd, reach->end);
    }
    const ConnectionRecord* c = connectionOf(at);
    if (!c) return;
    const ConnectionRecord up = *c;
    // Has to follow the write of this element's reach, because connectionContribution reads that
    // value.
    replaceAnchor(up);
    at = up.anchor();
  }
}

std::vector<ConnectionRecord> TimelineTransaction::connectionsInOwnershipRangeForScope(ElementHandle first,
                                                                                       ElementHandle last,
                                                                                       StorylineHandle scope) {
  std::vector<ConnectionRecord> out;
  for (const ElementHandle anchor : ownership().anchorsInElementRange(first, last)) {
    const AnchorConnectionIndex* index = working_.anchorIndexes.find(anchor.packedKey());
    if (!index) continue;
    for (const ConnectionRecord& c : *index) {
      // The order location decides the scope, so connections ordered in other storylines are left
      // out even when their anchor lies in the range.
      if (connectionOrderLocation(c.target()).storyline == scope) out.push_back(c);
    }
  }
  return out;
}

// An empty list passes and any record fails, since no boundary can be given here. The destination
// is not used. When both sides are affected, above is the one reported.
void TimelineTransaction::validateConnectionScopeTransferBoundaries(std::span<const ConnectionRecord> records,
                                                                    StorylineHandle) {
  bool above = false;
  bool below = false;
  for (const ConnectionRecord& c : records) {
    (connectionOrderLocation(c.target()).side == ConnectionSide::above ? above : below) = true;
  }
  if (above) throw StateFailure("scope transfer requires an above order boundary");
  if (below) throw StateFailure("scope transfer requires a below order boundary");
}

// ---- Connection orders ------------------------------------------------------------------------

RopeRoot TimelineTransaction::connectionOrderRoot(std::int64_t key) const {
  const RopeRoot* root = working_.connectionOrderRoots.find(key);
  // An order without an entry is empty, so callers get an empty root and not an error.
  return root ? *root : RopeRoot{};
}

// Empty orders are erased so that no entry and no members mean the same thing.
void TimelineTransaction::setConnectionOrderRoot(std::int64_t key, const RopeRoot& root) {
  connectionOrdersChanged_ = true;
  changedConnectionOrders_.add(key);
  if (!root) {
    working_.connectionOrderRoots.removeInPlace(key, owner_);
    return;
  }
  working_.connectionOrderRoots.setInPlace(key, root, owner_);
  // Attaching ties the members to this key, which is what orderPlaceOf reads back.
  connectionOrder().attachRoot(root, orderPseudoHandle(key));
}

ConnectionOrderLocation TimelineTransaction::connectionOrderLocation(ElementHandle target) {
  const std::optional<OrderPlace> place = orderPlaceOf(connectionOrder(), target);
  if (!place) throwNoSemanticOrder();
  // Undoes orderKey: key 11 gives slot 5 and, being odd, the below side.
  return ConnectionOrderLocation{StorylineHandle(static_cast<std::int32_t>(place->key / 2), 1),
                                 place->key % 2 == 0 ? ConnectionSide::above : ConnectionSide::below, place->index};
}

// Turns a boundary into an insert position: a negative edge is the front, a positive edge the end,
// and zero the gap between two named neighbours. Neighbours at 2 and 3 give 3. In an empty order
// just the two edges work.
std::int64_t TimelineTransaction::connectionOrderBoundaryIndex(std::int64_t key, const RopeRoot& root,
                                                               const ConnectionOrderBoundary& boundary) {
  if (boundary.edge < 0) return 0;
  if (boundary.edge > 0) return root ? root->count() : 0;
  const auto stale = [] { throw StateFailure("connection order boundary is stale or non-adjacent"); };
  if (!boundary.previous || !boundary.next) stale();
  const std::optional<OrderPlace> previous = orderPlaceOf(connectionOrder(), *boundary.previous);
  const std::optional<OrderPlace> next = orderPlaceOf(connectionOrder(), *boundary.next);
  // Both neighbours must still be in this very order and next to each other; otherwise the caller
  // worked from an outdated order.
  if (!previous || !next || previous->key != key || next->key != key || next->index != previous->index + 1) stale();
  return next->index;
}

void TimelineTransaction::insertConnectionOrder(const ConnectionRecord& r, ConnectionSide side,
                                                const ConnectionOrderBoundary& boundary) {
  const std::int64_t key = orderKey(contextStorylineOf(r.anchor()), side);
  const RopeRoot root = connectionOrderRoot(key);
  const std::int64_t index = connectionOrderBoundaryIndex(key, root, boundary);
  RopeEditor& orders = connectionOrder();
  auto [left, right] = orders.split(root, index);
  const std::array<ElementHandle, 1> handles{r.target()};
  setConnectionOrderRoot(key, orders.concat(orders.concat(left, orders.buildUniform(handles)), right));
}

ConnectionOrderLocation TimelineTransaction::removeConnectionOrder(ElementHandle target) {
  // Looked up before the removal, because the key and index are needed for the splits and the old
  // place is what the caller gets back.
  const ConnectionOrderLocation location = connectionOrderLocation(target);
  const std::int64_t key = orderKey(location.storyline, location.side);
  const RopeRoot root = connectionOrderRoot(key);
  if (!root) throw StateFailure("connection order root is missing");
  RopeEditor& orders = connectionOrder();
  auto [left, rest] = orders.split(root, location.index);
  auto [piece, remainder] = orders.split(rest, 1);
  orders.detachRoot(piece);
  setConnectionOrderRoot(key, orders.concat(left, remainder));
  return location;
}

// Resolves IDs to places and keeps the caller's sequence, which permuteConnectionOrder uses as the
// wanted order. An empty list leaves the key unset, so callers must return before using it.
TimelineTransaction::OrderTargets TimelineTransaction::orderTargetsOf(std::span<const ConnectionId> ids,
                                                                      const char* duplicateMessage,
                                                                      const char* mixedMessage) {
  std::unordered_set<std::string> seen;
  OrderTargets out;
  for (const ConnectionId& id : ids) {
    if (!seen.insert(id.value()).second) throw StateFailure(duplicateMessage);
    const ElementHandle target = requireConnection(id).target();
    const std::optional<OrderPlace> place = orderPlaceOf(connectionOrder(), target);
    if (!place) throwNoSemanticOrder();
    // The key stays negative until the first ID sets it; later IDs must match.
    if (out.key >= 0 && place->key != out.key) throw StateFailure(mixedMessage);
    out.key = place->key;
    out.targets.emplace_back(place->index, target);
  }
  return out;
}

void TimelineTransaction::moveSparseConnectionOrder(const ConnectionOrderBoundary& boundary,
                                                    std::span<const ConnectionId> ids, ConnectionSide side) {
  runAtomically([&] {
    auto [sourceKey, moved] =
        orderTargetsOf(ids, "duplicate connection in sparse order move", "sparse order move must use one source root");
    if (moved.empty()) return;
    const auto isMoved = [&](const std::optional<ElementHandle>& h) {
      return h && std::any_of(moved.begin(), moved.end(), [&](const auto& m) { return m.second == *h; });
    };
    // A moved connection cannot mark the destination, since it leaves its place during the move.
    // Such a request changes nothing.
    if (isMoved(boundary.previous) || isMoved(boundary.next)) return;
    // The moved connections keep their relative order from the source, whatever sequence the IDs
    // came in.
    std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Clears the side bit and sets the new one, so the scope stays the same: source key 11 moved
    // to above becomes 10.
    const std::int64_t destinationKey = sourceKey / 2 * 2 + sideIndex(side);
    if (destinationKey == sourceKey && boundary.edge != 0) {
      const auto n = static_cast<std::int64_t>(moved.size());
      const std::int64_t m = connectionOrderRoot(sourceKey)->count();
      bool inPlace = true;
      for (std::int64_t i = 0; i < n; ++i) {
        // Detects a run that already sits at the requested edge. Moving 2 of 5 to the end expects
        // them at 3 and 4.
        inPlace = inPlace && moved[static_cast<std::size_t>(i)].first == (boundary.edge < 0 ? i : m - n + i);
      }
      if (inPlace) return;
    }
    std::vector<ElementHandle> run;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)removeConnectionOrder(it->second);
    for (const auto& m : moved) run.push_back(m.second);
    const RopeRoot destination = connectionOrderRoot(destinationKey);
    // Computed after the removals, which shift positions and can bring the neighbours together: to
    // place B between A and C in A, B, C, those two are adjacent only once B is out.
    const std::int64_t index = connectionOrderBoundaryIndex(destinationKey, destination, boundary);
    RopeEditor& orders = connectionOrder();
    auto [left, right] = orders.split(destination, index);
    setConnectionOrderRoot(destinationKey, orders.concat(orders.concat(left, orders.buildUniform(run)), right));
  });
}

// The given connections trade the slots they already hold, and the others stay put. In the order
// A, B, C, D, giving D then B yields A, D, C, B.
void TimelineTransaction::permuteConnectionOrder(std::span<const ConnectionId> ids) {
  runAtomically([&] {
    auto [key, given] = orderTargetsOf(ids, "duplicate connection in order permutation",
                                       "order permutation must use one scope and side");
    // Rising indexes mean each connection would land in its own slot. An empty list also returns
    // here, which keeps runs.front() below valid.
    if (std::is_sorted(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.first < b.first; })) {
      return;
    }
    std::vector<std::int64_t> slots;
    for (const auto& g : given) slots.push_back(g.first);
    std::sort(slots.begin(), slots.end());
    RopeEditor& orders = connectionOrder();
    std::vector<RopeRoot> runs;
    RopeRoot remaining = connectionOrderRoot(key);
    std::int64_t consumed = 0;
    for (const std::int64_t slot : slots) {
      // slot counts from the start of the full order and remaining does not, so the part already
      // cut off is subtracted. For slots 1 and 3 both splits are at 1, as consumed is 2 by the
      // second.
      auto [run, rest] = orders.split(remaining, slot - consumed);
      runs.push_back(run);
      remaining = orders.split(rest, 1).second;
      consumed = slot + 1;
    }
    RopeRoot result = runs.front();
    for (std::size_t i = 0; i < given.size(); ++i) {
      const std::array<ElementHandle, 1> handle{given[i].second};
      result = orders.concat(result, orders.buildUniform(handle));
      // runs[i] holds the untouched members before slot i, so connection i is followed by run i +
      // 1, and the last one by what is left after the final slot.
      result = orders.concat(result, i + 1 < runs.size() ? runs[i + 1] : remaining);
    }
    setConnectionOrderRoot(key, result);
  });
}

}  // namespace velmor::timeline
