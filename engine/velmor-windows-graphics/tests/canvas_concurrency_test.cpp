#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <velmor_graphics/image_upload.hpp>
#include <velmor_graphics/output_composition.hpp>

namespace velmor::graphics {
namespace {

// The session's latest frame, as the presenter and lease holders see it.
class Latest {
 public:
  void publish(FrameBlockRef block) {
    std::lock_guard lock(mutex_);
    block_ = std::move(block);
  }
  FrameBlockRef take() const {
    std::lock_guard lock(mutex_);
    return block_;
  }

 private:
  mutable std::mutex mutex_;
  FrameBlockRef block_;
};

// Draws frames of one flat colour each, publishing every one.
void draw_frames(Latest& latest, std::atomic<bool>& done, int frames) {
  auto canvas = *create_default_canvas();
  canvas->deferred_completion = true;
  std::vector<std::uint8_t> pixels(32 * 16 * 4);
  for (int n = 0; n < frames; ++n) {
    std::fill(pixels.begin(), pixels.end(), static_cast<std::uint8_t>(n % 256));
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    auto picture = upload_rgba_image(*canvas, 32, 16, pixels);
    ASSERT_TRUE(picture.has_value());
    BitmapDrawItem item{.picture = *picture};
    auto frame = compose_output_frame(*canvas, 32, 16, std::span(&item, 1));
    ASSERT_TRUE(frame.has_value()) << n;
    latest.publish(frame->block);
  }
  done = true;
}

TEST(CanvasConcurrency, DrawingWhileOtherThreadsPollAndReadBack) {
  Latest latest;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread drawer([&] { draw_frames(latest, done, 300); });
  std::thread poller([&] {
    while (!done) {
      if (auto block = latest.take()) (void)poll_gpu_fence(*block);
    }
  });
  std::thread reader([&] {
    while (!done || reads < 20) {
      auto block = latest.take();
      if (!block) continue;
      auto rgba = read_frame_rgba(*block);
      ASSERT_TRUE(rgba.has_value());
      // A frame read while held is never redrawn underneath: one colour throughout.
      for (std::size_t i = 0; i < rgba->size(); i += 4) ASSERT_EQ((*rgba)[i], (*rgba)[0]) << i;
      ++reads;
    }
  });
  // A second canvas drawing at the same time shares the band pool.
  Latest other;
  std::atomic<bool> other_done{false};
  std::thread second([&] { draw_frames(other, other_done, 100); });
  drawer.join();
  poller.join();
  reader.join();
  second.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace velmor::graphics
