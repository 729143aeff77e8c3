// Solving only the changed stacks against the whole solve, for stack orders the changed-stack path
// reads differently: a few bodies after many of another stack in identity order, an order against
// identity, and an order of several ascending runs in identity and in time.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "layout_solver_fixture.hpp"

namespace velmor::timeline::layout::layout_changed_stacks_test {
namespace {

using namespace solver_fixture;

// A chain of overlapping bodies in the given slot order, each starting a little after the one
// before it within its run; a run restarts in time at its first body.
std::vector<LayoutBody> chainOf(const std::vector<std::vector<int>>& runs, const LayoutStackKey& key) {
  std::vector<LayoutBody> out;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    std::int64_t start = static_cast<std::int64_t>(r) * 3;
    for (const int slot : runs[r]) {
      out.push_back(bodyOf(slot, start, start + 40 + slot % 7 * 5, 8 + slot % 5, key));
      start += 15;
    }
  }
  return out;
}

std::vector<int> slots(int first, int last) {
  std::vector<int> out;
  for (int s = first; first <= last ? s <= last : s >= last; s += first <= last ? 1 : -1) out.push_back(s);
  return out;
}

// The scene of chain with ten bodies above it, and its whole solve.
std::pair<LayoutScene, LayoutVersion> withTenAbove(const std::vector<LayoutBody>& chain, const LayoutPolicy& policy) {
  std::vector<LayoutBody> bodies = chain;
  const std::vector<LayoutBody> above = chainOf({slots(1001, 1010)}, kAbove);
  bodies.insert(bodies.end(), above.begin(), above.end());
  LayoutScene base = sceneOf(bodies);
  LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
  return {std::move(base), std::move(previous)};
}

TEST(TimelineLayoutSolver, ChangedStacksInEveryOrderEqualTheWholeSolve) {
  struct Case {
    std::string name;
    std::vector<LayoutBody> below;
    std::vector<LayoutBody> above;
  };
  const std::vector<Case> cases = {
      // The above stack's few bodies come after every below body in identity order.
      {"few bodies after many", chainOf({slots(1, 300)}, kBelow), chainOf({slots(1001, 1005)}, kAbove)},
      {"order against identity", chainOf({slots(1, 20)}, kBelow), chainOf({slots(400, 301)}, kAbove)},
      {"three runs", chainOf({slots(1, 20)}, kBelow),
       chainOf({slots(241, 280), slots(121, 160), slots(501, 540)}, kAbove)},
  };
  const LayoutPolicy policy = twoStacks();
  for (const Case& c : cases) {
    std::vector<LayoutBody> bodies = c.below;
    bodies.insert(bodies.end(), c.above.begin(), c.above.end());
    const LayoutScene base = sceneOf(bodies);
    const LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
    // A ripple of the above stack: its first body grows, every later one moves by as much.
    std::vector<LayoutBody> moved{c.above.front().copyWith(c.above.front().start(), c.above.front().end() + 9)};
    for (std::size_t i = 1; i < c.above.size(); ++i) {
      moved.push_back(c.above[i].copyWith(c.above[i].start() + 9, c.above[i].end() + 9));
    }
    const LayoutScene edited = base.delta({.upsertBodies = moved});
    ASSERT_EQ(edited.changedStacks().length(), 1) << c.name;
    const LayoutVersion whole = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, edited);
    expectSameLayout(whole, kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, edited), c.name);
  }
}

