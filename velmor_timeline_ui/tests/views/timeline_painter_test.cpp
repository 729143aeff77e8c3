// The painter and the content inside clips, painted from a real session into images.
#include <QtGui/QPainter>
#include <gtest/gtest.h>

#include "views_fixture.hpp"
#include <velmor_async/uncaught_error.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline_ui/timeline_view.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::timeline_ui::testing {
namespace {

constexpr QRgb kBackground = 0xFF15171A;
constexpr QRgb kBand = 0xFF202328;
constexpr QRgb kVisual = 0xFF4E82D8;
constexpr QRgb kWhite = 0xFFFFFFFF;

struct PainterCase : ViewsFixture {
  PainterCase() {
    // No media by default: tiles and waveforms stay out of the pixel checks.
    thumbnails->frames.clear();
    waveforms->hasAudio = false;
    waveforms->waveform.reset();
  }
  QImage paint(QSizeF size = {1600, 400}, bool playhead = false) {
    QImage image(size.toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta);
    QPainter canvas(&image);
    painter(playhead).paint(canvas, size);
    return image;
  }
  detail::TimelinePainter painter(bool playhead = false) {
    return detail::TimelinePainter({.controller = view.get(),
                                    .theme = TimelineThemeData::fallback().get(),
                                    .thumbnails = thumbnails.get(),
                                    .waveforms = waveforms.get(),
                                    .paintPlayhead = playhead,
                                    .textLayoutCache = &names});
  }
  TimelineTextLayoutCache names;
};

TEST(TimelinePainterTest, ClipsSitOnTheBandOverTheBackground) {
  PainterCase c;
  const QImage image = c.paint();
  EXPECT_EQ(pixelAt(image, 800, 20), kBackground);
  EXPECT_EQ(pixelAt(image, 1500, 50), kBand) << "the primary band runs from 48 px for 88 px";
  EXPECT_EQ(pixelAt(image, 1500, 140), kBackground);
  EXPECT_EQ(pixelAt(image, 150, 120), kVisual) << "clip a, clear of its name";
}

TEST(TimelinePainterTest, ASelectedClipHasATwoPixelInsideBorder) {
  PainterCase c;
  c.view->setSelection({TimelineIdentity(c.handle("a"))});
  const QImage image = c.paint();
  // a's body is inset to 1..199 px.
  EXPECT_EQ(pixelAt(image, 0, 100), kBand);
  EXPECT_EQ(pixelAt(image, 1, 100), kWhite);
  EXPECT_EQ(pixelAt(image, 2, 100), kWhite);
  EXPECT_EQ(pixelAt(image, 3, 100), kVisual);
  EXPECT_EQ(pixelAt(image, 150, 128), kWhite);
  EXPECT_EQ(pixelAt(image, 150, 127), kVisual);
}

TEST(TimelinePainterTest, ALeadingTrimShowsOnlyItsBracket) {
  PainterCase c;
  c.view->setSelection({TimelineIdentity(c.handle("a"))});
  ASSERT_TRUE(c.view->beginDrag(false, {3, 100}, c.viewport, 18, 6));
  ASSERT_TRUE(c.view->hasActiveTrim());
  const QImage image = c.paint();
  EXPECT_EQ(pixelAt(image, 2, 100), kWhite) << "the bracket on the leading edge";
  EXPECT_EQ(pixelAt(image, 197, 100), kVisual) << "no outline on the trailing edge";
  EXPECT_EQ(pixelAt(image, 100, 55), kVisual) << "no outline along the top, past the arm";
  c.view->cancelDrag();
}

TEST(TimelinePainterTest, APrimaryInsertLandingIsAnOutlineUnderTheGhost) {
  PainterCase c;
  ASSERT_TRUE(c.view->beginDrag(false, {100, 100}, c.viewport, 18, 6));
  c.view->updateDrag({1250, 100}, c.viewport);
  ASSERT_FALSE(c.view->dragGhosts().empty());
  ASSERT_TRUE(c.view->dragLandsInPrimary());
  const layout::LayoutGhost ghost = c.view->dragGhosts().front();
  const TimelineRect g = c.view->dragGhostBounds(ghost, c.viewport);
  const QImage image = c.paint();
  EXPECT_EQ(pixelAt(image, (g.left + g.right) / 2, g.bottom - 4), kVisual) << "the ghost itself";
  // The landing slot: a's element at its new place, shown only as an outline.
  const auto frame = c.view->project(c.viewport);
  bool found = false;
  for (std::int64_t row = 0; row < frame.length(); ++row) {
    if (!(frame.identityAt(row) == TimelineIdentity(c.handle("a")))) continue;
    const TimelineRect r = TimelineClipLayout::insetBounds(c.view->presentationBoundsAt(frame, row));
    if (r.right <= g.left || r.left >= g.right) {
      found = true;
      EXPECT_EQ(pixelAt(image, r.left + 1, (r.top + r.bottom) / 2), kWhite);
      EXPECT_NE(pixelAt(image, (r.left + r.right) / 2, (r.top + r.bottom) / 2), kVisual) << "unfilled";
    }
  }
  EXPECT_TRUE(found) << "the landing lies apart from the ghost";
  c.view->cancelDrag();
}

TEST(TimelinePainterTest, EveryPaintBeginsAndEndsBothCacheFramesAlsoAtSizeZero) {
  PainterCase c;
  (void)c.paint({0, 0});
  (void)c.paint({1600, 400});
  EXPECT_EQ(c.thumbnails->begun, 2);
  EXPECT_EQ(c.thumbnails->ended, 2);
  EXPECT_EQ(c.waveforms->begun, 2);
  EXPECT_EQ(c.waveforms->ended, 2);
}

TEST(TimelinePainterTest, AStateFailureEndsThePaintAndReachesTheHook) {
  PainterCase c;
  std::vector<std::string> errors;
  const auto previous = async::setUncaughtErrorHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      errors.emplace_back(error.what());
    }
  });
  detail::TimelinePainter painter(
      {.controller = c.view.get(),
       .theme = TimelineThemeData::fallback().get(),
       .thumbnails = c.thumbnails.get(),
       .waveforms = c.waveforms.get(),
       .classify = [](const timeline::ElementRecord&) { return layout::LayoutMediaLeafClass::gap; },
       .paintPlayhead = false,
       .textLayoutCache = &c.names});
  QImage image(400, 200, QImage::Format_ARGB32_Premultiplied);
  QPainter canvas(&image);
  canvas.save();
  painter.paint(canvas, {400, 200});
  canvas.restore();  // balanced: the painter restored its own saves
  async::setUncaughtErrorHandler(previous);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_NE(errors[0].find("content classifier returned structural gap"), std::string::npos);
  EXPECT_EQ(c.thumbnails->ended, 1);
}

