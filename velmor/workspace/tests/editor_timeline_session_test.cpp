// The editor timeline session over real project folders: the active sequence, the lane heights
// custom speed sets (and an undo and redo that restore them), split pieces, the first camera, the
// gain preview, changed project properties and the view leases.
#include <velmor/workspace/editor_timeline_session.hpp>

#include "workspace_test_support.hpp"
#include <velmor_timeline/model/failures.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using timeline::layout::LayoutBodyId;

// Opens one session on the default project, whose clips the tests address by id: `video` and
// `still` on the primary storyline, `over` and `logo` connected to it. `f` is declared first
// because the session is made from it.
struct SessionCase : ::testing::Test {
  WorkspaceFixture f;
  std::shared_ptr<EditorTimelineSession> session = f.openSession(f.makeProject("Speed"));

  // Asks for the current version on each call, so a handle looked up after an edit belongs to the
  // edited timeline.
  [[nodiscard]] const timeline::TimelineQuery& query() const {
    return session->saveSession().timeline(kMainSequence).current()->sharedQuery();
  }
  [[nodiscard]] ElementHandle handle(const std::string& id) const { return *query().elementById(ElementId(id)); }
  // The lane height the view's layout gives the clip.
  [[nodiscard]] std::int64_t heightOf(const std::string& id) const {
    return session->view(kMainSequence).version().scene().body(LayoutBodyId::element(handle(id)))->height();
  }
  [[nodiscard]] std::int64_t primaryHeight() const { return session->view(kMainSequence).geometry().primaryHeight(); }
  [[nodiscard]] std::int64_t transitionTop() const { return session->view(kMainSequence).geometry().transitionTop(); }
  // Where the shown layout put the top of the stack below the primary storyline: 48 + its height.
  [[nodiscard]] std::int64_t belowStackTop() const {
    // Stays -1 when the layout has no stack below. The value is read from the layout itself, not
    // from `geometry()`, so it shows a layout that has fallen behind the geometry.
    std::int64_t top = -1;
    session->view(kMainSequence).version().policy().stacks().forEach([&](const auto&, const auto& stack) {
      if (!stack.isAbove()) top = stack.primaryBoundary();
    });
    return top;
  }
};

TEST(EditorTimelineSessionTest, TheActiveSequenceIsTheDocumentsOwnAndMovesOnlyToOneItHas) {
  WorkspaceFixture f;
  // A document with no sequences has no active one; the next document has two and starts at the
  // first.
  const auto none = f.openSession(f.makeProject("Bare", emptyTimeline("timeline-1", 0)));
  EXPECT_FALSE(none->activeSequenceId().has_value());

  const auto session = f.openSession(f.makeProject("Two", emptyTimeline("timeline-1", 2)));
  EXPECT_EQ(session->activeSequenceId(), SequenceId("sequence-1"));
  int notified = 0;
  session->addListener(std::make_shared<const std::function<void()>>([&] { ++notified; }));
  session->selectSequence(SequenceId("sequence-2"));
  // Selecting the active sequence again is no change, so one notice is expected for both calls.
  session->selectSequence(SequenceId("sequence-2"));
  EXPECT_EQ(session->activeSequenceId(), SequenceId("sequence-2"));
  EXPECT_EQ(notified, 1);
  EXPECT_THROW(session->selectSequence(SequenceId("sequence-3")), timeline::ArgumentFailure);
  EXPECT_EQ(session->activeSequenceId(), SequenceId("sequence-2"));
}

TEST_F(SessionCase, ANewViewStartsAtSixtyPixelsASecondFromTickZero) {
  const TimelineViewController& view = session->view(kMainSequence);
  EXPECT_EQ(view.camera().baseTick(), 0);
  EXPECT_EQ(view.camera().fractionalTick(), 0);
  // 60 pixels divided by 1,411,200,000 ticks, the length of one second.
  EXPECT_DOUBLE_EQ(view.camera().pixelsPerTick(), 4.251700680272109e-8);
  EXPECT_EQ(view.camera().verticalOffset(), 0);
  EXPECT_EQ(&session->view(kMainSequence), &view) << "one view per sequence";
  EXPECT_EQ(primaryHeight(), 88);
  // The primary height minus 40: 88 - 40 = 48 here, and 98 - 40 = 58 once custom speed raises the
  // lane.
  EXPECT_EQ(transitionTop(), 48);
}

