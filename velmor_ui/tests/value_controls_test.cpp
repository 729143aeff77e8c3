/*
 * Drives the value widgets with synthetic mouse and key events and checks the callbacks, geometry
 * and pixels that come out. Time moves through a manual executor and frames through a manual
 * source, so delays, animations and deferred cancels are stepped exactly rather than waited for. A
 * widget test builds its children on the fixture's window, calls show(), then pumps a frame or
 * advances the executor before it reads results that depend on them. The byte formatting tests
 * need no window and compare plain strings.
 */
#include <velmor_ui/value_controls.hpp>

#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::ui {
namespace {

using namespace std::chrono_literals;

// Built on the first call and kept for the whole run, since Qt allows one application object per
// process. The arguments are static because QApplication keeps a reference to argc and uses argv
// for as long as it lives.
QApplication& valueApplication() {
  static int argc = 1;
  static char name[] = "velmor_ui_value_controls_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Opaque rows 20 high, red and blue.
class Rows final : public QWidget {
 public:
  explicit Rows(int h) { setFixedHeight(h); }

 protected:
  // The colour depends only on the content's y: an even y / 20 is red and an odd one blue. A test
  // can therefore work out the expected colour of a pixel from the scroll offset.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    for (int y = 0; y < height(); y += 20) p.fillRect(0, y, width(), 20, (y / 20) % 2 ? Qt::blue : Qt::red);
  }
};

// The largest difference in any one of red, green and blue. Alpha is left out, so an opaque
// expectation can be compared with a grabbed pixel.
int channelDistance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// The executor and frame source are declared before the window and clock that use them, so they
// are destroyed later. Each test gets a fresh set, and only the application is shared.
class ValueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    valueApplication();
    window = std::make_unique<ThemeScope>(AppTheme::forPalette(AppPalette::graphite, Brightness::light), executor);
    window->resize(400, 400);
    clock = std::make_unique<FrameClock>(frames);
    FrameClock::installOn(*window, *clock);
  }
  // The window goes first, taking its child widgets with it, while the clock installed on it still
  // exists.
  void TearDown() override {
    window.reset();
    clock.reset();
  }
  void show() {
    for (QWidget* c : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) c->show();
    window->show();
    // A fatal assertion in a helper returns from the helper only, so the calling test carries on
    // after a failed wait.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();
  }
  // Positions are local to the widget. A move names no changed button and carries the held ones in
  // buttons, while a release passes NoButton there because Qt's state excludes the button just let
  // go.
  static void send(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    const QPointF local(at);
    QMouseEvent e(type, local, w->mapToGlobal(local), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  buttons, Qt::NoModifier);
    // sendEvent delivers before it returns and takes no ownership, which is why an event on the
    // stack will do and results can be checked on the next line.
    QApplication::sendEvent(w, &e);
  }
  QImage shot() { return window->grab().toImage().convertToFormat(QImage::Format_ARGB32); }
  // What the window shows: its backing store, painted the ordinary way.
  QImage screen() {
    window->repaint();
    return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
  }

  async::ManualExecutor executor;
  ManualFrameSource frames;
  std::unique_ptr<ThemeScope> window;
  std::unique_ptr<FrameClock> clock;
};

// The callbacks hold a reference to this log, so it must be alive whenever one fires, including a
// cancel that waits on the executor. accept is read when a scrub starts, not when the config is
// built.
struct ScrubLog {
  std::vector<double> updates;
  int starts = 0, ends = 0, cancels = 0;
  bool accept = true;
};

AppScrubLabel::Config scrubConfig(ScrubLog& log) {
  AppScrubLabel::Config c;
  c.label = "X";
  c.onScrubStart = [&log] {
    ++log.starts;
    return log.accept;
  };
  c.onScrubUpdate = [&log](double d) { log.updates.push_back(d); };
  c.onScrubEnd = [&log] { ++log.ends; };
  c.onScrubCancel = [&log] { ++log.cancels; };
  return c;
}

