// The visible layers of the applied plan on a real session and the scripted engine: which layers
// are visible when, their authored values, their caches, tight text boxes and the selection of
// clips on the canvas.

#include <cmath>

#include <QtGui/QFontDatabase>
#include <QtGui/QTextLayout>
#include <gtest/gtest.h>

#include "preview_access.hpp"
#include "preview_application.hpp"
#include "preview_fixture.hpp"
#include <velmor_execution/editor_execution.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::preview::testing {
namespace {

using Access = PreviewControllerAccess;
using editor::testing::curve;
using editor::testing::Key;
using timeline::RationalTime;

// Builds a session whose preview has already been checked as ready, so a plan that fails to load
// shows up here with its message instead of as an empty layer list later. The text feature is set
// before start(), so the scripted engine already offers it when the preview comes up.
struct VisualsFixture : PreviewFixture {
  explicit VisualsFixture(std::vector<Clip> clips = {{"v", "asset-v", 10}}, bool generatedText = false)
      : PreviewFixture(std::move(clips)) {
    if (generatedText) engine->features["plan.generatedText"] = "available";
    start();
    EXPECT_TRUE(preview->ready()) << failureText();
  }
  // An exception_ptr can't be inspected directly, so the failure is rethrown and caught again to
  // get its message. No failure gives an empty string, and a thrown object that isn't a
  // std::exception gives "?".
  [[nodiscard]] std::string failureText() const {
    if (!preview->failure()) return "";
    try {
      std::rethrow_exception(preview->failure());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "?";
  }
  // Moves the playhead through the timeline view rather than the preview, then drains the executor
  // so that the preview has followed before a test reads its layers.
  void seek(std::int64_t tick) {
    view->seekTo(tick);
    runUntilIdle();
  }
  // Publishes an edit as the session would and waits for its plan. Readiness is checked here
  // because a refused plan would leave the earlier layers to be compared by mistake.
  void publish(const std::string& clip, std::vector<timeline::ParameterCurveDto> curves,
               const std::map<std::string, std::string>& targets = {}) {
    session().publishParameters(kSequence, ElementId(clip), curves, {}, targets);
    runUntilIdle();
    EXPECT_TRUE(preview->ready()) << "the plan of the edit is applied";
  }
  [[nodiscard]] std::vector<std::string> shownClips() {
    std::vector<std::string> ids;
    for (const PreviewVisual& v : preview->visuals()) ids.push_back(v.elementId.value());
    return ids;
  }
};

TEST(PreviewVisualsTest, AtOrAfterTheEndTheLastFrameStartIsEvaluated) {
  VisualsFixture f;
  f.seek(10 * kSecond);
  const std::vector<PreviewVisual> shown = f.preview->visuals();
  ASSERT_EQ(shown.size(), 1U) << "the last frame still shows the clip";
  // With 1,411,200,000 ticks to a second, the 10 s end is 14,112,000,000. The cached tick lies
  // 47,040,000 before it, which is one frame at 30 frames per second.
  EXPECT_EQ(Access::cachedTick(*f.preview), 14'064'960'000);
  const CanvasRect b = shown[0].geometry.bounds();
  EXPECT_NEAR(b.left, 0, 1e-9);
  EXPECT_NEAR(b.right, 1920, 1e-9);
  EXPECT_NEAR(b.bottom, 1080, 1e-9);
  EXPECT_EQ(shown[0].lane, 0);
}

TEST(PreviewVisualsTest, AClipOutsideThePlayheadIsHeldInsideItOnlyWhenClamped) {
  // The three clips lie back to back: a covers 0–4 s, b 4–8 s and c 8–12 s. So 2 s is before b and
  // 10 s is after it, inside c.
  VisualsFixture f({{"a", "asset-v", 4}, {"b", "asset-v", 4}, {"c", "asset-v", 4}});
  // The ramp rises from 0 to 1 over b's own four seconds, so the x value read below tells which
  // instant of b was evaluated.
  f.publish("b", {curve("canvas.position.x", 0, {Key{RationalTime(0, 1), 0}, Key{RationalTime(4, 1), 1}})});
  const ElementId b("b");
  f.seek(2 * kSecond);
  std::optional<PreviewVisual> held = f.preview->visualForProperties(b);
  ASSERT_TRUE(held);
  EXPECT_NEAR(held->transform.x, 0, 1e-12) << "before the clip: its first instant";
  EXPECT_TRUE(f.preview->visualsForSelection({b}).empty()) << "unclamped: not visible";
  f.seek(10 * kSecond);
  held = f.preview->visualForProperties(b);
  ASSERT_TRUE(held);
  EXPECT_NEAR(held->transform.x, 1, 1e-6) << "after the clip: just before its end";
  // The clip's end is exclusive, so x must stay below 1. The tolerance of 1e-6 also rules out
  // stepping back a whole frame: on a linear ramp that would read 1 - (1/30)/4, about 0.992.
  EXPECT_LT(held->transform.x, 1);
  EXPECT_TRUE(Access::visualsAt(*f.preview, std::nullopt, false, &b).empty());
  EXPECT_EQ(f.shownClips(), std::vector<std::string>{"c"});
}

TEST(PreviewVisualsTest, AuthoredValuesFollowTheClipsParameters) {
  VisualsFixture f;
  // Only the uniform radius, the vertical position and the horizontal scale are authored. The
  // other values must come from their defaults, such as a scaleY of 1.
  f.publish("v", {curve("canvas.cornerRadius", 12), curve("canvas.position.y", 0.25), curve("canvas.scale.x", 0.5)});
  const std::vector<PreviewVisual> shown = f.preview->visuals();
  ASSERT_EQ(shown.size(), 1U);
  const ClipTransform& t = shown[0].transform;
  EXPECT_DOUBLE_EQ(t.topLeftRadius, 12) << "a corner without its own parameter takes the uniform radius";
  EXPECT_DOUBLE_EQ(t.bottomLeftRadius, 12);
  EXPECT_DOUBLE_EQ(t.y, -0.25) << "the parameter points up, the transform down";
  EXPECT_DOUBLE_EQ(t.scale, 0.5);
  EXPECT_DOUBLE_EQ(t.scaleY, 1);
  const CanvasRect b = shown[0].geometry.bounds();
  EXPECT_NEAR(b.width(), 960, 1e-9);
  // The position is a fraction of the canvas height, so 0.25 upwards moves the centre from 540 to
  // 270.
  EXPECT_NEAR(b.center().y, 540 - 0.25 * 1080, 1e-9);
}

TEST(PreviewVisualsTest, ALayerAtAThousandthOfOpacityOrLessIsNotShown) {
  VisualsFixture f;
  const std::map<std::string, std::string> targets{{"canvas.opacity", "opacity"}};
  // Together the two values pin the limit as inclusive: exactly 0.001 is already hidden, while
  // 0.002 is shown.
  f.publish("v", {curve("canvas.opacity", 0.001, {}, 1)}, targets);
  EXPECT_TRUE(f.preview->visuals().empty());
  f.publish("v", {curve("canvas.opacity", 0.002, {}, 1)}, targets);
  EXPECT_EQ(f.preview->visuals().size(), 1U);
}

TEST(PreviewVisualsTest, AnUnprobedMediumShowsNothingUntilItsProbeCompletes) {
  VisualsFixture f;
  // The sizes are copied before the entry is erased, because the test puts the same value back
  // later to show that restoring it alone changes nothing.
  const std::vector<CanvasSize> sizes = Access::displaySizes(*f.preview).at("asset-v");
  Access::displaySizes(*f.preview).erase("asset-v");
  // Without this the layers cached under the current tick would still answer and the erased size
  // would go unnoticed.
  Access::forgetVisuals(*f.preview);
  EXPECT_TRUE(f.preview->visuals().empty());
  Access::displaySizes(*f.preview)["asset-v"] = sizes;
  EXPECT_TRUE(f.preview->visuals().empty()) << "the absence stays cached under the same tick and canvas";
  // The coroutine takes the preview as a parameter and captures nothing. The lambda object is a
  // temporary that is gone once the statement ends, so a capture would dangle when the task
  // resumes during runUntilIdle().
  const auto probed = watch([](PreviewController& preview) -> async::Task<void> {
    (void)co_await Access::probe(preview, native_bridge::MediaReference("asset-v", "file:///media/asset-v.mp4"));
  }(*f.preview));
  f.runUntilIdle();
  ASSERT_TRUE(probed->done);
  EXPECT_EQ(f.preview->visuals().size(), 1U) << "a completed probe evaluates afresh";
}

TEST(PreviewVisualsTest, AMissingTrackDropsOnlyItsOwnLayer) {
  VisualsFixture f({{"v", "asset-v", 10}, {"w", "asset-w", 5, "", "v", 1}});
  f.seek(2 * kSecond);
  EXPECT_EQ(f.shownClips(), (std::vector<std::string>{"v", "w"})) << "the connected clip lies above";
  // An empty list keeps the medium known but leaves it no track to draw from. The clip v uses
  // another medium, so its layer must survive.
  Access::trackIds(*f.preview)["asset-w"] = {};
  Access::forgetVisuals(*f.preview);
  EXPECT_EQ(f.shownClips(), std::vector<std::string>{"v"});
}

TEST(PreviewVisualsTest, AnUnusableSourceSizeShowsNothingAndWarnsOnce) {
  VisualsFixture f;
  Access::displaySizes(*f.preview)["asset-v"] = {CanvasSize{0, 1080}};
  // The cache is dropped before each round, so the layer is really evaluated twice. A single
  // warning then proves that repeats are suppressed, not that the second round was skipped.
  for (int i = 0; i < 2; ++i) {
    Access::forgetVisuals(*f.preview);
    EXPECT_TRUE(f.preview->visuals().empty());
  }
  int warnings = 0;
  for (const native_bridge::DiagnosticEvent& e : f.events) {
    if (e.operation != "visualUnavailable") continue;
    ++warnings;
    EXPECT_EQ(e.severity, native_bridge::DiagnosticSeverity::warning);
    EXPECT_EQ(e.context.value("mediaId", ""), "asset-v");
  }
  EXPECT_EQ(warnings, 1);
}

TEST(PreviewVisualsTest, TheSameTickAndCanvasAnswerFromTheCache) {
  VisualsFixture f;
  const std::vector<PreviewVisual> first = f.preview->visuals();
  ASSERT_EQ(first.size(), 1U);
  // Sizes changed behind the cache's back are not seen under the same tick and canvas.
  Access::displaySizes(*f.preview)["asset-v"] = {CanvasSize{960, 1080}};
  // Fitting 960 × 1080 into the 1920 × 1080 canvas would give a width of 960, so 1920 can only
  // come from the cached layers.
  EXPECT_NEAR(f.preview->visuals()[0].geometry.bounds().width(), 1920, 1e-9);
  f.session().publishCanvas({1280, 720});
  f.runUntilIdle();
  // The new plan's probe records the medium's own size again: 1920 × 1080 fitted into 1280 × 720.
  EXPECT_NEAR(f.preview->visuals()[0].geometry.bounds().width(), 1280, 1e-9) << "a new canvas evaluates afresh";
}

TEST(PreviewVisualsTest, SelectingOnTheCanvasSetsTheTimelineSelection) {
  VisualsFixture f({{"v", "asset-v", 10}, {"w", "asset-w", 5, "", "v", 1}});
  f.preview->selectVisual(ElementId("w"));
  EXPECT_EQ(f.preview->selectedVisualIds(), std::vector<ElementId>{ElementId("w")});
  ASSERT_EQ(f.view->selectedIdentities().size(), 1U);
  // The timeline identifies the two kinds of clip differently: the connected clip w by a layout
  // body, the clip v below by an element handle. selectVisual() has to choose the matching kind.
  EXPECT_TRUE(std::holds_alternative<timeline::layout::LayoutBodyId>(f.view->selectedIdentities()[0]))
      << "a connected clip is selected as its body";
  f.preview->selectVisual(ElementId("v"));
  EXPECT_TRUE(std::holds_alternative<timeline::ElementHandle>(f.view->selectedIdentities().at(0)));
  f.preview->selectVisual(std::nullopt);
  EXPECT_TRUE(f.view->selectedIdentities().empty());
  EXPECT_TRUE(f.preview->selectedVisualIds().empty());
}

// The width QTextLayout gives the text in DejaVu Sans, as the engine draws it here.
double dejaVuWidth(const std::string& text, double size) {
  QFont font(QStringLiteral("DejaVu Sans"));
  // A pixel size keeps the measurement independent of the screen's resolution, which a point size
  // would not. The cast drops any fraction.
  font.setPixelSize(static_cast<int>(size));
  QTextLayout layout(QString::fromStdString(text), font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  // The line is far wider than any text used here, so nothing wraps and naturalTextWidth() is the
  // extent of the text itself.
  line.setLineWidth(100000);
  layout.endLayout();
  return line.naturalTextWidth();
}

TEST(PreviewVisualsTest, ATextLayerIsFramedByItsLaidOutText) {
  // Font measurement needs a running Qt application, so it must exist before the fixture lays out
  // its first text.
  previewApplication();
  VisualsFixture f({{"v", "asset-v", 10}, {"t", "", 5, "", "v", 0, "Hello"}}, true);
  const std::vector<PreviewVisual> shown = f.preview->visuals();
  ASSERT_EQ(shown.size(), 2U);
  const PreviewVisual& title = shown[1];
  EXPECT_EQ(title.elementId, ElementId("t"));
  const CanvasRect b = title.geometry.bounds();
  // Padding 4 on each side, no stroke.
  EXPECT_DOUBLE_EQ(b.width(), std::ceil(dejaVuWidth("Hello", 96) + 8));
  EXPECT_NEAR(b.center().x, 960, 1e-9);
  EXPECT_LT(b.height(), 200) << "one line, not the whole text canvas";
  EXPECT_EQ(Access::textGeometry(*f.preview).size(), 1U);

  ASSERT_TRUE(Access::fontsListening(*f.preview));
  // Any newly registered font serves to change the font database. No event loop runs before the
  // checks below, so the listener has to react within this call.
  const int id = QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"));
  EXPECT_GE(id, 0);
  EXPECT_EQ(Access::textGeometry(*f.preview).size(), 0U) << "a font change forgets the measurements";
  // The cached layers go too, since their geometry was built from the forgotten measurements.
  EXPECT_FALSE(Access::cachedTick(*f.preview));
  // Application fonts belong to the whole process, so the font is removed again to keep it out of
  // later tests.
  QFontDatabase::removeApplicationFont(id);
}

TEST(PreviewTextGeometryTest, The129thBoxEvictsTheOldest) {
  previewApplication();
  PreviewTextGeometry boxes;
  const native_bridge::RenderSize canvas(1920, 1080);
  const auto text = [&](int i) {
    return native_bridge::RenderText(canvas, "#FFFFFF", "line " + std::to_string(i), 40, 0);
  };
  // Texts 0 to 128 make 129 distinct boxes for 128 places. Adding the last pushes out text 0
  // alone, so text 1 is then the oldest one held.
  for (int i = 0; i < 129; ++i) (void)boxes.boxFor(text(i));
  EXPECT_EQ(boxes.size(), 128U);
  EXPECT_FALSE(boxes.holds(text(0)));
  EXPECT_TRUE(boxes.holds(text(1)));
  EXPECT_TRUE(boxes.holds(text(128)));
  const TextBox wide = PreviewTextGeometry::measure(native_bridge::RenderText(
      native_bridge::RenderSize(200, 1080), "#FFFFFF", "a long line that wraps inside the box", 40, 0));
  EXPECT_LE(wide.width, 200) << "wrapped at the canvas width";
  EXPECT_GT(wide.height, 100) << "several lines";
}

}  // namespace
}  // namespace velmor::preview::testing
