// Solving only the changed stacks against the whole solve, for stack orders the changed-stack path
// reads differently: a few bodies after many of another stack in identity order, an order against
// identity, and an order of several ascending runs in identity and in time.

#include <string>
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

}  // namespace
}  // namespace velmor::timeline::layout::layout_changed_stacks_test
