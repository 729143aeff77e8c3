/*
 * Exercises the rope that keeps a storyline's members in leaf and branch pages. An editor starts
 * from a state, builds or edits pages, ties a root to a storyline with attachRoot, and publishes
 * the result with freeze; a new editor over that state then reads it back. Page ids come from a
 * counter carried in the state, so ids continue from one editor to the next. The tests cover page
 * shape, the sums kept on each page, member lookup, isolation between states, and the failures
 * raised for bad or oversized input.
 */
#include <limits>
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

TEST(RopeStructure, EmptyBuildAllocatesNothingAndRootsOfNothingAreIgnored) {
  RopeEditor editor(RopeState::empty(), 32);
  EXPECT_FALSE(editor.build({}, {}));
  EXPECT_FALSE(editor.buildUniform({}));
  // The counter starts at 1 and moves once per page, so a value still at 1 shows that the empty
  // builds used up no id.
  EXPECT_EQ(editor.nextPageId(), 1);
  EXPECT_EQ(editor.metrics().pagesAllocated, 0);
  editor.attachRoot(nullptr, kStoryline);
  editor.detachRoot(nullptr);
  const RopeState state = editor.freeze();
  EXPECT_TRUE(state.pages.isEmpty());
  EXPECT_TRUE(state.parents.isEmpty());
  EXPECT_EQ(state.nextPageId, 1);
}

TEST(RopeStructure, BulkBuildCutsFullLeavesAndPairsThemBottomUp) {
  RopeEditor editor(RopeState::empty(), 32);
  const RopeRoot root = editor.buildUniform(members(33));
  // 33 members at 32 a leaf give 32 + 1: the last leaf takes the remainder instead of the members
  // being spread evenly.
  ASSERT_TRUE(root);
  EXPECT_EQ(root->height(), 2);
  const auto leaves = leavesOf(root);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0]->count(), 32);
  EXPECT_EQ(leaves[1]->count(), 1);

  // Five leaves: ((L1, L2), (L3, L4)) paired with L5 carried up unchanged.
  const RopeRoot five = editor.buildUniform(members(5 * 32, 100));
  // Pairing gives two branches of height 2, then one of height 3. L5 has no partner in either
  // round and joins at the top as a bare leaf, so sibling heights may differ by more than one.
  EXPECT_EQ(asBranch(*five).left()->height(), 3);
  EXPECT_EQ(asBranch(*five).right()->height(), 1);
  EXPECT_EQ(five->count(), 160);
}

TEST(RopeStructure, LeafAggregatesFollowSpanCoordinates) {
  RopeEditor editor(RopeState::empty(), 32);
  // The adjustment 5 pulls the second member back over the first: it starts at 10 - 5 = 5 and ends
  // at 5 + 3 = 8. Span is therefore 8, while the raw span ignores overlap and stays 10 + 3 = 13.
  const RopeRoot leaf = rope(editor, {10, 3}, {0, 5});
  ASSERT_TRUE(leaf->isLeaf());
  EXPECT_EQ(leaf->span(), 8);
  EXPECT_EQ(leaf->rawSpan(), 13);
  EXPECT_EQ(leaf->transitionCount(), 1);
  EXPECT_EQ(leaf->minimumMemberStart(), 0);
  EXPECT_EQ(asLeaf(*leaf).memberStart(1), 5);
  EXPECT_EQ(leaf->maximumMemberEnd(), 10);
  // The first member runs to 10, past the span of 8. Code that looks for members by time can't
  // take the span as the last occupied tick; the overhang bounds 5..10 mark the stretch to check.
  EXPECT_TRUE(leaf->hasOverlapOverhang());
  EXPECT_EQ(leaf->minimumOverlapOverhangStart(), 5);
  EXPECT_EQ(leaf->maximumOverlapOverhangEnd(), 10);
  EXPECT_EQ(leaf->minimumEffectStart(), 5);
  EXPECT_EQ(leaf->maximumEffectEnd(), 10);
  // Leading overlap belongs to the first member, whose adjustment is 0; the second member's 5
  // stays internal to the leaf.
  EXPECT_EQ(leaf->leadingOverlap(), 0);
}

