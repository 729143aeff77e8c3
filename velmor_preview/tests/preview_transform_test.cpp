// Transform sessions on the preview over a real session and the scripted engine: the frozen frame
// and the native interactive transform, live values as deltas, commits, cancels and their late
// completions, and the keyframe-drag preview.

#include <algorithm>

#include <gtest/gtest.h>

#include "preview_access.hpp"
#include "preview_fixture.hpp"
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview::testing {
namespace {

using Access = PreviewControllerAccess;
using editor::testing::curve;
using editor::testing::Key;
using timeline::RationalTime;

// Starts from a ready preview with an empty call list, so the counts in the tests leave out the
// calls of the start.
struct TransformFixture : PreviewFixture {
  explicit TransformFixture(std::vector<Clip> clips = {{"v", "asset-v", 10}}) : PreviewFixture(std::move(clips)) {
    start();
    EXPECT_TRUE(preview->ready());
    engine->clearCalls();
  }
  // Looks the visual up anew at each call, because visuals follow the live edits. With no match it
  // records a test failure and returns the first visual to satisfy the return type; with no
  // visuals at all, at(0) throws.
  [[nodiscard]] PreviewVisual visualOf(const std::string& clip) {
    for (const PreviewVisual& v : preview->visuals()) {
      if (v.elementId.value() == clip) return v;
    }
    ADD_FAILURE() << "no visual of " << clip;
    return preview->visuals().at(0);
  }
  // The result is null when the preview refuses the edit.
  std::shared_ptr<PreviewTransformEdit> begin(const std::string& clip) {
    return preview->transforms().begin(visualOf(clip));
  }
  // The layers of the last "updateInteractiveTransform", by layer id.
  [[nodiscard]] std::map<std::string, WireMap> lastUpdate() const {
    std::map<std::string, WireMap> layers;
    const std::vector<Call> updates = engine->callsOf("updateInteractiveTransform");
    // No update sent gives an empty map, which sentX() turns into its marker value.
    if (updates.empty()) return layers;
    for (const WireMap& layer : updates.back().request["transforms"]) layers[layer["layerId"]] = layer;
    return layers;
  }
  // The x the engine was last sent for the clip, which is a change from the frozen frame and not
  // the clip's absolute position. Layers are keyed by layer id, so the clip is found through its
  // visual. The -1000 stands for a layer missing from the last update and matches no value
  // expected here.
  [[nodiscard]] double sentX(const std::string& clip) {
    const std::map<std::string, WireMap> layers = lastUpdate();
    const auto it = layers.find(visualOf(clip).layerId);
    return it == layers.end() ? -1000 : it->second["x"].get<double>();
  }
  // Asks for the current version each time. After a commit it has to be called again to see the
  // new values.
  [[nodiscard]] const timeline::TimelineQuery& query() {
    const editor::EditorSession& s = session();
    return s.timeline(kSequence).current()->sharedQuery();
  }
};

ClipTransform withX(ClipTransform t, double x) {
  t.x = x;
  return t;
}

TEST(PreviewTransformTest, BeginRefusesASecondEditAndAnUnplayablePreview) {
  TransformFixture f;
  const PreviewVisual v = f.visualOf("v");
  const auto edit = f.preview->transforms().begin(v);
  ASSERT_TRUE(edit);
  EXPECT_FALSE(f.preview->transforms().begin(v)) << "one edit at a time";
  f.preview->setAspectRatioLocked(false);
  EXPECT_TRUE(f.preview->aspectRatioLocked()) << "the lock does not change during an edit";
  // The cancel completes on the executor, so the lock can change only after the run that follows.
  edit->cancel();
  f.runUntilIdle();
  f.preview->setAspectRatioLocked(false);
  EXPECT_FALSE(f.preview->aspectRatioLocked());
  f.engine->sessionError("failed", "The engine went away");
  f.runUntilIdle();
  ASSERT_TRUE(f.preview->failure());
  EXPECT_FALSE(f.preview->transforms().begin(v)) << "a failed preview cannot be edited";
}

TEST(PreviewTransformTest, WithoutAVisualAtThePlayheadTheEditCompletesCancelled) {
  TransformFixture f;
  const PreviewVisual v = f.visualOf("v");
  // The visual was taken while it still existed. Dropping the medium's display size and the
  // remembered visuals leaves nothing for the clip when the edit opens, so begin() still gives an
  // edit, which then completes as cancelled without a call to the engine.
  Access::displaySizes(*f.preview).erase("asset-v");
  Access::forgetVisuals(*f.preview);
  const auto edit = f.preview->transforms().begin(v);
  ASSERT_TRUE(edit);
  f.runUntilIdle();
  EXPECT_TRUE(edit->released());
  EXPECT_TRUE(edit->cancelled());
  EXPECT_EQ(f.engine->count("beginInteractiveTransform"), 0U);
}

TEST(PreviewTransformTest, ValuesRequestedBeforeTheContextOpensArriveTheLastPerElement) {
  TransformFixture f;
  // The held answer keeps the context from opening, so both updates have to wait. The requested
  // value and the canvas change at once, while the engine hears nothing until the release and then
  // gets one update with 0.2; the 0.1 is not sent.
  f.engine->script("beginInteractiveTransform", {Answer::hold()});
  const auto edit = f.begin("v");
  f.runUntilIdle();
  ASSERT_EQ(f.engine->held("beginInteractiveTransform"), 1U);
  edit->update(withX(edit->value(), 0.1));
  edit->update(withX(edit->value(), 0.2));
  EXPECT_EQ(f.engine->count("updateInteractiveTransform"), 0U);
  EXPECT_DOUBLE_EQ(f.preview->transforms().valueFor(ElementId("v"))->x, 0.2);
  // The canvas is 1920 wide with its centre at 960, so x = 0.2 puts the clip's centre at 960 + 384
  // = 1344.
  EXPECT_NEAR(f.preview->visuals()[0].geometry.center().x, 960 + 0.2 * 1920, 1e-9) << "the canvas shows the request";
  f.engine->release("beginInteractiveTransform");
  f.runUntilIdle();
  EXPECT_EQ(f.engine->count("updateInteractiveTransform"), 1U);
  const WireMap sent = f.lastUpdate().at(f.visualOf("v").layerId);
  EXPECT_DOUBLE_EQ(sent["x"].get<double>(), 0.2);
  // The untouched parts are sent as no change: scale 1, an empty mask and a null distortion.
  EXPECT_DOUBLE_EQ(sent["scale"].get<double>(), 1);
  EXPECT_EQ(sent["mask"], WireMap::object());
  EXPECT_TRUE(sent["distortion"].is_null()) << "no distortion";
  EXPECT_DOUBLE_EQ(f.preview->transforms().displayedValueFor(ElementId("v"))->x, 0.2);
  EXPECT_EQ(f.preview->transforms().displayedRevision(), 1);
}

TEST(PreviewTransformTest, EditsOfOneContextAreDeltasFromTheSameFrozenFrame) {
  TransformFixture f({{"v", "asset-v", 10}, {"w", "asset-w", 5, "", "v", 1}});
  // At 2 s both clips are on screen, so both can be edited in one context.
  f.view->seekTo(2 * kSecond);
  f.runUntilIdle();
  f.engine->clearCalls();
  auto first = f.begin("v");
  first->update(withX(first->value(), 0.1));
  f.runUntilIdle();
  // The end commits to the session, which gives one undo entry, but the context stays open and the
  // engine still shows the frozen frame plus the changes. Sending the new plan now would count the
  // 0.1 twice.
  first->end();
  f.runUntilIdle();
  EXPECT_FALSE(first->error());
  EXPECT_EQ(f.engine->count("applyPatch") + f.engine->count("load"), 0U) << "the plan waits while the edit shows";
  EXPECT_EQ(f.session().undoPosition(kSequence), 1);

  auto second = f.begin("w");
  ASSERT_TRUE(second);
  second->update(withX(second->value(), 0.25));
  f.runUntilIdle();
  EXPECT_DOUBLE_EQ(f.sentX("w"), 0.25);
  EXPECT_DOUBLE_EQ(f.sentX("v"), 0.1) << "the committed clip keeps its value";
  second->end();
  f.runUntilIdle();

  // The frozen frame has v at x = 0. The third edit starts at the committed 0.1 and moves to 0.3,
  // and the engine gets 0.3, not the step of 0.2, because changes are measured from the frozen
  // frame and not from the edit's start.
  auto third = f.begin("v");
  ASSERT_TRUE(third);
  EXPECT_DOUBLE_EQ(third->value().x, 0.1) << "the edit starts from the committed value";
  third->update(withX(third->value(), 0.3));
  f.runUntilIdle();
  EXPECT_DOUBLE_EQ(f.sentX("v"), 0.3) << "still measured from the frame frozen at the start";
  EXPECT_EQ(f.engine->count("beginInteractiveTransform"), 1U) << "one context throughout";

  // Cancelling drops this edit alone. The value falls back to the earlier commit, 0.1, and not to
  // the frozen frame's 0.
  third->cancel();
  f.runUntilIdle();
  EXPECT_DOUBLE_EQ(f.preview->transforms().valueFor(ElementId("v"))->x, 0.1) << "cancel restores the committed value";
  EXPECT_DOUBLE_EQ(f.sentX("v"), 0.1);
  EXPECT_EQ(f.engine->count("endInteractiveTransform"), 0U) << "the context stays open over its commits";

  // Closes the shared context. This releases the synchronisation that the commits had left
  // waiting, as a patch or as a whole plan.
  f.preview->cancelTransform();
  f.runUntilIdle();
  EXPECT_EQ(f.engine->count("endInteractiveTransform"), 1U);
  EXPECT_GE(f.engine->count("applyPatch") + f.engine->count("load"), 1U) << "the held synchronisation runs";
  EXPECT_TRUE(f.preview->ready());
}

TEST(PreviewTransformTest, AnEngineWithoutLiveDistortionKeepsThePlansOwnAndTheEditCommits) {
  TransformFixture f;
  // Scripted once, so the first update is refused and the second is accepted. The refusal's
  // context names distortion as the parameter, which tells the preview which part to leave out.
  f.engine->script("updateInteractiveTransform",
                   {Answer::error("unsupported", "Interactive distortion is not implemented on Windows",
                                  WireMap{{"capability", "playback.interactiveTransform"},
                                          {"parameter", "distortion"},
                                          {"reason", "notImplemented"}},
                                  "platform")});
  auto edit = f.begin("v");
  ClipTransform pinned = edit->value();
  pinned.distortion = native_bridge::ClipDistortion().withCorner(0, 0.1, 0.05);
  edit->update(pinned);
  f.runUntilIdle();
  EXPECT_FALSE(f.preview->failure()) << "the refusal is not a failure of the preview";
  const std::vector<Call> updates = f.engine->callsOf("updateInteractiveTransform");
  ASSERT_EQ(updates.size(), 2U);
  // Eight numbers are the x and y of four corners. The second update replaces them with null,
  // which leaves the plan's own distortion in place.
  EXPECT_EQ(updates[0].request["transforms"][0]["distortion"].size(), 8U) << "the change was offered";
  EXPECT_TRUE(updates[1].request["transforms"][0]["distortion"].is_null()) << "then the plan's own shows";
  EXPECT_NEAR(f.preview->visuals()[0].geometry.corners()[0].x, 0.1 * 1920, 1e-9) << "the canvas shows the request";
  // The commit takes the requested distortion, not what the engine was able to show.
  edit->end();
  f.runUntilIdle();
  ASSERT_FALSE(edit->error());
  EXPECT_TRUE(editor::ClipTransform::fromRecord(f.query().element(*f.query().elementById(ElementId("v"))))
                  .distortion.same(pinned.distortion));
}

// With no commit in the context there is nothing left to show, so the native transform ends by
// itself. After a commit it would stay open until cancelTransform().
TEST(PreviewTransformTest, CancellingTheOnlyEditEndsTheNativeTransform) {
  TransformFixture f;
  auto edit = f.begin("v");
  edit->update(withX(edit->value(), 0.1));
  f.runUntilIdle();
  ASSERT_TRUE(Access::nativeTransformOpen(*f.preview));
  EXPECT_TRUE(f.preview->transforming());
  edit->cancel();
  f.runUntilIdle();
  EXPECT_TRUE(edit->cancelled());
  EXPECT_EQ(f.engine->count("endInteractiveTransform"), 1U);
  EXPECT_FALSE(Access::frozen(*f.preview));
  EXPECT_FALSE(f.preview->transforming());
  EXPECT_FALSE(f.preview->transforms().valueFor(ElementId("v")));
  EXPECT_EQ(f.session().undoPosition(kSequence), 0);
}

TEST(PreviewTransformTest, AnAcknowledgementAfterCancelAllChangesNothing) {
  TransformFixture f;
  f.engine->script("updateInteractiveTransform", {Answer::hold()});
  auto edit = f.begin("v");
  edit->update(withX(edit->value(), 0.1));
  f.runUntilIdle();
  ASSERT_EQ(f.engine->held("updateInteractiveTransform"), 1U);
  // Read before the cancel, so that the late answer to the held update can be seen not to raise
  // it.
  const std::int64_t revision = f.preview->transforms().displayedRevision();
  f.preview->transforms().cancelAll();
  f.engine->release("updateInteractiveTransform");
  f.runUntilIdle();
  EXPECT_EQ(f.preview->transforms().displayedRevision(), revision);
  EXPECT_FALSE(f.preview->transforms().displayedValueFor(ElementId("v")));
  EXPECT_TRUE(edit->cancelled());
}

TEST(PreviewTransformTest, ACommitAtTheEndKeysTheLastFrameStart) {
  TransformFixture f;
  f.session().publishParameters(
      kSequence, ElementId("v"),
      {curve("canvas.position.x", 0, {Key{RationalTime(0, 1), 0}, Key{RationalTime(5, 1), 0.5}})});
  f.runUntilIdle();
  // The playhead stands at the clip's end, where no frame starts. At 30 frames a second 10 s hold
  // 300 frames, and the last starts at 299/30 s: 299 times 47,040,000 ticks is 14,064,960,000. The
  // commit puts its key there, and reading at 10 s gives the new 0.75.
  f.view->seekTo(10 * kSecond);
  f.runUntilIdle();
  auto edit = f.begin("v");
  ASSERT_TRUE(edit);
  edit->update(withX(edit->value(), 0.75));
  f.runUntilIdle();
  edit->end();
  f.runUntilIdle();
  ASSERT_FALSE(edit->error());
  const timeline::ElementHandle v = *f.query().elementById(ElementId("v"));
  const editor::ClipAnimation animation = editor::ClipAnimation::at(f.query(), v, 10 * kSecond, kSecond / 30);
  const std::vector<std::int64_t> keys = animation.keyTimes(editor::TransformChannel::position);
  EXPECT_NE(std::find(keys.begin(), keys.end(), 14'064'960'000), keys.end()) << "keyed at the last frame's start";
  EXPECT_NEAR(animation.value().x, 0.75, 1e-9);
}

TEST(PreviewTransformTest, AStaleContextFailsTheCommitUntilTheNextTimelineChange) {
  TransformFixture f;
  auto edit = f.begin("v");
  edit->update(withX(edit->value(), 0.1));
  f.runUntilIdle();
  // The active sequence changes without a notification, so the edit is still open when it ends.
  // The commit then finds that its context belongs to another sequence, fails and leaves the undo
  // position at 0.
  f.active = timeline::SequenceId("sequence-2");
  edit->end();
  f.runUntilIdle();
  ASSERT_TRUE(edit->error());
  EXPECT_TRUE(edit->cancelled());
  try {
    std::rethrow_exception(edit->error());
  } catch (const timeline::StateFailure& e) {
    EXPECT_EQ(e.message(), "Transform context is no longer current");
  }
  EXPECT_TRUE(f.preview->failure()) << "recorded";
  EXPECT_EQ(f.session().undoPosition(kSequence), 0);
  // Restoring the sequence alone does not clear the failure; the edit after it changes the
  // timeline and starts a new synchronisation.
  f.active = kSequence;
  f.edit(0.2);
  f.runUntilIdle();
  EXPECT_FALSE(f.preview->failure()) << "cleared by the next timeline change";
  EXPECT_TRUE(f.preview->ready());
}

TEST(PreviewTransformTest, AKeyframeDragShowsThePreviewVersionsValueAtThePlayhead) {
  TransformFixture f;
  // The playhead at 1 s lies between the keys at 0 and 2 s, so moving the second key changes the
  // value there.
  f.session().publishParameters(
      kSequence, ElementId("v"),
      {curve("canvas.position.x", 0, {Key{RationalTime(0, 1), 0}, Key{RationalTime(2, 1), 0.5}})});
  f.runUntilIdle();
  f.view->seekTo(kSecond);
  f.runUntilIdle();
  f.engine->clearCalls();
  const timeline_ui::TimelineViewportRect viewport{1600, 400};
  const double x = f.view->camera().screenXForTick(2 * kSecond, viewport);
  ASSERT_TRUE(f.view->beginDrag(true, {x, 92}, viewport, 18, 6)) << "a press on the keyframe mark";
  // Drags the key from 2 s to 4 s. Were the curve a straight line, the value at 1 s would fall
  // from 0.25 to 0.125 and the change sent would be -0.125.
  f.view->updateDrag({f.view->camera().screenXForTick(4 * kSecond, viewport), 92}, viewport);
  f.runUntilIdle();
  ASSERT_TRUE(f.view->hasActiveKeyframeDrag());
  EXPECT_TRUE(f.preview->keyframePreviewActive());
  // The value at the playhead in the drag's version, sent as its change from the frozen frame
  // (the committed version at the same playhead).
  const auto valueIn = [&](const timeline::TimelineQuery& q) {
    return editor::ClipAnimation::at(q, *q.elementById(ElementId("v")), f.view->playheadTick(), kSecond / 30).value().x;
  };
  // The drag's version lives in the view and is not committed, so f.query() still gives the old
  // curve. The difference between the two at the playhead is what the engine must receive.
  const double previewed = valueIn(f.view->keyframePreviewVersion()->sharedQuery());
  const double committed = valueIn(f.query());
  EXPECT_NE(previewed, committed) << "the drag changed the value at the playhead";
  EXPECT_DOUBLE_EQ(f.sentX("v"), previewed - committed);
  // Cancelling the drag commits nothing, so the context it opened closes along with it.
  f.view->cancelDrag();
  f.runUntilIdle();
  EXPECT_FALSE(f.preview->keyframePreviewActive());
  EXPECT_EQ(f.engine->count("endInteractiveTransform"), 1U) << "the drag's end closes the context";
}

}  // namespace
}  // namespace velmor::preview::testing