// A long staircase of 200 below, with an edit at body `at` that moves every later one by shift:
// the later bodies come back as the previous ones moved, in lanes and depth too where the edit
// lowers them, yet each is the whole solve's, and so is the way back.
TEST(TimelineLayoutSolver, ARunMovedByOneDeltaIsPlacedAsTheWholeSolve) {
  struct Case {
    std::string name;
    int at;
    std::int64_t grow;
    bool erase;
    // Where set, an unmoved body this long lies at this place in the order, reaching over the run.
    int reachingAt = -1;
    // Whether that body reached only its own ticks before, and grows over the run with the edit.
    bool grows = false;
  };
  const std::vector<Case> cases = {
      {"grows", 3, 9, false},
      {"shrinks, its first later bodies placed anew", 3, -20, false},
      {"erased, every later body a lane lower", 3, -15, true},
      {"grows late in the order", 150, 7, false},
      {"a later body outside the run reaches into it", 3, 9, false, 120},
      {"an earlier body outside the run reaches into it", 3, 9, false, 2},
      {"a later body outside the run grows into it", 3, 9, false, 120, true},
  };
  const LayoutPolicy policy = twoStacks();
  for (const Case& c : cases) {
    std::vector<LayoutBody> chain = chainOf({slots(1, 200)}, kBelow);
    if (c.reachingAt >= 0) {
      chain.insert(chain.begin() + c.reachingAt, bodyOf(900, 20, c.grows ? 30 : 2000, 5, kBelow));
    }
    const auto [base, previous] = withTenAbove(chain, policy);
    const LayoutBody& edited = chain[static_cast<std::size_t>(c.at)];
    LayoutSceneDelta delta;
    if (c.erase) {
      delta.removedBodies.push_back(edited.id());
      std::vector<LayoutBodyId> order;
      for (const LayoutBody& b : chain) {
        if (!(b.id() == edited.id())) order.push_back(b.id());
      }
      delta.upsertOrders.push_back(LayoutStackOrder{kBelow, LayoutOrderSequence::of(order), nullptr});
    } else {
      delta.upsertBodies.push_back(edited.copyWith(edited.start(), edited.end() + c.grow));
    }
    if (c.grows) delta.upsertBodies.push_back(bodyOf(900, 20, 2000, 5, kBelow));
    for (const LayoutBody& b : chain) {
      if (b.start() > edited.start() && !(b.id() == idOf(900)))
        delta.upsertBodies.push_back(b.copyWith(b.start() + c.grow, b.end() + c.grow));
    }
    const LayoutScene scene = base.delta(std::move(delta));
    const LayoutVersion changed = kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, scene);
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene), changed, c.name);
    LayoutSceneDelta back{.upsertBodies = chain};
    if (c.erase) {
      std::vector<LayoutBodyId> order;
      for (const LayoutBody& b : chain) order.push_back(b.id());
      back.upsertOrders.push_back(LayoutStackOrder{kBelow, LayoutOrderSequence::of(order), nullptr});
    }
    const LayoutScene undone = scene.delta(std::move(back));
    expectSameLayout(previous, kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, changed, undone),
                     c.name + ", undone");
  }
}

// The staircase's ripple as the projection hands it: the delta names the edited body and holds the
// later ones as one run moved by the shift, the order kept. The members are taken from the scene the
// delta made, not looked up in the previous one; each placement is still the whole solve's, and the
// way back (the run moved back) gives the previous layout.
TEST(TimelineLayoutSolver, ARunTheDeltaHoldsIsPlacedAsTheWholeSolve) {
  struct Case {
    std::string name;
    int at;
    std::int64_t grow;
    // Where set, an unmoved body this long lies at this place in the order, reaching over the run.
    int reachingAt = -1;
    // Where set, a short body the delta leaves in place lies at this place among the later ones.
    int stayingAt = -1;
  };
  const std::vector<Case> cases = {
      {"grows", 3, 9},
      {"a body left in place among the later ones", 3, 9, -1, 100},
      {"shrinks, its first later bodies placed anew", 3, -20},
      {"grows late in the order", 150, 7},
      {"a later body outside the run reaches into it", 3, 9, 120},
      {"an earlier body outside the run reaches into it", 3, 9, 2},
  };
  const LayoutPolicy policy = twoStacks();
  // base's bodies with edited (changed as named) and those moved, held as one run of kBelow.
  const auto rippled = [](const LayoutScene& base, const LayoutBody& edited, const std::vector<LayoutBody>& moved,
                          std::int64_t shift) {
    std::vector<std::pair<LayoutBodyId, LayoutBody>> written{{edited.id(), edited}};
    LayoutSceneRunSet runs{{LayoutSceneRun{kBelow, shift}}, {}};
    for (const LayoutBody& b : moved) {
      written.emplace_back(b.id(), b);
      runs.members.push_back(b.id());
    }
    std::ranges::sort(runs.members);
    return base.deltaWithGivenBodiesInternal({}, base.storedBodies().updatedAll(std::move(written)),
                                             PersistentLayoutSet<LayoutBodyId>::of(std::vector{edited.id()}), {kBelow},
                                             std::make_shared<const LayoutSceneRunSet>(std::move(runs)));
  };
  for (const Case& c : cases) {
    std::vector<LayoutBody> chain = chainOf({slots(1, 200)}, kBelow);
    if (c.reachingAt >= 0) chain.insert(chain.begin() + c.reachingAt, bodyOf(900, 20, 2000, 5, kBelow));
    if (c.stayingAt >= 0) {
      const std::int64_t start = chain[static_cast<std::size_t>(c.stayingAt)].start();
      chain.insert(chain.begin() + c.stayingAt, bodyOf(901, start, start + 10, 5, kBelow));
    }
    const auto [base, previous] = withTenAbove(chain, policy);
    const LayoutBody& edited = chain[static_cast<std::size_t>(c.at)];
    std::vector<LayoutBody> later;
    std::vector<LayoutBody> moved;
    for (const LayoutBody& b : chain) {
      if (b.start() <= edited.start() || b.id() == idOf(900) || b.id() == idOf(901)) continue;
      later.push_back(b);
      moved.push_back(b.copyWith(b.start() + c.grow, b.end() + c.grow));
    }
    const LayoutScene scene = rippled(base, edited.copyWith(edited.start(), edited.end() + c.grow), moved, c.grow);
    ASSERT_EQ(std::ssize(scene.changedBodies().members()), std::ssize(moved)) << c.name;
    const LayoutVersion changed = kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, scene);
    expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene), changed, c.name);
    const LayoutScene undone = rippled(scene, edited, later, -c.grow);
    expectSameLayout(previous, kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, changed, undone),
                     c.name + ", undone");
  }
}

