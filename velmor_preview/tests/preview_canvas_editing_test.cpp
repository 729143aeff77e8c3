// Canvas editing on the preview over a real session and the scripted engine: the editing modes,
// mask editing and its structural operations, the obscure region, and alignment through the
// editor's command.

#include <gtest/gtest.h>

#include "preview_access.hpp"
#include "preview_fixture.hpp"
#include <velmor_editor/commands/clip_mask.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::preview::testing {
namespace {

using Access = PreviewControllerAccess;
using editor::testing::curve;

// Brings a preview to a settled state before each test: attached, playhead at two seconds, call
// log empty. The helpers that publish or await also run the executor until idle, so a test can
// read the preview straight after them.
struct EditingFixture : PreviewFixture {
  explicit EditingFixture(std::vector<Clip> clips = {{"v", "asset-v", 10}, {"w", "asset-w", 5, "", "v", 1}})
      : PreviewFixture(std::move(clips)) {
    start();
    EXPECT_TRUE(preview->ready());
    // Two seconds is away from the first frame, which matters for keyed edits: they write one key
    // at the first frame and two later on.
    view->seekTo(2 * kSecond);
    runUntilIdle();
    // Cleared only once the seek has settled, so that calls from the start and the seek don't mix
    // with those of the test.
    engine->clearCalls();
  }
  void publish(const std::string& clip, std::vector<timeline::ParameterCurveDto> curves) {
    session().publishParameters(kSequence, ElementId(clip), curves);
    runUntilIdle();
  }
  // Masks of the clip as constants: id, order and centre x.
  void masks(const std::string& clip, const std::vector<std::tuple<std::string, double, double>>& layers) {
    // Each tuple becomes two constant curves: {"b", 0, 0.3} gives mask.b.order = 0 and
    // mask.b.center.x = 0.3. They go out in a single publish, so the preview never sees half of
    // the set.
    std::vector<timeline::ParameterCurveDto> curves;
    for (const auto& [id, order, x] : layers) {
      curves.push_back(editor::maskConstant("mask." + id + ".order", order));
      curves.push_back(editor::maskConstant("mask." + id + ".center.x", x));
    }
    publish(clip, std::move(curves));
  }
  [[nodiscard]] std::vector<std::string> maskIds(const std::string& clip) {
    std::vector<std::string> ids;
    // The ids keep the order of the stack, which lets tests check the sorting as well as the
    // content.
    for (const auto& layer : preview->maskStackFor(ElementId(clip))->layers()) ids.push_back(layer.id);
    return ids;
  }
  // Runs a task that yields a bool to its end, expects it not to fail and returns its value. False
  // is thus a plain refusal, distinct from an error.
  bool finished(async::Task<bool> task) {
    bool result = false;
    const auto out = watch(
        [](async::Task<bool> t, bool& r) -> async::Task<void> { r = co_await std::move(t); }(std::move(task), result));
    runUntilIdle();
    EXPECT_TRUE(out->done);
    EXPECT_EQ(out->failure, "");
    return result;
  }
  [[nodiscard]] const timeline::ElementRecord& record(const std::string& clip) {
    const editor::EditorSession& s = session();
    // The current version is looked up at each call, so after an edit call this again rather than
    // keep the earlier reference.
    const timeline::TimelineQuery& q = s.timeline(kSequence).current()->sharedQuery();
    return q.element(*q.elementById(ElementId(clip)));
  }
  [[nodiscard]] std::size_t keysOf(const std::string& clip, const std::string& parameter) {
    const auto* curve = record(clip).parameters()->find(parameter);
    // A parameter without a curve counts as zero keys, which is how tests see that nothing was
    // written.
    return curve == nullptr ? 0 : (*curve)->toDto().keyframes().size();
  }
  [[nodiscard]] int eventsNamed(const std::string& operation) const {
    int n = 0;
    for (const auto& e : m.f.events) n += e.operation == operation ? 1 : 0;
    return n;
  }
};

// Owners are passed as pointers and both values are 0, so only the addresses tell the two apart.
const int kModeOwnerA = 0;
const int kModeOwnerB = 0;

// A release takes effect only when both the mode and the owner match. The test tries a wrong
// owner, then a wrong mode, then the right pair.
TEST(PreviewCanvasModesTest, OnlyTheOwnerOfAModeEndsIt) {
  EditingFixture f;
  const ElementId v("v");
  f.preview->setDistortionEditing(v, &kModeOwnerA);
  EXPECT_EQ(f.preview->distortionEditingElement(), v);
  EXPECT_EQ(f.preview->selectedVisualIds(), std::vector<ElementId>{v}) << "entering a mode selects its clip";
  f.preview->releaseDistortionEditing(&kModeOwnerB);
  EXPECT_EQ(f.preview->distortionEditingElement(), v) << "another owner's release";
  f.preview->releaseMaskEditing(&kModeOwnerA);
  EXPECT_EQ(f.preview->distortionEditingElement(), v) << "a release of another mode";
  f.preview->releaseDistortionEditing(&kModeOwnerA);
  // Asks for any canvas mode rather than just distortion, so no other mode may have taken its
  // place.
  EXPECT_FALSE(f.preview->canvasEditing());
}

TEST(PreviewCanvasModesTest, SwitchingPerspectiveCancelsTheEditAndKeepsTheClipSelected) {
  EditingFixture f;
  const ElementId v("v");
  f.preview->setDistortionEditing(v, &kModeOwnerA);
  // Opens a transform edit on the clip, so that the mode change below has something to interrupt.
  const auto edit = f.preview->transforms().begin(f.preview->visualsForSelection({v}).at(0));
  ASSERT_TRUE(edit);
  f.runUntilIdle();
  // Clip and owner stay the same and only the perspective flag changes, yet that is enough to
  // cancel the open edit.
  f.preview->setDistortionEditing(v, &kModeOwnerA, true);
  EXPECT_TRUE(edit->cancelled());
  EXPECT_TRUE(f.preview->canvasEditing()->perspective);
  EXPECT_EQ(f.preview->selectedVisualIds(), std::vector<ElementId>{v});
  // Another owner may not release a mode, but it may replace it by entering its own: distortion on
  // v ends and the selection moves to w.
  f.preview->setMaskEditing(ElementId("w"), &kModeOwnerB);
  EXPECT_FALSE(f.preview->distortionEditingElement()) << "one mode at a time";
  EXPECT_EQ(f.preview->selectedVisualIds(), std::vector<ElementId>{ElementId("w")});
}

// Mask editing lasts as long as the selection is empty or still contains the edited clip. It ends
// once the selection holds other clips only.
TEST(PreviewCanvasModesTest, SelectingAnotherClipEndsMaskEditingAnEmptySelectionDoesNot) {
  EditingFixture f;
  f.preview->setMaskEditing(ElementId("v"), &kModeOwnerA);
  f.view->clearSelection();
  f.runUntilIdle();
  EXPECT_EQ(f.preview->maskEditingElement(), ElementId("v"));
  f.preview->selectVisual(ElementId("w"));
  EXPECT_FALSE(f.preview->maskEditingElement());
  // The mode ended with the selection of w, so it is entered again for the cases with several
  // clips.
  f.preview->setMaskEditing(ElementId("v"), &kModeOwnerA);
  const timeline::TimelineQuery& q = f.view->version().kernel()->sharedQuery();
  // Both v and w are selected here. The next selection holds w alone, and that one ends the mode.
  f.view->setSelection(
      {*q.elementById(ElementId("v")), timeline::layout::LayoutBodyId::element(*q.elementById(ElementId("w")))});
  f.runUntilIdle();
  EXPECT_EQ(f.preview->maskEditingElement(), ElementId("v")) << "a selection that holds the clip";
  f.view->setSelection({timeline::layout::LayoutBodyId::element(*q.elementById(ElementId("w")))});
  f.runUntilIdle();
  EXPECT_FALSE(f.preview->maskEditingElement());
}

TEST(PreviewMaskTest, MaskParametersAndTheirOrder) {
  EditingFixture f;
  // After the prefix comes the mask id and then the key: mask.x.center.x is key center.x of mask
  // x. mask.a.b.c would be key b.c of mask a, which is unknown, so no mask a appears.
  f.publish("v", {editor::maskConstant("mask.a.b.c", 1), editor::maskConstant("mask.x.center.x", 0.2)});
  EXPECT_EQ(f.maskIds("v"), std::vector<std::string>{"x"}) << "b.c is no mask key";
  // c comes first with order -1. a and b tie at 0, so the id decides and a precedes b, although b
  // was published first.
  f.masks("w", {{"b", 0, 0.3}, {"a", 0, 0.4}, {"c", -1, 0.5}});
  EXPECT_EQ(f.maskIds("w"), (std::vector<std::string>{"c", "a", "b"})) << "by order, then by id";
  f.preview->setMaskEditing(ElementId("w"), &kModeOwnerA);
  // With no mask chosen yet, entering the mode selects the first of the stack, c, whose centre x
  // is 0.5.
  EXPECT_EQ(f.preview->selectedMaskId(), "c");
  EXPECT_DOUBLE_EQ(f.preview->maskFor(ElementId("w"))->x, 0.5);
  f.preview->selectMask("b");
  EXPECT_EQ(f.preview->selectedMaskId(), "b");
  // An unknown id leaves the selection as it was instead of clearing it.
  f.preview->selectMask("nope");
  EXPECT_EQ(f.preview->selectedMaskId(), "b");
}

TEST(PreviewMaskTest, RemovingAMaskSelectsItsNeighbour) {
  EditingFixture f;
  f.masks("v", {{"m0", 0, 0.2}, {"m1", 1, 0.3}, {"m2", 2, 0.4}});
  f.preview->setMaskEditing(ElementId("v"), &kModeOwnerA);
  // m2 is the last of the stack, so no mask follows it and the selection has to fall back to m1.
  f.preview->selectMask("m2");
  f.preview->removeMask("m2");
  f.runUntilIdle();
  EXPECT_EQ(f.maskIds("v"), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(f.preview->selectedMaskId(), "m1") << "the new last";
  f.preview->selectMask("m0");
  f.preview->removeMask("m0");
  // Asked for without running the executor in between, so the second removal must build on the
  // first and not bring m0 back.
  f.preview->removeMask("m1");
  f.runUntilIdle();
  EXPECT_TRUE(f.maskIds("v").empty());
  EXPECT_FALSE(f.preview->selectedMaskId());
  // Beginning an edit without a selected mask yields false; it does not fail.
  EXPECT_FALSE(f.finished(f.preview->beginMaskEdit())) << "no mask to edit";
}

TEST(PreviewMaskTest, AMaskEditShowsLiveAndCommitsOnce) {
  EditingFixture f;
  f.preview->setMaskEditing(ElementId("v"), &kModeOwnerA);
  // Updates count only between beginMaskEdit and endMaskEdit, so this one must leave no draft.
  f.preview->updateMask(editor::ClipMask{.x = 0.9});
  EXPECT_FALSE(f.preview->maskDraft()) << "no edit has begun";
  f.preview->addMask(editor::ClipMaskShape::ellipse);
  f.runUntilIdle();
  // The added mask becomes the selected one, and that is how the test learns its generated id.
  const std::optional<std::string> id = f.preview->selectedMaskId();
  ASSERT_TRUE(id);
  EXPECT_EQ(f.preview->maskFor(ElementId("v"))->shape, editor::ClipMaskShape::ellipse);
  // Read after the add, which is an undo step of its own, so the difference below counts only the
  // edit.
  const std::int64_t undo = f.session().undoPosition(kSequence);

  ASSERT_TRUE(f.finished(f.preview->beginMaskEdit()));
  editor::ClipMask moved = *f.preview->maskFor(ElementId("v"));
  moved.x = 0.25;
  f.preview->updateMask(moved);
  // An invalid mask is dropped as a whole and the previous draft stays: width is still 0.5, and
  // the 0.25 sent below comes from the update before it.
  f.preview->updateMask(editor::ClipMask{.width = 20});
  EXPECT_DOUBLE_EQ(f.preview->maskDraft()->width, 0.5) << "an invalid mask is ignored";
  f.runUntilIdle();
  // The draft is turned into the same parameter names as the published curves, with the shape
  // written as a number.
  const std::map<std::string, double> sent = Access::maskValues(*f.preview, ElementId("v"));
  EXPECT_DOUBLE_EQ(sent.at("mask." + *id + ".center.x"), 0.25);
  EXPECT_DOUBLE_EQ(sent.at("mask." + *id + ".shape"), 2) << "an ellipse is written as 2";
  ASSERT_FALSE(f.engine->callsOf("updateInteractiveTransform").empty());
  // Looks at the last update, because earlier ones may carry an older state of the draft.
  EXPECT_DOUBLE_EQ(f.engine->callsOf("updateInteractiveTransform")
                       .back()
                       .request["transforms"][0]["mask"]["mask." + *id + ".center.x"]
                       .get<double>(),
                   0.25)
      << "the draft travels with the live update";
  // Only the end of the edit writes to the timeline: the whole gesture becomes one undo step and
  // the draft is gone afterwards.
  f.preview->endMaskEdit();
  f.runUntilIdle();
  EXPECT_EQ(f.session().undoPosition(kSequence), undo + 1);
  EXPECT_EQ(f.eventsNamed("editMask"), 2) << "the add and the edit";
  EXPECT_DOUBLE_EQ(f.preview->maskFor(ElementId("v"))->x, 0.25);
  EXPECT_FALSE(f.preview->maskDraft());
}

// An edit belongs to the playhead time at which it began. It starts at two seconds here and the
// playhead moves to three, so committing would write the change at a time the user did not edit.
TEST(PreviewMaskTest, APlayheadMoveDuringTheEditDropsTheCommitAndReportsIt) {
  EditingFixture f;
  f.masks("v", {{"m", 0, 0.5}});
  f.preview->setMaskEditing(ElementId("v"), &kModeOwnerA);
  ASSERT_TRUE(f.finished(f.preview->beginMaskEdit()));
  const std::int64_t undo = f.session().undoPosition(kSequence);
  editor::ClipMask moved = *f.preview->maskFor(ElementId("v"));
  moved.x = 0.1;
  f.preview->updateMask(moved);
  f.view->seekTo(3 * kSecond);
  f.runUntilIdle();
  // The edit is ended in the usual way, yet the undo position and the stored centre of 0.5 stay
  // untouched.
  f.preview->endMaskEdit();
  f.runUntilIdle();
  EXPECT_EQ(f.session().undoPosition(kSequence), undo) << "nothing committed";
  EXPECT_DOUBLE_EQ(f.preview->maskFor(ElementId("v"))->x, 0.5);
  // The drop leaves two traces: a state that can be read from the preview and a warning among the
  // diagnostic events.
  ASSERT_TRUE(f.preview->droppedCanvasEdit());
  EXPECT_EQ(f.preview->droppedCanvasEdit()->mode, PreviewCanvasEditMode::mask);
  const auto dropped =
      std::find_if(f.events.begin(), f.events.end(), [](const auto& e) { return e.operation == "canvasEditDropped"; });
  ASSERT_NE(dropped, f.events.end());
  EXPECT_EQ(dropped->component, "preview");
  EXPECT_EQ(dropped->severity, native_bridge::DiagnosticSeverity::warning);
}

TEST(PreviewObscureTest, TheRegionTravelsWithEveryLiveUpdate) {
  EditingFixture f;
  // Only the enabled flag is published. The other six values expected below are defaults that the
  // preview fills in, so the engine gets a complete region each time.
  f.publish("v", {editor::maskConstant("obscure.enabled", 1)});
  const std::map<std::string, double> values = Access::obscureValues(*f.preview, ElementId("v"));
  EXPECT_EQ(values, (std::map<std::string, double>{{"obscure.center.x", 0.5},
                                                   {"obscure.center.y", 0.5},
                                                   {"obscure.enabled", 1},
                                                   {"obscure.height", 0.3},
                                                   {"obscure.strength", 0.5},
                                                   {"obscure.style", 1},
                                                   {"obscure.width", 0.3}}));
  // A clip with no obscure parameters sends nothing, not even the defaults.
  EXPECT_TRUE(Access::obscureValues(*f.preview, ElementId("w")).empty());
  EXPECT_FALSE(f.finished(f.preview->beginObscureEdit())) << "no clip is in the obscure mode";
}

TEST(PreviewObscureTest, AnEditKeysTheChangedGroupsAndRefusesOversizedRegions) {
  EditingFixture f({{"v", "asset-v", 10}});
  f.publish("v", {editor::maskConstant("obscure.enabled", 1)});
  // At the first frame an edit needs a single key; the second half of the test repeats it at two
  // seconds, where it needs two.
  f.view->seekTo(0);
  f.runUntilIdle();
  Access::setCanvasEditing(*f.preview, PreviewCanvasEditMode::obscure, ElementId("v"));
  ASSERT_TRUE(f.finished(f.preview->beginObscureEdit()));
  editor::ClipMask region = *f.preview->obscureFor(ElementId("v"));
  // Only x changes, but center.x and center.y form one group and are both keyed. The size group is
  // unchanged and gets no key.
  region.x = 0.4;
  f.preview->updateObscure(region);
  editor::ClipMask wide = region;
  // 3.2 exceeds the limit of 3, so this update is ignored and the draft keeps the moved centre
  // with the width of 0.3.
  wide.width = 3.2;
  f.preview->updateObscure(wide);
  EXPECT_DOUBLE_EQ(f.preview->obscureDraft()->width, 0.3) << "wider than 3 is refused";
  f.preview->endObscureEdit();
  f.runUntilIdle();
  EXPECT_EQ(f.keysOf("v", "obscure.center.x"), 1U) << "at the first frame one key";
  EXPECT_EQ(f.keysOf("v", "obscure.center.y"), 1U);
  EXPECT_EQ(f.keysOf("v", "obscure.width"), 0U) << "an unchanged group is not written";

  f.view->seekTo(2 * kSecond);
  f.runUntilIdle();
  ASSERT_TRUE(f.finished(f.preview->beginObscureEdit()));
  region = *f.preview->obscureFor(ElementId("v"));
  // 2.5 is within the limit. Width and height are keyed together, so height also gets two keys
  // although its value does not change.
  region.width = 2.5;
  f.preview->updateObscure(region);
  f.preview->endObscureEdit();
  f.runUntilIdle();
  EXPECT_EQ(f.keysOf("v", "obscure.width"), 2U) << "later: the old value at the first frame and the new one";
  EXPECT_EQ(f.keysOf("v", "obscure.height"), 2U);
  EXPECT_DOUBLE_EQ(f.preview->obscureFor(ElementId("v"))->width, 2.5);
}

// At scale 0.5 a centred clip spans 0.25 to 0.75 of the canvas width. Bringing its left edge to 0
// takes a shift of -0.25, which is the x expected in the record.
TEST(PreviewAlignmentTest, AlignClipMovesTheVisibleBoundsToTheEdge) {
  EditingFixture f({{"v", "asset-v", 10}});
  f.publish("v", {curve("canvas.scale.x", 0.5), curve("canvas.scale.y", 0.5)});
  // The command names the time, two seconds, and carries the session version it was made against.
  const auto command = std::make_shared<editor::AlignClip>("v", editor::CommandTime(2, 1),
                                                           editor::CanvasAlignment::left, f.session().version());
  const auto out = watch(f.session().alignClip(kSequence, command));
  f.runUntilIdle();
  ASSERT_TRUE(out->done);
  ASSERT_EQ(out->failure, "");
  EXPECT_NEAR(editor::ClipTransform::fromRecord(f.record("v")).x, -0.25, 1e-9);
  // The record proves what was stored; the visuals prove that the preview shows it, with the left
  // bound at 0.
  const std::vector<PreviewVisual> shown = f.preview->visuals();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_NEAR(shown[0].geometry.bounds().left, 0, 1e-9);
}

TEST(PreviewAlignmentTest, TwoOccurrencesHaveNoGeometryToAlign) {
  EditingFixture f({{"v", "asset-v", 10}});
  ASSERT_EQ(f.preview->visuals().size(), 1U);
  // Listing the clip's layer twice makes it appear twice at the same time, so there is no single
  // rectangle to align.
  std::vector<std::size_t>& layers = Access::layersOf(*f.preview, ElementId("v"));
  ASSERT_EQ(layers.size(), 1U);
  layers.push_back(layers.front());
  // The visuals were already worked out above; they have to be dropped so that the doubled list is
  // taken into account.
  Access::forgetVisuals(*f.preview);
  const editor::AlignClip command("v", editor::CommandTime(2, 1), editor::CanvasAlignment::right);
  // The aligned transform itself is of no interest, only the way the task ends. The wrapper takes
  // references, which hold because both objects outlive the run below.
  const auto out = watch([](PreviewController& p, const editor::AlignClip& c) -> async::Task<void> {
    (void)co_await p.alignedTransform(kSequence, c);
  }(*f.preview, command));
  f.runUntilIdle();
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->failure, "Expected one visible clip occurrence at the requested time");
  try {
    std::rethrow_exception(out->error);
  } catch (const editor::CommandRejected& e) {
    // The code is carried by the typed exception and not by the text checked above, hence the
    // rethrow.
    EXPECT_EQ(e.code(), "unavailableGeometry");
  }
}

}  // namespace
}  // namespace velmor::preview::testing
