// TimelineQuery: elements, owners, projection contexts and container definitions.

#include <velmor_timeline/engine/kernel_query.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_set>

#include "kernel_internal.hpp"

namespace velmor::timeline {

// Answers questions about one timeline version: which elements are live, who owns them, where they
// lie in time, which containers show them and where a storyline can be split or anchored to. An
// element is placed either as the target of a connection or as a member of a storyline rope, so
// isLive and ownerOf look for a connection first and ask the rope only when there is none. Time
// lookups follow connections to their anchors, and absolute ones go on through the owning
// containers to the primary storyline. The const methods also fill liveness_ and localContexts_,
// whose entries hold only for the version the query was built on.
TimelineQuery::TimelineQuery(TimelineVersionRef version, std::shared_ptr<RopeMetrics> metrics)
    : TimelineQuery(*version, version, std::move(metrics)) {}

// The query reads through the plain pointer version_, while owner_ only keeps the version alive.
// Both ropes take the same metrics_ object, so their work is counted together, and a fresh one is
// made when the caller passes none.
TimelineQuery::TimelineQuery(const TimelineVersion& version, TimelineVersionRef owner,
                             std::shared_ptr<RopeMetrics> metrics)
    : owner_(std::move(owner)),
      version_(&version),
      metrics_(metrics ? std::move(metrics) : std::make_shared<RopeMetrics>()),
      storylineRope_(version.roots().storylineRopes, RopeEditor::kStorylineLeafCapacity, metrics_),
      connectionOrderRope_(version.roots().connectionOrderRopes, RopeEditor::kStorylineLeafCapacity, metrics_) {}

// With no owner held, the caller must keep the version alive for as long as the query is used.
TimelineQuery TimelineQuery::unowned(const TimelineVersion& version) {
  return TimelineQuery(version, nullptr, nullptr);
}

TimelineQuery::~TimelineQuery() = default;

const ElementRecord& TimelineQuery::element(ElementHandle handle) const {
  return version_->roots().elements.read(handle);
}

std::optional<ElementHandle> TimelineQuery::elementById(const ElementId& id) const {
  const ElementHandle* found = version_->roots().elementIds.find(id.value());
  // An id in the index is not enough: an element that neither a rope nor a live connection holds
  // is reported as not found.
  if (!found || !ownerOf(*found)) return std::nullopt;
  return *found;
}

bool TimelineQuery::isLive(ElementHandle handle) const {
  // Walk the connection chain; every element of the walk takes the root's answer. A chain that
  // returns to itself ends not live.
  if (const auto known = liveness_.find(handle.packedKey()); known != liveness_.end()) return known->second;
  // Chains are short: the walk is held in place, no allocation, and searched for a return until it
  // grows long; past that it continues in a vector and a set.
  constexpr std::size_t kShortWalk = 8;
  std::array<std::int64_t, kShortWalk> shortWalk{};
  std::size_t walked = 0;
  std::vector<std::int64_t> longWalk;
  std::unordered_set<std::int64_t> onWalk;
  ElementHandle at = handle;
  bool answer = false;
  while (true) {
    const std::int64_t key = at.packedKey();
    // The handle itself was looked up above.
    if (const auto known = walked > 0 ? liveness_.find(key) : liveness_.end(); known != liveness_.end()) {
      answer = known->second;
      break;
    }
    bool returned = false;
    if (walked < kShortWalk) {
      const auto end = shortWalk.begin() + static_cast<std::ptrdiff_t>(walked);
      returned = std::find(shortWalk.begin(), end, key) != end;
    } else {
      // The ninth element is the first to get here, so the set is seeded with the eight keys held
      // in place. Without them, a chain that leads back to one of its first elements would not be
      // noticed at once.
      if (onWalk.empty()) onWalk.insert(shortWalk.begin(), shortWalk.end());
      returned = !onWalk.insert(key).second;
    }
    if (returned) {
      answer = false;
      break;
    }
    if (walked < kShortWalk) {
      shortWalk[walked] = key;
    } else {
      longWalk.push_back(key);
    }
    ++walked;
    if (at.slot() >= 0) {
      if (const ConnectionRecord* c = version_->roots().connectionsByTarget.find(key)) {
        at = c->anchor();
        continue;
      }
    }
    // No connection leads further, so this element is the root of the chain, and its rope
    // membership decides for the whole walk.
    if (at.slot() >= 0) {
      const std::optional<RopeMemberLocation> member = storylineRope_.findMember(at);
      answer = member && member->storylinePacked >= 0;
    }
    break;
  }
  // Each element walked shares the root's answer, so a later question about any of them ends at
  // the first lookup.
  for (std::size_t i = 0; i < std::min(walked, kShortWalk); ++i) liveness_[shortWalk[i]] = answer;
  for (const std::int64_t key : longWalk) liveness_[key] = answer;
  return answer;
}

// A connection counts as owner only while its anchor is live, and the rope is not tried when that
// fails. For a rope member, the storyline slot sits above the low 16 bits of storylinePacked.
std::optional<ElementOwner> TimelineQuery::ownerOf(ElementHandle handle) const {
  if (handle.slot() < 0) return std::nullopt;
  if (const ConnectionRecord* c = version_->roots().connectionsByTarget.find(handle.packedKey())) {
    if (isLive(c->anchor())) return ElementOwner(c->id());
    return std::nullopt;
  }
  const std::optional<RopeMemberLocation> member = storylineRope_.findMember(handle);
  if (!member || member->storylinePacked < 0) return std::nullopt;
  return ElementOwner(StorylineHandle(static_cast<std::int32_t>(member->storylinePacked >> 16), 1));
}

// The start is relative to the storyline that holds the root of the connection chain. Each
// connection adds its anchor time less its target time: with the anchor at 100, an anchor time of
// 30 and a target time of 5, the target starts at 125. The walk caches the elements it passes as
// well as the one asked for.
LocalContext TimelineQuery::localContext(ElementHandle handle) const {
  const VersionRoots& r = version_->roots();
  return detail::projectionLocalContextOf(r.elements, r.connectionsByTarget, handle, storylineRope_, r.storylines,
                                          &localContexts_);
}

// Works only where a single path leads to the primary storyline: shared, retimed or detached
// definitions throw. Each container adds the local position and takes off its source start. A
// member at 40, in a container with source start 10 that sits at 200 in the primary storyline,
// starts at 40 - 10 + 200 = 230.
std::int64_t TimelineQuery::absoluteStart(ElementHandle handle) const {
  const VersionRoots& r = version_->roots();
  return detail::unambiguousAbsoluteStart(r.elements, r.connectionsByTarget, handle, r.primaryStoryline, storylineRope_,
                                          r.storylines);
}

// Gives the same result as the overload above, but passes last to each rope lookup, so a caller
// asking about many elements can hand the same object from call to call.
std::int64_t TimelineQuery::absoluteStart(ElementHandle handle, RopeLeafBase& last) const {
  const VersionRoots& r = version_->roots();
  return detail::unambiguousAbsoluteStartLocating(
      r.elements, r.connectionsByTarget, handle, r.primaryStoryline, r.storylines, [&](ElementHandle at) {
        // locate fails where findMember finds none, as the walk without last would.
        const std::optional<RopeMemberLocation> found = storylineRope_.findMember(at, last);
        return found ? *found : storylineRope_.locate(at);
      });
}

std::int64_t TimelineQuery::absoluteEnd(ElementHandle handle) const {
  return checked::add_or_throw(absoluteStart(handle), element(handle).duration(), throwTickOverflow);
}

// Returns true or throws, never false. The primary storyline is the only context accepted.
bool TimelineQuery::validateProjectionContext(StorylineHandle context) const {
  if (context == version_->roots().primaryStoryline && containsStoryline(context)) return true;
  throw StateFailure("projection path does not reach the requested Storyline");
}

std::int64_t TimelineQuery::definitionDeltaInContext(std::int64_t delta, StorylineHandle context) const {
  validateProjectionContext(context);
  return delta;
}

// Lists the containers that show a definition, with the owner first when there is one. A
// definition with alternative selections takes its other containers from those groups and not from
// additionalInstances.
std::vector<ElementHandle> TimelineQuery::definitionInstances(StorylineHandle definition) const {
  const StorylineRecord& record = requireStoryline(definition);
  std::vector<ElementHandle> instances;
  if (record.owner()) instances.push_back(*record.owner());
  if (!record.alternativeSelections()) {
    if (record.additionalInstances()) {
      record.additionalInstances()->forEach([&](std::int64_t, ElementHandle h) { instances.push_back(h); });
    }
    return instances;
  }
  record.alternativeSelections()->forEach([&](std::int64_t, const StorylineRecord::Instances& containers) {
    containers.forEach([&](std::int64_t, ElementHandle h) {
      // The owner is already in the list. With no owner the comparison holds for each handle, so
      // none is skipped.
      if (h != record.owner()) instances.push_back(h);
    });
  });
  if (instances.size() > 2) {
    const auto first = record.owner() ? instances.begin() + 1 : instances.begin();
    std::sort(first, instances.end(), [](ElementHandle a, ElementHandle b) { return a.packedKey() < b.packedKey(); });
  }
  return instances;
}

// Searches outward, breadth first, from the given storylines and those holding the given elements.
// If a clip lies in B, and B is shown by a container in the primary storyline, the container is
// the result, and the search ends at the primary storyline once no container shows it. The two
// sets admit each storyline and each container once, so shared definitions are not repeated and
// the loop ends.
std::vector<ElementHandle> TimelineQuery::containerDependents(std::span<const ElementHandle> elements,
                                                              std::span<const StorylineHandle> storylines) const {
  std::deque<StorylineHandle> queue;
  std::unordered_set<std::int64_t> queued;
  const auto enqueue = [&](StorylineHandle s) {
    if (containsStoryline(s) && queued.insert(s.packedKey()).second) queue.push_back(s);
  };
  for (const StorylineHandle s : storylines) enqueue(s);
  for (const ElementHandle e : elements) {
    // Elements without an owner are passed over, since localContext throws for an element that has
    // no storyline.
    if (ownerOf(e)) enqueue(localContext(e).storyline);
  }
  std::vector<ElementHandle> result;
  std::unordered_set<std::int64_t> inResult;
  while (!queue.empty()) {
    const StorylineHandle s = queue.front();
    queue.pop_front();
    for (const ElementHandle instance : definitionInstances(s)) {
      if (!ownerOf(instance) || !inResult.insert(instance.packedKey()).second) continue;
      result.push_back(instance);
      ++metrics_->relationVisits;
      enqueue(localContext(instance).storyline);
    }
  }
  return result;
}

// ---- Storylines -------------------------------------------------------------------------------

std::vector<StorylineHandle> TimelineQuery::storylineHandles() const {
  std::vector<StorylineHandle> handles;
  version_->roots().storylines.forEach(
      [&](std::int64_t slot, const StorylineRecord&) { handles.emplace_back(static_cast<std::int32_t>(slot), 1); });
  return handles;
}

bool TimelineQuery::containsStoryline(StorylineHandle storyline) const {
  return storyline.generation() == 1 && storyline.slot() >= 0 &&
         version_->roots().storylines.find(storyline.slot()) != nullptr;
}

// Finds the record by slot alone; containsStoryline also demands generation 1. A missing storyline
// throws, so callers can use the reference without a check.
const StorylineRecord& TimelineQuery::requireStoryline(StorylineHandle storyline) const {
  const StorylineRecord* record = storyline.slot() < 0 ? nullptr : version_->roots().storylines.find(storyline.slot());
  if (!record) throw PreconditionFailure("the version has no storyline " + storyline.toString());
  return *record;
}

const StorylineRecord& TimelineQuery::storyline(StorylineHandle storyline) const { return requireStoryline(storyline); }

RopeHandleSequence TimelineQuery::storylineElements(StorylineHandle storyline) const {
  return storylineRope_.handles(requireStoryline(storyline).root());
}

ElementHandle TimelineQuery::elementAt(StorylineHandle storyline, std::int64_t index) const {
  const RopeRoot& root = requireStoryline(storyline).root();
  // An empty storyline has no root to read a count from, and no valid range to name in the message
  // below.
  if (!root) throw IndexFailure(index, 0);
  if (index < 0 || index >= root->count()) {
    throw RangeFailure("Invalid value: Not in inclusive range 0.." + std::to_string(root->count() - 1), "index", 0,
                       root->count() - 1);
  }
  return storylineRope_.elementAt(root, index);
}

std::int64_t TimelineQuery::storylineLength(StorylineHandle storyline) const {
  const RopeRoot& root = requireStoryline(storyline).root();
  return root ? root->count() : 0;
}

TimeDomain TimelineQuery::storylineTimeDomain(StorylineHandle storyline) const {
  return requireStoryline(storyline).timeDomain();
}

// The length depends on the time domain. A parallel storyline runs from its earliest start to its
// latest end, so intervals -3..8 and 5..20 give 23. One with alternative selections is as long as
// the child its owner has selected, or 0 without an owner or a selected child. Others use the span
// of their rope.
std::int64_t TimelineQuery::storylineSpan(StorylineHandle storyline) const {
  const StorylineRecord& record = requireStoryline(storyline);
  if (record.timeDomain() == TimeDomain::parallel) {
    const auto& tree = record.syncIntervals();
    if (!tree) return 0;
    return checked::sub_or_throw(tree->maxEnd(), tree->minStart(), throwTickOverflow);
  }
  if (!record.alternativeSelections()) return record.root() ? record.root()->span() : 0;
  if (record.alternativeInstanceCount() > 1) {
    throw StateFailure("shared selection definitions require an explicit instance");
  }
  if (!record.owner()) return 0;
  const auto& child = element(*record.owner()).selectedChild();
  return child ? element(*child).duration() : 0;
}

// Only rope members have a position of their own. For an element placed by a connection,
// localContext gives the start instead.
StorylinePosition TimelineQuery::positionOf(ElementHandle element) const {
  const RopeMemberLocation at = storylineRope_.locate(element);
  if (at.storylinePacked < 0) throw StateFailure("element is not attached");
  return {at.index, at.position, StorylineHandle(static_cast<std::int32_t>(at.storylinePacked >> 16), 1)};
}

// Finds the element and tick nearest to preferred within the closed range start..end, or nothing
// when no element touches that range. Selection storylines are refused, because their members
// depend on which instance is meant.
std::optional<StorylineAnchorPoint> TimelineQuery::storylineAnchorPoint(StorylineHandle storyline, std::int64_t start,
                                                                        std::int64_t end,
                                                                        std::int64_t preferred) const {
  if (!(start <= preferred && preferred <= end)) {
    throw ArgumentFailure("preferred attachment must lie in the closed target range");
  }
  if (!containsStoryline(storyline)) throw StateFailure("unknown Storyline");
  const StorylineRecord& record = requireStoryline(storyline);
  if (record.timeDomain() == TimeDomain::selection || record.timeDomain() == TimeDomain::synchronizedSelection) {
    throw StateFailure("selection anchor lookup requires an explicit live instance");
  }
  using checked::i128;
  // The distance is kept in 128 bits because the difference of two 64-bit ticks may not fit in 64.
  struct Best {
    ElementHandle element;
    std::int64_t tick;
    std::int64_t start;
    std::int64_t index;
    i128 distance;
  };
  std::optional<Best> best;
  const auto consider = [&](ElementHandle e, std::int64_t s, std::int64_t finish) {
    if (finish < start || end < s) return;
    // The overlap test above ensures that the lower bound does not pass the upper one, as
    // std::clamp requires. For an element at 10..20, a range of 15..40 and preferred 30, the tick
    // is 20 and the distance 10.
    const std::int64_t tick = std::clamp(preferred, std::max(s, start), std::min(finish, end));
    const i128 distance = tick > preferred ? static_cast<i128>(tick) - preferred : static_cast<i128>(preferred) - tick;
    if (best) {
      if (best->distance < distance) return;
      // On equal distance the later start wins, then the higher index, so the result does not
      // depend on the order in which the tree is visited.
      if (best->distance == distance) {
        if (s < best->start) return;
        if (s == best->start && positionOf(e).index <= best->index) return;
      }
    }
    best = Best{e, tick, s, positionOf(e).index, distance};
  };
  if (record.timeDomain() == TimeDomain::parallel) {
    std::vector<const SyncIntervalNode*> stack;
    if (record.syncIntervals()) stack.push_back(record.syncIntervals().get());
    while (!stack.empty()) {
      const SyncIntervalNode* node = stack.back();
      stack.pop_back();
      ++metrics_->nodeVisits;
      if (node->maxEnd() < start || node->minStart() > end) continue;
      if (best) {
        // Clamping preferred to the subtree's bounds gives the least distance an entry in it could
        // have. With preferred 50 and a best distance of 4, a subtree covering 60..90 is skipped
        // at distance 10. An equal distance is still searched, as it may win the tie.
        const std::int64_t clamped = std::clamp(preferred, node->minStart(), node->maxEnd());
        const i128 d =
            clamped > preferred ? static_cast<i128>(clamped) - preferred : static_cast<i128>(preferred) - clamped;
        if (d > best->distance) continue;
      }
      const SyncIntervalEntry& entry = node->entry();
      consider(entry.element(), entry.start(), entry.end());
      const bool leftFirst = preferred < entry.start();
      const SyncIntervalNode* first = leftFirst ? node->left().get() : node->right().get();
      const SyncIntervalNode* second = leftFirst ? node->right().get() : node->left().get();
      // The stack pops the nearer side first.
      if (second) stack.push_back(second);
      if (first) stack.push_back(first);
    }
  } else {
    const RopeRoot& root = record.root();
    // Serial positions run from 0 to the rope's span, so a range wholly outside that has nothing
    // to attach to.
    if (!root || end < 0 || root->span() < start) return std::nullopt;
    // The preferred tick may lie beyond the content; it is clamped only to choose a member, and
    // consider still measures from the real one.
    const std::int64_t p = std::clamp<std::int64_t>(preferred, 0, root->span());
    std::int64_t index = root->count() - 1;
    // At the very end the last member is taken directly. Elsewhere the limit p + 1 lets in a
    // member that starts exactly at p, so with starts 0, 10 and 25 and p = 10, index 1 is chosen.
    // As p is below the span here, adding 1 cannot overflow.
    if (p != root->span()) {
      const auto range = storylineRope_.memberStartIndexRange(root, INT64_MIN, p + 1);
      if (!range) return std::nullopt;
      index = range->end - 1;
    }
    const ElementHandle member = storylineRope_.elementAt(root, index);
    const std::int64_t s = storylineRope_.prefixSpan(root, index);
    consider(member, s, checked::add_or_throw(s, element(member).duration(), throwTickOverflow));
  }
  if (!best) return std::nullopt;
  // The middle value is the offset within the element, the last one the tick in the storyline.
  return StorylineAnchorPoint{best->element, best->tick - best->start, best->tick};
}

StorylineEditPoint TimelineQuery::storylineEditPoint(StorylineHandle storyline, std::int64_t tick) const {
  const StorylineRecord& record = requireStoryline(storyline);
  if (record.timeDomain() != TimeDomain::serial) throw StateFailure("edit points require a serial Storyline");
  const RopeTimePoint point = storylineRope_.resolveTime(record.root(), tick);
  // With no member at the tick there is nothing to cut, so the point is usable as it stands, with
  // its index and offset 0.
  if (!point.handle) return {true, std::nullopt, point.index, 0};
  bool canSplit = true;
  // The check reports by throwing, and failures that mean the member cannot be split here become
  // canSplit = false. Model errors with any other code, such as a tick overflow, still reach the
  // caller.
  try {
    detail::validateTimeSplitGeometry(point, &element(*point.handle), transitionBefore(*point.handle));
  } catch (const TimelineModelException& e) {
    if (e.code() != TimelineModelErrorCode::invalidTransition) throw;
    canSplit = false;
  } catch (const ArgumentFailure&) {
    canSplit = false;
  } catch (const StateFailure&) {
    canSplit = false;
  }
  return {canSplit, point.handle, point.index, point.offset};
}

void detail::validateTimeSplitGeometry(const RopeTimePoint& point, const ElementRecord* record,
                                       const std::optional<TransitionRecord>& incoming) {
  if (!point.handle || !record) return;
  (void)sourceDeltaForTimelineDelta(*record, point.offset);
  // The start of a member that an incoming transition overlaps cannot be cut on its own. With a
  // reduction of 12, an offset of 5 is refused and 12 is accepted. Without a transition the
  // reduction is 0, so offset 0 passes.
  const std::int64_t reduction = incoming ? incoming->effectiveOverlapReduction() : 0;
  if (point.offset < reduction) {
    throwModel(TimelineModelErrorCode::invalidTransition, "split requires structural overlap-reduction fragmentation");
  }
}

}  // namespace velmor::timeline
