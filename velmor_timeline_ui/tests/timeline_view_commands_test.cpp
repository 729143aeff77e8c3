// Split, trim, delete, history and the playhead, bound to a real editing session.
#include <gtest/gtest.h>

#include "timeline_view_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::timeline_ui::testing {
namespace {

using layout::LayoutBodyId;

TEST(TimelineViewCommandsTest, NothingSelectedCutsTheClipUnderThePlayhead) {
  ViewFixture v;
  // At 1 s the connected clips "c" and "g" (both 0.5-1.5 s) lie under the playhead as well, yet
  // without a selection only the primary clip "a" is cut.
  v.view->seekTo(kSecond);
  const std::int64_t undo = v.undoPosition();
  ASSERT_TRUE(v.view->canCutSelection());
  EXPECT_TRUE(v.view->cutSelectionAtPlayhead());
  EXPECT_EQ(v.durationOf("a"), kSecond);
  EXPECT_EQ(v.undoPosition(), undo + 1);
  EXPECT_TRUE(v.view->selectedIdentities().empty());
  ASSERT_EQ(v.splits.size(), 1u);
  // The left part keeps the old handle, and the map leads from it to the id of the new right part.
  EXPECT_EQ(v.splits.begin()->first, v.handle("a"));
  // Two recorded names stand against one undo step, so editNames does not count commits.
  EXPECT_EQ(v.editNames, (std::vector<std::string>{"split", "split"}));
}

TEST(TimelineViewCommandsTest, OnlySelectedClipsUnderThePlayheadAreCutAndBothHalvesJoinTheSelection) {
  ViewFixture v;
  // "d" runs from 5 to 9 s, away from the playhead at 1 s. It stays whole but also stays selected.
  v.view->setSelection({TimelineIdentity(v.handle("a")), TimelineIdentity(v.handle("d"))});
  v.view->seekTo(kSecond);
  ASSERT_TRUE(v.view->cutSelectionAtPlayhead());
  ASSERT_EQ(v.splits.size(), 1u);
  // The split reports the new piece by id, so its handle has to be looked up in the kernel version
  // after the cut.
  const ElementHandle piece = *v.query().elementById(v.splits.begin()->second);
  EXPECT_EQ(v.view->selectedIdentities(),
            (std::vector<TimelineIdentity>{v.handle("a"), v.handle("d"), TimelineIdentity(piece)}));
  EXPECT_EQ(v.durationOf("d"), 4 * kSecond);
}

TEST(TimelineViewCommandsTest, APlayheadOnAClipStartCutsNothing) {
  ViewFixture v;
  // 2 s is both the end of "a" and the start of "b". A cut must fall strictly inside a clip, and a
  // refused one notifies nobody.
  v.view->seekTo(2 * kSecond);
  const int before = v.notifications;
  EXPECT_FALSE(v.view->canCutSelection());
  EXPECT_FALSE(v.view->cutSelectionAtPlayhead());
  EXPECT_EQ(v.notifications, before);
}

TEST(TimelineViewCommandsTest, TrimRightEndsTheClipAtThePlayheadAndKeepsItSelected) {
  ViewFixture v;
  v.view->setSelection({TimelineIdentity(v.handle("b"))});
  v.view->seekTo(3 * kSecond);
  ASSERT_TRUE(v.view->trimRightAtPlayhead());
  // "b" starts at 2 s, so ending it at 3 s leaves 1 s of its 2 s.
  EXPECT_EQ(v.durationOf("b"), kSecond);
  EXPECT_EQ(v.view->selectedIdentities(), (std::vector<TimelineIdentity>{v.handle("b")}));
  EXPECT_EQ(v.editNames, (std::vector<std::string>{"trim", "trim"}));
}

TEST(TimelineViewCommandsTest, DeleteRemovesTheSelectionAndEmptiesIt) {
  ViewFixture v;
  // Primary clips are selected by their handle, connected ones by the layout body built from it.
  // Both kinds are deleted in a single undo step.
  v.view->setSelection({TimelineIdentity(v.handle("b")), TimelineIdentity(LayoutBodyId::element(v.handle("c")))});
  ASSERT_TRUE(v.view->canDeleteSelection());
  const std::int64_t undo = v.undoPosition();
  ASSERT_TRUE(v.view->deleteSelection());
  EXPECT_FALSE(v.exists("b"));
  EXPECT_FALSE(v.exists("c"));
  EXPECT_TRUE(v.view->selectedIdentities().empty());
  EXPECT_EQ(v.undoPosition(), undo + 1);
  v.view->setSelection({TimelineIdentity(timeline::TransitionId("ab"))});
  EXPECT_FALSE(v.view->canDeleteSelection()) << "a transition cannot be deleted from the timeline";
}

TEST(TimelineViewCommandsTest, DeleteWithAKeyframeSelectedRemovesOnlyTheKeyframe) {
  ViewFixture v;
  // d's body centre is at world 92; its first keyframe at 6 s.
  ASSERT_TRUE(v.view->selectKeyframeAt({v.xOf(6 * kSecond), 92}, v.viewport, 18));
  ASSERT_TRUE(v.view->selectedKeyframe().has_value());
  EXPECT_EQ(v.view->playheadTick(), 6 * kSecond);
  ASSERT_TRUE(v.view->deleteSelection());
  EXPECT_TRUE(v.exists("d"));
  EXPECT_FALSE(v.view->selectedKeyframe().has_value());
  // The clip stays selected once its keyframe is gone, so a second delete would be aimed at the
  // clip.
  EXPECT_EQ(v.view->selectedIdentities(), (std::vector<TimelineIdentity>{v.handle("d")}));
  EXPECT_FALSE(v.view->selectKeyframeAt({v.xOf(6 * kSecond), 92}, v.viewport, 18)) << "the keyframe is gone";
  // The neighbouring key at 7 s has kept its time.
  EXPECT_TRUE(v.view->selectKeyframeAt({v.xOf(7 * kSecond), 92}, v.viewport, 18));
}

TEST(TimelineViewCommandsTest, UndoThroughTheSessionEmptiesTheSelection) {
  ViewFixture v;
  v.view->setSelection({TimelineIdentity(v.handle("b"))});
  v.view->seekTo(3 * kSecond);
  ASSERT_TRUE(v.view->trimRightAtPlayhead());
  ASSERT_TRUE(v.view->canUndo());
  v.view->undo();
  // "b" still exists after the undo, but the selection is emptied rather than carried over to the
  // restored version.
  EXPECT_TRUE(v.view->selectedIdentities().empty());
  EXPECT_EQ(v.durationOf("b"), 2 * kSecond);
  EXPECT_TRUE(v.view->canRedo());
  v.view->redo();
  EXPECT_EQ(v.durationOf("b"), kSecond);
}

TEST(TimelineViewCommandsTest, AFailedEditBecomesTheFailureTextAndIsReportedOnce) {
  ViewFixture v;
  v.view->setSelection({TimelineIdentity(v.handle("b"))});
  v.view->seekTo(3 * kSecond);
  // Undoing directly in the kernel makes the version the trim was planned on stale before the
  // commit is applied.
  v.beforeCommit = [&v] { v.engine().kernel().undo(); };  // the base moves away under the commit
  // The failure does not reach the caller as an exception: the command returns false, and the text
  // is kept in lastEditFailure.
  EXPECT_FALSE(v.view->trimRightAtPlayhead());
  ASSERT_TRUE(v.view->lastEditFailure().has_value());
  EXPECT_EQ(v.reportedFailures, 1);
}

TEST(TimelineViewCommandsTest, SeekingClampsAndSnapsToTheNearestFrame) {
  ViewFixture v;
  v.view->seekTo(-5);
  EXPECT_EQ(v.view->playheadTick(), 0);
  // A frame is 4 px wide here, so 2 px is the tie and 1.9 px, or 0.475 of a frame, rounds down to
  // 0.
  v.view->seekAt(v.viewport, 2);  // exactly half a frame at 100 px a second
  EXPECT_EQ(v.view->playheadTick(), kFrame) << "a tie goes to the later frame";
  v.view->seekAt(v.viewport, 1.9);
  EXPECT_EQ(v.view->playheadTick(), 0);
}

TEST(TimelineViewCommandsTest, AnIncomingClipWithoutPlacementUsesThePrimaryHeight) {
  ViewFixture v;
  const layout::LayoutVersion version = v.view->version();
  v.view->showIncomingClip(version, true, v.handle("a"), {10, 10}, 3 * kSecond, 40, v.viewport);
  ASSERT_TRUE(v.view->incomingGhost().has_value());
  EXPECT_EQ(v.view->incomingGhost()->body.start(), 3 * kSecond);
  // The ghost starts at the tick passed in, 3 s, and gets the primary height of 76.
  EXPECT_EQ(v.view->incomingGhost()->body.height(), 76);
  EXPECT_EQ(v.view->incomingGhost()->body.placementClass(), layout::LayoutPlacementClass::audioOnly);
  EXPECT_TRUE(v.view->incomingIsPrimary());
  EXPECT_FALSE(v.view->canCutSelection()) << "commands refuse while a clip is dropped";
  v.view->clearIncomingClip();
  EXPECT_FALSE(v.view->incomingGhost().has_value());
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
