#pragma once
// The preview's audio as 16-bit WAV files a file player can play: a plan of at most 30 s mixed
// whole into one file, a longer one mixed in windows of 30.72 s around the playhead, rendered on
// demand by the thread "velmor-mixed-audio-windows".
//
// - Frames are stereo frames at 48 kHz from plan time 0. Every file is mixed in blocks of 4,096
//   frames with the layer mix, clamped to [−1, 1] and converted to 16 bits; its header is final
//   before the first sample is written.
// - `MixedAudioWindows` is shared by the handle, its rendering thread, waiters and players. Its
//   fields are touched only under its lock, which is never held while mixing or writing and never
//   nested with another; its one condition is always woken for all waiters. The stop flag and the
//   generation counter are atomics the rendering thread reads without the lock.
// - A `MixedAudioWindow` is immutable and shared; its file goes with the last holder. The state
//   keeps its `playing_window`, its `loading_window` and the two newest `windows`.
// - Waits on one handle come from one thread at a time, in steps of at most 20 ms, each bounded by
//   the wait limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include <velmor_gpu/device.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>
#include <velmor_runtime/prepared_audio.hpp>
#include <velmor_runtime/prepared_wav.hpp>

namespace velmor::runtime {

inline constexpr std::uint64_t kPreviewMixBlockFrames = 4'096;
inline constexpr std::uint64_t kMixedWindowFrames = 1'474'560;  // 360 blocks, 30.72 s
inline constexpr std::uint64_t kMixedWindowAlignment = 12'288;  // 0.256 s
inline constexpr std::uint64_t kMixedWindowLeadIn = 96'000;     // 2 s
inline constexpr std::uint64_t kMixedWindowReadAhead = 1'179'648;
inline constexpr std::size_t kMixedWindowsKept = 2;
inline constexpr std::chrono::milliseconds kMixedWindowWaitStep{20};
inline constexpr std::chrono::seconds kMixedWindowWaitLimit{10};

struct MixedAudioWindow {
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;  // one past the last frame
  std::shared_ptr<const TemporaryFile> file;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return file->path(); }
  [[nodiscard]] bool covers(std::uint64_t first, std::uint64_t end) const noexcept {
    return start_frame <= first && end <= end_frame;
  }
};
using SharedMixedWindow = std::shared_ptr<const MixedAudioWindow>;

struct MixedWindowRequest {
  std::uint64_t start_frame = 0;
  std::uint64_t generation = 0;
};

struct MixedWindowFailure {
  std::uint64_t start_frame = 0;
  std::optional<RuntimeError> error;  // none: no failure
};

struct MixedAudioWindowsFields {
  std::optional<MixedWindowRequest> requested;
  std::optional<MixedWindowRequest> rendering;
  std::deque<SharedMixedWindow> windows;  // newest first
  MixedWindowFailure failure;
  SharedMixedWindow playing_window;
  SharedMixedWindow loading_window;

  [[nodiscard]] bool asked_for(std::uint64_t start) const noexcept {
    return (requested && requested->start_frame == start) || (rendering && rendering->start_frame == start);
  }
};

struct MixedAudioWindows {
  MixedAudioWindows();
  MixedAudioWindows(const MixedAudioWindows&) = delete;
  MixedAudioWindows& operator=(const MixedAudioWindows&) = delete;

  playback_contract::PoisoningLock<MixedAudioWindowsFields> fields;
  std::condition_variable changed;

 private:
  std::optional<gpu::WaitTarget> wait_target_;  // wakes waits on virtual clocks
};

// What the mixes and waits take besides their inputs; tests reach in through it.
struct PreviewAudioOptions {
  PreparationOptions preparation;
  std::filesystem::path folder;           // empty: the system's temporary folder
  std::shared_ptr<gpu::WaitClock> clock;  // null: the steady clock
  std::chrono::nanoseconds wait_limit = kMixedWindowWaitLimit;
  // Called before each block of every file with the block's first frame.
  std::function<void(std::uint64_t)> before_block;
};

// Everything the rendering thread owns for its life.
struct MixedWindowsRendering {
  PreparedAudio prepared;
  std::shared_ptr<MixedAudioWindows> windows;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t total_frames = 0;
  std::shared_ptr<const PreviewAudioOptions> options;
};