// A body left in place that ends one tick into where the run's first body lay held that body a lane
// up; grown away from it, the run's first body comes down, as the whole solve places it.
TEST(TimelineLayoutSolver, ARunLeavingABodyThatEndedJustInsideItIsSolvedAgain) {
  std::vector<LayoutBody> chain = {bodyOf(1, 0, 10, 6), bodyOf(2, 5, 21, 6), bodyOf(3, 10, 20, 6)};
  for (int slot = 4; slot < 104; ++slot) chain.push_back(bodyOf(slot, 10 * (slot - 2), 10 * (slot - 1), 6));
  const LayoutPolicy policy = twoStacks();
  const LayoutScene base = sceneOf(chain);
  const LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
  ASSERT_GT(previous.placementOf(idOf(4))->lane, previous.placementOf(idOf(5))->lane);
  LayoutSceneDelta delta;
  delta.upsertBodies.push_back(chain[2].copyWith(10, 25));
  for (std::size_t i = 3; i < chain.size(); ++i)
    delta.upsertBodies.push_back(chain[i].copyWith(chain[i].start() + 5, chain[i].end() + 5));
  const LayoutScene scene = base.delta(std::move(delta));
  const LayoutVersion changed = kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, scene);
  expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene), changed, "grown");
}

// Both stacks changed, their bodies found in one walk: orders that interleave in identity, one
// against it, give the whole solve's layout, and a faulty order the whole solve's first fault.
TEST(TimelineLayoutSolver, TwoChangedStacksEqualTheWholeSolveAndItsFaults) {
  const LayoutPolicy policy = twoStacks();
  std::vector<int> belowSlots;
  std::vector<int> aboveSlots;
  for (int s = 1; s <= 120; ++s) (s % 3 == 0 ? aboveSlots : belowSlots).push_back(s);
  std::ranges::reverse(aboveSlots);
  std::vector<LayoutBody> bodies = chainOf({belowSlots}, kBelow);
  const std::vector<LayoutBody> above = chainOf({aboveSlots}, kAbove);
  bodies.insert(bodies.end(), above.begin(), above.end());
  const LayoutScene base = sceneOf(bodies);
  const LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
  // Every body of both stacks moves later and the first of each grows.
  std::vector<LayoutBody> moved;
  for (const LayoutBody& b : bodies) {
    const bool first = b.id() == idOf(belowSlots.front()) || b.id() == idOf(aboveSlots.front());
    moved.push_back(first ? b.copyWith(b.start(), b.end() + 11) : b.copyWith(b.start() + 11, b.end() + 11));
  }
  const LayoutScene edited = base.delta({.upsertBodies = moved});
  ASSERT_EQ(edited.changedStacks().length(), 2);
  expectSameLayout(kTimelineLayoutSolver.solve(nullptr, nullptr, policy, edited),
                   kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, edited), "moved");

  const auto orderOf = [](const LayoutStackKey& key, const std::vector<int>& slots) {
    std::vector<LayoutBodyId> ids;
    for (const int s : slots) ids.push_back(idOf(s));
    return LayoutStackOrder{key, LayoutOrderSequence::of(ids), nullptr};
  };
  std::vector<int> belowReversed = belowSlots;
  std::ranges::reverse(belowReversed);
  struct Case {
    std::string name;
    std::vector<int> below;
    std::vector<int> above;
    std::string message;
  };
  std::vector<int> missing = belowReversed;
  missing.insert(missing.begin() + 40, 900);
  std::vector<int> other = belowReversed;
  other.insert(other.begin() + 7, aboveSlots[5]);
  const std::vector<Case> cases = {
      {"a missing body late in the order", missing, aboveSlots,
       "order references missing body " + idOf(900).toString()},
      {"a body of the other stack", other, aboveSlots,
       "body " + idOf(aboveSlots[5]).toString() + " occurs in the wrong stack"},
  };
  for (const Case& c : cases) {
    const LayoutScene scene =
        base.delta({.upsertBodies = moved, .upsertOrders = {orderOf(kBelow, c.below), orderOf(kAbove, c.above)}});
    const auto whole = [&] { (void)kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene); };
    const auto changed = [&] { (void)kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, scene); };
    EXPECT_EQ(failureOf<LayoutStructuralError>(whole), c.message) << c.name;
    EXPECT_EQ(failureOf<LayoutStructuralError>(changed), c.message) << c.name;
  }
}