TEST(RopeStructure, BranchAggregatesShiftTheRightChildByTheLeftSpan) {
  RopeEditor editor(RopeState::empty(), 1);
  // One member a leaf: the same leaf example split over two leaves under one branch.
  const RopeRoot root = rope(editor, {10, 3}, {0, 5});
  ASSERT_FALSE(root->isLeaf());
  RopeEditor single(RopeState::empty(), 32);
  const RopeRoot leaf = rope(single, {10, 3}, {0, 5});
  // Comparing the whole aggregate ties the branch formula to the leaf formula: where the members
  // are cut into pages must not change a result. The right leaf's positions count from its own
  // start, so the left span of 10 is added, as in 10 - 5 = 5 for the second member's start.
  EXPECT_EQ(root->aggregates(), leaf->aggregates());
  EXPECT_EQ(root->count(), 2);
  EXPECT_EQ(root->leadingOverlap(), 0);
}

TEST(RopeStructure, TransitionEffectWindows) {
  RopeEditor editor(RopeState::empty(), 32);
  // -1 without bounds: the window [0, 1) after the cut.
  const RopeRoot noOverlap = rope(editor, {10, 10}, {0, -1});
  // Both lists hold one entry per member. A member without a transition keeps 0 and 0, and the
  // window of the other is relative to its own start.
  EXPECT_EQ(asLeaf(*noOverlap).effectStarts(), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(asLeaf(*noOverlap).effectEnds(), (std::vector<std::int64_t>{0, 1}));
  // The window is moved to the second member's start at 10, giving 10 + 0 and 10 + 1. The encoding
  // -1 marks a transition but takes nothing off the span, which stays 10 + 10.
  EXPECT_EQ(noOverlap->minimumEffectStart(), 10);
  EXPECT_EQ(noOverlap->maximumEffectEnd(), 11);
  EXPECT_EQ(noOverlap->span(), 20);

  // A leaf without transitions drops effect lists given to it.
  const auto plain = RopeLeaf::takeOwnership(7, members(2), {1, 2}, {0, 0}, {-1, -1}, {1, 1});
  // Both adjustments are 0, so neither member has a transition. Had the lists been kept, the first
  // window would have given a minimum of -1 instead of 0.
  EXPECT_FALSE(plain->hasEffectBounds());
  EXPECT_EQ(plain->minimumEffectStart(), 0);

  // The window [2, 2) holds no tick. Supplied bounds are checked even for -1, which can also do
  // without them.
  try {
    (void)RopeLeaf::takeOwnership(8, members(2), {1, 2}, {0, -1}, {0, 2}, {0, 2});
    // Without this line a call that fails to throw would leave the test green, since the checks
    // sit in the handler.
    ADD_FAILURE() << "empty window accepted";
  } catch (const ArgumentFailure& f) {
    EXPECT_EQ(f.message(), "transition effect bounds must be non-empty");
    EXPECT_FALSE(f.name());
  }
}

TEST(RopeStructure, LeafArraysAreValidated) {
  const std::vector<std::int64_t> none;
  // Each row is meant to break one rule, so the message shows which check fired. An overlap such
  // as 3 has no default window and needs bounds, unlike -1. In the last row [4, 4) is at fault;
  // the [0, 0) before it belongs to a member without a transition.
  struct Case {
    const char* what;
    std::vector<std::int64_t> durations, adjustments, starts, ends;
    const char* message;
  } cases[] = {
      {"empty", {}, {}, {}, {}, "rope leaf arrays must have the same non-zero length"},
      {"unequal", {1, 2}, {0}, {}, {}, "rope leaf arrays must have the same non-zero length"},
      {"short effect list", {1, 2}, {0, 3}, {0}, {0, 1}, "rope leaf arrays must have the same non-zero length"},
      {"adjustment below -1", {1, 2}, {0, -2}, {}, {}, "invalid transition encoding"},
      {"transition without bounds", {1, 2}, {0, 3}, {}, {}, "transition effect bounds are missing"},
      {"window start at end", {1, 2}, {0, 3}, {0, 4}, {0, 4}, "transition effect bounds must be non-empty"},
  };
  for (const auto& c : cases) {
    try {
      (void)detail::leafAggregates(c.durations, c.adjustments, c.starts, c.ends);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ArgumentFailure& f) {
      EXPECT_EQ(f.message(), c.message) << c.what;
    }
  }
}

TEST(RopeStructure, AggregateSumsBeyond64BitsFailInsteadOfWrapping) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // With one member a leaf, the two durations meet first in the branch, so this covers the sum
  // across children. The leafAggregates call below covers the sum inside one leaf.
  RopeEditor editor(RopeState::empty(), 1);
  try {
    (void)rope(editor, {kMax, 1});
    ADD_FAILURE() << "overflow accepted";
  } catch (const RangeFailure& f) {
    EXPECT_EQ(f.message(), "signed 64-bit tick aggregate overflow");
  }
  EXPECT_THROW(
      (void)detail::leafAggregates(std::vector<std::int64_t>{kMax, 1}, std::vector<std::int64_t>{0, 0}, {}, {}),
      RangeFailure);
  EXPECT_THROW((void)checked::add_or_throw(kMax, 1, throwAggregateOverflow), RangeFailure);
  // A negative addend at the maximum is valid, so the check has to look at the result and not just
  // at how large an operand is.
  EXPECT_EQ(checked::add_or_throw(kMax, -1, throwAggregateOverflow), kMax - 1);
}

