// Full-screen playback: the playback bar's controls, labels, steps and drags, the host that moves
// the same content into a window-filling layer and back, and the floating bar cut out of the
// native preview there.
#include <velmor/features/preview/preview_fullscreen.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "preview_surfaces.hpp"
#include "preview_test_support.hpp"
#include "tabular_text.hpp"
#include <velmor/features/preview/preview_time.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_native_bridge/view/native_preview.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::preview {
namespace {

using namespace testing;

// One second is 1'411'200'000 units, and divided by 30 that gives 47'040'000 exactly, so frame
// starts are whole numbers and the tests can compare them without tolerance.
constexpr std::int64_t kFrame = 47'040'000;  // 30 fps
constexpr std::int64_t kSecond = 1'411'200'000;

// Records what the bar reports. Counters serve the callbacks without an argument, and vectors keep
// the times in call order, so a test can check both how often and with what value a callback ran.
struct Calls {
  std::vector<std::int64_t> seeks;
  int toggles = 0;
  int exits = 0;
  int scrubStarts = 0;
  std::vector<std::int64_t> scrubUpdates;
  std::vector<std::int64_t> scrubEnds;
};

// Each callback holds a reference to calls, which must therefore outlive the bar and any work the
// bar leaves queued. The callbacks only record: a seek does not change the position, so a test
// that wants the bar elsewhere passes a new config to setConfig.
FullscreenPlaybackBar::Config barConfig(Calls& calls, std::int64_t position, std::int64_t duration) {
  FullscreenPlaybackBar::Config c;
  c.position = position;
  c.duration = duration;
  c.frameLength = kFrame;
  c.onTogglePlayback = [&calls] { ++calls.toggles; };
  c.onSeek = [&calls](std::int64_t t) { calls.seeks.push_back(t); };
  c.onExit = [&calls] { ++calls.exits; };
  c.onScrubStart = [&calls] { ++calls.scrubStarts; };
  c.onScrubUpdate = [&calls](std::int64_t t) { calls.scrubUpdates.push_back(t); };
  c.onScrubEnd = [&calls](std::int64_t t) { calls.scrubEnds.push_back(t); };
  return c;
}

// A missing button fails the test here as well as returning false; otherwise a check that a button
// is disabled would pass when the button does not exist.
bool enabled(const QWidget* root, const char* key) {
  auto* button = named<ui::AppStyledButton>(root, key);
  EXPECT_NE(button, nullptr) << key;
  return button != nullptr && button->isEnabled();
}

QString label(const QWidget* root, const char* key) {
  auto* text = named<detail::TabularLabel>(root, key);
  return text != nullptr ? text->text() : QStringLiteral("<none>");
}

// Members are destroyed in reverse order, so executor and calls, declared before window, are still
// alive while the window is torn down.
struct BarFixture {
  explicit BarFixture(std::int64_t position, std::int64_t duration) : window(executor, {560, 120}) {
    bar = new FullscreenPlaybackBar(barConfig(calls, position, duration));
    window.hold(bar);
    window.show();
  }
  // Looks the slider up under the bar on each call, so it must not be used once a test has deleted
  // the bar.
  QWidget* progress() const { return named(bar, "fullscreen-progress"); }

