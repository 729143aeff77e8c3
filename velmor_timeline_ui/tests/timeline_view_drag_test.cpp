// The drag protocol with clip moves, trims, keyframe drags and the drag anchor.
#include <gtest/gtest.h>

#include "timeline_view_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline_ui/timeline_drag_anchor.hpp>

namespace velmor::timeline_ui::testing {
namespace {

using layout::LayoutBodyId;

// The body centre of the primary band.
constexpr double kBandY = 92;

// Returns whether the press started a drag. With keyframes set, the press looks for a keyframe
// mark instead of a clip. The 18 and 6 match the fallback theme's clipNameHeight and
// trimHandleWidth, so the tests grab edges and marks as the default theme would.
bool pressAt(ViewFixture& v, double x, double y = kBandY, bool keyframes = false) {
  return v.view->beginDrag(keyframes, {x, y}, v.viewport, 18, 6);
}

TEST(TimelineViewDragTest, APressOnASelectedClipMovesTheWholeSelection) {
  ViewFixture v;
  const std::vector<TimelineIdentity> three{v.handle("a"), v.handle("b"), v.handle("d")};
  v.view->setSelection(three);
  // 3 s is x 300, inside b (200 to 400 px). b is already selected, so the press keeps the three
  // clips together instead of narrowing the selection to b.
  ASSERT_TRUE(pressAt(v, v.xOf(3 * kSecond)));
  EXPECT_TRUE(v.view->hasActiveDrag());
  EXPECT_EQ(v.view->selectedIdentities(), three);
  EXPECT_FALSE(pressAt(v, v.xOf(kSecond))) << "a drag is already running";
  v.view->cancelDrag();
  v.view->setSelection({TimelineIdentity(v.handle("b"))});
  // a is not in the selection this time, so the press replaces the selection with a alone before
  // the drag starts. The earlier cancelDrag is needed, because a second press is refused while a
  // drag runs.
  ASSERT_TRUE(pressAt(v, v.xOf(kSecond)));
  EXPECT_EQ(v.view->selectedIdentities(), (std::vector<TimelineIdentity>{v.handle("a")}));
}

TEST(TimelineViewDragTest, APressNearARightEdgeTrims) {
  ViewFixture v;
  // x 195 is 5 px from a's right edge at 200, within the 6 px handle. The transition's window also
  // covers this x, but at y 80 a press there starts nothing, so the height of kBandY matters.
  ASSERT_TRUE(pressAt(v, v.xOf(2 * kSecond) - 5));
  EXPECT_TRUE(v.view->hasActiveTrim());
  EXPECT_EQ(v.view->trimOutlineEdgeFor(TimelineIdentity(v.handle("a"))), TimelineTrimEdge::trailing);
}

TEST(TimelineViewDragTest, ReleasingWithoutMotionCommitsNothingButRunsTheEdit) {
  ViewFixture v;
  const std::int64_t undo = v.undoPosition();
  ASSERT_TRUE(pressAt(v, v.xOf(3 * kSecond)));
  // False means nothing was committed. The edit callback still ran once with its context, which is
  // why the undo position stays put while editNames holds one "move".
  EXPECT_FALSE(v.view->finishDrag({v.xOf(3 * kSecond), kBandY}, v.viewport));
  EXPECT_EQ(v.undoPosition(), undo);
  // This has to be an ASSERT: it stops the test before the context of an edit that never ran is
  // indexed below.
  ASSERT_EQ(v.editNames, (std::vector<std::string>{"move"}));
  EXPECT_EQ(v.editContexts[0]["clipIds"], nlohmann::json::array({"b"}));
  EXPECT_EQ(v.editContexts[0]["ticksPerSecond"], 1411200000);
  EXPECT_EQ(v.editContexts[0]["entryPoint"], "timeline");
}

TEST(TimelineViewDragTest, ALayoutPublishedMidDragDiscardsIt) {
  ViewFixture v;
  ASSERT_TRUE(pressAt(v, v.xOf(3 * kSecond)));
  v.view->updateDrag({v.xOf(7 * kSecond), kBandY}, v.viewport);
  // The delete goes straight through the session, not through the view's own commands, so a new
  // layout arrives while the drag of b is still pending.
  layout::TimelineLayoutEngine& engine = v.engine();
  const std::vector<ElementHandle> gone{v.handle("f")};
  auto preview = layout::LayoutCascadeDeleteEdit::selection(gone, v.view->storyline(), engine.kernel().current())
                     .preview(engine, engine.kernel(), engine.currentComponents()->sceneProjection());
  (void)v.session().commit([&] { return preview.commit(); }, kSequence);
  // Read after the delete has made its own entry, so the comparison below measures finishDrag
  // alone.
  const std::int64_t undo = v.undoPosition();
  // The drag was prepared against the layout before the delete. Releasing it must neither commit
  // nor leave an interaction open.
  EXPECT_FALSE(v.view->finishDrag({v.xOf(7 * kSecond), kBandY}, v.viewport));
  EXPECT_EQ(v.undoPosition(), undo);
  EXPECT_FALSE(v.view->interactionInProgress());
}

TEST(TimelineViewDragTest, AMoveIntoTheBandInsertsAndIsOneUndoEntry) {
  ViewFixture v;
  const std::int64_t undo = v.undoPosition();
  ASSERT_TRUE(pressAt(v, v.xOf(kSecond)));
  v.view->updateDrag({v.xOf(7.5 * kSecond), kBandY}, v.viewport);
  EXPECT_FALSE(v.view->dragGhosts().empty());
  // The release goes to the same point as the last update, so what was previewed is what gets
  // committed.
  ASSERT_TRUE(v.view->finishDrag({v.xOf(7.5 * kSecond), kBandY}, v.viewport));
  EXPECT_EQ(v.undoPosition(), undo + 1);
  // Only the order is compared, not an exact start, since the start of a depends on how the other
  // clips close up and make room.
  EXPECT_GT(v.startOf("a"), v.startOf("d")) << "a now follows d";
}

TEST(TimelineViewDragTest, ThePreviewBaseMovingUnderTheCommitPropagates) {
  ViewFixture v;
  v.view->setSelection({TimelineIdentity(v.handle("b"))});
  v.view->seekTo(3 * kSecond);
  // The trim cuts b's end back to 3 s and leaves one undo entry. Without it the undo in the hook
  // below would have nothing to take back, and the preview's base would not move.
  ASSERT_TRUE(v.view->trimRightAtPlayhead());  // something to undo
  ASSERT_TRUE(pressAt(v, v.xOf(kSecond)));
  v.view->updateDrag({v.xOf(6 * kSecond), kBandY}, v.viewport);
  // The hook runs between preparing the edit and committing it. Undoing there changes the kernel
  // state on which the preview was built, so the commit finds its base stale.
  v.beforeCommit = [&v] { v.engine().kernel().undo(); };
  // Written as try and catch so that the message can be checked too: it shows that the failure
  // came from the stale base and not from some other state check.
  try {
    (void)v.view->finishDrag({v.xOf(6 * kSecond), kBandY}, v.viewport);
    FAIL() << "no failure";
  } catch (const timeline::StateFailure& e) {
    EXPECT_EQ(e.message(), "connection preview is closed or its base is stale");
  }
  // The failure passes through finishDrag, yet the drag must be over afterwards, or each later
  // press would be refused as if a drag were running.
  EXPECT_FALSE(v.view->interactionInProgress());
}

TEST(TimelineViewDragTest, AGapCannotLeaveThePrimaryBand) {
  ViewFixture v;
  // The gap spans 4 to 5 s, so 4.5 s is its middle, far from both edges, and the press moves it
  // rather than trimming.
  ASSERT_TRUE(pressAt(v, v.xOf(4.5 * kSecond)));
  // y 10 lies above the primary clips, whose top is at 54. The move is rejected, but its ghosts
  // stay so that the user sees what is being held.
  v.view->updateDrag({v.xOf(4.5 * kSecond), 10}, v.viewport);
  EXPECT_EQ(v.view->dragRejection(), "Gaps can only be placed on Primary / gap 只能放置在主轴");
  EXPECT_FALSE(v.view->dragGhosts().empty()) << "ghosts under the pointer";
  // The pointer is the same as before and only the viewport has changed, so the new message comes
  // from the viewport's missing area and replaces the gap's own rejection.
  v.view->updateDrag({v.xOf(4.5 * kSecond), 10}, TimelineViewportRect(0, 0));
  EXPECT_EQ(v.view->dragRejection(), "Outside timeline / 已离开时间线") << "only a viewport without area";
  EXPECT_FALSE(v.view->finishDrag({v.xOf(4.5 * kSecond), 10}, v.viewport));
}

TEST(TimelineViewDragTest, AClipWithConnectedClipsCannotLeaveThePrimaryBand) {
  ViewFixture v;
  ASSERT_TRUE(pressAt(v, v.xOf(kSecond)));
  v.view->updateDrag({v.xOf(kSecond), 10}, v.viewport);
  EXPECT_EQ(v.view->dragRejection(),
            "Clips with connected clips can only be placed on Primary / 带连接片段的主片段只能放置在主轴");
  v.view->cancelDrag();
  // a still has its connected clips, so both rules apply to this selection. The group's message is
  // the one expected, which fixes the order in which the two reasons are reported.
  v.view->setSelection({TimelineIdentity(v.handle("a")), TimelineIdentity(v.handle("gap"))});
  ASSERT_TRUE(pressAt(v, v.xOf(kSecond)));
  v.view->updateDrag({v.xOf(kSecond), 10}, v.viewport);
  EXPECT_EQ(v.view->dragRejection(), "Primary groups can only be placed on Primary / 主轴多选只能放置在主轴");
}

TEST(TimelineViewDragTest, ATrimPastTheClipStartPreparesNothing) {
  ViewFixture v;
  ASSERT_TRUE(pressAt(v, v.xOf(4 * kSecond) - 3));  // b's trailing edge
  // b starts at 2 s, so a trailing edge at 1 s would leave a duration of 1 - 2 = -1 s. The model's
  // failure is turned into a rejection text here and does not escape updateDrag.
  v.view->updateDrag({v.xOf(kSecond), kBandY}, v.viewport);
  EXPECT_EQ(v.view->dragRejection(), "TimelineModelException(invalidDuration): trim must retain a positive duration");
  // 3 s alone would be a valid end for b; only the height makes this pointer fail. A trim thus
  // also depends on y, although it changes time only.
  v.view->updateDrag({v.xOf(3 * kSecond), 1000}, v.viewport);
  EXPECT_EQ(v.view->dragRejection(), "Outside timeline / 已离开时间线");
  EXPECT_FALSE(v.view->finishDrag({v.xOf(3 * kSecond), 1000}, v.viewport));
  // The outline of the trimmed edge outlives the rejected release, so it has to be read through
  // the retained outline and not through an active drag.
  EXPECT_EQ(v.view->retainedTrimOutline()->edge, TimelineTrimEdge::trailing);
}

TEST(TimelineViewDragTest, ATrimPastTheMediaEndStopsThere) {
  ViewFixture v;
  ASSERT_TRUE(pressAt(v, v.xOf(4 * kSecond) - 3));  // b: source 1-3 s of 10 s
  // From b's start at 2 s the pointer asks for 18 s. The source begins at 1 s of a 10 s medium, so
  // 10 - 1 = 9 s is the longest b can get, and the trim is clamped there instead of being
  // rejected.
  v.view->updateDrag({v.xOf(20 * kSecond), kBandY}, v.viewport);
  ASSERT_TRUE(v.view->finishDrag({v.xOf(20 * kSecond), kBandY}, v.viewport));
  EXPECT_EQ(v.durationOf("b"), 9 * kSecond);
  EXPECT_EQ(v.view->selectedIdentities(), (std::vector<TimelineIdentity>{v.handle("b")}));
}

TEST(TimelineViewDragTest, KeyframesSnapToWholeFramesAfterTheirNeighbour) {
  ViewFixture v;
  // At 1000 px a second, 40 px a frame makes a frame 1/25 s. The zoom keeps fractions of a frame
  // well apart in pixels.
  v.view->setCamera(TimelineCamera(13 * kSecond / 2, 1000.0 / kSecond));      // 40 px a frame
  const double x = v.view->camera().screenXForTick(7 * kSecond, v.viewport);  // the middle keyframe
  struct Case {
    double frames;  // after the previous keyframe at 6 s
    std::int64_t landed;
  };
  // 2.4 frames rounds to 2. 0.3 would round to 0 and land on the neighbour at 6 s, so it is held
  // one frame after it.
  for (const Case& c : {Case{2.4, 2}, Case{0.3, 1}}) {
    ASSERT_TRUE(pressAt(v, x, kBandY, true));
    ASSERT_TRUE(v.view->hasActiveKeyframeDrag());
    const double target = v.view->camera().screenXForTick(6 * kSecond, v.viewport) + c.frames * 40;
    ASSERT_TRUE(v.view->finishDrag({target, kBandY}, v.viewport));
    ASSERT_TRUE(v.view->selectedKeyframe().has_value());
    // The selected keyframe's tick counts from its clip's start. The clip starts at 5 s, so the
    // neighbour at 6 s is kSecond, and the first case expects kSecond + 2 * kFrame.
    EXPECT_EQ(v.view->selectedKeyframe()->tick, kSecond + c.landed * kFrame) << c.frames;
    // Puts the middle keyframe back at 7 s, where the next case presses again.
    v.view->undo();
  }
}

TEST(TimelineViewDragTest, AKeyframeReleasedWhereItStartedPutsThePlayheadBack) {
  ViewFixture v;
  ASSERT_TRUE(pressAt(v, v.xOf(7 * kSecond), kBandY, true));
  // Moves the playhead away while the keyframe is held. A release without motion commits nothing
  // but must still bring the playhead to 7 s, the tick of the pressed keyframe.
  v.view->seekTo(0);
  EXPECT_FALSE(v.view->finishDrag({v.xOf(7 * kSecond), kBandY}, v.viewport));
  EXPECT_EQ(v.view->playheadTick(), 7 * kSecond);
}

TEST(TimelineViewDragTest, AGroupDraggedLeftStopsAtTickZero) {
  ViewFixture v;
  const LayoutBodyId e = LayoutBodyId::element(v.handle("e"));
  const double y = v.view->camera().screenYForWorld(v.viewport, 150);
  // Checks first that the point lies on e, so that a change to the fixture fails here and not as a
  // puzzling ghost position later.
  const auto hit = v.view->hitTest({v.xOf(3 * kSecond), y}, v.viewport);
  ASSERT_TRUE(hit.has_value());
  ASSERT_EQ(hit->identity, TimelineIdentity(e));
  ASSERT_TRUE(pressAt(v, v.xOf(3 * kSecond), y));
  // e covers 3 s, so it starts at or before that. Dragging the pointer 3 s left to x 0 would put
  // its start at or below zero, and the move is clamped to tick 0.
  v.view->updateDrag({0, y}, v.viewport);
  const auto ghost = v.view->dragGhostFor(TimelineIdentity(e));
  ASSERT_TRUE(ghost.has_value()) << v.view->dragRejection().value_or("");
  EXPECT_EQ(ghost->body.start(), 0);
}

TEST(TimelineDragAnchorTest, HalfTicksRoundAwayFromZero) {
  const TimelineCamera camera(0, 1.0);  // one pixel a tick
  const TimelineViewportRect viewport(100, 100);
  // The body's start and the pointer are both at 10, so there is no grab offset and each result
  // below is just the pointer's rounded tick.
  const TimelineViewportDragAnchor anchor = TimelineViewportDragAnchor::capture(camera, 10, 0, viewport, 10, 0);
  EXPECT_EQ(anchor.resolve(camera, viewport, 20.5, 0).targetStart, 21);
  // The negative half tells the rounding rules apart: floor(x + 0.5) would give 0, while rounding
  // away from zero gives -1.
  EXPECT_EQ(anchor.resolve(camera, viewport, -0.5, 0).targetStart, -1);
  // The last argument is a lower bound on the start: the pointer at 5 gives 5, which is raised to
  // 8.
  EXPECT_EQ(anchor.resolve(camera, viewport, 5, 0, 8).targetStart, 8);
  EXPECT_THROW((void)anchor.resolve(camera, viewport, INFINITY, 0), timeline::ArgumentFailure);
}

}  // namespace
}  // namespace velmor::timeline_ui::testing

