/*
 * Checks the panel that picks how a media stream's colours are read. A scripted preview engine
 * supplies the detected colour spaces, and the choice is stored in the session under asset and
 * track, so panels of different clips on the same stream share it. The preview has to be started
 * with f.start() and settled before a panel offers a choice. Tests call the select's onChanged
 * directly; an empty one means read-only.
 */
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "preview_fixture.hpp"
#include "properties_test_support.hpp"
#include <velmor/features/properties/color_interpretation_controls.hpp>
#include <velmor/features/properties/color_interpretation_properties.hpp>
#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_ui/select.hpp>

namespace velmor::features::properties {
namespace {

// Colour categories of clips "v" and "w", both of the asset "asset-v", beside the preview
// controller's fixture on its scripted engine, inside a notification host.
class ColorInterpretationTest : public ::testing::Test {
 protected:
  explicit ColorInterpretationTest(std::optional<std::string> detected = std::nullopt)
      : window(testing::desktopTheme(), {360, 300}) {
    // The probe's answer is set here, before a test calls f.start(). Without a detected space the
    // fixture's own answer stays.
    if (detected) f.engine->probes["asset-v"]["videoColorSpaces"] = native_bridge::WireMap::array({*detected});
    content = new QWidget;
    host = new shared::ErrorNotificationHost(content, f.executor(), {}, &window.root());
    host->setGeometry(0, 0, 360, 300);
    window.show();
  }
  ColorInterpretationProperties* open(std::int64_t track = 0, int top = 0) {
    // The project and timeline ids must equal those in the container's override below, as they
    // lead the panel to the fixture's preview.
    auto* panel = new ColorInterpretationProperties(
        {"project-1", "timeline-1", &f.session(), &container, "asset-v", track}, content);
    panel->setGeometry(0, top, 360, 120);
    panel->show();
    settle();
    return panel;
  }
  void settle() {
    // A task can post a Qt event and an event can start a task, so several rounds are run to let
    // such chains finish.
    for (int i = 0; i < 3; ++i) {
      f.runUntilIdle();
      QApplication::processEvents();
    }
  }
  static ui::AppSelect<std::string>& select(ColorInterpretationProperties* p) { return *p->controls().select(); }
  static QString status(ColorInterpretationProperties* p) {
    auto* label = p->findChild<QLabel*>("media-color-status");
    // Visibility is judged relative to the panel, so a hidden label reads as an empty status
    // whatever the state of the windows around it.
    return label->isVisibleTo(p) ? label->text() : QString();
  }
  static QAbstractButton* reset(ColorInterpretationProperties* p) {
    return dynamic_cast<QAbstractButton*>(p->findChild<QWidget*>("media-color-reset"));
  }

  preview::testing::PreviewFixture f{{{"v", "asset-v", 10}, {"w", "asset-v", 10}}};
  // Declared after f, so it is destroyed before the preview it refers to. The callback passed with
  // the preview does nothing, as f holds the controller.
  providers::ProviderContainer container{
      f.executor(),
      {editorPreviewProvider(EditorPreviewKey{"project-1", "timeline-1"})
           .overrideWithValue(EditorPreview(f.preview.get(), [](preview::PreviewController*) {}))}};
  testing::TestWindow window;
  QWidget* content = nullptr;
  shared::ErrorNotificationHost* host = nullptr;
};

class DetectedP3Test : public ColorInterpretationTest {
 protected:
  DetectedP3Test() : ColorInterpretationTest("displayP3") {}
};

TEST_F(ColorInterpretationTest, ReadOnlyUntilThePreviewHasProbedTheTrack) {
  ColorInterpretationProperties* panel = open();
  EXPECT_EQ(status(panel), "Color information not loaded");
  EXPECT_EQ(select(panel).config().value, "auto");
  EXPECT_FALSE(select(panel).config().onChanged);
  EXPECT_FALSE(reset(panel)->isEnabled());
  f.start();
  settle();
  EXPECT_EQ(status(panel), "Unknown color space. Displaying as Rec.709.");
  ASSERT_TRUE(select(panel).config().onChanged);
  EXPECT_EQ(select(panel).config().options.front().label, "Automatic") << "nothing detected to name";
  std::vector<std::string> labels;
  for (const auto& option : select(panel).config().options) labels.push_back(option.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Automatic", "Rec.709", "sRGB", "Display P3", "Rec.2020 HLG",
                                              "Rec.2020 PQ", "Linear Rec.2020"}));
  EXPECT_FALSE(reset(panel)->isEnabled()) << "already automatic";
  // A second video track the probe never found counts as not loaded.
  ColorInterpretationProperties* beyond = open(1, 130);
  EXPECT_EQ(status(beyond), "Color information not loaded");
  EXPECT_FALSE(select(beyond).config().onChanged);
  // Playback changes neither the choice nor the detected spaces: no update.
  const int before = panel->updates();
  for (int i = 1; i <= 10; ++i) f.view->seekTo(i * preview::testing::kSecond / 4);
  settle();
  EXPECT_EQ(panel->updates(), before);
}