TEST(TimelineContentTest, TilesFollowTheSourceGridWithTwoPrefetchedOnEachSide) {
  struct Case {
    const char* name;
    std::int64_t cameraTick;
    std::vector<double> seconds;  // painted tiles first, then the prefetched ones
    double spanSeconds;
  };
  // Tiles are 84 px (0.84 s at 100 px/s) on a 42 px preview; the canvas shows 30 px.
  const std::vector<Case> cases{
      // a (source 0..2 s): tile 1 is visible, 0 and 2 are asked for; no further, a ends there.
      {"plain", kSecond, {1.26, 0.42, 2.1}, 0.84},
      // d plays its source at half speed: 0.42 s of source a tile.
      {"retimed", 5 * kSecond, {0.21, 0.63, 1.05}, 0.42}};
  for (const Case& k : cases) {
    PainterCase c;
    c.thumbnails->aspectRatio = 2;
    c.waveforms->hasAudio = true;
    // Lifted by 48 px, so that only the primary band is on the canvas.
    c.view->setCamera(TimelineCamera(k.cameraTick, 100.0 / kSecond, 0, 48));
    (void)c.paint({30, 84});
    std::vector<double> seconds;
    for (const ThumbnailRequest& r : c.thumbnails->lastFrame) {
      EXPECT_DOUBLE_EQ(r.tileHeight, 42) << k.name;
      EXPECT_NEAR(static_cast<double>(r.span), k.spanSeconds * kSecond, 1) << k.name;
      seconds.push_back(std::round(static_cast<double>(r.sourceTick) / kSecond * 100) / 100);
    }
    EXPECT_EQ(seconds, k.seconds) << k.name;
  }
}

TEST(TimelineContentTest, WaveformsAndNamesAreDrawnInTheirStrips) {
  PainterCase c;
  c.waveforms->hasAudio = true;
  c.waveforms->waveform = std::make_shared<TimelineWaveform>(*RecordingWaveforms::fromSine(mediaFolder())->waveform);
  c.waveforms->waveform->gain = 3;  // a tone at half scale, gained past full scale
  const QImage image = c.paint();
  // a's waveform strip is the bottom 16 px of its body (114..130), the waveform 2 px inside it; the
  // gained tone fills it and shows the red clip indicator at its top.
  EXPECT_EQ(pixelAt(image, 101, 126), 0xFF8DD7AEu);
  EXPECT_EQ(pixelAt(image, 101, 117), 0xFFEF4444u);
  EXPECT_GT(c.waveforms->requests, 0);
  EXPECT_GT(c.names.size(), 0U);
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
