/*
 * Checks how the rope editor joins, splits and changes ropes. The fixed tests pin shapes, shared
 * pages and failures on small ropes worked out by hand. The random test applies one sequence of
 * edits to a rope and to a plain vector, RopeModel, and expectMatches compares their answers after
 * each step. Edits hand back a root that must be attached again before its members are located.
 */
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "rope_fixture.hpp"
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

using rope_test::kStoryline;
using rope_test::leavesOf;
using rope_test::member;
using rope_test::members;
using rope_test::rope;

TEST(RopeEditing, ConcatWithAnAbsentSideReturnsTheOtherSideItself) {
  RopeEditor editor(RopeState::empty(), 32);
  const RopeRoot r = editor.buildUniform(members(3));
  const std::int64_t allocated = editor.metrics().pagesAllocated;
  EXPECT_EQ(editor.concat(r, nullptr), r);
  EXPECT_EQ(editor.concat(nullptr, r), r);
  EXPECT_FALSE(editor.concat(nullptr, nullptr));
  EXPECT_EQ(editor.metrics().pagesAllocated, allocated);
}

TEST(RopeEditing, NeighbouringLeavesMergeWhileTheyFitTheCapacity) {
  RopeEditor editor(RopeState::empty(), 32);
  // 20 + 12 members fill a leaf of 32 exactly and stay one leaf. 20 + 13 make 33 and need a branch
  // over two leaves, which has height 2 because a leaf counts as 1.
  const RopeRoot merged = editor.concat(editor.buildUniform(members(20)), editor.buildUniform(members(12, 20)));
  EXPECT_TRUE(merged->isLeaf());
  EXPECT_EQ(merged->count(), 32);
  const RopeRoot branch = editor.concat(editor.buildUniform(members(20)), editor.buildUniform(members(13, 20)));
  EXPECT_FALSE(branch->isLeaf());
  EXPECT_EQ(branch->height(), 2);

  // A merged leaf keeps the right side's transition, now inside the leaf.
  const RopeRoot withTransition = editor.concat(rope(editor, {10}), rope(editor, {10}, {4}, 1));
  ASSERT_TRUE(withTransition->isLeaf());
  EXPECT_EQ(asLeaf(*withTransition).transitionAdjustments(), (std::vector<std::int64_t>{0, 4}));
  EXPECT_EQ(asLeaf(*withTransition).effectStarts(), (std::vector<std::int64_t>{0, -4}));
  EXPECT_EQ(withTransition->span(), 16);
}

TEST(RopeEditing, ConcatDescendsTheTallerRopeAndKeepsItsUntouchedSubtrees) {
  RopeEditor editor(RopeState::empty(), 2);
  const RopeRoot four = editor.buildUniform(members(8));  // ((L1, L2), (L3, L4)), full leaves of 2
  ASSERT_EQ(four->height(), 3);
  // The new leaf L5 joins at the right edge, giving ((L3, L4), L5) of height 3 under a top of
  // height 4. Both old halves are shared and not copied, which the pointer comparisons below show.
  const RopeRoot joined = editor.concat(four, editor.buildUniform(members(2, 8)));
  EXPECT_EQ(joined->height(), 4);
  const RopeBranch& top = asBranch(*joined);
  EXPECT_EQ(top.left(), asBranch(*four).left());
  EXPECT_EQ(top.right()->height(), 3);
  EXPECT_EQ(asBranch(*top.right()).left(), asBranch(*four).right());
}

TEST(RopeEditing, BalancingRotatesAHeavySide) {
  RopeEditor editor(RopeState::empty(), 1);
  // Appending one leaf at a time would otherwise make a list.
  RopeRoot root;
  for (std::int32_t i = 0; i < 64; ++i) root = editor.concat(root, editor.buildUniform(std::vector{member(i)}));
  // A perfect tree over 64 leaves has height 7 and a list would reach 64, so the limit allows one
  // extra level.
  EXPECT_LE(root->height(), 8);
  std::vector<ElementHandle> seen;
  for (ElementHandle h : editor.handles(root)) seen.push_back(h);
  EXPECT_EQ(seen, members(64));
}

