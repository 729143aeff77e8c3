#pragma once
// The sound servers behind the Core Audio stand-in, and the library's choice among them.
//
// Every stream is interleaved stereo 32-bit float at 48,000 frames a second: the one format the
// engine renders. A stream buffers what is written and plays it while started; `padding` is what
// is written and not yet played. Three backends:
// - PulseAudio (the default): one corked playback stream per client on the default sink.
// - Null: consumes 48,000 frames a second of its clock and records every call with its samples.
// - WAV file: the null device that also mixes what each stream plays at the instant it plays it
//   into one 32-bit float WAV file, so a test hears what playback would have played.
// A backend is shared by reference; its calls may come from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <velmor_com/hresult.hpp>
#include <velmor_core_audio/clock.hpp>

namespace velmor::core_audio {

using com::HRESULT;
template <class T>
using Result = std::expected<T, HRESULT>;

inline constexpr std::uint32_t kSampleRate = 48'000;
inline constexpr std::uint32_t kChannels = 2;

// Frames of `d` at 48 kHz, truncated.
[[nodiscard]] constexpr std::uint64_t frames_in(std::chrono::nanoseconds d) noexcept {
  return d.count() <= 0
             ? 0
             : static_cast<std::uint64_t>(static_cast<unsigned __int128>(d.count()) * kSampleRate / 1'000'000'000);
}

// Fills `interleaved` (2 × frames floats) with the next frames of a continuous stream and answers
// how many it filled; the device plays the rest as silence. Called on the backend's own thread
// (or, on a manual clock, on the thread that asked where the stream is); it must not call the
// stream it feeds, nor block on the backend's own thread. On a manual clock no time passes while it
// waits, so there it may wait for frames still being made.
using PullSource = std::function<std::size_t(std::span<float> interleaved)>;

class BackendStream {
 public:
  virtual ~BackendStream() = default;
  // The backend's number of this stream: 0, 1, … in the order they were opened.
  [[nodiscard]] virtual std::uint32_t id() const noexcept = 0;
  [[nodiscard]] virtual std::uint32_t buffer_frames() const noexcept = 0;
  // Appends whole frames behind what is buffered; fails when they do not fit.
  [[nodiscard]] virtual HRESULT write(std::span<const float> interleaved) = 0;
  // Makes the stream continuous: from now on the device itself asks `source` for frames whenever
  // its buffer runs below full, and `write` is not used. Set once, while stopped.
  [[nodiscard]] virtual HRESULT set_pull(PullSource source) = 0;
  [[nodiscard]] virtual Result<std::uint32_t> padding() = 0;
  [[nodiscard]] virtual HRESULT start() = 0;
  // S_FALSE when already stopped.
  [[nodiscard]] virtual HRESULT stop() = 0;
  // Drops what was not yet played; the stream must be stopped.
  [[nodiscard]] virtual HRESULT reset() = 0;
  // Frames between leaving the buffer and being heard (the sink's own latency).
  [[nodiscard]] virtual std::uint64_t device_latency_frames() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // A stopped, empty stream holding `buffer_frames`; a failure is the HRESULT Initialize answers.
  [[nodiscard]] virtual Result<std::unique_ptr<BackendStream>> open_stream(std::uint32_t buffer_frames) = 0;
  [[nodiscard]] virtual const Clock& clock() const noexcept = 0;
  // True when nothing plays unless asked: a continuous stream must then be polled every period
  // (the null devices on the system clock); a manual clock is polled by whoever reads it.
  [[nodiscard]] virtual bool needs_polling() const noexcept { return false; }
};

// ---- the library's setting -------------------------------------------------------------------

// The backend new clients and streams open on: the one set, else a PulseAudio backend made at the
// first call. Setting none goes back to that default.
[[nodiscard]] std::shared_ptr<AudioBackend> audio_backend();
void set_audio_backend(std::shared_ptr<AudioBackend> backend);

// ---- null and WAV-file backends --------------------------------------------------------------

enum class AudioCallKind { Open, Write, Start, Stop, Reset, Close };  // Close: the stream was released

struct AudioCall {
  AudioCallKind kind = AudioCallKind::Open;
  std::uint32_t stream = 0;
  std::chrono::nanoseconds at{0};  // the backend clock
  std::vector<float> samples;      // Write: what was written
  HRESULT result = 0;
};

// Answers a failure for a call before it takes effect; 0 lets it through.
using AudioFault = std::function<HRESULT(AudioCallKind kind, std::uint32_t stream)>;

class NullAudioBackend : public AudioBackend {
 public:
  explicit NullAudioBackend(std::shared_ptr<Clock> clock = system_clock());
  ~NullAudioBackend() override;

  Result<std::unique_ptr<BackendStream>> open_stream(std::uint32_t buffer_frames) override;
  const Clock& clock() const noexcept override { return *clock_; }

  // A copy of every call so far, in order (failed ones included, with their result).
  [[nodiscard]] std::vector<AudioCall> calls() const;
  void clear_calls();
  void set_fault(AudioFault fault);
  // The sink latency every stream reports; 0 unless set.
  void set_device_latency_frames(std::uint64_t frames);
  bool needs_polling() const noexcept override { return !clock_->manual(); }

  struct Shared;

 protected:
  NullAudioBackend(std::shared_ptr<Clock> clock, bool mixes);
  [[nodiscard]] Shared& shared() const noexcept { return *shared_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Shared> shared_;
};

class WavFileAudioBackend final : public NullAudioBackend {
 public:
  // The file is written by `flush` and when the backend goes.
  WavFileAudioBackend(std::filesystem::path path, std::shared_ptr<Clock> clock = system_clock());
  ~WavFileAudioBackend() override;

  // The mix so far: interleaved stereo, frame 0 at the clock's origin. Streams play up to the
  // clock's present: a grain still playing is heard up to now.
  [[nodiscard]] std::vector<float> mixed_samples() const;
  // Writes the mix as a 32-bit float WAV (format tag 3).
  [[nodiscard]] HRESULT flush();

 private:
  std::filesystem::path path_;
};

// ---- PulseAudio -----------------------------------------------------------------------------

struct PulseAudioOptions {
  std::string server;                      // empty: the default server ($PULSE_SERVER, then the user's socket)
  std::chrono::milliseconds timeout{500};  // every wait on the server
  std::string application_name = "Velmor";
};

// Connects on the first stream; a server that cannot be reached fails that stream's open.
[[nodiscard]] std::shared_ptr<AudioBackend> make_pulse_audio_backend(PulseAudioOptions options = {});

}  // namespace velmor::core_audio
