/*
 * Builds a preview of dropping clips at an index of a serial storyline, either by reordering its
 * own members or by bringing connected clips in. One DropPlan carries the request through the
 * steps: the checks record root facts and runs in it, capturedTops reads vertical positions from
 * the current layout, and applyDropMovement edits a fork of the target version. The checks run
 * before the first fork because the movement relies on what they recorded. Accompanying roots
 * without an explicit insertion order need a second fork, since their new start depends on where
 * the first pass put the reference root.
 */
#include <velmor_timeline/layout/layout_primary_drop.hpp>

#include <algorithm>
#include <unordered_set>

#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_connected_movement.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/layout/layout_policy_violation.hpp>
#include <velmor_timeline/layout/layout_primary_mixed.hpp>
#include <velmor_timeline/layout/layout_tail_move.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::timeline::layout {

namespace {

RationalTime dropTicks(std::int64_t t) { return TimelineClock::fromTicks(t); }

// A half-open stretch of neighbouring members: start 3 with count 2 covers indices 3 and 4.
struct Run {
  std::int64_t start;
  std::int64_t count;
};

// Requested tops in first-set order; a later entry for the same body replaces the earlier value.
class Tops {
 public:
  void set(const LayoutBodyId& id, std::int64_t top) {
    // The size is read before the append, so it is the slot the new entry takes. Entries are not
    // removed, so stored slots stay valid.
    const auto [it, fresh] = index_.try_emplace(id, list_.size());
    if (fresh) {
      list_.emplace_back(id, top);
    } else {
      list_[it->second].second = top;
    }
  }
  [[nodiscard]] const std::vector<std::pair<LayoutBodyId, std::int64_t>>& list() const noexcept { return list_; }