TEST(RopeEditing, SplitAtTheEndsReturnsTheInputAndBuildsNothing) {
  RopeEditor editor(RopeState::empty(), 4);
  const RopeRoot r = editor.buildUniform(members(10));
  const std::int64_t allocated = editor.metrics().pagesAllocated;
  // At 0 or at the count one side is null and the other is the input root itself. A null rope
  // splits into two nulls even at index 5, so only an existing rope has its index checked.
  EXPECT_EQ(editor.split(r, 0), (std::pair<RopeRoot, RopeRoot>{nullptr, r}));
  EXPECT_EQ(editor.split(r, 10), (std::pair<RopeRoot, RopeRoot>{r, nullptr}));
  EXPECT_EQ(editor.split(nullptr, 5), (std::pair<RopeRoot, RopeRoot>{nullptr, nullptr}));
  EXPECT_EQ(editor.metrics().pagesAllocated, allocated);
  try {
    (void)editor.split(r, 11);
    ADD_FAILURE();
  } catch (const RangeFailure& f) {
    EXPECT_EQ(f.name(), "index");
  }
  EXPECT_THROW((void)editor.split(r, -1), RangeFailure);
}

TEST(RopeEditing, SplittingAnOverlappingMemberOffKeepsItsAdjustment) {
  RopeEditor editor(RopeState::empty(), 32);
  const RopeRoot r = rope(editor, {10, 10}, {0, 4});
  auto [left, right] = editor.split(r, 1);
  // The transition belongs to the second member and leaves with it. That member keeps its overlap
  // of 4 although nothing precedes it now, so it starts at 0 - 4 = -4 in its own rope.
  EXPECT_EQ(left->transitionCount(), 0);
  EXPECT_FALSE(asLeaf(*left).hasEffectBounds());
  EXPECT_EQ(right->minimumMemberStart(), -4);
  EXPECT_EQ(right->leadingOverlap(), 4);
  editor.attachRoot(right, kStoryline);
  EXPECT_EQ(editor.locate(member(1)).position, -4);
}

TEST(RopeEditing, UpdateTransitionAdjustmentSetsTheWindow) {
  const struct {
    std::int64_t adjustment, start, end;
    std::int64_t windowStart, windowEnd;  // relative to the cut (10)
  } cases[] = {
      {-1, 0, 0, 0, 1},
      {6, -2, 3, -2, 3},
      {6, 0, 0, -6, 0},
  };
  // The cut is the end of the first member, at 10. Adjustment -1 covers [10, 11), the explicit
  // window covers [8, 13), and a start and end of 0 select the default, the whole overlap: [4, 10)
  // for an adjustment of 6.
  for (const auto& c : cases) {
    RopeEditor editor(RopeState::empty(), 32);
    const RopeRoot r = editor.updateTransitionAdjustment(rope(editor, {10, 10}), 1, c.adjustment, c.start, c.end);
    EXPECT_EQ(editor.transitionEffectsInTimeRange(r, 10 + c.windowStart, 10 + c.windowEnd).size(), 1u)
        << "adjustment " << c.adjustment;
    EXPECT_EQ(r->minimumEffectStart(), 10 + c.windowStart) << "adjustment " << c.adjustment;
    EXPECT_EQ(r->maximumEffectEnd(), 10 + c.windowEnd) << "adjustment " << c.adjustment;
  }
  RopeEditor editor(RopeState::empty(), 32);
  const RopeRoot removed = editor.updateTransitionAdjustment(rope(editor, {10, 10}, {0, 3}), 1, 0);
  EXPECT_FALSE(asLeaf(*removed).hasEffectBounds());
  EXPECT_EQ(editor.transitionCountInIndexRange(removed, 0, 2), 0);
  EXPECT_EQ(removed->span(), 20);
  try {
    (void)editor.updateTransitionAdjustment(removed, 0, -2);
    ADD_FAILURE();
  } catch (const ArgumentFailure& f) {
    EXPECT_EQ(f.name(), "adjustment");
    EXPECT_EQ(f.value(), "-2");
  }
  // The window 2 to 2 is empty and refused, whereas 0 to 0 stands for the default window.
  EXPECT_THROW((void)editor.updateTransitionAdjustment(removed, 0, 3, 2, 2), ArgumentFailure);
}