TEST(RopeStructure, ChunkBuildValidatesChunksAndSkipsEmptyOnes) {
  RopeEditor editor(RopeState::empty(), 96);
  const std::vector<std::vector<ElementHandle>> handles{members(3), {}, members(2, 10)};
  const std::vector<std::vector<std::int64_t>> durations{{0, 1, 0}, {}, {1, 0}};
  const RopeRoot root = editor.buildChunks(handles, durations);
  // Chunk borders are kept: the 3 + 2 members would fit one leaf of 96 but stay in two. The empty
  // middle chunk yields no page.
  EXPECT_EQ(leavesOf(root).size(), 2u);
  EXPECT_EQ(root->rawSpan(), 2);

  try {
    (void)editor.buildChunks(handles, std::vector<std::vector<std::int64_t>>{{0, 1, 0}});
    ADD_FAILURE();
  } catch (const ArgumentFailure& f) {
    EXPECT_EQ(f.message(), "handle and duration chunk counts must match");
  }
  // The chunk counts now agree at three, so the per-chunk check is reached: the last chunk has two
  // handles but one duration.
  try {
    (void)editor.buildChunks(handles, std::vector<std::vector<std::int64_t>>{{0, 1, 0}, {}, {1}});
    ADD_FAILURE();
  } catch (const ArgumentFailure& f) {
    EXPECT_EQ(f.message(), "handle and duration chunks must align");
  }
}

TEST(RopeStructure, FrozenStateLocatesMembersThroughItsOwnPages) {
  auto metrics = std::make_shared<RopeMetrics>();
  RopeEditor writer(RopeState::empty(), 32, metrics);
  const RopeRoot root = writer.buildUniform(members(40, 250));  // slots 250..289 span two locator pages
  writer.attachRoot(root, kStoryline);
  const RopeState state = writer.freeze();
  // Two leaves (32 + 8) and the branch above them make three pages with ids 1 to 3, which leaves 4
  // as the next id.
  EXPECT_EQ(metrics->pagesAllocated, 3);
  EXPECT_EQ(metrics->pagesFrozen, 3);
  EXPECT_EQ(metrics->locatorPagesPrepared, 2);
  EXPECT_EQ(metrics->locatorEntriesWritten, 40);
  EXPECT_EQ(state.nextPageId, 4);

  RopeEditor reader(state, 32);
  // The first slot is 250, so slot 289 is found at index 289 - 250 = 39.
  EXPECT_EQ(reader.locate(member(289)), (RopeMemberLocation{39, 0, kStoryline.packedKey()}));
  // Comparing pointers shows that freezing shares the page object with the state instead of
  // copying it.
  EXPECT_EQ(detail::TestView::findPage(reader, root->id()), root.get());
  EXPECT_EQ(detail::TestView::findParent(reader, root->id()), RopeParent::rootOf(kStoryline.packedKey()));
}

TEST(RopeStructure, AStaleGenerationIsNotLocated) {
  RopeEditor editor(RopeState::empty(), 32);
  editor.attachRoot(editor.buildUniform(std::vector{member(5, 2)}), kStoryline);
  // A handle matches on slot and generation together. Slot 5 was stored with generation 2, so
  // generation 1 of the same slot must miss, or an old handle would find whichever member took
  // over its slot.
  EXPECT_TRUE(detail::TestView::findLocation(editor, member(5, 2)));
  EXPECT_FALSE(detail::TestView::findLocation(editor, member(5, 1)));
  EXPECT_FALSE(detail::TestView::findLocation(editor, member(6, 2)));
  EXPECT_FALSE(detail::TestView::findLocation(editor, member(70000, 2)));  // no locator page at all
}