  async::ManualExecutor executor;
  Calls calls;
  TestWindow window;
  FullscreenPlaybackBar* bar;
};

// A duration of zero leaves no frame to step to and no track to drag along, yet both labels still
// show a time and the remaining time keeps its minus sign.
TEST(FullscreenPlaybackBarTest, WithoutADurationOnlyPlayAndExitAreOffered) {
  BarFixture f(0, 0);
  EXPECT_FALSE(f.bar->enabled());
  for (const char* key : {"fullscreen-go-to-start", "fullscreen-previous-frame", "fullscreen-next-frame"}) {
    EXPECT_FALSE(enabled(f.bar, key)) << key;
  }
  EXPECT_TRUE(enabled(f.bar, "fullscreen-play"));
  EXPECT_TRUE(enabled(f.bar, "preview-fullscreen"));
  EXPECT_EQ(label(f.bar, "fullscreen-position"), "00:00");
  EXPECT_EQ(label(f.bar, "fullscreen-remaining"), "-00:00");
  QTest::mouseClick(f.progress(), Qt::LeftButton, {}, f.progress()->rect().center());
  EXPECT_EQ(f.calls.scrubStarts, 0) << "the slider takes no input";
  EXPECT_TRUE(f.calls.seeks.empty());
}

TEST(FullscreenPlaybackBarTest, StepsLandOnFrameStartsAndStopAtTheEnds) {
  // 50'000'000 lies inside frame 1, which runs from 47'040'000 to 94'080'000. Previous goes to the
  // start of frame 0, which is 0, and next to the start of frame 2, which is 94'080'000. The
  // position stays put between clicks because the seeks are only recorded.
  BarFixture f(50'000'000, 10 * kFrame);
  QTest::mouseClick(named(f.bar, "fullscreen-previous-frame"), Qt::LeftButton);
  QTest::mouseClick(named(f.bar, "fullscreen-next-frame"), Qt::LeftButton);
  QTest::mouseClick(named(f.bar, "fullscreen-go-to-start"), Qt::LeftButton);
  EXPECT_EQ(f.calls.seeks, (std::vector<std::int64_t>{0, 94'080'000, 0}));

  f.bar->setConfig(barConfig(f.calls, 0, 10 * kFrame));
  EXPECT_FALSE(enabled(f.bar, "fullscreen-previous-frame")) << "at 0";
  EXPECT_TRUE(enabled(f.bar, "fullscreen-next-frame"));
  f.bar->setConfig(barConfig(f.calls, 10 * kFrame, 10 * kFrame));
  EXPECT_FALSE(enabled(f.bar, "fullscreen-next-frame")) << "at the duration";
  EXPECT_TRUE(enabled(f.bar, "fullscreen-previous-frame"));
}

// During a drag the bar shows its own value while the configured position stays at 0, and both
// labels follow the dragged value. Pressing starts the scrub, moving updates it and releasing ends
// it.
TEST(FullscreenPlaybackBarTest, ADragShowsItsPositionBeforeThePreviewFollows) {
  BarFixture f(0, 3600 * kSecond);
  QWidget* progress = f.progress();
  const QPoint middle(progress->width() / 2, progress->height() / 2);
  QTest::mousePress(progress, Qt::LeftButton, {}, middle);
  ASSERT_TRUE(f.bar->dragValue());
  EXPECT_EQ(f.calls.scrubStarts, 1);
  const std::int64_t shown = f.bar->shownPosition();
  // The middle pixel stands for about half of the hour, 1800 seconds. The 60 seconds of slack
  // allow for whole pixels, each of which covers several seconds on such a long track.
  EXPECT_NEAR(static_cast<double>(shown), 1800.0 * kSecond, 60.0 * kSecond);
  EXPECT_EQ(f.bar->config().position, 0) << "the preview has not moved";
  EXPECT_EQ(label(f.bar, "fullscreen-position").toStdString(), detail::fullscreenTime(shown));
  EXPECT_EQ(label(f.bar, "fullscreen-remaining").toStdString(), "-" + detail::fullscreenTime(3600 * kSecond - shown));

  QTest::mouseMove(progress, QPoint(progress->width() - 1, middle.y()));
  // Exactly one update is expected for the one move; the press has already been counted as the
  // start. ASSERT stops the test before back() could read an empty vector.
  ASSERT_EQ(f.calls.scrubUpdates.size(), 1U);
  EXPECT_EQ(f.calls.scrubUpdates.back(), f.bar->shownPosition());
  QTest::mouseRelease(progress, Qt::LeftButton, {}, QPoint(progress->width() - 1, middle.y()));
  EXPECT_FALSE(f.bar->dragValue());
  ASSERT_EQ(f.calls.scrubEnds.size(), 1U);
  EXPECT_EQ(f.calls.scrubEnds.back(), 3600 * kSecond) << "the far end of the track";
}

TEST(FullscreenPlaybackBarTest, ABarRemovedMidDragEndsTheScrubOnceAfterTheCurrentWork) {
  BarFixture f(0, 100 * kFrame);
  QTest::mousePress(f.progress(), Qt::LeftButton, {}, f.progress()->rect().center());
  // Read before the delete, because the bar cannot be asked afterwards and the late scrub end must
  // carry this value.
  const std::int64_t dragged = f.bar->shownPosition();
  delete f.bar;
  EXPECT_TRUE(f.calls.scrubEnds.empty()) << "not inside the removal";
  // The first settle lets the deferred scrub end run; the second would bring out a repeated one,
  // which the one-element comparison then rejects.
  settle();
  settle();
  EXPECT_EQ(f.calls.scrubEnds, (std::vector<std::int64_t>{dragged}));
}

// ---- the host -------------------------------------------------------------------------------------

struct HostFixture {
  // The host sits at (10, 10) with a size of 300 by 200, so both the move to the window's corner
  // and the return to the old size can be seen. The strong focus policy lets the content receive
  // the Escape key.
  HostFixture() : window(executor, {800, 500}) {
    content = new QWidget;
    content->setObjectName(QStringLiteral("content"));
    content->setFocusPolicy(Qt::StrongFocus);
    auto* panel = new QWidget;
    host = new PreviewFullscreenHost(content, panel);
    host->setGeometry(10, 10, 300, 200);
    window.hold(panel);
    window.show();
  }
  async::ManualExecutor executor;
  TestWindow window;
  QWidget* content;
  PreviewFullscreenHost* host;
};

// Goes in through the scope's toggle and out through Escape, checking that the content widget and
// its scope stay the same objects while only their place in the widget tree changes.
TEST(PreviewFullscreenHostTest, TheSameContentMovesIntoAWindowFillingLayerAndBack) {
  HostFixture f;
  PreviewFullscreenScope* scope = PreviewFullscreenScope::of(f.content);
  ASSERT_NE(scope, nullptr);
  int told = 0;
  (void)scope->changes().addListener([&] { ++told; });
  EXPECT_FALSE(scope->fullscreen());
  ASSERT_TRUE(scope->toggle());

  // Escape outside full screen does nothing.
  f.content->setFocus();
  QTest::keyClick(f.content, Qt::Key_Escape);
  EXPECT_FALSE(f.host->fullscreen());
  EXPECT_EQ(f.host->layer(), nullptr);

  // The first call returns the stored function, checked above to be non-empty, and the second pair
  // of parentheses runs it.
  scope->toggle()();
  ASSERT_TRUE(f.host->fullscreen());
  QWidget* layer = f.host->layer();
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->parentWidget(), f.host->window());
  EXPECT_EQ(layer->geometry(), f.host->window()->rect());
  EXPECT_EQ(PreviewFullscreenScope::of(f.content), scope) << "the same scope, the same content";
  EXPECT_TRUE(layer->isAncestorOf(f.content));
  EXPECT_EQ(f.content->mapTo(f.host->window(), QPoint(0, 0)), QPoint(0, 0));
  EXPECT_TRUE(scope->fullscreen());
  // Asks for at least one notification, so the test does not fix how many the switch sends.
  EXPECT_GE(told, 1);