// Two stacks solved: 300 bodies below and 150 above, interleaved in identity (every third slot
// above), the above one's order against identity where asked.
struct TwoChains {
  std::vector<LayoutBody> below;
  std::vector<LayoutBody> above;
  std::vector<LayoutBody> bodies;
  LayoutScene base;
  LayoutVersion previous;
};
TwoChains twoChainsOf(const LayoutPolicy& policy, bool aboveAgainstIdentity) {
  std::vector<int> belowSlots;
  std::vector<int> aboveSlots;
  for (int s = 1; s <= 450; ++s) (s % 3 == 0 ? aboveSlots : belowSlots).push_back(s);
  if (aboveAgainstIdentity) std::ranges::reverse(aboveSlots);
  std::vector<LayoutBody> below = chainOf({belowSlots}, kBelow);
  std::vector<LayoutBody> above = chainOf({aboveSlots}, kAbove);
  std::vector<LayoutBody> bodies = below;
  bodies.insert(bodies.end(), above.begin(), above.end());
  LayoutScene base = sceneOf(bodies);
  LayoutVersion previous = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, base);
  return {std::move(below), std::move(above), std::move(bodies), std::move(base), std::move(previous)};
}

// The bodies (but those left out, ascending) whose placement now reads otherwise than then, or
// that are gone, ascending.
std::vector<LayoutBodyId> placedOtherwise(const std::vector<LayoutBody>& bodies, const LayoutVersion& then,
                                          const LayoutVersion& now, const std::vector<LayoutBodyId>& leftOut = {}) {
  std::vector<LayoutBodyId> ids;
  for (const LayoutBody& b : bodies) {
    if (std::ranges::binary_search(leftOut, b.id())) continue;
    const LayoutLocalPlacementRef before = then.localPlacement(b.id());
    const LayoutLocalPlacementRef after = now.localPlacement(b.id());
    if (after == nullptr || !after.readsAs(before.value())) ids.push_back(b.id());
  }
  std::ranges::sort(ids);
  return ids;
}