TEST(RopeEditing, UpdateDurationCopiesThePathAndRefusesNegativeDurations) {
  RopeEditor editor(RopeState::empty(), 2);
  const RopeRoot r = rope(editor, {1, 2, 3, 4});
  // The leaves hold {1, 2} and {3, 4}. Turning the 4 into 10 gives a span of 10 - 4 + 10 = 16,
  // while the left leaf is shared and the old root still spans 10.
  const RopeRoot updated = editor.updateDuration(r, 3, 10);
  EXPECT_EQ(updated->span(), 16);
  EXPECT_EQ(r->span(), 10);
  EXPECT_EQ(asBranch(*updated).left(), asBranch(*r).left());
  try {
    (void)editor.updateDuration(r, 0, -1);
    ADD_FAILURE();
  } catch (const ArgumentFailure& f) {
    EXPECT_EQ(f.name(), "duration");
    EXPECT_EQ(f.message(), "must not be negative");
    EXPECT_EQ(f.value(), "-1");
  }
  EXPECT_EQ(r->span(), 10);
  EXPECT_THROW((void)editor.updateDuration(r, 4, 1), IndexFailure);
}

// ---- Random edits against a plain vector --------------------------------------------------

struct ModelMember {
  ElementHandle handle;
  std::int64_t duration;
  // 0 means no transition, -1 a transition without overlap, and a positive value the overlap with
  // the member before.
  std::int64_t adjustment;
};

class RopeModel {
 public:
  std::vector<ModelMember> members;

  std::int64_t start(std::size_t i) const { return starts()[i]; }
  // The cut is where the member before ends. Durations {10, 10} with adjustments {0, 4} give
  // starts 0 and 10 - 4 = 6, then a cut of 16. An overlap on the first member puts its start below
  // zero, and one longer than the member before makes starts run backwards.
  std::vector<std::int64_t> starts() const {
    std::vector<std::int64_t> out;
    std::int64_t cut = 0;
    for (const auto& m : members) {
      const std::int64_t s = cut - overlapOf(m.adjustment);
      out.push_back(s);
      cut = s + m.duration;
    }
    return out;
  }
  // This is the last cut, which need not be the largest end: durations {10, 2} with an overlap of
  // 5 span 7, while the first member ends at 10.
  std::int64_t span() const {
    std::int64_t cut = 0;
    for (const auto& m : members) cut += m.duration - overlapOf(m.adjustment);
    return cut;
  }
};

class RandomEdits : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  std::mt19937 random{GetParam()};
  std::int64_t pick(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  }
};

INSTANTIATE_TEST_SUITE_P(Seeds, RandomEdits, ::testing::Values(1u, 2u, 3u, 4u));

RopeRoot buildFrom(RopeEditor& editor, const std::vector<ModelMember>& run) {
  std::vector<ElementHandle> handles;
  std::vector<std::int64_t> durations, adjustments;
  for (const auto& m : run) {
    handles.push_back(m.handle);
    durations.push_back(m.duration);
    adjustments.push_back(m.adjustment);
  }
  return detail::TestView::bulkBuild(editor, handles, std::span<const std::int64_t>(durations), std::nullopt,
                                     adjustments);
}