  f.window.root().resize(900, 560);
  EXPECT_EQ(layer->geometry(), f.host->window()->rect()) << "the layer follows the window";

  QApplication::processEvents();
  // With no focus widget, as when the window is not active, the key goes to the layer itself, so
  // Escape must work from there too.
  QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : layer, Qt::Key_Escape);
  EXPECT_FALSE(f.host->fullscreen());
  // The layer pointer is still read after full screen has ended, so leaving must hide the layer
  // and not delete it on the spot.
  EXPECT_FALSE(layer->isVisible());
  EXPECT_TRUE(f.host->isAncestorOf(f.content)) << "back in the panel";
  EXPECT_EQ(f.content->size(), QSize(300, 200));
}

// The engine's side of a native preview: it keeps the bounds messages it is sent (the engine's
// window cannot open here).
class RecordingSession final : public native_bridge::RuntimeSessionPreviewBinding {
 public:
  // Returns a reference, so the id has to live in a member and not in a temporary.
  const std::string& id() const noexcept override { return id_; }
  bool nativePreview() const noexcept override { return true; }
  bool isClosed() const noexcept override { return false; }
  // Keeps each message in the order sent and answers with a finished future, so the sender has
  // nothing to wait for.
  async::SharedFuture<> updateNativePreviewBounds(ui_engine::ChannelMap message) override {
    bounds.push_back(std::move(message));
    return async::SharedFuture<>::ready();
  }
  async::SharedFuture<> updateNativePreviewOverlay(ui_engine::ChannelMap) override {
    return async::SharedFuture<>::ready();
  }
  std::vector<ui_engine::ChannelMap> bounds;

 private:
  std::string id_ = "1";
};

TEST(PreviewFullscreenLayoutTest, InFullScreenTheFloatingBarIsCutOutOfTheNativePreview) {
  async::ManualExecutor executor;
  // In a window of 800 by 500 the bar starts at x = (800 - 560) / 2 = 120 and y = 500 - 64 - 76 =
  // 360, the rectangle expected below as the cut-out.
  TestWindow window(executor, {800, 500});
  ui::ManualFrameSource frames;
  ui::FrameClock clock(frames);
  // The clock is installed on the root before the preview is built, and its frames come from the
  // manual source, so the test decides when a frame happens.
  ui::FrameClock::installOn(window.root(), clock);
  auto session = std::make_shared<RecordingSession>();
  auto* region = new detail::FillRegion;
  (void)new native_bridge::RuntimePreview(session, region);
  auto* bar = new QWidget;
  auto* panel = new QWidget;
  auto* host = new PreviewFullscreenHost(new PreviewFullscreenLayout(region, bar), panel);
  // Smaller than the window, so bounds measured in the panel could not pass for the full-screen
  // ones.
  host->setGeometry(0, 0, 400, 250);
  window.hold(panel);
  window.show();
  host->toggle();
  settle();
  // Pumped after the layout has settled, so the last message recorded describes the full-screen
  // geometry; earlier messages may remain in the list, hence back().
  frames.pumpFrame();
  ASSERT_FALSE(session->bounds.empty());
  // 560 wide at the bottom centre, 64 above the bottom edge, 76 high; the picture fills the window.
  EXPECT_EQ(session->bounds.back(), native_bridge::previewBoundsMessage({0, 0, 800, 500}, {{120, 360, 560, 76}}));
  const QImage shot = window.root().grab().toImage();
  // (400, 398) is the centre of the bar, 120 + 280 across and 360 + 38 down, while (400, 100) lies
  // well above it on the picture.
  EXPECT_NE(shot.pixelColor(400, 398), shot.pixelColor(400, 100)) << "the bar is painted over the picture";
}

}  // namespace
}  // namespace velmor::features::preview
