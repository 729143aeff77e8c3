/*
 * Fakes time stretching by picking source frames rather than processing sound. Pushed stereo
 * samples pile up in one growing buffer, and each rendered frame copies the buffered frame that
 * its position times the speed falls on, or silence when that frame is not there yet. The factory
 * copies the options into each engine, but the copies share one log, so a test can still read what
 * was pushed after the engine is gone.
 */
#include "support/test_stretch_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::runtime::testing {
namespace {

class TestStretchEngine final : public TimeStretchEngine {
 public:
  TestStretchEngine(double speed, TestStretchOptions options) : speed_(speed), options_(std::move(options)) {}

  void publish_control(double) override {}
  [[nodiscard]] std::uint64_t latency() const override { return options_.latency; }

  [[nodiscard]] std::size_t input_capacity() const override {
    if (finished_) return 0;
    const std::uint64_t pushed = input_.size() / 2;
    // After underruns the next source frame can lie past what was pushed; without the min the
    // unsigned subtraction below would wrap. At speed 2 with next_ at 100 and 500 frames pushed,
    // 200 count as released and 300 fill the ring.
    const std::uint64_t released = std::min<std::uint64_t>(pushed, source_frame(next_));
    return options_.ring_frames - static_cast<std::size_t>(pushed - released);
  }

  std::size_t push(std::span<const float> interleaved) override {
    const std::size_t frames = std::min(interleaved.size() / 2, input_capacity());
    input_.insert(input_.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    options_.log->pushed.insert(options_.log->pushed.end(), interleaved.begin(),
                                interleaved.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    return frames;
  }

  bool finish_input() override {
    finished_ = true;
    return true;
  }

  [[nodiscard]] std::uint64_t underruns() const override { return underruns_; }

  void render(std::span<float, 2 * kStretchBlockFrames> out) override {
    const bool starve = options_.starve_at_render == options_.log->renders;
    ++options_.log->renders;
    const std::uint64_t pushed = input_.size() / 2;
    for (std::size_t j = 0; j < kStretchBlockFrames; ++j, ++next_) {
      const std::uint64_t source = source_frame(next_);
      // With a lag of 3, source frame 10 needs 14 pushed frames. A missing frame is skipped, not
      // delayed: next_ moves on regardless.
      if (starve || source + options_.lag >= pushed) {
        out[2 * j] = out[2 * j + 1] = 0.0F;
        ++underruns_;
        continue;
      }
      out[2 * j] = input_[2 * source];
      out[2 * j + 1] = input_[2 * source + 1];
      if (options_.nan_at_frame == next_) out[2 * j] = std::numeric_limits<float>::quiet_NaN();
    }
  }

 private:
  [[nodiscard]] std::uint64_t source_frame(std::uint64_t k) const {
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(k) * speed_));
  }

  double speed_;
  TestStretchOptions options_;
  std::vector<float> input_;
  std::uint64_t next_ = 0;
  std::uint64_t underruns_ = 0;
  bool finished_ = false;
};

}  // namespace

TimeStretchFactory test_stretch_factory(TestStretchOptions options) {
  return [options](double speed) -> TimeStretchResult {
    // A failed creation returns before the count, so engines holds successful creations.
    if (options.failure) return std::unexpected(*options.failure);
    ++options.log->engines;
    return std::make_unique<TestStretchEngine>(speed, options);
  };
}

PitchSourceReader frame_index_reader() {
  return [](std::int64_t first, std::uint64_t count, const CancelCallback&) {
    std::vector<float> out(2 * count);
    for (std::uint64_t j = 0; j < count; ++j) out[2 * j] = out[2 * j + 1] = static_cast<float>(first + std::int64_t(j));
    return AudioResult<std::vector<float>>(std::move(out));
  };
}

}  // namespace velmor::runtime::testing
