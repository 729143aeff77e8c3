#pragma once
// Placing resampled audio on the 48 kHz clock, and the consumers it hands the samples to.
//
// A `PcmSink` is offered one span at a time of whole interleaved stereo float frames and answers
// take or stop; a span answered with stop is not taken. Each sink checks its stop condition
// afresh before every span, so a flag set by another thread takes effect at the next span (at
// most 2,048 frames of silence, or one resampled frame). Sinks are owned by the caller and borrowed
// for one decode run on one thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <velmor_windows_ffmpeg/sample_clock.hpp>

namespace velmor::ffmpeg {

enum class SinkAnswer : std::uint8_t { take, stop };

class PcmSink {
 public:
  virtual ~PcmSink() = default;
  // `samples` holds left, right, left, right, ...; silence spans hold zeros.
  [[nodiscard]] virtual SinkAnswer offer(std::span<const float> samples) = 0;
};

// Appends every span to the caller's list; stops when the cancel flag is set or the stop query
// answers true (each form optional).
class FloatListSink final : public PcmSink {
 public:
  explicit FloatListSink(std::vector<float>& out) noexcept : out_(out) {}
  FloatListSink(std::vector<float>& out, const std::atomic<bool>& cancel) noexcept : out_(out), cancel_(&cancel) {}
  FloatListSink(std::vector<float>& out, std::function<bool()> should_stop)
      : out_(out), should_stop_(std::move(should_stop)) {}

  [[nodiscard]] SinkAnswer offer(std::span<const float> samples) override;

 private:
  std::vector<float>& out_;
  const std::atomic<bool>* cancel_ = nullptr;
  std::function<bool()> should_stop_;
};

// One float sample as a 16-bit WAV sample: clamp(s × gain, −1, 1) × 32,767 rounded half away from
// zero; NaN is 0.
[[nodiscard]] std::int16_t wav_sample(float sample, float gain) noexcept;

// Converts spans to 16-bit little-endian stereo and writes each in one write. Refuses when the
// cancel flag is set, after a write fails (the error is kept, replacing an earlier one), and for a
// span that would take the file past the largest frame count a WAV header can state (the refusal
// is marked, so the writer reports the size limit without having written more than 4 GiB).
class WavSink final : public PcmSink {
 public:
  using Writer = std::function<std::error_code(std::span<const std::byte>)>;
  static constexpr std::uint64_t kMaxFrames = 1'073'741'814;

  // `max_frames` is the header's limit; only tests lower it.
  WavSink(const std::atomic<bool>& cancel, float gain, Writer writer, std::uint64_t max_frames = kMaxFrames)
      : cancel_(cancel), gain_(gain), writer_(std::move(writer)), max_frames_(max_frames) {}

  [[nodiscard]] SinkAnswer offer(std::span<const float> samples) override;

  [[nodiscard]] std::uint64_t frames_written() const noexcept { return frames_written_; }
  [[nodiscard]] const std::optional<std::error_code>& write_error() const noexcept { return write_error_; }
  [[nodiscard]] bool size_limit_reached() const noexcept { return size_limit_reached_; }

 private:
  const std::atomic<bool>& cancel_;
  float gain_;
  Writer writer_;
  std::uint64_t max_frames_;
  std::vector<std::byte> bytes_;
  std::uint64_t frames_written_ = 0;
  std::optional<std::error_code> write_error_;
  bool size_limit_reached_ = false;
};

// The running state of one delivery run: the time of the first frame handed over, the frames
// counted as delivered (silence included, a refused span included), whether any span was offered,
// and whether the sink refused.
struct DeliveryState {
  std::optional<std::int64_t> first_time;
  std::uint64_t delivered = 0;
  bool touched = false;
  bool cancelled = false;
};

enum class Delivery : std::uint8_t { go_on, stop };

// Places one resampled frame of `samples.size() / 2` stereo frames, whose first frame is 48 kHz
// position `position`, inside the interval (or, without one, relative to the first frame handed
// over), fills a gap before it with silence in pieces of at most 2,048 frames, drops what overlaps
// output already given, and offers the rest in one span. Stop when the frame starts at or after the
// window's end or the sink refused (then `cancelled` is set). A null sink only counts: its gaps are
// counted in one step.
[[nodiscard]] Delivery deliver_audio_frame(std::span<const float> samples, std::int64_t position,
                                           std::optional<TickInterval> interval, DeliveryState& state, PcmSink* sink);

// Whether a span is one of the silence pieces the delivery offers (then it holds only zeros), so a
// sink may fold it without reading it.
[[nodiscard]] bool is_silence_span(std::span<const float> samples) noexcept;

// Offers silence until `target` frames are delivered, in pieces of at most 2,048 frames; stop
// when the sink refuses. A null sink counts in one step.
[[nodiscard]] Delivery deliver_silence_until(std::uint64_t target, DeliveryState& state, PcmSink* sink);

}  // namespace velmor::ffmpeg
