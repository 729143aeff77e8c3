#pragma once
// The timeline views over a real editing session (the controller tests' ViewFixture), with a frame
// clock the test pumps and thumbnail and waveform caches over ffmpeg-made media.

#include <filesystem>
#include <memory>

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "timeline_media_cache.hpp"
#include "timeline_view_fixture.hpp"
#include <velmor_ui/frame_clock.hpp>

namespace velmor::timeline_ui::testing {

QApplication& viewsApplication();
// "sequence-1" at 25 fps holding one 2 s clip "a".
[[nodiscard]] project::TimelineDocument twoSecondDocument();
// Media made once for the build.
const std::filesystem::path& mediaFolder();

class ViewsFixture : public ViewFixture {
 public:
  explicit ViewsFixture(project::TimelineDocument document = viewDocument());
  ~ViewsFixture();

  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
  std::unique_ptr<RecordingThumbnails> thumbnails;
  std::unique_ptr<RecordingWaveforms> waveforms;
  // The top-level window every view of a test goes into, gone before the clock and caches.
  std::unique_ptr<QWidget> window;
};

// ARGB of a pixel.
[[nodiscard]] inline QRgb pixelAt(const QImage& image, double x, double y) {
  return image.pixel(static_cast<int>(x), static_cast<int>(y)) | 0xFF000000u;
}

}  // namespace velmor::timeline_ui::testing