TEST_F(DetectedP3Test, AChoiceAppliesToEveryClipOfTheStreamAndUndoesInOneStep) {
  f.start();
  // Clips v and w use the same asset and track 0, so these two panels edit one stored value.
  ColorInterpretationProperties* v = open(0, 0);
  ColorInterpretationProperties* w = open(0, 130);
  EXPECT_EQ(select(v).config().options.front().label, "Automatic \u00B7 Display P3");
  EXPECT_EQ(status(v), "");
  const std::int64_t undo = f.session().undoPosition(preview::testing::kSequence);
  select(v).config().onChanged("rec2020PQ");
  settle();
  EXPECT_EQ(f.session().mediaColorInterpretation("asset-v", 0), native_bridge::RenderColorSpace::rec2020PQ);
  EXPECT_EQ(select(w).config().value, "rec2020PQ") << "the other clip of the stream shows it too";
  EXPECT_EQ(f.session().undoPosition(preview::testing::kSequence), undo + 1);
  ASSERT_TRUE(reset(w)->isEnabled());
  // A single undo has to bring both panels back to automatic, as the choice was one edit and not
  // one for each clip.
  f.session().undo(preview::testing::kSequence);
  settle();
  EXPECT_EQ(select(v).config().value, "auto");
  EXPECT_EQ(select(w).config().value, "auto");
  select(w).config().onChanged("sRGB");
  settle();
  // The choice was made in the panel of w and is reset from that of v, which works because neither
  // panel keeps a value of its own.
  reset(v)->click();
  settle();
  // Automatic is stored as no interpretation at all, not as a value of its own.
  EXPECT_EQ(f.session().mediaColorInterpretation("asset-v", 0), std::nullopt);
  EXPECT_FALSE(reset(v)->isEnabled());
}

TEST_F(ColorInterpretationTest, ARefusedChangeShowsANotificationAndChangesNothing) {
  f.start();
  ColorInterpretationProperties* panel = open();
  // Copied while the panel is still editable, because the select loses its callback once the panel
  // has read the closing session.
  const std::function<void(const std::string&)> change = select(panel).config().onChanged;
  ASSERT_TRUE(change);
  testing::UncaughtErrors uncaught;
  const async::SharedFuture<> closing = f.session().close();
  change("displayP3");  // chosen as the session began to close
  ASSERT_NE(host->current(), nullptr);
  EXPECT_TRUE(host->current()->isFailure);
  // The failure is shown to the user and must not also reach the uncaught-error hook.
  EXPECT_EQ(uncaught.count(), 0U);
  panel->refreshNow();
  EXPECT_EQ(select(panel).config().value, "auto");
  EXPECT_FALSE(select(panel).config().onChanged) << "read-only while the session closes";
}

}  // namespace
}  // namespace velmor::features::properties