TEST(RopeStructure, LaterEditorsNeverWriteIntoAnEarlierState) {
  RopeEditor first(RopeState::empty(), 32);
  const RopeRoot original = first.buildUniform(members(4));
  first.attachRoot(original, kStoryline);
  const RopeState before = first.freeze();

  // A second editor rebuilds member 2 into a new leaf: its locator page is a copy.
  RopeEditor second(before, 32);
  second.attachRoot(second.updateDuration(original, 2, 9), kStoryline);
  const RopeState after = second.freeze();
  // The temporary editor lives until the end of the whole expression, so leafId is read while the
  // editor still exists.
  EXPECT_EQ(detail::TestView::findLocation(RopeEditor(before, 32), member(2))->leafId, original->id());
  EXPECT_NE(detail::TestView::findLocation(RopeEditor(after, 32), member(2))->leafId, original->id());

  // Writing again after freeze leaves the frozen state as it was.
  const auto frozenLeaf = detail::TestView::findLocation(RopeEditor(after, 32), member(2))->leafId;
  (void)second.buildUniform(std::vector{member(2)});
  // The build gave member 2 yet another leaf in the editor's own view. A locator page shared with
  // the frozen state would show that new leaf here.
  EXPECT_EQ(detail::TestView::findLocation(RopeEditor(after, 32), member(2))->leafId, frozenLeaf);
}

TEST(RopeStructure, FreezeWritesOnlyPagesReachableFromTheLastRoots) {
  RopeEditor editor(RopeState::empty(), 32);
  const RopeRoot firstRoot = editor.buildUniform(members(2));
  const RopeRoot secondRoot = editor.buildUniform(members(2, 10));
  editor.attachRoot(firstRoot, kStoryline);
  // Attaching a second root to the same storyline replaces the first, which leaves firstRoot's
  // page unreachable at freeze.
  editor.attachRoot(secondRoot, kStoryline);
  const RopeRoot both = editor.buildUniform(members(1, 20));
  editor.attachRoot(both, storylineHandleAt(4));
  editor.detachRoot(both);
  const RopeState state = editor.freeze();

  EXPECT_EQ(state.pages.find(firstRoot->id()), nullptr);
  ASSERT_NE(state.pages.find(secondRoot->id()), nullptr);
  EXPECT_EQ(*state.parents.find(secondRoot->id()), RopeParent::rootOf(kStoryline.packedKey()));
  // A detached root is still written, with a parent that says it belongs to no storyline. That
  // makes two frozen pages, secondRoot and both, and locate reports -1 as the storyline of member
  // 20.
  EXPECT_EQ(*state.parents.find(both->id()), RopeParent::detached());
  EXPECT_EQ(editor.metrics().pagesFrozen, 2);
  EXPECT_EQ(RopeEditor(state, 32).locate(member(20)).storylinePacked, -1);
}

TEST(RopeStructure, SharedSubtreesGetTheirNewParentWhenFrozen) {
  RopeEditor first(RopeState::empty(), 2);
  const RopeRoot left = first.buildUniform(members(2));
  first.attachRoot(left, kStoryline);
  const RopeState base = first.freeze();

  RopeEditor second(base, 2);
  const RopeRoot joined = second.concat(left, second.buildUniform(members(2, 10)));
  second.attachRoot(joined, kStoryline);
  const RopeState state = second.freeze();
  // The left page is reused as it is, but in the base state its parent was the storyline. Parents
  // are kept apart from pages, so the new state can record another parent for the same page.
  EXPECT_EQ(*state.parents.find(left->id()), RopeParent::leftChildOf(joined->id()));
  // Member 11 is second in the right leaf, so its index is the 2 members on the left plus 1.
  EXPECT_EQ(RopeEditor(state, 32).locate(member(11)).index, 3);
}

TEST(RopeStructure, LimitsOfTheLocatorAreRangeFailures) {
  RopeState nearLimit;
  // Presetting the counter reaches the limit without allocating billions of pages. One leaf takes
  // id 2^31 - 1; the next id, 2^31, no longer fits a signed 32-bit value.
  nearLimit.nextPageId = (std::int64_t{1} << 31) - 1;
  RopeEditor editor(nearLimit, 32);
  EXPECT_TRUE(editor.buildUniform(members(1)));  // the last id that fits
  EXPECT_THROW((void)editor.buildUniform(members(1)), RangeFailure);

  RopeEditor chunks(RopeState::empty(), 96);
  // The durations match the 2^16 handles in number, so it is the size of the chunk that is
  // refused.
  const std::vector<std::vector<ElementHandle>> huge{members(65536)};
  const std::vector<std::vector<std::int64_t>> zeros{std::vector<std::int64_t>(65536, 0)};
  EXPECT_THROW((void)chunks.buildChunks(huge, zeros), RangeFailure);
  EXPECT_THROW(RopeEditor(RopeState::empty(), 0), ArgumentFailure);
}

}  // namespace
}  // namespace velmor::timeline