 private:
  std::vector<std::pair<LayoutBodyId, std::int64_t>> list_;
  std::unordered_map<LayoutBodyId, std::size_t> index_;
};

bool sameStoryline(StorylineHandle a, StorylineHandle b) { return a.slot() == b.slot(); }

auto inStorylineOf(StorylineHandle storyline) {
  return [storyline](StorylineHandle s) { return sameStoryline(s, storyline); };
}

// The drop's request and what checking it found, shared by its steps.
struct DropPlan {
  // The reference members borrow from the edit object and its version, so a plan must not outlive
  // the preview call that builds it.
  const LayoutPrimaryDropTarget& target;
  const std::vector<ElementHandle>& roots;
  const std::vector<ElementHandle>& accompanyingRoots;
  const std::optional<ElementHandle>& movementReference;
  const std::optional<std::vector<ElementHandle>>& serialInsertionOrder;
  const TimelineQuery& query;
  StorylineHandle storyline;
  std::optional<LayoutTailGapProgress> tail = {};
  std::unordered_set<ElementHandle> rootSet = {};
  // Parallel to roots: entry i is the connection of root i, empty for a serial member.
  // applyDropMovement depends on this pairing.
  std::vector<std::optional<ConnectionRecord>> connections = {};
  bool serial = false;
  std::vector<Run> runs = {};
  // Starts as target.index; planSerialRuns may push it past a run that is itself moving.
  std::int64_t effective = 0;
};

// Unique roots, all serial or all connected.
void checkDropRoots(DropPlan& p) {
  p.rootSet.insert(p.roots.begin(), p.roots.end());
  // An empty list has to be refused here because front() is read below. A set smaller than the
  // list means a root was given twice.
  if (p.roots.empty() || p.rootSet.size() != p.roots.size()) {
    throw LayoutStructuralError("drop requires unique movement roots");
  }
  for (const ElementHandle root : p.roots) p.connections.push_back(p.query.connectionForTarget(root));
  // The first root decides the kind, and the loop below holds the other roots to it.
  p.serial = !p.connections.front().has_value();
  if (!p.serial) detail::requireUnconnectedPrimaryTransfer(p.query, p.roots);
  for (const auto& c : p.connections) {
    if (c.has_value() == p.serial)
      throw LayoutStructuralError("mixed serial/connected drop needs an explicit group plan");
  }
}

void checkAccompanyingRoots(const DropPlan& p) {
  const TimelineQuery& query = p.query;
  const char* const invalid = "invalid accompanying connection roots";
  // Without an insertion order, accompanying roots follow the shift of the reference root, so the
  // reference has to be one of the serial roots being moved.
  if (!p.serial || !p.movementReference || !p.rootSet.contains(*p.movementReference)) {
    throw LayoutStructuralError(invalid);
  }
  const std::unordered_set<ElementHandle> unique(p.accompanyingRoots.begin(), p.accompanyingRoots.end());
  if (unique.size() != p.accompanyingRoots.size() ||
      query.connectionMovementRoots(p.accompanyingRoots).size() != p.accompanyingRoots.size()) {
    throw LayoutStructuralError(invalid);
  }
  for (const ElementHandle a : p.accompanyingRoots) {
    if (!isLiveConnectedClip(query, a) || !sameStoryline(query.localContext(a).storyline, p.storyline)) {
      throw LayoutStructuralError("accompanying root must be connected in the opened definition");
    }
    // Climbs from the clip through its anchors until it meets an element that is unconnected or
    // not live. If a hangs on b and b hangs on root R, the third step finds R and refuses: a
    // already travels with R and would be moved twice.
    for (std::optional<ElementHandle> at = a; at;) {
      if (p.rootSet.contains(*at)) throw LayoutStructuralError("a carried descendant cannot also move independently");
      const auto c = query.isLive(*at) ? query.connectionForTarget(*at) : std::nullopt;
      at = c ? std::optional<ElementHandle>(c->anchor()) : std::nullopt;
    }
  }
}

void checkSerialInsertionOrder(const DropPlan& p) {
  std::unordered_set<ElementHandle> expected = p.rootSet;
  expected.insert(p.accompanyingRoots.begin(), p.accompanyingRoots.end());
  // The order must be a permutation of both root lists. Comparing sets catches missing and foreign
  // entries, and comparing sizes catches repeated ones.
  const std::unordered_set<ElementHandle> given(p.serialInsertionOrder->begin(), p.serialInsertionOrder->end());
  if (!p.serial || p.accompanyingRoots.empty() || given.size() != p.serialInsertionOrder->size() || given != expected) {
    throw LayoutStructuralError("invalid mixed Primary insertion order");
  }
}

// The serial roots as runs of adjacent members, and the drop index past any run it falls in.
void planSerialRuns(DropPlan& p) {
  std::optional<std::int64_t> previous;
  for (const ElementHandle root : p.roots) {
    const StorylinePosition at = p.query.positionOf(root);
    // Strictly rising indices let a run grow by looking at the previous root alone, and they leave
    // the runs sorted by start.
    if (!sameStoryline(at.storyline, p.storyline) || (previous && at.index <= *previous)) {
      throw LayoutStructuralError("serial drag requires opened-definition members in timeline order");
    }
    // Roots at indices 2, 3 and 6 become the runs {2, 2} and {6, 1}.
    if (previous && at.index == *previous + 1) {
      ++p.runs.back().count;
    } else {
      p.runs.push_back(Run{at.index, 1});
    }
    previous = at.index;
  }
  for (const Run& run : p.runs) {
    // Both ends count: for the run {2, 2}, drop indices 2, 3 and 4 all become 4, so the insertion
    // point does not sit among members that are about to move. Adjacent roots were merged, so the
    // end of one run cannot touch the next.
    if (p.effective >= run.start && p.effective <= run.start + run.count) p.effective = run.start + run.count;
  }
}

// Requested tops of everything the roots and the accompanying roots carry, captured at the Primary top.
Tops capturedTops(const DropPlan& p, const LayoutVersion& layout, const TimelineLayoutComponentsRef& components) {
  const TimelineQuery& query = p.query;
  const auto inStoryline = inStorylineOf(p.storyline);
  // Without current components no body counts as expanded.
  const auto expanded = [&](ElementHandle e) {
    return components && components->dependencies().contains(LayoutBodyId::element(e));
  };
  const auto topOf = [&](ElementHandle e) { return layout.placementOf(LayoutBodyId::element(e))->top; };
  const std::int64_t primaryTop = checkLayoutInt64(std::int64_t{48}, "Primary top");
  Tops tops;
  for (const ElementHandle root : p.roots) {
    const LayoutBodyId body = LayoutBodyId::element(root);
    if (expanded(root)) throw LayoutPolicyViolation("drop requires collapsed sources", {body});
    if (!p.serial) {
      const auto location = query.connectionOrderLocation(root);
      if (!location || !sameStoryline(location->storyline, p.storyline)) {
        throw LayoutStructuralError("connected drag requires the opened definition");
      }
    }
    // A serial root gives a delta of 0, so the bodies it carries keep their tops. A connected root
    // is treated as lifted to the Primary top, and its carried bodies shift by the same amount.
    const std::int64_t captureTop = p.serial ? primaryTop : topOf(root);
    const std::int64_t captureDelta =
        checked::sub_or_throw(primaryTop, captureTop, LayoutOverflow{"capture top delta"});
    const ElementHandle one[] = {root};
    for (const ConnectionRecord& c : query.connectionsInElementSubtrees(one, inStoryline)) {
      if (expanded(c.target())) {
        throw LayoutPolicyViolation("drop requires collapsed carried bodies", {LayoutBodyId::element(c.target())});
      }
      tops.set(LayoutBodyId::element(c.target()),
               checked::add_or_throw(topOf(c.target()), captureDelta, LayoutOverflow{"carried Primary top"}));
    }
  }
  for (const ElementHandle a : p.accompanyingRoots) {
    // With an insertion order the clip becomes a Primary member and what it carries shifts along:
    // a clip at top 148 gives 48 - 148 = -100, so a carried body at 210 is requested at 110.
    // Without one the clip stays connected and the tops are kept as they are.
    const std::int64_t delta =
        p.serialInsertionOrder ? checked::sub_or_throw(primaryTop, topOf(a), LayoutOverflow{"captured root top delta"})
                               : 0;
    std::vector<ElementHandle> items = {a};
    const ElementHandle one[] = {a};
    for (const ConnectionRecord& c : query.connectionsInElementSubtrees(one, inStoryline)) items.push_back(c.target());
    for (const ElementHandle item : items) {
      if (expanded(item)) {
        throw LayoutPolicyViolation("drop requires collapsed carried bodies", {LayoutBodyId::element(item)});
      }
      // A clip inserted into the storyline gets no requested top of its own. The expansion check
      // stands before this skip, so it covers that clip too.
      if (p.serialInsertionOrder && item == a) continue;
      tops.set(LayoutBodyId::element(item),
               checked::add_or_throw(topOf(item), delta, LayoutOverflow{"carried root top"}));
    }
  }
  return tops;
}

// Splices the runs to the drop index in turn, shifting the later runs the splice passes.
void spliceRuns(TimelineTransaction& t, const DropPlan& p) {
  // A copy, because the starts are rewritten as the splices go and the same plan may be applied
  // again by the second pass.
  std::vector<Run> pending = p.runs;
  std::int64_t a = p.effective;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Run run = pending[i];
    t.splice(run.count, p.storyline, a, p.storyline, run.start);
    const std::int64_t end = run.start + run.count;
    for (std::size_t j = i + 1; j < pending.size(); ++j) {
      std::int64_t& s = pending[j].start;
      // Forward move, with a counted before the removal: members A to F, a = 5, runs at 1 and 3.
      // Moving B gives A C D E B F, so D's start drops from 3 to 2; moving D then gives A C E B D
      // F. A run that already ends at a meets neither condition and shifts nothing.
      if (end < a) {
        if (end <= s && s < a) s -= run.count;
      } else if (a < run.start && a <= s && s < run.start) {
        s += run.count;
      }
    }
    // After a backward move the next run must land behind this one, so the index steps over it.
    // After a forward move the removal and the insertion cancel out and a still points behind the
    // run.
    if (a < run.start) a += run.count;
  }
}

