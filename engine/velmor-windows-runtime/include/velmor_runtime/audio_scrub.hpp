#pragma once
// Audible scrubbing: while the user skims, short faded grains of the mixed timeline audio around
// the skim position are played on the default output.
//
// - Control (`scrub_to_position`, `stop_scrub`, `reset_scrub`) runs on the canvas worker only and
//   never waits for audio: a position inside the cached window of ±300 ms is answered with a grain
//   at once; outside it one job ("velmor-scrub-pcm", never joined, cancelled by its flag) mixes a
//   new window and the next call sees its result on a one-shot channel.
// - A grain is at most 5,280 frames (110 ms) from 720 frames (15 ms) before the position, with a
//   triangular fade; grains from one window start at least 55 ms apart on the state's clock.
// - Grains go through a one-slot mailbox (the newest request wins) to the session's output thread
//   ("velmor-scrub-output", joined on release), which plays them on the scrub device. A generation
//   raised by every stop keeps a grain that a stop overtook from being heard.
// Every failure ends in silence; nothing here reports one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <velmor_core_audio/clock.hpp>
#include <velmor_media/backend_assessment.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_runtime/decoder_channel.hpp>
#include <velmor_runtime/pcm_source.hpp>
#include <velmor_runtime/prepared_audio.hpp>
#include <velmor_runtime/scrub_jobs.hpp>

namespace velmor::runtime {

inline constexpr std::uint64_t kScrubWindowHalfFrames = 14'400;  // 300 ms
inline constexpr std::uint64_t kGrainLeadFrames = 720;           // 15 ms
inline constexpr std::uint64_t kGrainFrames = 5'280;             // 110 ms
inline constexpr std::chrono::nanoseconds kGrainSpacing{55'000'000};
inline constexpr const char* kScrubPcmThreadName = "velmor-scrub-pcm";
inline constexpr const char* kScrubOutputThreadName = "velmor-scrub-output";

// ---- the job (one window of mixed samples) -----------------------------------------------------

// The window's interleaved stereo samples, each in [−1, 1], or what stopped the job.
using ScrubPcmResult = AudioResult<std::vector<float>>;

struct ScrubPcmJob {
  playback_contract::PlaybackPlan plan;
  OneShotSender<ScrubPcmResult> reply;
  media::AssessmentRegistryRef assessment_registry;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;  // one past the last frame
  PreparationOptions options;
};

// The job's whole body: sends exactly one result (dropped when the receiver is gone), then
// releases everything it held.
void prepare_scrub_pcm(ScrubPcmJob job);

// ---- the output thread ----------------------------------------------------------------------

struct GrainStop {};
// Empty (nothing to do), a stop request, or one grain.
using GrainSlot = std::variant<std::monostate, GrainStop, std::vector<float>>;

struct ScrubOutput {
  std::mutex lock;
  GrainSlot slot;
  std::vector<float> spare;  // the last played grain's storage, reused for the next grain
  std::uint64_t generation = 0;
  bool shutdown = false;
  std::condition_variable wake;
};

class ScrubOutputHandle {
 public:
  ScrubOutputHandle(std::shared_ptr<ScrubOutput> output, std::thread thread)
      : output_(std::move(output)), thread_(std::move(thread)) {}
  ScrubOutputHandle(const ScrubOutputHandle&) = delete;
  ScrubOutputHandle& operator=(const ScrubOutputHandle&) = delete;
  // Shuts the thread down and joins it.
  ~ScrubOutputHandle();

  [[nodiscard]] ScrubOutput& output() const noexcept { return *output_; }

 private:
  friend void shutdown_scrub_output(ScrubOutputHandle& handle);
  std::shared_ptr<ScrubOutput> output_;
  std::thread thread_;
};

void run_scrub_output(std::shared_ptr<ScrubOutput> output);
// Sets `shutdown`, wakes the thread and joins it; the handle holds nothing afterwards.
void shutdown_scrub_output(ScrubOutputHandle& handle);

// ---- the control state ----------------------------------------------------------------------

struct PendingScrubJob {
  OneShotReceiver<ScrubPcmResult> reply;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::uint64_t requested_frame = 0;
};

struct ScrubWindow {
  std::vector<float> samples;  // timeline frame f at index 2 × (f − start_frame)
  std::optional<std::chrono::nanoseconds> last_grain_at;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
};

// One session's scrub state; used on the canvas worker only. Release: `stop_scrub`, then the
// parts; the output thread is joined.
struct ScrubState {
  explicit ScrubState(media::AssessmentRegistryRef registry,
                      std::shared_ptr<const core_audio::Clock> monotonic = core_audio::system_clock(),
                      PreparationOptions preparation = {});
  ScrubState(const ScrubState&) = delete;
  ScrubState& operator=(const ScrubState&) = delete;
  ~ScrubState();

  std::optional<PendingScrubJob> pending_job;
  std::optional<ScrubWindow> window;
  media::AssessmentRegistryRef assessment_registry;
  std::unique_ptr<ScrubOutputHandle> output;
  bool audible = false;

  std::shared_ptr<const core_audio::Clock> clock;  // the grain spacing's monotonic clock
  PreparationOptions preparation;                  // handed to every job
};

void scrub_to_position(ScrubState& state, playback_contract::Time position,
                       const playback_contract::PlaybackPlan* plan);
void stop_scrub(ScrubState& state);
void reset_scrub(ScrubState& state);
void play_scrub_grain(ScrubState& state, std::uint64_t frame);

// round(p × 48,000) (halves away from zero) and ⌊p × 48,000⌋ in double precision, saturated to
// [0, 2^64 − 1]; not-a-number gives 0.
[[nodiscard]] std::uint64_t scrub_position_frame(playback_contract::Time position) noexcept;
[[nodiscard]] std::uint64_t scrub_timeline_end_frame(playback_contract::Time duration) noexcept;

}  // namespace velmor::runtime
