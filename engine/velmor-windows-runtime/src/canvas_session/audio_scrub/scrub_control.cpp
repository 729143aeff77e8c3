/*
 * Plays short grains of audio as the scrub position moves. A job prepares a window of samples
 * around a requested frame; later calls pick up its result without waiting and play grains from
 * that window while it covers them. Stopping cancels the job, silences the output and clears the
 * audible flag, so scrubbing does nothing until the flag is set again.
 */
#include <cmath>
#include <limits>

#include "runtime_support.hpp"
#include "scrub_handle.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_runtime/audio_scrub.hpp>

namespace velmor::runtime {

namespace detail {
bool start_scrub_job(ScrubPcmJob job);
}  // namespace detail

namespace {

using playback_contract::PlaybackPlan;
using playback_contract::Time;

std::uint64_t saturated_frames(double frames) noexcept {
  if (!(frames > 0.0)) return 0;  // negative or not a number
  // The limit is 2^64, the first value that does not fit; casting it or more would be undefined.
  if (frames >= 18'446'744'073'709'551'616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

using checked::saturating_add;
using detail::seconds_of;

// Stops at frame 0, where the unsigned subtraction would wrap.
std::uint64_t grain_start_of(std::uint64_t u) noexcept { return u < kGrainLeadFrames ? 0 : u - kGrainLeadFrames; }

// Asks for the frames around u, cut to the timeline. Nothing starts without audio layers, or when
// u lies so far past the end that no frames remain.
void start_job(ScrubState& state, std::uint64_t u, const PlaybackPlan& plan) {
  PlaybackPlan copy = plan;
  if (copy.audio_layers.empty()) return;
  const std::uint64_t start = u < kScrubWindowHalfFrames ? 0 : u - kScrubWindowHalfFrames;
  const std::uint64_t end =
      std::min(saturating_add(u, kScrubWindowHalfFrames), scrub_timeline_end_frame(copy.duration));
  if (end <= start) return;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = make_one_shot<ScrubPcmResult>();
  ScrubPcmJob job{std::move(copy), std::move(sender), state.assessment_registry, cancel, start, end, state.preparation};
  // The job is recorded as pending only once it has started, so a failed start leaves the next
  // call free to try again.
  if (!detail::start_scrub_job(std::move(job))) return;
  state.pending_job.emplace(PendingScrubJob{std::move(receiver), std::move(cancel), start, end, u});
}

}  // namespace

std::uint64_t scrub_position_frame(Time position) noexcept {
  return saturated_frames(std::round(seconds_of(position) * playback_contract::kEngineSampleRate));
}

// Rounds down where positions round to nearest: 1000.6 frames end at 1000, so no partial frame is
// requested.
std::uint64_t scrub_timeline_end_frame(Time duration) noexcept {
  return saturated_frames(std::floor(seconds_of(duration) * playback_contract::kEngineSampleRate));
}

ScrubState::ScrubState(media::AssessmentRegistryRef registry, std::shared_ptr<const core_audio::Clock> monotonic,
                       PreparationOptions options)
    : assessment_registry(std::move(registry)), clock(std::move(monotonic)), preparation(std::move(options)) {}

ScrubState::~ScrubState() {
  // Comes first because it needs the output and the pending job to still exist.
  stop_scrub(*this);
  window.reset();
  pending_job.reset();
  output.reset();  // joins the output thread
}

void scrub_to_position(ScrubState& state, Time position, const PlaybackPlan* plan) {
  if (!state.audible) return;
  auto span = playback_contract::begin_span("audio.scrub.total");

  std::optional<std::uint64_t> fresh_request;
  if (state.pending_job) {
    auto taken = state.pending_job->reply.try_take();
    if (auto* result = std::get_if<ScrubPcmResult>(&taken)) {
      // Moved out before the reset, since the frame numbers are needed below.
      auto job = std::move(*state.pending_job);
      state.pending_job.reset();
      // A failed result drops the job but keeps the previous window.
      if (*result) {
        state.window = ScrubWindow{std::move(**result), std::nullopt, job.start_frame, job.end_frame};
        fresh_request = job.requested_frame;
      }
    } else if (std::get<OneShotStatus>(taken) == OneShotStatus::closed) {
      state.pending_job.reset();  // ended without a result
    }
  }

  const std::uint64_t u = scrub_position_frame(position);
  // Plays the frame the job was started for, even if the position has moved on since.
  if (fresh_request) play_scrub_grain(state, *fresh_request);
  const std::uint64_t grain_start = grain_start_of(u);
  const std::uint64_t grain_end = saturating_add(grain_start, kGrainFrames);
  if (state.window && state.window->start_frame <= grain_start && grain_end <= state.window->end_frame) {
    // Avoids playing the same grain twice when the position has not changed.
    if (!(fresh_request && *fresh_request == u)) play_scrub_grain(state, u);
    return;
  }
  // One job at a time: positions that arrive meanwhile are not queued, and a later call asks for
  // its own.
  if (!state.pending_job && plan != nullptr) start_job(state, u, *plan);
}

void stop_scrub(ScrubState& state) {
  state.audible = false;
  if (state.pending_job) {
    // Set before the reset gives up this side's reference to the flag; the job holds its own.
    state.pending_job->cancel->store(true);
    state.pending_job.reset();
  }
  if (state.output) {
    auto& out = state.output->output();
    {
      std::lock_guard lock(out.lock);
      // The new generation and the stop request change under one lock, so the output side cannot
      // see one without the other.
      ++out.generation;
      out.slot = GrainStop{};
    }
    out.wake.notify_one();
  }
  // The samples stay for the next scrub; reset_scrub drops them as well.
  if (state.window) state.window->last_grain_at.reset();
}

void ScrubStateRelease::operator()(ScrubState* state) const noexcept { delete state; }
ScrubStateHandle make_scrub_state(media::AssessmentRegistryRef registry) {
  return ScrubStateHandle(new ScrubState(std::move(registry)));
}
void set_scrub_audible(ScrubState& state, bool audible) { state.audible = audible; }

void reset_scrub(ScrubState& state) {
  stop_scrub(state);
  state.window.reset();
}

}  // namespace velmor::runtime
