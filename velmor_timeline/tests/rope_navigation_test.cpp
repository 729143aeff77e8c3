/*
 * Checks the reading half of the rope editor: finding a member's index and start, turning a time
 * into a member, and querying ranges of indexes, times and transitions. The parameterised tests
 * repeat each query under several leaf capacities, so an answer that depends on page borders shows
 * up. The plain tests cover detached members, locator entries that lead nowhere, and the count of
 * visited pages. Locating goes from a member's leaf upwards and needs an attached or detached
 * rope, while the other queries start from a given root.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rope_fixture.hpp"
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

using rope_test::kStoryline;
using rope_test::member;
using rope_test::members;
using rope_test::rope;

// Slots 0 to 3 are the ones rope() hands out first, so A is the member at index 0.
const ElementHandle A = member(0), B = member(1), C = member(2), D = member(3);

// A point between members has no handle. The index may equal the member count, which means the end
// of the rope.
RopeTimePoint boundary(std::int64_t index) { return RopeTimePoint{index, std::nullopt, 0}; }
RopeTimePoint inside(std::int64_t index, ElementHandle h, std::int64_t offset) { return {index, h, offset}; }

// Returns the text of a TimelineFailure, or a fixed text when nothing is thrown, so a missing
// failure shows up in the comparison. Other exceptions pass through and fail the test.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const TimelineFailure& e) {
    return e.what();
  }
  return "no failure";
}

// Every answer must be the same whatever the leaf layout: one member a leaf, two, or one leaf.
class RopeLayouts : public ::testing::TestWithParam<std::int64_t> {
 protected:
  RopeEditor editor{RopeState::empty(), GetParam()};
  RopeRoot attached(const std::vector<std::int64_t>& durations, const std::vector<std::int64_t>& adjustments = {}) {
    RopeRoot root = rope(editor, durations, adjustments);
    editor.attachRoot(root, kStoryline);
    return root;
  }
};

INSTANTIATE_TEST_SUITE_P(LeafCapacities, RopeLayouts, ::testing::Values(1, 2, 3, 32));

TEST_P(RopeLayouts, LocateGivesIndexStartAndStoryline) {
  const RopeRoot root = attached({10, 20, 0, 5});
  EXPECT_EQ(editor.locate(B), (RopeMemberLocation{1, 10, kStoryline.packedKey()}));
  EXPECT_EQ(editor.locate(D), (RopeMemberLocation{3, 30, kStoryline.packedKey()}));
  EXPECT_EQ(editor.storylineOf(C), kStoryline.packedKey());
  EXPECT_EQ(editor.elementAt(root, 2), C);
  EXPECT_EQ(failureOf([&] { (void)editor.locate(member(9)); }), "Bad state: element is not a Storyline member");
  EXPECT_THROW((void)editor.elementAt(root, 4), IndexFailure);
}

// The leaf carried from one member to the next places each as a walk of its own does: within a
// leaf, across leaves, into a detached rope and back, past a handle that is no member.
TEST_P(RopeLayouts, FindMemberCarryingTheLeafEqualsFindMemberAlone) {
  const RopeRoot root = attached({10, 20, 0, 5, 7, 1, 3, 9, 4, 6});
  // Members 0 to 6 stay in the storyline and 7 to 9 become a detached rope. The order below goes
  // forwards, backwards, into the detached part and back, and asks for slot 12, which was never
  // built, between two members.
  auto [kept, removed] = editor.split(root, 7);
  editor.attachRoot(kept, kStoryline);
  editor.detachRoot(removed);
  RopeLeafBase last;
  for (const std::int64_t i : {0, 1, 2, 3, 6, 5, 4, 8, 9, 7, 0, 12, 6, 9, 1}) {
    EXPECT_EQ(editor.findMember(member(i), last), editor.findMember(member(i))) << i;
  }
}

TEST_P(RopeLayouts, ResolveTimeWithoutTransitions) {
  const RopeRoot root = attached({10, 20, 0, 5});
  const struct {
    std::int64_t t;
    RopeTimePoint expected;
  } cases[] = {
      {0, boundary(0)},       {4, inside(0, A, 4)}, {10, boundary(1)},
      {29, inside(1, B, 19)}, {30, boundary(3)},  // C, of duration 0, is skipped
      {32, inside(3, D, 2)},  {35, boundary(4)},
  };
  // The starts are 0, 10, 30 and 30. A time on a border belongs to the member that begins there,
  // so 10 is boundary(1) and not offset 10 in A. The span, 35, is still valid as the end, and 36
  // is not.
  for (const auto& c : cases) EXPECT_EQ(editor.resolveTime(root, c.t), c.expected) << "t = " << c.t;
  try {
    (void)editor.resolveTime(root, 36);
    ADD_FAILURE();
  } catch (const RangeFailure& f) {
    EXPECT_EQ(f.name(), "position");
  }
  EXPECT_THROW((void)editor.resolveTime(root, -1), RangeFailure);
  EXPECT_EQ(editor.resolveTime(nullptr, 0), boundary(0));
  EXPECT_THROW((void)editor.resolveTime(nullptr, 1), RangeFailure);
}

TEST_P(RopeLayouts, ResolveTimeAroundAnOverlap) {
  // B starts at 10 - 4 = 6, so the overlap is [6, 10). Its first tick still resolves to A, the
  // ticks 7 to 9 are refused, and at 10 the point is 4 ticks into B.
  const RopeRoot root = attached({10, 10}, {0, 4});
  EXPECT_EQ(root->span(), 16);
  for (std::int64_t t : {7, 8, 9}) {
    EXPECT_EQ(failureOf([&] { (void)editor.resolveTime(root, t); }),
              "TimelineModelException(invalidTransition): time position is inside a transition overlap")
        << "t = " << t;
  }
  EXPECT_EQ(editor.resolveTime(root, 6), inside(0, A, 6));
  EXPECT_EQ(editor.resolveTime(root, 10), inside(1, B, 4));
  EXPECT_EQ(editor.resolveTime(root, 16), boundary(2));
  EXPECT_EQ(editor.locate(B).position, 6);
}

TEST_P(RopeLayouts, ResolveTimeInsideAnOverhangFails) {
  // B starts at 10 - 5 = 5 and ends at 7, while A runs on to 10, past the end of the rope. Time 6
  // therefore has a failure message of its own.
  const RopeRoot root = attached({10, 2}, {0, 5});
  EXPECT_EQ(root->span(), 7);
  EXPECT_EQ(failureOf([&] { (void)editor.resolveTime(root, 6); }),
            "TimelineModelException(invalidTransition): time position is inside a fragmented transition overlap");
}

TEST_P(RopeLayouts, RangeQueries) {
  const RopeRoot root = attached({10, 20, 0, 5});
  EXPECT_EQ(editor.memberStartIndexRange(root, 10, 11), (RopeInterval{1, 2}));
  EXPECT_EQ(editor.memberStartIndexRange(root, 10, 31), (RopeInterval{1, 4}));  // C and D start at 30
  // A starts at 0, but the window [0, 0) is empty and holds no start.
  EXPECT_FALSE(editor.memberStartIndexRange(root, 0, 0));
  EXPECT_FALSE(editor.memberStartIndexRange(root, 36, 50));

  EXPECT_TRUE(editor.entriesInRange(root, 10, 10).empty());
  EXPECT_EQ(failureOf([&] { (void)editor.entriesInRange(root, 11, 10); }),
            "Invalid argument(s): start must not exceed end");
  // C (duration 0) never appears, not even at its own start.
  EXPECT_EQ(editor.entriesInRange(root, 9, 31), (std::vector<RopeRangeEntry>{{A, 0}, {B, 10}, {D, 30}}));
  EXPECT_EQ(editor.entriesInRange(root, 30, 30 + 1), (std::vector<RopeRangeEntry>{{D, 30}}));

  EXPECT_EQ(editor.positiveDurationHandlesInIndexRange(root, 1, 4), (std::vector{B, D}));
  // With a null root the answer is empty whatever the range, so the index check below needs an
  // existing rope.
  EXPECT_TRUE(editor.positiveDurationHandlesInIndexRange(nullptr, 0, 3).empty());
  EXPECT_EQ(failureOf([&] { (void)editor.positiveDurationHandlesInIndexRange(root, 2, 5); }),
            "RangeError: invalid index range [2, 5)");

  EXPECT_EQ(editor.prefixSpan(root, 3), 30);
  EXPECT_EQ(editor.prefixRawSpan(root, 4), 35);
  try {
    (void)editor.prefixSpan(root, 5);
    ADD_FAILURE();
  } catch (const RangeFailure& f) {
    EXPECT_EQ(f.name(), "count");
  }
}

TEST_P(RopeLayouts, TransitionQueries) {
  // [A 10, B 10 (overlap 4), C 10 (no overlap), D 10]
  const RopeRoot root = attached({10, 10, 10, 10}, {0, 4, -1, 0});
  EXPECT_EQ(editor.transitionCountInIndexRange(root, 0, 4), 2);
  EXPECT_EQ(editor.transitionCountInIndexRange(root, 2, 3), 1);  // -1 counts
  EXPECT_EQ(editor.transitionCountInIndexRange(root, 3, 4), 0);
  EXPECT_EQ(failureOf([&] { (void)editor.transitionCountInIndexRange(root, 3, 2); }),
            "RangeError: invalid transition index range [3, 2)");
  // B's window [6, 10) around cut 10, C's [16, 17) after cut 16.
  EXPECT_EQ(editor.transitionEffectsInTimeRange(root, 0, 36),
            (std::vector<RopeTransitionEffectEntry>{{B, 10}, {C, 16}}));
  // Windows are half-open: B's ends at 10 and C's begins at 16, so [10, 16) touches neither.
  EXPECT_EQ(editor.transitionEffectsInTimeRange(root, 10, 16), std::vector<RopeTransitionEffectEntry>{});
  EXPECT_EQ(editor.transitionEffectsInTimeRange(root, 16, 17), (std::vector<RopeTransitionEffectEntry>{{C, 16}}));
  // The window decides the match and the entry gives the cut, so B is reported with 10 although
  // the query ends at 7.
  EXPECT_EQ(editor.transitionEffectsInTimeRange(root, 5, 7), (std::vector<RopeTransitionEffectEntry>{{B, 10}}));
}

TEST_P(RopeLayouts, IndexAfterRawSpan) {
  const RopeRoot root = attached({10, 20});
  // Durations are added from the given index until they cover the span, and the index after the
  // last one used is returned. 15 needs 10 + 20 and gives 2, while 10 is covered by A alone and
  // gives 1.
  EXPECT_EQ(editor.indexAfterRawSpan(root, 0, 15), 2);
  EXPECT_EQ(editor.indexAfterRawSpan(root, 0, 10), 1);
  EXPECT_EQ(editor.indexAfterRawSpan(root, 1, 20), 2);
  EXPECT_EQ(failureOf([&] { (void)editor.indexAfterRawSpan(root, 0, 31); }),
            "TimelineModelException(invalidTransition): transition overlap exceeds remaining serial coverage");
  // The start must be an existing member, so the count, 2, is refused as well as -1, and the span
  // must be positive.
  for (auto [index, span] : {std::pair{-1, 1}, {2, 1}, {0, 0}}) {
    EXPECT_EQ(failureOf([&] { (void)editor.indexAfterRawSpan(root, index, span); }),
              "RangeError: invalid raw-span search");
  }
}

TEST(RopeNavigation, HandlesAreProducedLazilyInOrder) {
  RopeEditor editor(RopeState::empty(), 2);
  const RopeRoot root = editor.buildUniform(members(7, 40));
  std::vector<ElementHandle> seen;
  for (ElementHandle h : editor.handles(root)) seen.push_back(h);
  EXPECT_EQ(seen, members(7, 40));
  EXPECT_EQ(editor.handles(nullptr).begin(), editor.handles(nullptr).end());
}

TEST(RopeNavigation, ADetachedMemberLocatesWithoutStoryline) {
  RopeEditor editor(RopeState::empty(), 32);
  const RopeRoot root = rope(editor, {1, 2, 3});
  auto [kept, removed] = editor.split(root, 2);
  editor.attachRoot(kept, kStoryline);
  editor.detachRoot(removed);
  const RopeState state = editor.freeze();
  RopeEditor reader(state, 32);
  // The removed part is a rope of its own, so C has index 0 and start 0 there, and -1 stands for
  // no storyline.
  EXPECT_EQ(reader.locate(C), (RopeMemberLocation{0, 0, -1}));
  EXPECT_EQ(reader.locate(B).storylinePacked, kStoryline.packedKey());
  EXPECT_EQ(reader.findMember(C), reader.locate(C));
  EXPECT_EQ(reader.findMember(B), reader.locate(B));
  EXPECT_EQ(reader.findMember(D), std::nullopt) << "never a member";
}

TEST(RopeNavigation, AStaleLocatorEntryOrAMissingParentIsAStateFailureAndNoMemberFound) {
  RopeEditor first(RopeState::empty(), 32);
  const RopeRoot root = rope(first, {1, 2});
  first.attachRoot(root, kStoryline);
  const RopeState state = first.freeze();

  // Built but never attached: the locator names a leaf that has no parent record.
  RopeEditor second(state, 32);
  (void)rope(second, {5});
  // The second rope reuses slot 0, so its locator entry for A replaces the frozen one. Its leaf is
  // the first page this editor allocates, hence the id nextPageId in the message.
  EXPECT_EQ(failureOf([&] { (void)second.locate(A); }),
            fmt::format("Bad state: detached rope page {}", state.nextPageId));
  EXPECT_EQ(second.findMember(A), std::nullopt);
  // A leaf that no frozen state holds leaves a stale entry behind.
  (void)second.freeze();
  RopeState forged = state;
  // The pages come from the first state and the locators from the second, so A's entry names a
  // leaf that this state does not hold.
  forged.locators = second.freeze().locators;
  EXPECT_EQ(failureOf([&] { (void)RopeEditor(forged, 32).locate(A); }),
            "Bad state: stale rope locator for ElementHandle(0:1)");
  EXPECT_EQ(RopeEditor(forged, 32).findMember(A), std::nullopt);
}

TEST(RopeNavigation, AWalkThatFailsStillCountsItsVisits) {
  RopeEditor editor(RopeState::empty(), 32);
  (void)rope(editor, {5});  // built, never attached: its leaf has no parent record
  const std::int64_t before = editor.metrics().nodeVisits;
  EXPECT_THROW((void)editor.locate(A), StateFailure);
  EXPECT_THROW((void)editor.storylineOf(A), StateFailure);
  EXPECT_EQ(editor.findMember(A), std::nullopt);
  EXPECT_EQ(editor.metrics().nodeVisits - before, 3);  // one step each, up to the missing record
}

TEST(RopeNavigation, ReadsCountPageVisits) {
  RopeEditor editor(RopeState::empty(), 1);
  // One member a leaf gives four leaves under two branches and a root, so the walk up from any
  // leaf passes three pages.
  const RopeRoot root = rope(editor, {1, 1, 1, 1});
  editor.attachRoot(root, kStoryline);
  const std::int64_t before = editor.metrics().nodeVisits;
  (void)editor.locate(D);
  EXPECT_EQ(editor.metrics().nodeVisits - before, 3);  // leaf, branch, root
}

}  // namespace
}  // namespace velmor::timeline