namespace velmor::timeline_ui::testing {
namespace {

TEST(TimelineViewClipMoveTest, ADetachedClipKeepsOneConnectionIdForTheWholeDrag) {
  ViewFixture v;
  v.view->setSelection({TimelineIdentity(LayoutBodyId::element(v.handle("e")))});
  ASSERT_TRUE(v.view->deleteSelection());  // b carries nothing now
  // The counter lives outside the fixture, so it is compared with its value just before the press
  // and not with zero.
  const int before = connectionIdsMade;
  ASSERT_TRUE(pressAt(v, v.xOf(3 * kSecond)));
  // The last step adds 19 * 3 = 57 px, the same offset as the release below. Each update builds a
  // new preview, and all twenty must share the id made for the first.
  for (int step = 0; step < 20; ++step) v.view->updateDrag({v.xOf(3 * kSecond) + step * 3, 10}, v.viewport);
  EXPECT_EQ(connectionIdsMade, before + 1);
  // gtest evaluates the streamed text only when the check fails, which is just when there is a
  // rejection to dereference.
  EXPECT_FALSE(v.view->dragRejection().has_value()) << *v.view->dragRejection();
  ASSERT_TRUE(v.view->finishDrag({v.xOf(3 * kSecond) + 57, 10}, v.viewport));
  EXPECT_TRUE(v.query().connectionForTarget(v.handle("b")).has_value()) << "b is a connected clip now";
}

TEST(TimelineViewClipMoveTest, SameTimeRootsOnBothSidesNeedAnOrderInTheBand) {
  ViewFixture v;
  const LayoutBodyId c = LayoutBodyId::element(v.handle("c"));
  const LayoutBodyId g = LayoutBodyId::element(v.handle("g"));
  v.view->setSelection({TimelineIdentity(c), TimelineIdentity(g)});
  const double y = v.view->camera().screenYForWorld(v.viewport, 30);  // c lies above the band
  const auto hit = v.view->hitTest({v.xOf(kSecond), y}, v.viewport);
  ASSERT_TRUE(hit.has_value());
  ASSERT_EQ(hit->identity, TimelineIdentity(c));
  ASSERT_TRUE(pressAt(v, v.xOf(kSecond), y));
  // c and g hang on opposite sides of the band at the same time. Dropped into the band they must
  // follow one another, and nothing says which comes first, so the move is rejected.
  v.view->updateDrag({v.xOf(3 * kSecond), kBandY}, v.viewport);
  EXPECT_EQ(v.view->dragRejection(),
            "LayoutStructuralError: same-time roots on different sides require an explicit serial order");
  EXPECT_FALSE(v.view->finishDrag({v.xOf(3 * kSecond), kBandY}, v.viewport));
}

TEST(TimelineViewClipMoveTest, ACommittedMoveIsOneUndoEntryWithAFullLayout) {
  ViewFixture v;
  const std::int64_t undo = v.undoPosition();
  const LayoutBodyId f = LayoutBodyId::element(v.handle("f"));
  const double y = v.view->camera().screenYForWorld(v.viewport, 150);
  ASSERT_TRUE(pressAt(v, v.xOf(8 * kSecond), y));
  // At 100 px a second, 50 px is half a second. No updateDrag comes first: finishDrag takes the
  // final point itself.
  ASSERT_TRUE(v.view->finishDrag({v.xOf(8 * kSecond) - 50, y}, v.viewport));
  EXPECT_EQ(v.undoPosition(), undo + 1);
  EXPECT_EQ(v.startOf("f"), 7 * kSecond);
  EXPECT_EQ(v.view->selectedIdentities(), (std::vector<TimelineIdentity>{f}));
  // The layout the view shows after the edit is compared with one computed anew, so that a commit
  // which updates only part of the layout is caught when it leaves a body in a wrong lane or
  // height.
  const layout::LayoutVersion shown = v.view->version();
  const layout::LayoutVersion fresh = v.freshLayout();
  shown.placements().forEach([&](const LayoutBodyId& id, const layout::LayoutPlacementRef& placed) {
    const layout::LayoutPlacementRef other = fresh.placements().find(id);
    // Inside a lambda this ASSERT leaves only the current callback, and the walk goes on with the
    // next body. It also keeps a missing placement from being dereferenced below.
    ASSERT_TRUE(other) << id.toString();
    EXPECT_EQ(placed->top, other->top) << id.toString();
    EXPECT_EQ(placed->lane, other->lane) << id.toString();
  });
}

}  // namespace
}  // namespace velmor::timeline_ui::testing

namespace velmor::timeline_ui::testing {
namespace {

TEST(TimelineViewDragProtocolTest, APressOnATransitionStartsNothing) {
  ViewFixture v;
  // The transition lies over the cut between a and b and takes the hit at y 80, so neither clip
  // under it can be grabbed there.
  EXPECT_FALSE(pressAt(v, v.xOf(2 * kSecond), 80));
  EXPECT_FALSE(v.view->interactionInProgress());
}

TEST(TimelineViewDragProtocolTest, CancellingAKeyframeDragPutsThePlayheadBack) {
  ViewFixture v;
  ASSERT_TRUE(pressAt(v, v.xOf(7 * kSecond), kBandY, true));
  v.view->updateDrag({v.xOf(7 * kSecond) + 30, kBandY}, v.viewport);
  // Moves the playhead off the keyframe so that the restore by cancelDrag can be seen; the preview
  // made by the update must go as well.
  v.view->seekTo(kSecond);
  v.view->cancelDrag();
  EXPECT_EQ(v.view->playheadTick(), 7 * kSecond);
  EXPECT_FALSE(v.view->interactionInProgress());
  EXPECT_EQ(v.view->keyframePreviewVersion(), nullptr);
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