// The body of "velmor-mixed-audio-windows": serves requests one at a time until stopped.
void render_mixed_audio_window(MixedWindowsRendering rendering);

// The window [start, min(start + 1,474,560, total)) mixed into a new "velmor-audio-window-" file;
// `cancel` is asked before every block and every layer pass. No file is left on failure.
[[nodiscard]] AudioResult<SharedMixedWindow> mix_audio_window(PreparedAudio& prepared, std::uint64_t start,
                                                              std::uint64_t total, CancelTest cancel,
                                                              const PreviewAudioOptions& options);

class MixedAudioWindowsHandle {
 public:
  MixedAudioWindowsHandle(SharedMixedWindow initial, std::shared_ptr<MixedAudioWindows> state,
                          std::shared_ptr<std::atomic<std::uint64_t>> generation,
                          std::shared_ptr<std::atomic<bool>> stop, std::uint64_t total_frames,
                          std::shared_ptr<const PreviewAudioOptions> options, std::thread thread) noexcept;
  MixedAudioWindowsHandle(const MixedAudioWindowsHandle&) = delete;
  MixedAudioWindowsHandle& operator=(const MixedAudioWindowsHandle&) = delete;
  // Stops the rendering thread (its render in progress is abandoned) and joins it.
  ~MixedAudioWindowsHandle();

  [[nodiscard]] const SharedMixedWindow& initial_window() const noexcept { return initial_; }
  [[nodiscard]] MixedAudioWindows& state() const noexcept { return *state_; }
  [[nodiscard]] std::atomic<std::uint64_t>& generation() const noexcept { return *generation_; }
  [[nodiscard]] std::atomic<bool>& stop_flag() const noexcept { return *stop_; }
  [[nodiscard]] std::uint64_t total_frames() const noexcept { return total_; }
  [[nodiscard]] const PreviewAudioOptions& options() const noexcept { return *options_; }

 private:
  SharedMixedWindow initial_;
  std::shared_ptr<MixedAudioWindows> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::uint64_t total_ = 0;
  std::shared_ptr<const PreviewAudioOptions> options_;
  std::thread thread_;
};

// Asks the rendering thread for window `start` (the caller holds the state's lock): a new
// generation, the failure cleared, any waiting request replaced, every waiter woken.
void request_mixed_window(MixedAudioWindowsFields& fields, MixedAudioWindows& state,
                          std::atomic<std::uint64_t>& generation, std::uint64_t start);

struct PreparedFile {
  std::shared_ptr<const TemporaryFile> file;  // "velmor-audio-XXXXXX.wav"
  std::uint64_t frames = 0;
};
struct MixedWindows {
  std::shared_ptr<MixedAudioWindowsHandle> handle;
};
using PreparedPreviewAudio = std::variant<PreparedFile, MixedWindows>;

// Blocks until the single file or the initial window is mixed (and, for windows, the window after
// it requested). A null flag never cancels. With a shelf, the preparation takes over the sources
// and decoded windows of the one before it and leaves its own.
[[nodiscard]] AudioResult<PreparedPreviewAudio> prepare_preview_audio(
    const playback_contract::PlaybackPlan& plan, const media::AssessmentRegistryRef& registry, Time position,
    std::shared_ptr<const std::atomic<bool>> cancel, std::shared_ptr<const PreviewAudioOptions> options = nullptr,
    std::shared_ptr<PcmSourceShelf> shelf = nullptr);

// The frames [first, end) a window must hold for the 2 s that end at `time` (100 ns from plan time
// 0): end rounded up and capped at `total`, first 96,000 frames before it (or 0).
struct MixedWindowNeed {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};
[[nodiscard]] MixedWindowNeed mixed_window_need(std::int64_t time, std::uint64_t total) noexcept;

// Until some window covers the 2 s that end at `time` (100 ns from plan time 0, at most the plan's
// end), asking for the window after the one found. Fails with a stored render failure of the
// needed window, "Audio preparation cancelled", a broken lock's text, or "Mixed preview window
// timed out" (unavailable, retryable) after the options' wait limit.
[[nodiscard]] AudioResult<void> wait_mixed_preview_window(const MixedAudioWindowsHandle& handle, std::int64_t time,
                                                          const std::atomic<bool>* cancel);

}  // namespace velmor::runtime