// Updates are total offsets from the press at x 100, not steps between moves: 130 gives 30, then
// 120 gives 20 rather than -10.
TEST_F(ValueFixture, ScrubReportsDistancesFromThePointerDownPoint) {
  ScrubLog log;
  auto* label = new AppScrubLabel(scrubConfig(log), window.get());
  label->setGeometry(0, 0, 300, 24);
  show();
  send(label, QEvent::MouseButtonPress, {100, 10}, Qt::LeftButton);
  send(label, QEvent::MouseMove, {130, 10}, Qt::LeftButton);
  send(label, QEvent::MouseMove, {120, 10}, Qt::LeftButton);
  EXPECT_TRUE(label->scrubbing());
  EXPECT_TRUE(label->hasFocus());
  send(label, QEvent::MouseButtonRelease, {120, 10}, Qt::NoButton);
  EXPECT_EQ(log.updates, (std::vector<double>{30, 20}));
  EXPECT_EQ(log.ends, 1);
  EXPECT_EQ(log.cancels, 0);
  EXPECT_FALSE(label->scrubbing());
}

// After Escape the button is still held, so the move to 150 must not add a 50 and the release must
// not count as an end. The single cancel closes the scrub.
TEST_F(ValueFixture, EscapeCancelsOnceAndTheDragEndReportsNothing) {
  ScrubLog log;
  auto* label = new AppScrubLabel(scrubConfig(log), window.get());
  label->setGeometry(0, 0, 300, 24);
  show();
  send(label, QEvent::MouseButtonPress, {100, 10}, Qt::LeftButton);
  send(label, QEvent::MouseMove, {130, 10}, Qt::LeftButton);
  QTest::keyClick(label, Qt::Key_Escape);
  send(label, QEvent::MouseMove, {150, 10}, Qt::LeftButton);
  send(label, QEvent::MouseButtonRelease, {150, 10}, Qt::NoButton);
  EXPECT_EQ(log.cancels, 1);
  EXPECT_EQ(log.ends, 0);
  EXPECT_EQ(log.updates, std::vector<double>{30});
}

// A move one pixel short of the drag distance asks nothing. The move to 140 asks once and is
// refused, and the move to 160 within the same press must not ask again. This relies on a drag
// distance of at most 40.
TEST_F(ValueFixture, RefusedScrubStaysIdleAndSlopKeepsClicksStill) {
  ScrubLog log;
  log.accept = false;
  auto* label = new AppScrubLabel(scrubConfig(log), window.get());
  label->setGeometry(0, 0, 300, 24);
  show();
  const int slop = QApplication::startDragDistance();
  send(label, QEvent::MouseButtonPress, {100, 10}, Qt::LeftButton);
  send(label, QEvent::MouseMove, {100 + slop - 1, 10}, Qt::LeftButton);
  EXPECT_EQ(log.starts, 0);
  send(label, QEvent::MouseMove, {140, 10}, Qt::LeftButton);
  send(label, QEvent::MouseMove, {160, 10}, Qt::LeftButton);
  send(label, QEvent::MouseButtonRelease, {160, 10}, Qt::NoButton);
  EXPECT_EQ(log.starts, 1);
  EXPECT_FALSE(label->scrubbing());
  EXPECT_TRUE(log.updates.empty());
  EXPECT_EQ(log.ends + log.cancels, 0);
}

TEST_F(ValueFixture, DisabledMidScrubCancelsAfterTheCurrentTask) {
  ScrubLog log;
  auto* label = new AppScrubLabel(scrubConfig(log), window.get());
  label->setGeometry(0, 0, 300, 24);
  show();
  // Drains whatever showing the window queued, so the later run is left with the cancel alone.
  executor.runUntilIdle();
  send(label, QEvent::MouseButtonPress, {100, 10}, Qt::LeftButton);
  send(label, QEvent::MouseMove, {130, 10}, Qt::LeftButton);
  auto off = scrubConfig(log);
  off.enabled = false;
  label->setConfig(std::move(off));
  // The state drops at once but the callback waits for the executor, so cancels stays 0 until the
  // queue runs.
  EXPECT_FALSE(label->scrubbing());
  EXPECT_EQ(log.cancels, 0);
  executor.runUntilIdle();
  EXPECT_EQ(log.cancels, 1);
  send(label, QEvent::MouseButtonRelease, {130, 10}, Qt::NoButton);
  EXPECT_EQ(log.ends, 0);
  // Removed during a scrub: the same deferred cancel.
  auto* other = new AppScrubLabel(scrubConfig(log), window.get());
  other->setGeometry(0, 30, 300, 24);
  other->show();
  send(other, QEvent::MouseButtonPress, {100, 10}, Qt::LeftButton);
  send(other, QEvent::MouseMove, {130, 10}, Qt::LeftButton);
  // The cancel has to outlive the label: it is still pending when the destructor returns and fires
  // on the next run.
  delete other;
  EXPECT_EQ(log.cancels, 1);
  executor.runUntilIdle();
  EXPECT_EQ(log.cancels, 2);
}