// The root must be attached in this editor, because locate walks up through parent records. A
// failed ASSERT leaves only this function, so the caller has to look at HasFailure itself.
void expectMatches(const RopeEditor& editor, const RopeRoot& root, const RopeModel& model, std::mt19937& random,
                   const std::string& step) {
  const auto n = static_cast<std::int64_t>(model.members.size());
  ASSERT_EQ(root ? root->count() : 0, n) << step;
  // An empty rope may be a null root, which the lines below would dereference.
  if (n == 0) return;
  const auto starts = model.starts();
  ASSERT_EQ(root->span(), model.span()) << step;
  std::int64_t leaves = 0;
  for (const auto* leaf : leavesOf(root)) leaves += leaf->count() > 0 ? 1 : 0;
  // Allows about twice the height of a perfect tree: 32 leaves may reach 2 * 5 + 2 = 12. The added
  // 2 leaves room for a single leaf, whose logarithm is 0.
  EXPECT_LE(root->height(), 2 * std::log2(static_cast<double>(leaves)) + 2) << step << ", leaves " << leaves;

  // Draws from the generator that also picks the edits, so adding or removing a probe changes the
  // later steps of a seed.
  auto any = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  for (int probe = 0; probe < 12; ++probe) {
    const auto i = static_cast<std::size_t>(any(0, n - 1));
    const auto where = editor.locate(model.members[i].handle);
    EXPECT_EQ(where.index, static_cast<std::int64_t>(i)) << step;
    EXPECT_EQ(where.position, starts[i]) << step;
    EXPECT_EQ(where.storylinePacked, kStoryline.packedKey()) << step;
    EXPECT_EQ(editor.elementAt(root, static_cast<std::int64_t>(i)), model.members[i].handle) << step;

    const std::int64_t k = any(0, n);
    std::int64_t span = 0, raw = 0, transitions = 0;
    // Member k's own overlap is not in the prefix: with durations {10, 10} and an overlap of 4 on
    // the second, k = 1 gives 10 although that member starts at 6. For k = 2 the span is 16 and
    // the raw span 20.
    for (std::int64_t j = 0; j < k; ++j) {
      span += model.members[static_cast<std::size_t>(j)].duration -
              overlapOf(model.members[static_cast<std::size_t>(j)].adjustment);
      raw += model.members[static_cast<std::size_t>(j)].duration;
    }
    EXPECT_EQ(editor.prefixSpan(root, k), span) << step << ", k " << k;
    EXPECT_EQ(editor.prefixRawSpan(root, k), raw) << step << ", k " << k;

    const std::int64_t a = any(0, n), b = any(a, n);
    std::vector<ElementHandle> positive;
    for (std::int64_t j = a; j < b; ++j) {
      const auto& m = model.members[static_cast<std::size_t>(j)];
      if (m.duration > 0) positive.push_back(m.handle);
      if (m.adjustment != 0) ++transitions;
    }
    EXPECT_EQ(editor.positiveDurationHandlesInIndexRange(root, a, b), positive) << step;
    EXPECT_EQ(editor.transitionCountInIndexRange(root, a, b), transitions) << step;

    const std::int64_t from = any(-10, model.span() + 10), to = any(from, model.span() + 20);
    std::vector<RopeRangeEntry> entries;
    std::optional<RopeInterval> startRange;
    for (std::size_t j = 0; j < model.members.size(); ++j) {
      const std::int64_t s = starts[j], e = s + model.members[j].duration;
      // A member that ends at from or starts at to is left out, and s < e drops members of
      // duration 0. The entry carries the member's own start, even when the window begins later.
      if (from < to && s < e && s < to && from < e) entries.push_back({model.members[j].handle, s});
      if (from <= s && s < to) {
        const auto at = static_cast<std::int64_t>(j);
        // The range runs from the first to the last index whose start is in the window. As starts
        // can run backwards, members in between may start outside it.
        startRange = startRange ? RopeInterval{startRange->start, at + 1} : RopeInterval{at, at + 1};
      }
    }
    EXPECT_EQ(editor.entriesInRange(root, from, to), entries) << step << " [" << from << ", " << to << ")";
    EXPECT_EQ(editor.memberStartIndexRange(root, from, to), startRange) << step << " [" << from << ", " << to << ")";
  }
}