// Moves the roots into place; the tail gap it grew, if any.
std::optional<ElementHandle> applyDropMovement(TimelineTransaction& t, TimelineKernel& kernel, const DropPlan& p) {
  std::optional<ElementHandle> gap;
  // The handle is returned because each pass grows its own gap, and moveWithAccompanyingRoots has
  // to match the two.
  if (p.tail) gap = detail::applyTailGap(t, kernel, p.query, p.storyline, *p.tail);
  if (p.serialInsertionOrder) {
    detail::applyMixedPrimaryInsertion(p.effective, p.query, *p.serialInsertionOrder, p.storyline, t);
    return gap;
  }
  if (p.serial) {
    spliceRuns(t, p);
    return gap;
  }
  for (std::size_t i = 0; i < p.roots.size(); ++i) {
    const ConnectionId id = p.connections[i]->id();
    // Each inserted clip pushes the index on by one: three roots dropped at 4 land at 4, 5 and 6
    // in the order given.
    const std::int64_t at = p.target.index + static_cast<std::int64_t>(i);
    t.runAtomically([&] { t.unlink(id, p.storyline, at); });
  }
  return gap;
}

// Moves the roots again and reconnects the accompanying roots where the first pass moved the
// reference root to.
TimelineVersionRef moveWithAccompanyingRoots(TimelineKernel& kernel, const DropPlan& p,
                                             const TimelineVersionRef& firstVersion,
                                             const std::optional<ElementHandle>& firstGap) {
  const TimelineQuery& query = p.query;
  const TimelineQuery& first = firstVersion->sharedQuery();
  // Shift of the reference root between the two versions, for example from 100 to 340, which is
  // 240. An accompanying clip at 150 lasting 30 then spans 390 to 420.
  const std::int64_t groupDelta =
      checked::sub_or_throw(first.localContext(*p.movementReference).start,
                            query.localContext(*p.movementReference).start, LayoutOverflow{"mixed group delta"});
  // Forks from the target version again, not from the first result. The first version serves as a
  // measurement, so the movement has to be repeated here before the clips are reattached.
  return detail::runForkedEdit(kernel, p.target.version, [&](TimelineTransaction& t) {
    const std::optional<ElementHandle> gap = applyDropMovement(t, kernel, p);
    for (const ElementHandle a : p.accompanyingRoots) {
      const ConnectionRecord c = *query.connectionForTarget(a);
      const std::int64_t start =
          checked::add_or_throw(query.localContext(a).start, groupDelta, LayoutOverflow{"accompanying start"});
      const std::int64_t end =
          checked::add_or_throw(start, query.element(a).duration(), LayoutOverflow{"accompanying end"});
      // Asks for an anchor at the same point inside the clip where it was attached before.
      const std::int64_t preferred = checked::add_or_throw(start, c.targetTime(), LayoutOverflow{"attachment"});
      const auto point = first.storylineAnchorPoint(p.storyline, start, end, preferred);
      if (!point) throw LayoutPolicyViolation("group drop has no legal connection anchor", {LayoutBodyId::element(a)});
      // The gap this pass grew is the one the first pass found.
      const ElementHandle anchor = firstGap && gap && point->anchor == *firstGap ? *gap : point->anchor;
      // The anchor may be found at another tick than the preferred one, so the attachment point
      // within the clip is worked out again from it.
      const std::int64_t targetTime = checked::sub_or_throw(point->tick, start, LayoutOverflow{"target attachment"});
      t.runAtomically(
          [&] { t.setConnectionPlacement(anchor, dropTicks(point->anchorTime), c.id(), dropTicks(targetTime)); });
    }
  });
}

}  // namespace

