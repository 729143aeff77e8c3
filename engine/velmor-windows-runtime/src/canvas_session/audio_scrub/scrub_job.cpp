/*
 * Mixes windows of scrub audio, each on its own detached thread, and sends the samples or an error
 * through the job's reply. A job's cancel flag enters a process-wide census before its thread
 * starts and leaves it once the reply has been sent. Teardown works on the same census: it refuses
 * new jobs, raises the flags of the running ones and waits for them to leave. Cancellation is
 * cooperative, so a job ends only when the mixing code sees its flag or finishes.
 */
#include <limits>

#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_runtime/audio_scrub.hpp>

namespace velmor::runtime {
namespace {

// The running jobs, so that engine teardown can stop them before the library goes.
struct JobCensus {
  std::mutex mutex;
  std::condition_variable idle;
  // The jobs' own cancel flags. The pointer also identifies the job when it leaves.
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  bool stopping = false;

  static JobCensus& instance() {
    static auto* census = new JobCensus;  // outlives every job thread
    return *census;
  }
};

ScrubPcmResult mix_window(const ScrubPcmJob& job) {
  const double s = static_cast<double>(job.start_frame) / playback_contract::kEngineSampleRate;
  const double e = static_cast<double>(job.end_frame) / playback_contract::kEngineSampleRate;
  if (!(e > s))
    return std::unexpected(RuntimeError{"Invalid PCM window", std::nullopt, false, ErrorCode::invalidArgument});
  auto prepared = prepare_audio(job.plan, job.assessment_registry, PreparationWindow{s, e}, job.cancel, job.options);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (job.cancel->load()) return std::unexpected(audio_preparation_cancelled_error());
  const std::uint64_t n = job.end_frame - job.start_frame;
  if (n > kMaxMixFrames)
    return std::unexpected(
        RuntimeError{"PCM request exceeds one-second block", std::nullopt, false, ErrorCode::invalidArgument});
  // Interleaved stereo, two values a frame: a window of 480 frames takes 960.
  std::vector<double> mix(2 * n, 0.0);
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (job.start_frame > kSignedMax)
    return std::unexpected(failed_runtime_error("number too large to fit in target type"));
  // Mix positions are signed, so the window's end must fit as well as its start. Subtracting from
  // the maximum tests that without the wrap that start + n could have.
  if (n > kSignedMax - job.start_frame) return std::unexpected(pcm_frame_overflow_error());
  const auto w0 = static_cast<std::int64_t>(job.start_frame);
  const CancelFlag cancel{job.cancel.get()};
  for (const auto& layer : prepared->layers) {
    if (auto mixed = mix_prepared_layer(layer, w0, mix, *prepared->windows, cancel); !mixed)
      return std::unexpected(std::move(mixed.error()));
  }
  return mix_to_f32_clamped(std::move(mix));
}

}  // namespace

void prepare_scrub_pcm(ScrubPcmJob job) {
  auto span = playback_contract::begin_span("audio.scrub.prepare");
  auto result = mix_window(job);
  (void)job.reply.send(std::move(result));  // a receiver that is gone drops it
}

bool shutdown_scrub_jobs(std::chrono::milliseconds deadline) {
  auto& census = JobCensus::instance();
  std::unique_lock lock(census.mutex);
  // Set under the lock that guards registration: a job starting now either sees this and is
  // refused, or is already listed and has its flag raised below. Nothing sets it back.
  census.stopping = true;
  for (auto& flag : census.flags) flag->store(true);
  // The wait releases the lock, which the jobs need in order to leave. False means some were still
  // running at the deadline.
  return census.idle.wait_for(lock, deadline, [&] { return census.flags.empty(); });
}

std::size_t live_scrub_jobs() {
  auto& census = JobCensus::instance();
  std::lock_guard lock(census.mutex);
  return census.flags.size();
}

namespace detail {

// Starts the job's thread; false (and the job released) when teardown has begun or the system
// refuses a thread.
bool start_scrub_job(ScrubPcmJob job) {
  auto& census = JobCensus::instance();
  // Kept apart from the job, which is moved into the thread below while leave still needs the
  // flag.
  auto flag = job.cancel;
  {
    std::lock_guard lock(census.mutex);
    if (census.stopping) return false;
    census.flags.push_back(flag);
  }
  auto leave = [flag] {
    auto& c = JobCensus::instance();
    std::lock_guard lock(c.mutex);
    std::erase(c.flags, flag);
    if (c.flags.empty()) c.idle.notify_all();
  };
  try {
    std::thread([job = std::move(job), leave]() mutable {
      (void)pthread_setname_np(pthread_self(), "velmor-scrub-pc");  // the OS keeps 15 characters
      prepare_scrub_pcm(std::move(job));
      leave();
    }).detach();
  } catch (const std::system_error&) {
    // No thread exists to take the flag out, and one left behind would hold up teardown until its
    // deadline.
    leave();
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace velmor::runtime