TEST_P(RandomEdits, MatchAPlainVector) {
  RopeModel model;
  std::int32_t nextSlot = 0;
  auto fresh = [&](std::int64_t n) {
    std::vector<ModelMember> run;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t adjustment = pick(0, 5) == 0 ? pick(-1, 3) : 0;
      // Slots are never handed out twice, so a handle names one member for the whole run. An
      // adjustment that is drawn may still be 0.
      run.push_back({member(nextSlot++, static_cast<std::int32_t>(pick(1, 3))), pick(0, 20), adjustment});
    }
    return run;
  };
  RopeState state = RopeState::empty();
  auto editor = std::make_unique<RopeEditor>(state, 8);
  model.members = fresh(300);
  RopeRoot root = buildFrom(*editor, model.members);
  editor->attachRoot(root, kStoryline);

  for (int stepNumber = 0; stepNumber < 250; ++stepNumber) {
    const auto n = static_cast<std::int64_t>(model.members.size());
    const std::int64_t kind = pick(0, 5);
    std::string step = "step " + std::to_string(stepNumber) + " kind " + std::to_string(kind);
    // Small ropes only grow, since the edits below draw an index up to n - 1 and need a member to
    // work on.
    if (kind == 0 || n < 4) {  // insert a run
      const std::int64_t at = pick(0, n);
      auto run = fresh(pick(1, 40));
      auto [left, right] = editor->split(root, at);
      root = editor->concat(editor->concat(left, buildFrom(*editor, run)), right);
      model.members.insert(model.members.begin() + at, run.begin(), run.end());
    } else if (kind == 1) {  // remove a run and detach it
      const std::int64_t a = pick(0, n - 1), b = pick(a + 1, std::min(n, a + 30));
      auto [left, rest] = editor->split(root, a);
      // The rest begins at member a, so the run ends at b - a in its indexes.
      auto [cut, right] = editor->split(rest, b - a);
      editor->detachRoot(cut);
      root = editor->concat(left, right);
      model.members.erase(model.members.begin() + a, model.members.begin() + b);
    } else if (kind == 2) {  // move a run elsewhere
      const std::int64_t a = pick(0, n - 1), b = pick(a + 1, std::min(n, a + 30));
      auto [left, rest] = editor->split(root, a);
      auto [moved, right] = editor->split(rest, b - a);
      const RopeRoot remaining = editor->concat(left, right);
      // The target counts in the rope without the run, just as the vector erases the run before
      // inserting it. Moving every member leaves remaining null, and then 0 is the only target.
      const std::int64_t to = pick(0, remaining ? remaining->count() : 0);
      auto [x, y] = editor->split(remaining, to);
      root = editor->concat(editor->concat(x, moved), y);
      std::vector<ModelMember> run(model.members.begin() + a, model.members.begin() + b);
      model.members.erase(model.members.begin() + a, model.members.begin() + b);
      model.members.insert(model.members.begin() + to, run.begin(), run.end());
    } else if (kind == 3) {
      const std::int64_t i = pick(0, n - 1), d = pick(0, 30);
      root = editor->updateDuration(root, i, d);
      model.members[static_cast<std::size_t>(i)].duration = d;
    } else if (kind == 4) {
      const std::int64_t i = pick(0, n - 1), adj = pick(-1, 4);
      root = editor->updateTransitionAdjustment(root, i, adj);
      model.members[static_cast<std::size_t>(i)].adjustment = adj;
    } else {  // freeze and continue on the frozen state
      // Attaching comes before the freeze so that the state holds the parent records of this root.
      // The same root then goes on with the new editor, which keeps counting in the old metrics.
      editor->attachRoot(root, kStoryline);
      state = editor->freeze();
      editor = std::make_unique<RopeEditor>(state, 8, editor->sharedMetrics());
      step += " (frozen)";
    }
    // Pages built by an edit have no parent record until this call, and locate would fail on them.
    editor->attachRoot(root, kStoryline);
    expectMatches(*editor, root, model, random, step);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velmor::timeline