std::optional<LayoutConnectionEditPreview> LayoutPrimaryDropEdit::preview(
    TimelineLayoutEngine& engine, TimelineKernel& kernel, const TimelineLayoutSceneProjection& projection,
    const LayoutConnectionEditPreview* previousEdit) const {
  const std::optional<LayoutVersion> layout = engine.current();
  // Roots, index and tops are all read against one version, so engine, Kernel, projection and
  // target have to agree on it before anything is planned.
  if (!detail::isPublishedProjection(engine, layout, projection) || kernel.current() != target_.version ||
      projection.version() != target_.version || !sameStoryline(projection.definition(), target_.storyline)) {
    throw StateFailure("Primary drop requires the exact published target and projection");
  }
  DropPlan p{target_,
             roots_,
             accompanyingRoots_,
             movementReference_,
             serialInsertionOrder_,
             target_.version->sharedQuery(),
             target_.storyline};
  if (previousEdit != nullptr) {
    (void)previousEdit->interactionLayoutFor(*layout);
    // Carries the tail gap of the previous preview into this one; setTailGap at the end passes it
    // on again.
    p.tail = previousEdit->tailGap();
  }
  checkDropRoots(p);
  if (!accompanyingRoots_.empty()) checkAccompanyingRoots(p);
  if (serialInsertionOrder_) checkSerialInsertionOrder(p);
  p.effective = target_.index;
  if (p.serial) {
    planSerialRuns(p);
    // Nothing would change: a lone run {2, 2} dropped at 2, 3 or 4 has an effective index of 4,
    // its own end. With several runs the drop still gathers them, and a tail gap or an explicit
    // order is work of its own.
    if (!p.tail && !serialInsertionOrder_ && p.runs.size() == 1 && p.effective == p.runs[0].start + p.runs[0].count) {
      return std::nullopt;
    }
  } else if (p.query.connectionMovementRoots(roots_).size() != roots_.size()) {
    throw LayoutStructuralError("selected descendants cannot be inserted independently");
  }
  const Tops tops = capturedTops(p, *layout, engine.currentComponents());

  // Kept outside the lambda so that the second pass can recognise an anchor that is the first
  // pass's gap.
  std::optional<ElementHandle> firstGap;
  TimelineVersionRef version = detail::runForkedEdit(
      kernel, target_.version, [&](TimelineTransaction& t) { firstGap = applyDropMovement(t, kernel, p); });
  // With an insertion order the accompanying clips were already placed in the storyline by the
  // first pass, so there is nothing to reattach.
  if (!accompanyingRoots_.empty() && !serialInsertionOrder_) {
    version = moveWithAccompanyingRoots(kernel, p, version, firstGap);
  }
  LayoutConnectionEditPreview result = detail::preparePrimaryMovement(engine, kernel, projection, tops.list(), version);
  result.setTailGap(p.tail);
  return result;
}

}  // namespace velmor::timeline::layout