TEST_F(ValueFixture, LoadingIndicatorShowsItsChildOnlyAfterTwoHundredMilliseconds) {
  auto* early = new QWidget;
  auto* removed = new DelayedLoadingIndicator(early, window.get());
  auto* late = new QWidget;
  auto* kept = new DelayedLoadingIndicator(late, window.get());
  kept->setGeometry(0, 0, 100, 20);
  show();
  EXPECT_EQ(kept->sizeHint(), QSize(0, 0));
  // 150 ms is short of the 200 ms delay, and the further 100 ms makes 250. One indicator is
  // deleted in between, and the final count of zero timers shows that its timer went with it.
  executor.advance(150ms);
  EXPECT_FALSE(early->isVisible());
  delete removed;
  executor.advance(100ms);
  EXPECT_TRUE(kept->childVisible());
  EXPECT_TRUE(late->isVisible());
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

// Unit and precision are chosen before rounding: 99960 is below 100 KB, so it keeps one decimal
// and becomes 100.0 KB, and 999999 stays in KB as 1000. 1250 is exactly 1.25 and rounds up to 1.3.
// Nothing goes past TB, so larger values just grow more digits.
TEST(ResourceBytes, FormatsInPowersOfThousandRoundingHalvesUp) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1250, "1.3 KB"},
      {1536, "1.5 KB"},
      {99940, "99.9 KB"},
      {99960, "100.0 KB"},
      {123456, "123 KB"},
      {999999, "1000 KB"},
      {1000000, "1.0 MB"},
      {5368709120, "5.4 GB"},
      {2'500'000'000'000, "2.5 TB"},
      {5'000'000'000'000'000, "5000 TB"},
      {-1, "-1 B"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(formatResourceBytes(bytes), text) << bytes;
  EXPECT_EQ(formatResourceBytes(INT64_MAX), "9223372 TB");
}

TEST(ResourceBytes, DownloadLineShowsRateBytesAndStatus) {
  using C = ResourceDownloadProgress::Config;
  struct Case {
    C config;
    const char* text;
    double fraction;
  };
  // The fields are bytes done, bytes in total, status, a flag that drops the rate, and bytes per
  // second. Done is limited to the total, so 12 MB of 10 MB shows as 10.0 MB and a fraction of 1.
  // A zero or negative total gives 0 B/0 B and a fraction of 0, with no division by it.
  const Case cases[] = {
      {{1500000, 10000000, "", false, 250000}, "250 KB/s - 1.5 MB/10.0 MB", 0.15},
      {{1500000, 10000000, "S", true, 250000}, "1.5 MB/10.0 MB, S", 0.15},
      {{12000000, 10000000, "", false, 0}, "0 B/s - 10.0 MB/10.0 MB", 1.0},
      {{500, 0, "", false, 0}, "0 B/s - 0 B/0 B", 0.0},
      {{500, -5, "", true, 0}, "0 B/0 B", 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceDownloadProgress::text(c.config), c.text);
    EXPECT_DOUBLE_EQ(ResourceDownloadProgress::fraction(c.config), c.fraction) << c.text;
  }
}

// A vertical list of `content` rows in a view `height` high.
QScrollArea* makeList(ScrollController& controller, int content, int height, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The rows follow the view's width but keep their fixed height, so the scroll range is content
  // minus height: 812 in 300 gives 512. Hidden scroll bars still hold that range and can be set.
  area->setWidgetResizable(true);
  area->setWidget(new Rows(content));
  area->resize(200, height);
  controller.attach(area);
  return area;
}

TEST_F(ValueFixture, FadeOfAListScrolledTwelveWithFiveHundredBelow) {
  ScrollController controller;
  auto* fade = new ScrollEdgeFade({&controller, makeList(controller, 812, 300, nullptr)}, window.get());
  fade->setGeometry(0, 0, 200, 300);
  show();
  // The first measurement waits for a frame; after a scroll the fades are read without pumping
  // another.
  frames.pumpFrame();
  EXPECT_EQ(fade->startFade(), 0);
  EXPECT_EQ(fade->endFade(), 1);
  controller.bar(Qt::Vertical)->setValue(12);
  EXPECT_EQ(fade->startFade(), 0.5);
  EXPECT_EQ(fade->endFade(), 1);
  const auto stops = fade->gradientStops();
  ASSERT_EQ(stops.size(), 4u);
  // 0.08 of the 300 high view is 24 pixels, so a scroll of 12 is half that length and gives the
  // start fade of 0.5.
  const double at[] = {0, 0.08, 0.92, 1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(stops[i].at, at[i], 1e-9) << i;
  EXPECT_EQ(stops[0].color, atAlpha(kWhite, 0.5));
  EXPECT_EQ(stops[3].color, atAlpha(kWhite, 0));
  // The top line at half opacity over the window; the middle untouched; the bottom gone.
  QApplication::processEvents();
  const QImage img = screen();
  const Argb bg = window->theme().canvasColor;
  const QRgb top = img.pixel(100, 0);
  // Row 0 of the content is at y -12 now: the visible top pixel is red (row 0 spans 0..19), at
  // half opacity give or take the gradient's rise over the pixel.
  EXPECT_LE(channelDistance(top, compositeOver(0xFFFF0000, 0.5, bg)), 8) << std::hex << top;
  // The view's y 150 is content y 162, and 162 / 20 is 8, an even row, so red.
  EXPECT_EQ(img.pixel(100, 150) | 0xFF000000, (((150 + 12) / 20) % 2 ? 0xFF0000FF : 0xFFFF0000));
  EXPECT_LE(channelDistance(img.pixel(100, 299), bg), 12);
  // Scrolling on through the middle changes neither fade: no redraw of the mask.
  const int redraws = fade->fadeRedraws();
  controller.bar(Qt::Vertical)->setValue(100);
  controller.bar(Qt::Vertical)->setValue(200);
  // The one redraw belongs to the jump from 12 to 100, which leaves the half fade behind. The step
  // from 100 to 200 adds none.
  EXPECT_EQ(fade->fadeRedraws(), redraws + 1);
}

TEST_F(ValueFixture, FittingContentHasNoFadeAndShortListsMeetInTheMiddle) {
  ScrollController fits, shortList;
  auto* a = new ScrollEdgeFade({&fits, makeList(fits, 200, 300, nullptr)}, window.get());
  a->setGeometry(0, 0, 200, 300);
  auto* b = new ScrollEdgeFade({&shortList, makeList(shortList, 400, 40, nullptr)}, window.get());
  b->setGeometry(200, 0, 200, 40);
  show();
  EXPECT_TRUE(a->updateScheduled());
  frames.pumpFrame();
  EXPECT_FALSE(a->updateScheduled());
  EXPECT_EQ(a->startFade(), 0);
  EXPECT_EQ(a->endFade(), 0);
  for (const auto& s : a->gradientStops()) EXPECT_EQ(s.color, kWhite);
  const auto stops = b->gradientStops();
  // 24 pixels would be 0.6 of a 40 high view, and the two fades would cross. Each is held to half,
  // so the inner stops meet at 0.5.
  EXPECT_EQ(stops[1].at, 0.5);
  EXPECT_EQ(stops[2].at, 0.5);
  EXPECT_EQ(b->endFade(), 1);
}

TEST_F(ValueFixture, BottomInsetHidesItsBandAndEndsTheFadeAboveIt) {
  ScrollController controller;
  auto* fade =
      new ScrollEdgeFade({&controller, makeList(controller, 900, 300, nullptr), Qt::Vertical, 60}, window.get());
  fade->setGeometry(0, 0, 200, 300);
  show();
  frames.pumpFrame();
  const auto stops = fade->gradientStops();
  ASSERT_EQ(stops.size(), 6u);
  // The inset of 60 is 0.2 of 300, so the fade ends at 0.8 and begins 24 pixels higher, at 0.72.
  // Two extra stops keep the band below transparent.
  EXPECT_NEAR(stops[3].at, 0.8, 1e-9);
  EXPECT_EQ(stops[3].color, atAlpha(kWhite, 0));
  EXPECT_EQ(stops[4].color, kTransparent);
  EXPECT_NEAR(stops[2].at, 0.8 - 0.08, 1e-9);
}

TEST_F(ValueFixture, SwitchWithoutActionIsHalfOpaqueAndInertAndKeyboardFocusDrawsTheRing) {
  std::vector<bool> changes;
  auto* inert = new AppSwitch({false, {}, "Snapping"}, window.get());
  inert->move(10, 10);
  auto* live = new AppSwitch({false, [&](bool v) { changes.push_back(v); }, "Ripple"}, window.get());
  live->move(10, 60);
  show();
  QTest::mouseClick(inert->control(), Qt::LeftButton);
  EXPECT_TRUE(changes.empty());
  const ThemeData& t = window->theme();
  const QRect track = inert->trackRect().translated(inert->pos());
  const Argb off = AppTheme::switchTrackColor(t, State::disabled);
  const QRgb probe = shot().pixel(track.left() + 26, track.center().y());
  // The half opacity multiplies the alpha the track colour already has, hence the product of the
  // two over the canvas.
  EXPECT_LE(channelDistance(probe, compositeOver(off, 0.5 * alphaOf(off) / 255.0, t.canvasColor)), 2);

  // Focus gained when the window was shown would spoil the check that a click gives none.
  live->control()->clearFocus();
  QTest::mouseClick(live->control(), Qt::LeftButton);
  EXPECT_EQ(changes, std::vector<bool>{true});
  EXPECT_FALSE(live->focused());  // the pointer does not focus it
  live->control()->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(live->focused());
  const QRect ring = live->trackRect().translated(live->pos());
  const QRgb edge = shot().pixel(ring.center().x(), ring.top() - 2);
  EXPECT_LE(channelDistance(edge, compositeOver(t.scheme.outline, 0.5, t.canvasColor)), 3) << std::hex << edge;
  // A new value moves the thumb over 100 ms.
  live->setConfig({true, [&](bool v) { changes.push_back(v); }, "Ripple"});
  // The earlier click only reported true and moved nothing; the thumb follows the config's value.
  // 48 ms lands mid-move, and 148 ms in total is past its end.
  EXPECT_EQ(live->thumbPosition(), 0);
  executor.advance(48ms);
  EXPECT_GT(live->thumbPosition(), 0);
  EXPECT_LT(live->thumbPosition(), 1);
  executor.advance(100ms);
  EXPECT_EQ(live->thumbPosition(), 1);
  EXPECT_TRUE(live->control()->isChecked());
}

TEST_F(ValueFixture, SliderTapsAndDragsReportFractions) {
  std::vector<std::pair<char, double>> log;
  auto* slider = new AppSlider({0.25, [&](double v) { log.push_back({'c', v}); },
                                [&](double v) { log.push_back({'s', v}); }, [&](double v) { log.push_back({'e', v}); }},
                               window.get());
  slider->setGeometry(0, 0, 224, slider->height());
  auto* off = new AppSlider({0.5}, window.get());
  off->setGeometry(0, 40, 224, off->height());
  show();
  EXPECT_EQ(slider->height(), 24);
  QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(112, 12));
  send(slider, QEvent::MouseMove, {212, 12}, Qt::LeftButton);
  QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(212, 12));
  using E = std::pair<char, double>;
  // The track is inset by 12 on each side, leaving 200 of the 224: (112 - 12) / 200 is 0.5 and
  // (212 - 12) / 200 is 1. The press reports a start and then a change, and the release repeats
  // the last value as the end.
  EXPECT_EQ(log, (std::vector<E>{{'s', 0.5}, {'c', 0.5}, {'c', 1.0}, {'e', 1.0}}));
  // With no callbacks given, the slider disables itself.
  EXPECT_FALSE(off->isEnabled());
}

}  // namespace
}  // namespace velmor::ui
