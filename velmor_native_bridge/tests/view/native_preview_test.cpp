/*
 * Checks which bounds, occlusion and overlay messages the preview widgets send to their session.
 * Each test puts real widgets in a Window, advances time with `frame()`, and compares what a
 * RecordingSession collected. Widgets are laid out in logical units and messages are in physical
 * pixels, so expected numbers are the logical ones times 1.5. Deleting a view or switching an
 * overlay off is expected to send its message without a further frame.
 */
#include <velmor_native_bridge/view/native_preview.hpp>

#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/menu.hpp>

namespace velmor::native_bridge {
namespace {

using ui_engine::ChannelList;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// Every view test runs at pixel ratio 1.5.
QApplication& application() {
  // QApplication keeps references to argc and argv, so they must live as long as it does, hence
  // the statics.
  static int argc = 1;
  static char name[] = "velmor_native_bridge_view_tests";
  static char* argv[] = {name, nullptr};
  // Qt reads the scale factor while the application is constructed, so it is set just before. The
  // static initializer runs this once, whichever test comes first.
  static QApplication* app = [] {
    qputenv("QT_SCALE_FACTOR", "1.5");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Stores the messages and returns futures that are already done, so a view never waits for an
// earlier message to finish.
class RecordingSession final : public RuntimeSessionPreviewBinding {
 public:
  explicit RecordingSession(bool native = true, std::string id = "7") : native_(native), id_(std::move(id)) {}
  const std::string& id() const noexcept override { return id_; }
  bool nativePreview() const noexcept override { return native_; }
  bool isClosed() const noexcept override { return false; }
  async::SharedFuture<> updateNativePreviewBounds(ChannelMap message) override {
    bounds.push_back(std::move(message));
    return async::SharedFuture<>::ready();
  }
  async::SharedFuture<> updateNativePreviewOverlay(ChannelMap message) override {
    overlays.push_back(std::move(message));
    return async::SharedFuture<>::ready();
  }
  std::vector<ChannelMap> bounds;
  std::vector<ChannelMap> overlays;

 private:
  bool native_;
  std::string id_;
};

ChannelMap rect(std::int64_t l, std::int64_t t, std::int64_t w, std::int64_t h) {
  return previewBoundsMessage({l, t, w, h}, {});
}

ChannelMap withOcclusions(std::int64_t l, std::int64_t t, std::int64_t w, std::int64_t h,
                          std::vector<PhysicalRect> occlusions) {
  return previewBoundsMessage({l, t, w, h}, occlusions);
}

// As a base class it is constructed before Window's members; a QWidget cannot be made before the
// QApplication exists.
struct ApplicationFirst {
  ApplicationFirst() { application(); }
};

// A 600 × 400 window on the manual frame clock.
struct Window : ApplicationFirst {
  Window() {
    window.resize(600, 400);
    ui::FrameClock::installOn(window, clock);
    window.show();
  }
  // The first pass delivers pending show, move and layout events so the frame sees the new
  // geometry; the second delivers what the frame itself posted.
  void frame() {
    QCoreApplication::processEvents();
    frames.pumpFrame();
    QCoreApplication::processEvents();
  }
  // Declaration order matters: `clock` refers to `frames`, and `window` comes last so that it and
  // its child views are destroyed while both still exist.
  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
  QWidget window;
};

TEST(PhysicalConversion, RoundsEdgesHalfAwayFromZeroAndLimitsTheSides) {
  struct Case {
    QRectF logical;
    double ratio;
    PhysicalRect expected;
  };
  // In the first case 10.5 × 1.5 = 15.75 gives 16, and 400.3 × 1.5 = 600.45 gives 600. The second
  // shows that the size is rounded by itself: edges at -0.5 and 0.5 round to -1 and 1, 2 apart,
  // yet the width stays 1. In the third 30000 × 2 = 60000 is cut to 32768.
  const std::vector<Case> cases = {
      {QRectF(10.5, 20, 400.3, 300), 1.5, {16, 30, 600, 450}},
      {QRectF(-0.5, -1.5, 1, 1), 1.0, {-1, -2, 1, 1}},
      {QRectF(0, 0, 30000, 10), 2.0, {0, 0, 32768, 20}},
      {QRectF(0, 0, 0, 0), 1.5, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(physicalRect(c.logical, c.ratio), c.expected) << c.logical.x();
}

TEST(WindowsNativePreview, SendsItsPhysicalBoundsOnceUntilTheyChangeAndHidesWhenRemoved) {
  Window w;
  auto session = std::make_shared<RecordingSession>();
  auto* preview = new WindowsNativePreview(session, &w.window);
  preview->setGeometry(10, 20, 400, 300);
  preview->show();
  w.frame();
  ASSERT_EQ(session->bounds.size(), 1U);
  EXPECT_EQ(session->bounds[0], rect(15, 30, 600, 450));
  w.frame();
  w.frame();
  EXPECT_EQ(session->bounds.size(), 1U);  // an unchanged layout sends nothing
  preview->move(20, 20);
  w.frame();
  ASSERT_EQ(session->bounds.size(), 2U);
  EXPECT_EQ(session->bounds[1], rect(30, 30, 600, 450));
  // No frame follows, so the hide message has to come from the destructor.
  delete preview;
  ASSERT_EQ(session->bounds.size(), 3U);
  EXPECT_EQ(session->bounds[2], (ChannelMap{{"width", 0}, {"height", 0}}));
}

TEST(WindowsNativePreview, AViewReplacedOnItsSessionLeavesTheWindowToTheViewThatPlacedItLast) {
  Window w;
  auto session = std::make_shared<RecordingSession>(true, "replaced");
  auto* old = new WindowsNativePreview(session, &w.window);
  old->setGeometry(10, 20, 400, 300);
  old->show();
  w.frame();
  auto* rebuilt = new WindowsNativePreview(session, &w.window);
  rebuilt->setGeometry(10, 20, 400, 300);
  rebuilt->show();
  w.frame();
  // The second view sends its bounds although they equal the first view's: unchanged bounds are
  // skipped per view, not per session.
  ASSERT_EQ(session->bounds.size(), 2U);
  delete old;  // the panel built again lets its former view go after the new one placed the window
  EXPECT_EQ(session->bounds.size(), 2U) << "the replaced view hid the window its successor shows";
  delete rebuilt;
  ASSERT_EQ(session->bounds.size(), 3U);
  EXPECT_EQ(session->bounds[2], (ChannelMap{{"width", 0}, {"height", 0}}));
}

TEST(WindowsNativePreview, OverlayPanelsAreOcclusionsAndFullWindowBarriersAreNot) {
  Window w;
  auto session = std::make_shared<RecordingSession>();
  auto* preview = new WindowsNativePreview(session, &w.window);
  preview->setGeometry(100, 100, 200, 100);
  preview->show();
  auto& layer = ui::OverlayLayer::of(&w.window);
  layer.setGeometry(w.window.rect());
  layer.show();
  layer.raise();
  // A popover over the preview's bottom-right corner, and one far from it.
  auto* popover = new QWidget(&layer);
  popover->setGeometry(250, 150, 200, 100);
  auto* elsewhere = new QWidget(&layer);
  elsewhere->setGeometry(0, 0, 50, 50);
  popover->show();
  elsewhere->show();
  w.frame();
  ASSERT_FALSE(session->bounds.empty());
  // The preview spans 100 to 300 by 100 to 200 and the popover starts at 250, 150, so they share
  // 50 × 50 logical units, or 75 × 75 pixels at 375, 225. Occlusions are in window coordinates,
  // not relative to the preview. The far widget does not meet the preview and is left out.
  EXPECT_EQ(session->bounds.back(), withOcclusions(150, 150, 300, 150, {{375, 225, 75, 75}}));

  delete popover;
  delete elsewhere;
  // The barrier covers the whole layer and is not reported, but its child still is: the dialog at
  // 120, 110 sized 40 × 20 becomes 180, 165 sized 60 × 30.
  auto* barrier = new QWidget(&layer);
  barrier->setGeometry(layer.rect());
  auto* dialog = new QWidget(barrier);
  dialog->setGeometry(120, 110, 40, 20);
  barrier->show();
  dialog->show();
  w.frame();
  EXPECT_EQ(session->bounds.back(), withOcclusions(150, 150, 300, 150, {{180, 165, 60, 30}}));
}

TEST(WindowsNativePreview, ClippedPartsAreStripsMarkedViewsOccludeAndAnotherPageEmptiesTheBounds) {
  Window w;
  auto session = std::make_shared<RecordingSession>();
  auto* pages = new QStackedWidget(&w.window);
  pages->setGeometry(0, 0, 600, 400);
  auto* page = new QWidget;
  auto* clip = new QWidget(page);
  clip->setGeometry(0, 0, 100, 400);  // shows the preview's left half only
  auto* preview = new WindowsNativePreview(session, clip);
  preview->setGeometry(0, 0, 200, 100);
  preview->show();
  auto* marked = new NativePreviewOcclusion(new QLabel("offline"), page);
  marked->setGeometry(10, 10, 20, 20);
  pages->addWidget(page);
  pages->addWidget(new QWidget);
  pages->show();
  w.frame();
  ASSERT_FALSE(session->bounds.empty());
  // The bounds keep the full 300 × 150 although half is clipped; the hidden half is reported as
  // the strip starting at 150. The marked label, 10, 10, 20, 20 in logical units, comes first in
  // the list.
  EXPECT_EQ(session->bounds.back(), withOcclusions(0, 0, 300, 150, {{15, 15, 30, 30}, {150, 0, 150, 150}}));
  // The preview's page is now hidden, and the session has to hear of it as empty bounds, or the
  // native picture would stay over the new page.
  pages->setCurrentIndex(1);
  w.frame();
  EXPECT_EQ(session->bounds.back(), rect(0, 0, 0, 0));
}

TEST(RuntimePreview, ASessionWithoutNativePreviewShowsTheNoticeAndSendsNothing) {
  Window w;
  auto session = std::make_shared<RecordingSession>(false);
  auto* preview = new RuntimePreview(session, &w.window);
  preview->setGeometry(0, 0, 300, 200);
  preview->show();
  w.frame();
  EXPECT_EQ(preview->nativePreview(), nullptr);
  auto* notice = preview->notice();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->accessibleName(), "Native preview is not implemented on this platform.");
  EXPECT_TRUE(session->bounds.empty());

  auto native = std::make_shared<RecordingSession>(true, "8");
  // Changing the session has to replace the notice with a native view, which sends its bounds on
  // the next frame.
  preview->setSession(native);
  w.frame();
  ASSERT_NE(preview->nativePreview(), nullptr);
  EXPECT_EQ(native->bounds.size(), 1U);
}

TEST(NativePreviewOverlay, MirrorsItsChildAsPremultipliedPixelsAndAClearEndsIt) {
  Window w;
  auto session = std::make_shared<RecordingSession>();
  auto* child = new QWidget;
  child->setAutoFillBackground(true);
  QPalette palette = child->palette();
  palette.setColor(QPalette::Window, QColor(255, 0, 0, 128));
  child->setPalette(palette);
  auto* overlay = new NativePreviewOverlay(session, child, true, &w.window);
  overlay->setGeometry(10, 20, 40, 30);
  overlay->show();
  // Runs several frames and then looks at the last message, so the test does not depend on which
  // frame captures the child.
  for (int i = 0; i < 4; ++i) w.frame();
  ASSERT_FALSE(session->overlays.empty());
  const auto& message = session->overlays.back();
  EXPECT_EQ(*message.find("left"), ChannelValue(15));
  EXPECT_EQ(*message.find("top"), ChannelValue(30));
  EXPECT_EQ(*message.find("width"), ChannelValue(60));
  EXPECT_EQ(*message.find("height"), ChannelValue(45));
  const auto& rgba = *message.find("rgba")->as<ui_engine::ChannelBytes>();
  // Four bytes per pixel with no padding between rows: 60 × 45 × 4 = 10800.
  ASSERT_EQ(rgba.size(), 60U * 45U * 4U);
  // Straight alpha would leave red at 255; premultiplied it is 255 × 128 / 255 = 128, with a
  // tolerance of 1 for rounding.
  EXPECT_NEAR(rgba[0], 128, 1);  // red premultiplied by alpha 128
  EXPECT_EQ(rgba[1], 0);
  EXPECT_NEAR(rgba[3], 128, 1);

  const auto sent = session->overlays.size();
  overlay->setOverlayEnabled(false);
  ASSERT_EQ(session->overlays.size(), sent + 1);
  EXPECT_EQ(session->overlays.back(), (ChannelMap{{"width", 0}, {"height", 0}}));
  // A repaint of the child would be a reason to capture again, so the unchanged count shows that
  // the disabled overlay ignores it.
  child->update();
  for (int i = 0; i < 3; ++i) w.frame();
  EXPECT_EQ(session->overlays.size(), sent + 1);  // off: nothing captured
}

}  // namespace
}  // namespace velmor::native_bridge
