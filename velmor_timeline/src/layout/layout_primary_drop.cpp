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

RationalTime ticks(std::int64_t t) { return TimelineClock::fromTicks(t); }

struct Run {
  std::int64_t start;
  std::int64_t count;
};

// Requested tops in first-set order; a later entry for the same body replaces the earlier value.
class Tops {
 public:
  void set(const LayoutBodyId& id, std::int64_t top) {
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

}  // namespace

std::optional<LayoutConnectionEditPreview> LayoutPrimaryDropEdit::preview(
    TimelineLayoutEngine& engine, TimelineKernel& kernel, const TimelineLayoutSceneProjection& projection,
    const LayoutConnectionEditPreview* previousEdit) const {
  const std::optional<LayoutVersion> layout = engine.current();
  if (!detail::isPublishedProjection(engine, layout, projection) || kernel.current() != target_.version ||
      projection.version() != target_.version || !sameStoryline(projection.definition(), target_.storyline)) {
    throw StateFailure("Primary drop requires the exact published target and projection");
  }
  std::optional<LayoutTailGapProgress> tail;
  if (previousEdit != nullptr) {
    (void)previousEdit->interactionLayoutFor(*layout);
    tail = previousEdit->tailGap();
  }
  const TimelineQuery& query = target_.version->sharedQuery();
  const StorylineHandle storyline = target_.storyline;
  const auto inStoryline = [storyline](StorylineHandle s) { return sameStoryline(s, storyline); };

  std::unordered_set<ElementHandle> rootSet(roots_.begin(), roots_.end());
  if (roots_.empty() || rootSet.size() != roots_.size()) {
    throw LayoutStructuralError("drop requires unique movement roots");
  }
  std::vector<std::optional<ConnectionRecord>> connections;
  for (const ElementHandle root : roots_) connections.push_back(query.connectionForTarget(root));
  const bool serial = !connections.front().has_value();
  if (!serial) detail::requireUnconnectedPrimaryTransfer(query, roots_);
  for (const auto& c : connections) {
    if (c.has_value() == serial)
      throw LayoutStructuralError("mixed serial/connected drop needs an explicit group plan");
  }

  if (!accompanyingRoots_.empty()) {
    const char* const invalid = "invalid accompanying connection roots";
    if (!serial || !movementReference_ || !rootSet.contains(*movementReference_)) throw LayoutStructuralError(invalid);
    const std::unordered_set<ElementHandle> unique(accompanyingRoots_.begin(), accompanyingRoots_.end());
    if (unique.size() != accompanyingRoots_.size() ||
        query.connectionMovementRoots(accompanyingRoots_).size() != accompanyingRoots_.size()) {
      throw LayoutStructuralError(invalid);
    }
    for (const ElementHandle a : accompanyingRoots_) {
      if (!isLiveConnectedClip(query, a) || !inStoryline(query.localContext(a).storyline)) {
        throw LayoutStructuralError("accompanying root must be connected in the opened definition");
      }
      for (std::optional<ElementHandle> at = a; at;) {
        if (rootSet.contains(*at)) throw LayoutStructuralError("a carried descendant cannot also move independently");
        const auto c = query.isLive(*at) ? query.connectionForTarget(*at) : std::nullopt;
        at = c ? std::optional<ElementHandle>(c->anchor()) : std::nullopt;
      }
    }
  }
  if (serialInsertionOrder_) {
    std::unordered_set<ElementHandle> expected = rootSet;
    expected.insert(accompanyingRoots_.begin(), accompanyingRoots_.end());
    const std::unordered_set<ElementHandle> given(serialInsertionOrder_->begin(), serialInsertionOrder_->end());
    if (!serial || accompanyingRoots_.empty() || given.size() != serialInsertionOrder_->size() || given != expected) {
      throw LayoutStructuralError("invalid mixed Primary insertion order");
    }
  }

  std::vector<Run> runs;
  std::int64_t effective = target_.index;
  if (serial) {
    std::optional<std::int64_t> previous;
    for (const ElementHandle root : roots_) {
      const StorylinePosition at = query.positionOf(root);
      if (!sameStoryline(at.storyline, storyline) || (previous && at.index <= *previous)) {
        throw LayoutStructuralError("serial drag requires opened-definition members in timeline order");
      }
      if (previous && at.index == *previous + 1) {
        ++runs.back().count;
      } else {
        runs.push_back(Run{at.index, 1});
      }
      previous = at.index;
    }
    for (const Run& run : runs) {
      if (effective >= run.start && effective <= run.start + run.count) effective = run.start + run.count;
    }
    if (!tail && !serialInsertionOrder_ && runs.size() == 1 && effective == runs[0].start + runs[0].count) {
      return std::nullopt;
    }
  } else if (query.connectionMovementRoots(roots_).size() != roots_.size()) {
    throw LayoutStructuralError("selected descendants cannot be inserted independently");
  }

  const TimelineLayoutComponentsRef components = engine.currentComponents();
  const auto expanded = [&](ElementHandle e) {
    return components && components->dependencies().contains(LayoutBodyId::element(e));
  };
  const auto topOf = [&](ElementHandle e) { return layout->placementOf(LayoutBodyId::element(e))->top; };
  const std::int64_t primaryTop = checkLayoutInt64(std::int64_t{48}, "Primary top");
  Tops tops;
  for (const ElementHandle root : roots_) {
    const LayoutBodyId body = LayoutBodyId::element(root);
    if (expanded(root)) throw LayoutPolicyViolation("drop requires collapsed sources", {body});
    if (!serial) {
      const auto location = query.connectionOrderLocation(root);
      if (!location || !sameStoryline(location->storyline, storyline)) {
        throw LayoutStructuralError("connected drag requires the opened definition");
      }
    }
    const std::int64_t captureTop = serial ? primaryTop : topOf(root);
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
  for (const ElementHandle a : accompanyingRoots_) {
    const std::int64_t delta =
        serialInsertionOrder_ ? checked::sub_or_throw(primaryTop, topOf(a), LayoutOverflow{"captured root top delta"})
                              : 0;
    std::vector<ElementHandle> items = {a};
    const ElementHandle one[] = {a};
    for (const ConnectionRecord& c : query.connectionsInElementSubtrees(one, inStoryline)) items.push_back(c.target());
    for (const ElementHandle item : items) {
      if (expanded(item)) {
        throw LayoutPolicyViolation("drop requires collapsed carried bodies", {LayoutBodyId::element(item)});
      }
      if (serialInsertionOrder_ && item == a) continue;
      tops.set(LayoutBodyId::element(item),
               checked::add_or_throw(topOf(item), delta, LayoutOverflow{"carried root top"}));
    }
  }

  const auto applyMovement = [&](TimelineTransaction& t) -> std::optional<ElementHandle> {
    std::optional<ElementHandle> gap;
    if (tail) gap = detail::applyTailGap(t, kernel, query, storyline, *tail);
    if (serialInsertionOrder_) {
      detail::applyMixedPrimaryInsertion(effective, query, *serialInsertionOrder_, storyline, t);
      return gap;
    }
    if (serial) {
      std::vector<Run> pending = runs;
      std::int64_t a = effective;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const Run run = pending[i];
        t.splice(run.count, storyline, a, storyline, run.start);
        const std::int64_t end = run.start + run.count;
        for (std::size_t j = i + 1; j < pending.size(); ++j) {
          std::int64_t& s = pending[j].start;
          if (end < a) {
            if (end <= s && s < a) s -= run.count;
          } else if (a < run.start && a <= s && s < run.start) {
            s += run.count;
          }
        }
        if (a < run.start) a += run.count;
      }
      return gap;
    }
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      const ConnectionId id = connections[i]->id();
      const std::int64_t at = target_.index + static_cast<std::int64_t>(i);
      t.runAtomically([&] { t.unlink(id, storyline, at); });
    }
    return gap;
  };

