#include <gtest/gtest.h>

#include "rope_fixture.hpp"

namespace velmor::timeline {
namespace {

using rope_test::kStoryline;
using rope_test::leavesOf;
using rope_test::member;
using rope_test::members;
using rope_test::rope;

using Ranges = std::vector<RopeIndexRange>;
using OrderSegments = std::vector<RopeOrderSegment>;

// One version of a single storyline: its frozen state and root.
struct Version {
  RopeState state;
  RopeRoot root;
  RopeRootLookup lookup() const {
    return [root = root](std::int64_t key) { return key == kStoryline.packedKey() ? root : RopeRoot(); };
  }
};

Version commit(RopeEditor& editor, const RopeRoot& root) {
  editor.attachRoot(root, kStoryline);
  return Version{editor.freeze(), root};
}

// Twelve members of duration 10 in leaves of four.
Version original() {
  RopeEditor editor(RopeState::empty(), 4);
  const std::vector<std::int64_t> durations(12, 10);
  return commit(editor, rope(editor, durations));
}

TEST(RopeComparison, ARopeComparedWithItselfIsOneReusedRun) {
  const Version v = original();
  RopeEditor editor(v.state, 32);
  EXPECT_EQ(editor.changedIndexRanges(false, editor, v.root, v.lookup(), v.root), Ranges{});
  EXPECT_EQ(editor.orderSegmentsFrom(v.root, editor, v.root), OrderSegments{RopeOrderSegment::reused(0, 12)});
}

TEST(RopeComparison, WithoutAnOtherRootEverythingIsNew) {
  const Version v = original();
  RopeEditor editor(v.state, 32);
  EXPECT_EQ(editor.changedIndexRanges(false, editor, nullptr, {}, v.root), (Ranges{{0, 12}}));
  const OrderSegments segments = editor.orderSegmentsFrom(v.root, editor, nullptr);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[1], RopeOrderSegment::literal(members(4, 4)));
  EXPECT_TRUE(editor.changedIndexRanges(false, editor, v.root, {}, nullptr).empty());
}

TEST(RopeComparison, AnAppendedLeafIsTheOnlyChange) {
  const Version before = original();
  RopeEditor writer(before.state, 4);
  const Version after = commit(writer, writer.concat(before.root, writer.buildUniform(std::vector{member(50)})));
  RopeEditor oldEditor(before.state, 32);
  RopeEditor newEditor(after.state, 32);
  EXPECT_EQ(newEditor.changedIndexRanges(false, oldEditor, before.root, before.lookup(), after.root),
            (Ranges{{12, 13}}));
  EXPECT_EQ(oldEditor.changedIndexRanges(false, newEditor, after.root, after.lookup(), before.root), Ranges{});
  EXPECT_EQ(newEditor.orderSegmentsFrom(after.root, oldEditor, before.root),
            (OrderSegments{RopeOrderSegment::reused(0, 12), RopeOrderSegment::literal({member(50)})}));
}

TEST(RopeComparison, AMovedLeafIsChangedUnlessOnlyMembershipCounts) {
  const Version before = original();
  RopeEditor writer(before.state, 4);
  auto [first, rest] = writer.split(before.root, 4);
  auto [second, third] = writer.split(rest, 4);
  const Version after = commit(writer, writer.concat(writer.concat(first, third), second));
  RopeEditor oldEditor(before.state, 32);
  RopeEditor newEditor(after.state, 32);
  EXPECT_EQ(newEditor.changedIndexRanges(false, oldEditor, before.root, before.lookup(), after.root),
            (Ranges{{4, 12}}));
  EXPECT_EQ(newEditor.changedIndexRanges(true, oldEditor, before.root, before.lookup(), after.root), Ranges{});
  const OrderSegments segments = newEditor.orderSegmentsFrom(after.root, oldEditor, before.root);
  EXPECT_EQ(segments, (OrderSegments{RopeOrderSegment::reused(0, 4), RopeOrderSegment::reused(8, 4),
                                     RopeOrderSegment::reused(4, 4)}));
}

TEST(RopeComparison, RebuiltLeavesAreComparedMemberByMember) {
  const Version before = original();
  const struct {
    std::int64_t adjustment;
    Ranges expected;
  } cases[] = {
      {-1, Ranges{}},        // a transition without overlap moves nothing
      {3, Ranges{{5, 12}}},  // member 5 and everything after it start 3 ticks earlier
  };
  for (const auto& c : cases) {
    RopeEditor writer(before.state, 4);
    const Version after = commit(writer, writer.updateTransitionAdjustment(before.root, 5, c.adjustment));
    RopeEditor oldEditor(before.state, 32);
    RopeEditor newEditor(after.state, 32);
    EXPECT_EQ(newEditor.changedIndexRanges(false, oldEditor, before.root, before.lookup(), after.root), c.expected)
        << "adjustment " << c.adjustment;
    EXPECT_EQ(newEditor.changedIndexRanges(true, oldEditor, before.root, before.lookup(), after.root), Ranges{})
        << "adjustment " << c.adjustment;
  }
  // A changed duration is reported for that member alone when the rest keeps its place.
  RopeEditor writer(before.state, 4);
  const RopeRoot shorter = writer.updateDuration(before.root, 11, 3);
  const Version after = commit(writer, shorter);
  RopeEditor oldEditor(before.state, 32);
  EXPECT_EQ(RopeEditor(after.state, 32).changedIndexRanges(false, oldEditor, before.root, before.lookup(), after.root),
            (Ranges{{11, 12}}));
}

// 256 members in leaves of four, of durations 10 to 16 in turn: where a page sits shows in its
// start too, and any 28 members in a row span the same.
Version deep() {
  RopeEditor editor(RopeState::empty(), 4);
  std::vector<std::int64_t> durations;
  for (std::int64_t i = 0; i < 256; ++i) durations.push_back(10 + i % 7);
  return commit(editor, rope(editor, durations));
}

// The walks meet pages of the old rope under ancestors that earlier walks have placed, so an
// ancestor placed wrong shows as a change of pages that kept their place.
TEST(RopeComparison, InADeepRopeOnlyWhatTheEditMovedIsChanged) {
  const Version before = deep();
  const struct {
    std::int64_t index;
    std::int64_t adjustment;  // a transition without overlap, else none
    std::int64_t duration;    // else the same
    Ranges expected;
  } cases[] = {
      {173, -1, 0, Ranges{}}, {130, 0, 3, Ranges{{130, 256}}},  // a shorter member moves the members after it
  };
  for (const auto& c : cases) {
    RopeEditor writer(before.state, 4);
    const RopeRoot edited = c.adjustment != 0 ? writer.updateTransitionAdjustment(before.root, c.index, c.adjustment)
                                              : writer.updateDuration(before.root, c.index, c.duration);
    const Version after = commit(writer, edited);
    RopeEditor oldEditor(before.state, 32);
    RopeEditor newEditor(after.state, 32);
    EXPECT_EQ(newEditor.changedIndexRanges(false, oldEditor, before.root, before.lookup(), after.root), c.expected)
        << "index " << c.index;
    EXPECT_EQ(oldEditor.changedIndexRanges(false, newEditor, after.root, after.lookup(), before.root), c.expected)
        << "index " << c.index;
  }
  // Two runs of 28 swap places: the members between them keep their indexes and starts, and
  // the later run's pages are placed first, from the right of the ancestors they share with them.
  RopeEditor writer(before.state, 4);
  auto [head, afterHead] = writer.split(before.root, 32);
  auto [early, afterEarly] = writer.split(afterHead, 28);
  auto [middle, afterMiddle] = writer.split(afterEarly, 100);
  auto [late, tail] = writer.split(afterMiddle, 28);
  const RopeRoot swapped = writer.concat(writer.concat(writer.concat(writer.concat(head, late), middle), early), tail);
  const Version after = commit(writer, swapped);
  RopeEditor oldEditor(before.state, 32);
  RopeEditor newEditor(after.state, 32);
  const Ranges moved{{32, 60}, {160, 188}};
  EXPECT_EQ(newEditor.changedIndexRanges(false, oldEditor, before.root, before.lookup(), after.root), moved);
  EXPECT_EQ(oldEditor.changedIndexRanges(false, newEditor, after.root, after.lookup(), before.root), moved);
  EXPECT_EQ(newEditor.orderSegmentsFrom(after.root, oldEditor, before.root),
            (OrderSegments{RopeOrderSegment::reused(0, 32), RopeOrderSegment::reused(160, 28),
                           RopeOrderSegment::reused(60, 100), RopeOrderSegment::reused(32, 28),
                           RopeOrderSegment::reused(188, 68)}));
}

TEST(RopeComparison, RemovedMembersCountAsChanged) {
  const Version before = original();
  RopeEditor writer(before.state, 4);
  auto [kept, removed] = writer.split(before.root, 10);
  writer.detachRoot(removed);
  const Version after = commit(writer, kept);
  RopeEditor oldEditor(before.state, 32);
  RopeEditor newEditor(after.state, 32);
  // Seen from the old version, members 10 and 11 are no longer in the storyline.
  EXPECT_EQ(oldEditor.changedIndexRanges(true, newEditor, after.root, after.lookup(), before.root), (Ranges{{10, 12}}));
}

TEST(RopeComparison, AttachmentIsDecidedByIdentityAndTheCurrentRoot) {
  const Version v = original();
  RopeEditor reader(v.state, 32);
  const RopePage& someLeaf = *leavesOf(v.root)[1];
  EXPECT_TRUE(reader.isAttachedPage(someLeaf, v.lookup()));
  EXPECT_FALSE(reader.isAttachedPage(someLeaf, {}));  // nothing confirms the root
  EXPECT_EQ(detail::TestView::sharedPagePosition(reader, someLeaf, v.root.get(), {}),
            (RopeSharedPosition{true, 4, 40}));
  // The lookup names another root for the storyline: the page is no longer current.
  EXPECT_FALSE(reader.isAttachedPage(someLeaf, [](std::int64_t) { return RopeRoot(); }));

  // Two editors on one state allocate the same ids for different pages.
  RopeEditor a(v.state, 32);
  RopeEditor b(v.state, 32);
  const RopeRoot pageOfA = a.buildUniform(std::vector{member(80)});
  const RopeRoot pageOfB = b.buildUniform(std::vector{member(81)});
  ASSERT_EQ(pageOfA->id(), pageOfB->id());
  a.attachRoot(pageOfA, storylineHandleAt(9));
  const RopeRootLookup current = [&](std::int64_t) { return pageOfA; };
  EXPECT_TRUE(a.isAttachedPage(*pageOfA, current));
  EXPECT_FALSE(a.isAttachedPage(*pageOfB, current));

  // A detached rope is not attached.
  a.detachRoot(pageOfA);
  EXPECT_FALSE(a.isAttachedPage(*pageOfA, current));
}

}  // namespace
}  // namespace velmor::timeline