// An erase near the start of each stack given moves every later body a lane lower, each body named
// on its own: the framed runs' members are listed as differing, merged with the others in identity
// order, as the bodies whose placement reads differently from the previous layout's. Two stacks
// interleave in identity (read through both runs' heads), one stack alone, and a stack against
// identity (its members in many runs).
TEST(TimelineLayoutSolver, AFramedRippleListsTheBodiesItMoves) {
  struct Case {
    std::string name;
    bool bothStacks;
    bool aboveAgainstIdentity;
  };
  const std::vector<Case> cases{
      {"two stacks interleaved", true, false},
      {"one stack", false, false},
      {"a stack against identity", true, true},
  };
  const LayoutPolicy policy = twoStacks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoChains two = twoChainsOf(policy, c.aboveAgainstIdentity);
    const auto& [below, above, bodies, base, previous] = two;
    LayoutSceneDelta delta;
    const auto erase = [&](const std::vector<LayoutBody>& chain, const LayoutStackKey& key) {
      const LayoutBody& erased = chain[3];
      delta.removedBodies.push_back(erased.id());
      std::vector<LayoutBodyId> order;
      for (const LayoutBody& b : chain) {
        if (b.id() == erased.id()) continue;
        order.push_back(b.id());
        if (b.start() > erased.start()) delta.upsertBodies.push_back(b.copyWith(b.start() - 15, b.end() - 15));
      }
      delta.upsertOrders.push_back(LayoutStackOrder{key, LayoutOrderSequence::of(order), nullptr});
    };
    erase(below, kBelow);
    if (c.bothStacks) erase(above, kAbove);
    const LayoutScene scene = base.delta(std::move(delta));
    std::optional<std::vector<LayoutBodyId>> differing;
    const LayoutVersion changed =
        kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, scene, &differing);
    const LayoutVersion whole = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene);
    expectSameLayout(whole, changed, c.name);
    ASSERT_TRUE(differing.has_value());
    EXPECT_EQ(*differing, placedOtherwise(bodies, previous, whole));
  }
}

// The same erase in both stacks as the projection hands it: each stack's later bodies held as one
// run moved by the shift, but every tenth of them named on its own (as caption cues are). Those
// named are framed yet outside the scene's runs in both stacks: both framed runs are read through
// their heads, and each named one that moved is listed as differing, in identity order.
TEST(TimelineLayoutSolver, FramedBodiesNamedInTwoStacksAreListedAsDiffering) {
  const LayoutPolicy policy = twoStacks();
  const TwoChains two = twoChainsOf(policy, false);
  const auto& [below, above, bodies, base, previous] = two;
  LayoutSceneDelta changes;
  PersistentLayoutMap<LayoutBodyId, LayoutBody> stored = base.storedBodies();
  std::vector<LayoutBodyId> named;
  LayoutSceneRunSet runs{{LayoutSceneRun{kBelow, -15}, LayoutSceneRun{kAbove, -15}}, {}};
  for (const auto* chain : {&below, &above}) {
    const LayoutBody& erased = (*chain)[3];
    stored = stored.removed(erased.id());
    named.push_back(erased.id());
    std::vector<LayoutBodyId> order;
    int later = 0;
    for (const LayoutBody& b : *chain) {
      if (b.id() == erased.id()) continue;
      order.push_back(b.id());
      if (b.start() <= erased.start()) continue;
      stored = stored.updated(b.id(), b.copyWith(b.start() - 15, b.end() - 15));
      (later++ % 10 == 5 ? named : runs.members).push_back(b.id());
    }
    changes.upsertOrders.push_back(
        LayoutStackOrder{(chain == &below ? kBelow : kAbove), LayoutOrderSequence::of(order), nullptr});
  }
  std::ranges::sort(named);
  std::ranges::sort(runs.members);
  const std::vector<LayoutBodyId> members = runs.members;
  const LayoutScene scene =
      base.deltaWithGivenBodiesInternal(changes, stored, PersistentLayoutSet<LayoutBodyId>::of(named), {kBelow, kAbove},
                                        std::make_shared<const LayoutSceneRunSet>(std::move(runs)));
  std::optional<std::vector<LayoutBodyId>> differing;
  const LayoutVersion changed = kTimelineLayoutSolver.solveChangedStacks(nullptr, policy, previous, scene, &differing);
  const LayoutVersion whole = kTimelineLayoutSolver.solve(nullptr, nullptr, policy, scene);
  expectSameLayout(whole, changed, "erased in both");
  ASSERT_TRUE(differing.has_value());
  EXPECT_EQ(*differing, placedOtherwise(bodies, previous, whole, members));
}

}  // namespace
}  // namespace velmor::timeline::layout::layout_changed_stacks_test