TEST_F(SessionCase, CustomSpeedRaisesConnectedLanesAndThePrimaryLaneOnlyForClipsWithSpeedSegments) {
  (void)session->view(kMainSequence);
  session->setCustomSpeedEnabled(kMainSequence, ElementId("over"), true);
  EXPECT_EQ(heightOf("over"), 92) << "a connected video: laid out again at once";
  EXPECT_EQ(primaryHeight(), 88);

  // The switch is remembered but the lane stays at 76; it takes its 92 when the switch of `video`
  // further down causes a layout.
  session->setCustomSpeedEnabled(kMainSequence, ElementId("logo"), true);
  EXPECT_EQ(heightOf("logo"), 76) << "a still has no speed segments: nothing to lay out yet";
  session->setCustomSpeedEnabled(kMainSequence, ElementId("still"), true);
  EXPECT_EQ(primaryHeight(), 88) << "a primary still does not grow the primary lane";

  // A primary clip with speed segments raises the lane by 10, from 88 to 98.
  session->setCustomSpeedEnabled(kMainSequence, ElementId("video"), true);
  EXPECT_EQ(primaryHeight(), 98);
  EXPECT_EQ(transitionTop(), 58);
  EXPECT_EQ(session->primaryHeightFor(kMainSequence), 98);
  EXPECT_EQ(heightOf("logo"), 92) << "the still's lane at the next layout";

  // The same switch again: no layout, no notification.
  int notified = 0;
  session->addListener(std::make_shared<const std::function<void()>>([&] { ++notified; }));
  const timeline::layout::LayoutVersion before = session->view(kMainSequence).version();
  session->setCustomSpeedEnabled(kMainSequence, ElementId("video"), true);
  EXPECT_TRUE(session->view(kMainSequence).version().isIdenticalTo(before));
  EXPECT_EQ(notified, 0);

  session->setCustomSpeedEnabled(kMainSequence, ElementId("video"), false);
  EXPECT_EQ(primaryHeight(), 88);
  EXPECT_EQ(notified, 1);
}

TEST_F(SessionCase, UndoAndRedoLayTheRestoredVersionOutWithItsOwnSpeedGeometry) {
  (void)session->view(kMainSequence);
  // The switch may be set before the clip exists. It raises the lane only when the insert below
  // brings in a clip of that id.
  session->setCustomSpeedEnabled(kMainSequence, ElementId("inserted"), true);
  EXPECT_EQ(primaryHeight(), 88) << "a clip not there yet owns no speed";
  (void)session->insertAsset("clip", "Inserted", ElementId("inserted"), timeline::RationalTime(1, 1), false, "video",
                             timeline::RationalTime(10, 1), 0, kMainSequence, timeline::RationalTime(0, 1),
                             "file:///media/clip.mp4");
  EXPECT_EQ(primaryHeight(), 98);
  EXPECT_EQ(session->view(kMainSequence).selectedIdentities().size(), 1U) << "the inserted clip is selected";

  // Undo takes the clip away and the lane falls back to 88, in the view's geometry and in
  // `primaryHeightFor` alike. Redo brings 98 back without another `setCustomSpeedEnabled`.
  session->view(kMainSequence).undo();
  EXPECT_FALSE(query().elementById(ElementId("inserted")).has_value());
  EXPECT_EQ(primaryHeight(), 88);
  EXPECT_EQ(session->primaryHeightFor(kMainSequence), 88);
  session->view(kMainSequence).redo();
  EXPECT_EQ(primaryHeight(), 98);
  EXPECT_TRUE(session->isCustomSpeedEnabled(kMainSequence, ElementId("inserted")));
}

TEST_F(SessionCase, AnUndoToAVersionLaidOutWithOtherSpeedGeometryLaysItOutAgain) {
  TimelineViewController& view = session->view(kMainSequence);
  session->setCustomSpeedEnabled(kMainSequence, ElementId("video"), true);
  // The layout of this version puts the stack at 48 + 98 = 146. Deleting `logo` makes a new
  // version, and switching speed off lays that one out at 48 + 88 = 136. Undo then returns to the
  // first version, whose kept layout still says 146 and must be made again.
  EXPECT_EQ(belowStackTop(), 48 + 98);
  view.setSelection({timeline_ui::TimelineIdentity(handle("logo"))});
  ASSERT_TRUE(view.deleteSelection());
  session->setCustomSpeedEnabled(kMainSequence, ElementId("video"), false);
  EXPECT_EQ(belowStackTop(), 48 + 88);
  // The history keeps the layout made while custom speed was on; the sets agree with the
  // restored version, so only its stamp tells it was laid out for 98.
  view.undo();
  ASSERT_TRUE(query().elementById(ElementId("logo")).has_value());
  EXPECT_EQ(belowStackTop(), 48 + 88);
  EXPECT_EQ(primaryHeight(), 88);
}

TEST_F(SessionCase, APieceSplitFromACustomSpeedClipHasCustomSpeedToo) {
  TimelineViewController& view = session->view(kMainSequence);
  session->setCustomSpeedEnabled(kMainSequence, ElementId("video"), true);
  view.setSelection({timeline_ui::TimelineIdentity(handle("video"))});
  // The playhead has to lie inside `video`, or there would be nothing to cut.
  view.seekTo(kTicks);
  ASSERT_TRUE(view.cutSelectionAtPlayhead());
  const auto members = query().storylineElements(query().version().roots().primaryStoryline);
  std::vector<std::string> ids;
  // The id of the new piece is not known beforehand, so the ids are read in storyline order: the
  // first part keeps `video`, the second is the new piece, the third is the clip that followed
  // before the cut.
  for (const ElementHandle member : members) ids.push_back(query().element(member).id().value());
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_EQ(ids[0], "video");
  EXPECT_TRUE(session->isCustomSpeedEnabled(kMainSequence, ElementId(ids[1])));
  EXPECT_FALSE(session->isCustomSpeedEnabled(kMainSequence, ElementId(ids[2])));
}

