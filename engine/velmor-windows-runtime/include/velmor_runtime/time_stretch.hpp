#pragma once
// The time-stretch engine of pitch-preserving layers: a streaming stretcher that changes the
// duration of 48 kHz stereo float audio and keeps its pitch. One configuration only: speed in
// source frames per stream frame, an input ring of 32,768 frames, renders of 1,024 frames.
//
// Stream frame 0 is made from the first source frame pushed: the engine hides its own start
// delay, so it reports a latency of 0. Rendering past what the input holds still fills the block
// (with silence) and adds the missing frames to the underrun count. An engine is used by one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velmor::runtime {

inline constexpr std::size_t kStretchBlockFrames = 1'024;
inline constexpr std::size_t kStretchRingFrames = 32'768;

class TimeStretchEngine {
 public:
  TimeStretchEngine() = default;
  TimeStretchEngine(const TimeStretchEngine&) = delete;
  TimeStretchEngine& operator=(const TimeStretchEngine&) = delete;
  virtual ~TimeStretchEngine() = default;

  // The pitch offset in semitones; 0 keeps the source's pitch.
  virtual void publish_control(double value) = 0;
  [[nodiscard]] virtual std::uint64_t latency() const = 0;
  // Frames the input ring can take now.
  [[nodiscard]] virtual std::size_t input_capacity() const = 0;
  // Takes whole interleaved frames up to the capacity; answers how many.
  virtual std::size_t push(std::span<const float> interleaved) = 0;
  // Marks the end of the input; true once it is marked.
  virtual bool finish_input() = 0;
  // Output frames rendered so far without input behind them.
  [[nodiscard]] virtual std::uint64_t underruns() const = 0;
  // The next 1,024 stream frames, interleaved.
  virtual void render(std::span<float, 2 * kStretchBlockFrames> out) = 0;
};

using TimeStretchResult = std::expected<std::unique_ptr<TimeStretchEngine>, std::string>;
// Makes an engine for a speed (source frames per stream frame), or the engine's failure text.
using TimeStretchFactory = std::function<TimeStretchResult(double speed)>;

// The phase-vocoder engine (real-time mode, finer engine, pitch scale 1, no threads of its own).
[[nodiscard]] TimeStretchResult create_time_stretch_engine(double speed);

}  // namespace velmor::runtime
