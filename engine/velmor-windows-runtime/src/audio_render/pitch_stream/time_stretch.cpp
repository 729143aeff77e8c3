/*
 * Stretches interleaved audio in time, and optionally shifts its pitch, through Rubber Band. The
 * pitch is set first, input is pushed, and render then alternates between taking finished frames
 * and feeding the stretcher from the ring until its block is full or nothing more can be given.
 * Silence goes in ahead of the first input and the start delay is cut from the output, so the two
 * line up. The ring indexes and counters have no lock, so calls on one engine must not overlap.
 */
#include <velmor_runtime/time_stretch.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <vector>

#include <rubberband/RubberBandStretcher.h>

#include <velmor_playback_contract/engine_rates.hpp>

namespace velmor::runtime {
namespace {

using playback_contract::kEngineChannels;
using playback_contract::kEngineSampleRate;
using RubberBand::RubberBandStretcher;

// Rubber Band in real-time mode behind the engine's input ring. The ring is one linear buffer per
// channel, compacted when its free tail runs out, so a process call always gets contiguous input.
class RubberBandEngine final : public TimeStretchEngine {
 public:
  // The time ratio is output length over input length, hence the inverse: speed 2 gives 0.5, half
  // as many frames out as in. The ring gets twice the room that input_capacity admits, so push
  // rarely has to move data.
  explicit RubberBandEngine(double speed)
      : stretcher_(kEngineSampleRate, kEngineChannels,
                   RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
                       RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionChannelsTogether,
                   1.0 / speed, 1.0) {
    stretcher_.setMaxProcessSize(kStretchBlockFrames);
    for (auto& channel : ring_) channel.resize(2 * kStretchRingFrames);
    for (auto& channel : scratch_) channel.resize(kStretchBlockFrames);
    measure_start();
  }

  // `value` is in semitones: 12 gives a scale of 2.0, -12 gives 0.5. Pad and delay are read again
  // because they can change with the scale.
  void publish_control(double value) override {
    if (started_) return;  // the pitch is fixed once audio went through
    stretcher_.setPitchScale(std::exp2(value / 12.0));
    measure_start();
  }

  // Zero because retrieve already cuts the start delay.
  [[nodiscard]] std::uint64_t latency() const override { return 0; }

  [[nodiscard]] std::size_t input_capacity() const override {
    return finish_requested_ ? 0 : kStretchRingFrames - size_;
  }

  // Takes what fits and returns that count; the caller has to offer the rest again.
  std::size_t push(std::span<const float> interleaved) override {
    const std::size_t frames = std::min(interleaved.size() / kEngineChannels, input_capacity());
    if (head_ + size_ + frames > ring_[0].size()) compact();
    for (std::size_t c = 0; c < kEngineChannels; ++c) {
      float* to = ring_[c].data() + head_ + size_;
      for (std::size_t i = 0; i < frames; ++i) to[i] = interleaved[i * kEngineChannels + c];
    }
    size_ += frames;
    return frames;
  }

  bool finish_input() override {
    finish_requested_ = true;
    return true;
  }

  [[nodiscard]] std::uint64_t underruns() const override { return underruns_; }

  void render(std::span<float, 2 * kStretchBlockFrames> out) override {
    started_ = true;
    std::size_t have = 0;
    while (have < kStretchBlockFrames) {
      const int available = stretcher_.available();
      if (available > 0) {
        have += retrieve(out, have, static_cast<std::size_t>(available));
        continue;
      }
      // A negative count means the stream has ended and its last frames are out.
      if (available < 0 || !feed()) break;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(have * kEngineChannels), out.end(), 0.0F);
    underruns_ += kStretchBlockFrames - have;
  }

 private:
  void measure_start() {
    pad_left_ = stretcher_.getPreferredStartPad();
    drop_left_ = stretcher_.getStartDelay();
  }

  // Needed only once head_ has passed kStretchRingFrames, which is at least size_, so source and
  // target do not overlap.
  void compact() {
    for (auto& channel : ring_)
      std::copy_n(channel.begin() + static_cast<std::ptrdiff_t>(head_), size_, channel.begin());
    head_ = 0;
  }

  // One process call: the start pad, then ring input, then the end mark. False when nothing
  // could be given: starved, or everything is in.
  bool feed() {
    std::array<const float*, kEngineChannels> input{};
    if (pad_left_ > 0) {
      const std::size_t n = std::min(pad_left_, kStretchBlockFrames);
      // Zeroed on each call because retrieve leaves old output in the same buffers.
      std::fill_n(scratch_[0].begin(), n, 0.0F);
      std::fill_n(scratch_[1].begin(), n, 0.0F);
      input = {scratch_[0].data(), scratch_[1].data()};
      stretcher_.process(input.data(), n, false);
      pad_left_ -= n;
      return true;
    }
    if (size_ > 0) {
      const std::size_t n = std::min(size_, kStretchBlockFrames);
      // The end mark goes with the call that empties the ring; set earlier, it would cut off the
      // input still waiting.
      const bool last = finish_requested_ && n == size_;
      input = {ring_[0].data() + head_, ring_[1].data() + head_};
      stretcher_.process(input.data(), n, last);
      head_ += n;
      size_ -= n;
      final_sent_ = last;
      return true;
    }
    // The ring ran dry before finish_input came, so an empty call carries the end mark alone.
    if (finish_requested_ && !final_sent_) {
      input = {scratch_[0].data(), scratch_[1].data()};
      stretcher_.process(input.data(), 0, true);
      final_sent_ = true;
      return true;
    }
    return false;
  }

  // Up to `available` frames into `out` from frame `have` on, after the start delay is dropped.
  std::size_t retrieve(std::span<float, 2 * kStretchBlockFrames> out, std::size_t have, std::size_t available) {
    // Asks for the frames still to be dropped on top of the free room. With `have` 0, drop_left_
    // 300 and 500 frames retrieved, 300 go and 200 are kept. The result can be 0 while the delay
    // is being dropped, which render takes as progress.
    const std::size_t want = std::min({available, kStretchBlockFrames - have + drop_left_, kStretchBlockFrames});
    std::array<float*, kEngineChannels> output{scratch_[0].data(), scratch_[1].data()};
    const std::size_t got = stretcher_.retrieve(output.data(), want);
    const std::size_t dropped = std::min(got, drop_left_);
    drop_left_ -= dropped;
    const std::size_t kept = std::min(got - dropped, kStretchBlockFrames - have);
    for (std::size_t i = 0; i < kept; ++i) {
      out[(have + i) * kEngineChannels] = scratch_[0][dropped + i];
      out[(have + i) * kEngineChannels + 1] = scratch_[1][dropped + i];
    }
    return kept;
  }

  RubberBandStretcher stretcher_;
  std::array<std::vector<float>, kEngineChannels> ring_;
  std::array<std::vector<float>, kEngineChannels> scratch_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t pad_left_ = 0;
  std::size_t drop_left_ = 0;
  std::uint64_t underruns_ = 0;
  bool finish_requested_ = false;
  bool final_sent_ = false;
  bool started_ = false;
};

}  // namespace

TimeStretchResult create_time_stretch_engine(double speed) {
  // The negated test refuses NaN as well; infinity would give a ratio of 0.
  if (!(speed > 0.0) || !std::isfinite(speed)) return std::unexpected(std::string("Invalid time-stretch ratio"));
  try {
    return std::make_unique<RubberBandEngine>(speed);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace velmor::runtime