  std::optional<ElementHandle> firstGap;
  TimelineVersionRef version =
      detail::runForkedEdit(kernel, target_.version, [&](TimelineTransaction& t) { firstGap = applyMovement(t); });
  if (!accompanyingRoots_.empty() && !serialInsertionOrder_) {
    const TimelineQuery& first = version->sharedQuery();
    const std::int64_t groupDelta =
        checked::sub_or_throw(first.localContext(*movementReference_).start,
                              query.localContext(*movementReference_).start, LayoutOverflow{"mixed group delta"});
    version = detail::runForkedEdit(kernel, target_.version, [&](TimelineTransaction& t) {
      const std::optional<ElementHandle> gap = applyMovement(t);
      for (const ElementHandle a : accompanyingRoots_) {
        const ConnectionRecord c = *query.connectionForTarget(a);
        const std::int64_t start =
            checked::add_or_throw(query.localContext(a).start, groupDelta, LayoutOverflow{"accompanying start"});
        const std::int64_t end =
            checked::add_or_throw(start, query.element(a).duration(), LayoutOverflow{"accompanying end"});
        const std::int64_t preferred = checked::add_or_throw(start, c.targetTime(), LayoutOverflow{"attachment"});
        const auto point = first.storylineAnchorPoint(storyline, start, end, preferred);
        if (!point)
          throw LayoutPolicyViolation("group drop has no legal connection anchor", {LayoutBodyId::element(a)});
        // The gap this pass grew is the one the first pass found.
        const ElementHandle anchor = firstGap && gap && point->anchor == *firstGap ? *gap : point->anchor;
        const std::int64_t targetTime = checked::sub_or_throw(point->tick, start, LayoutOverflow{"target attachment"});
        t.runAtomically([&] { t.setConnectionPlacement(anchor, ticks(point->anchorTime), c.id(), ticks(targetTime)); });
      }
    });
  }
  LayoutConnectionEditPreview result = detail::preparePrimaryMovement(engine, kernel, projection, tops.list(), version);
  result.setTailGap(tail);
  return result;
}

}  // namespace velmor::timeline::layout