TEST_F(SessionCase, AGainPreviewAppliesUntilTheViewMovesToAnotherVersion) {
  const timeline::ElementRecord over = query().element(handle("over"));
  session->previewAudioGain(kMainSequence, ElementId("over"), editor::ClipAudioGain{.gainDb = -20, .muted = false});
  // -20 dB is a factor of 10^(-20/20) = 0.1.
  EXPECT_NEAR(session->waveformGain(over), 0.1, 1e-12);
  session->clearAudioGainPreview(ElementId("video"));
  EXPECT_NEAR(session->waveformGain(over), 0.1, 1e-12) << "clearing another clip's preview leaves it";

  // Deleting another clip is enough: the preview holds for the version it was made on, so on the
  // new one `over` is back at gain 1.
  session->view(kMainSequence).setSelection({timeline_ui::TimelineIdentity(handle("still"))});
  ASSERT_TRUE(session->view(kMainSequence).deleteSelection());
  EXPECT_DOUBLE_EQ(session->waveformGain(query().element(handle("over"))), 1.0);
  session->clearAudioGainPreview(ElementId("over"));
  EXPECT_FALSE(session->audioGainPreview().has_value());
}

TEST_F(SessionCase, ChangedProjectPropertiesEndADragWithoutCommittingItAndRefreshTheViews) {
  TimelineViewController& view = session->view(kMainSequence);
  const timeline_ui::TimelineViewportRect viewport{1600, 400};
  const double x = view.camera().screenXForTick(kTicks, viewport);
  std::optional<double> y;
  // Looks for `video` by hit tests every 2 pixels down the column at x, so the test does not
  // depend on where the layout puts the lane.
  for (double at = 0; at < 400 && !y; at += 2) {
    const auto hit = view.hitTest({x, at}, viewport);
    if (hit && hit->identity == timeline_ui::TimelineIdentity(handle("video"))) y = at;
  }
  ASSERT_TRUE(y.has_value());
  ASSERT_TRUE(view.beginDrag(false, {x, *y}, viewport, 18, 6));
  // At the first camera's 60 pixels a second this drags the clip by 1.5 seconds, without
  // committing it.
  view.updateDrag({x + 90, *y}, viewport);
  ASSERT_TRUE(view.interactionInProgress());
  // The start of the clip after the dragged one, which a committed drag could move; it is compared
  // again once the properties have changed.
  const std::int64_t stillStart = query().absoluteStart(handle("still"));
  int repaints = 0;
  int editing = 0;
  view.playheadChanges().addListener([&] { ++repaints; });
  view.editingChanges().addListener([&] { ++editing; });

  session->setProjectProperties({1280, 720}, native_bridge::RenderColorSpace::rec709, timeline::RationalTime(1, 30));
  EXPECT_FALSE(view.interactionInProgress());
  EXPECT_TRUE(view.dragGhosts().empty());
  EXPECT_EQ(query().absoluteStart(handle("still")), stillStart) << "the drag was not committed";
  EXPECT_GE(repaints, 1);
  EXPECT_GE(editing, 1);
  EXPECT_FALSE(view.finishDrag({x + 90, *y}, viewport)) << "nothing is left to finish";
}

TEST_F(SessionCase, AClosedSessionIsDisposedByTheLastOfItsViewLeases) {
  const std::function<void()> first = session->retainViews();
  const std::function<void()> second = session->retainViews();
  f.await(session->close());
  EXPECT_FALSE(session->disposed()) << "closing finishes, disposal waits for the views";
  EXPECT_TRUE(session->disposeRequested());
  // The call is expected to throw, and `codeOf` takes an exception pointer, so the lambda catches
  // the exception and hands it on.
  EXPECT_EQ(codeOf([&] {
              try {
                (void)session->retainViews();
              } catch (...) {
                return std::current_exception();
              }
              return std::exception_ptr();
            }()),
            errors::AppErrorCode::timelineSessionClosed);
  first();
  // The second call of the same release must not count: two leases minus one leaves 1. Counted
  // twice, it would dispose the session while `second` is still held.
  first();
  EXPECT_FALSE(session->disposed()) << "a release acts once";
  EXPECT_EQ(session->viewLeases(), 1);
  // The last lease goes, and the disposal that `close` asked for happens now.
  second();
  EXPECT_TRUE(session->disposed());
}

}  // namespace
}  // namespace velmor::workspace
