// Preview audio preparation: one file for a short plan, the initial window and its rendering
// thread for a long one, and the wait for a window around a time.

#include <velmor_runtime/preview_audio.hpp>

#include <algorithm>
#include <system_error>

#include "audio_render/preview_mix.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_runtime/sampling_time.hpp>

namespace velmor::runtime {

using checked::i128;
using playback_contract::ErrorCode;
using playback_contract::PlaybackPlan;

namespace {

constexpr std::int64_t kSingleFileSeconds = 30;

// The caller's flag, or nothing to ask.
struct OptionalFlag {
  // May be null, which reads as not cancelled.
  const std::atomic<bool>* flag = nullptr;
  [[nodiscard]] bool operator()() const noexcept { return flag != nullptr && flag->load(std::memory_order_acquire); }
};

// Marked retryable: the window asked for stays requested after the wait gives up, so a later
// attempt may find it.
RuntimeError mixed_wait_timed_out_error() {
  return RuntimeError{"Mixed preview window timed out", std::nullopt, true, ErrorCode::unavailable};
}

// Rounds up so that a partial last frame is still rendered. A negative count is refused before the
// cast, which would turn it into a huge length.
AudioResult<std::uint64_t> plan_frames(const PlaybackPlan& plan) {
  auto total = time_to_frame_ceil(plan.duration, kEngineSampleRate);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total < 0) return std::unexpected(failed_runtime_error("number too small to fit in target type"));
  return static_cast<std::uint64_t>(*total);
}

// Mixes the whole plan into one temporary file. If mixing fails, the last reference to `file` goes
// with the return and the file is deleted.
AudioResult<PreparedPreviewAudio> prepare_single_file(const PlaybackPlan& plan,
                                                      const media::AssessmentRegistryRef& registry,
                                                      const std::shared_ptr<const std::atomic<bool>>& cancel,
                                                      const PreviewAudioOptions& options,
                                                      const PreparationOptions& preparation) {
  auto total = plan_frames(plan);
  if (!total) return std::unexpected(std::move(total.error()));
  auto prepared = prepare_audio(plan, registry, std::nullopt, cancel, preparation);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto file = create_temporary_file("velmor-audio-", ".wav", options.folder);
  if (!file) return std::unexpected(std::move(file.error()));
  const OptionalFlag flag{cancel.get()};
  auto written = detail::write_mixed_frames(*prepared, (*file)->path(), 0, *total, CancelTest(flag), options);
  // Comes before the error test so that the decoders' reading state is cleared on both outcomes.
  detail::release_pcm_readers(*prepared);
  if (!written) return std::unexpected(std::move(written.error()));
  return PreparedFile{std::move(*file), *total};
}

// Mixes the window around the playhead on the calling thread, then starts a thread for further
// windows and waits until the frames after the playhead are there. The plan is prepared in full,
// without a time window, because the rendering thread may be asked for other parts later.
AudioResult<PreparedPreviewAudio> prepare_mixed_windows(const PlaybackPlan& plan,
                                                        const media::AssessmentRegistryRef& registry, Time position,
                                                        const std::shared_ptr<const std::atomic<bool>>& cancel,
                                                        std::shared_ptr<const PreviewAudioOptions> options,
                                                        const PreparationOptions& preparation) {
  auto total = plan_frames(plan);
  if (!total) return std::unexpected(std::move(total.error()));
  auto playhead = time_to_frame_ceil(position, kEngineSampleRate);
  if (!playhead) return std::unexpected(std::move(playhead.error()));
  const auto p = static_cast<std::uint64_t>(std::max<std::int64_t>(*playhead, 0));
  auto prepared = prepare_audio(plan, registry, std::nullopt, cancel, preparation);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const OptionalFlag flag{cancel.get()};
  if (flag()) return std::unexpected(audio_preparation_cancelled_error());
  // Steps back by the lead-in, stopping at 0 because the values are unsigned, then rounds down to
  // the alignment. If the lead-in were 1000 and the alignment 400, p = 2500 would give 1500 and
  // then 1200.
  const std::uint64_t start =
      (p > kMixedWindowLeadIn ? p - kMixedWindowLeadIn : 0) / kMixedWindowAlignment * kMixedWindowAlignment;
  auto initial = mix_audio_window(*prepared, start, *total, CancelTest(flag), *options);
  if (!initial) return std::unexpected(std::move(initial.error()));

  auto state = std::make_shared<MixedAudioWindows>();
  // Filled in before the thread starts, so the wait below can find this window without asking for
  // it.
  if (auto guard = state->fields.lock()) {
    (*guard)->windows.push_front(*initial);
    (*guard)->playing_window = *initial;
  }
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    // The prepared audio moves into the thread. State, stop flag and generation counter are shared
    // with the handle, which is how requests and the stop reach it.
    thread = std::thread(render_mixed_audio_window,
                         MixedWindowsRendering{std::move(*prepared), state, stop, generation, *total, options});
  } catch (const std::system_error& error) {
    return std::unexpected(failed_runtime_error(error.code().message()));
  }
  // From here on the handle owns the thread, so each early return below also stops and joins it.
  auto handle = std::make_shared<MixedAudioWindowsHandle>(std::move(*initial), std::move(state), std::move(generation),
                                                          std::move(stop), *total, options, std::move(thread));
  // Converts the frame one lead-in after p to ticks, in 128 bits because the product can exceed
  // 64. mixed_window_need takes the lead-in off again, so the wait is for roughly p to p plus the
  // lead-in.
  const auto lead_time =
      static_cast<std::int64_t>(static_cast<i128>(p + kMixedWindowLeadIn) * i128{kTicksPerSecond} / kEngineSampleRate);
  if (auto waited = wait_mixed_preview_window(*handle, lead_time, cancel.get()); !waited)
    return std::unexpected(std::move(waited.error()));
  if (flag()) return std::unexpected(audio_preparation_cancelled_error());
  return MixedWindows{std::move(handle)};
}

}  // namespace

// The thread is already running when it arrives. State, counter and stop flag must be the ones it
// was started with, or the destructor would join a thread it cannot reach.
MixedAudioWindowsHandle::MixedAudioWindowsHandle(SharedMixedWindow initial, std::shared_ptr<MixedAudioWindows> state,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                                 std::shared_ptr<std::atomic<bool>> stop, std::uint64_t total_frames,
                                                 std::shared_ptr<const PreviewAudioOptions> options,
                                                 std::thread thread) noexcept
    : initial_(std::move(initial)),
      state_(std::move(state)),
      generation_(std::move(generation)),
      stop_(std::move(stop)),
      total_(total_frames),
      options_(std::move(options)),
      thread_(std::move(thread)) {}

// Blocks until the rendering thread has returned.
MixedAudioWindowsHandle::~MixedAudioWindowsHandle() {
  {
    // Under the lock the thread cannot test the flag and then start waiting after the wake-up.
    auto guard = state_->fields.lock();
    // Stored before the counter moves, so whoever reads the new generation with acquire order also
    // sees the stop.
    stop_->store(true, std::memory_order_release);
    generation_->fetch_add(1, std::memory_order_acq_rel);
  }
  // The lock is released first, so the woken thread does not run straight into it.
  state_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Picks the single file or the windows by the length of the plan. Null options mean the defaults,
// and a shelf passed here takes the place of the one in the options; the settings are copied
// first, so the caller's shared options stay unchanged.
AudioResult<PreparedPreviewAudio> prepare_preview_audio(const PlaybackPlan& plan,
                                                        const media::AssessmentRegistryRef& registry, Time position,
                                                        std::shared_ptr<const std::atomic<bool>> cancel,
                                                        std::shared_ptr<const PreviewAudioOptions> options,
                                                        std::shared_ptr<PcmSourceShelf> shelf) {
  if (!options) options = std::make_shared<const PreviewAudioOptions>();
  PreparationOptions preparation = options->preparation;
  if (shelf) preparation.shelf = std::move(shelf);
  const i128 duration = plan.duration.numerator;
  // Compares by cross-multiplying, which avoids rounding: 61/2 s gives 61 against 60 and goes to
  // windows, while 60/2 s is exactly at the limit and becomes one file. The 128-bit type keeps the
  // product from overflowing.
  const i128 limit = static_cast<i128>(kSingleFileSeconds) * plan.duration.denominator;
  if (duration <= limit) return prepare_single_file(plan, registry, cancel, *options, preparation);
  return prepare_mixed_windows(plan, registry, position, cancel, std::move(options), preparation);
}

// Gives the frames that must be mixed for `time`: the lead-in that ends there. At 48000 frames per
// second and a lead-in of 4800, half a second would need 19200 to 24000. Negative times count as
// 0, times past the end are capped at `total`, and near the start the range is just shorter.
MixedWindowNeed mixed_window_need(std::int64_t time, std::uint64_t total) noexcept {
  const i128 ticks = std::max<std::int64_t>(time, 0);
  const i128 ceil_frames = (ticks * kEngineSampleRate + i128{kTicksPerSecond} - 1) / i128{kTicksPerSecond};
  const auto end = static_cast<std::uint64_t>(std::min<i128>(ceil_frames, total));
  return {end > kMixedWindowLeadIn ? end - kMixedWindowLeadIn : 0, end};
}

// Returns once a window covering the needed frames is in the shared state; the window itself is
// not handed back. The lock is held throughout except inside the clock's wait, so looking and
// asking form one step for other threads.
AudioResult<void> wait_mixed_preview_window(const MixedAudioWindowsHandle& handle, std::int64_t time,
                                            const std::atomic<bool>* cancel) {
  MixedAudioWindows& state = handle.state();
  const PreviewAudioOptions& options = handle.options();
  const std::shared_ptr<gpu::WaitClock> clock = options.clock ? options.clock : gpu::steady_wait_clock();
  const OptionalFlag flag{cancel};
  const std::uint64_t total = handle.total_frames();
  const auto [lo, o] = mixed_window_need(time, total);
  // Start of the window to ask for, rounded down so that nearby times lead to the same request and
  // compare equal in asked_for and in the failure test.
  const std::uint64_t n = lo / kMixedWindowAlignment * kMixedWindowAlignment;
  const auto deadline = clock->now() + options.wait_limit;

  auto guard = state.fields.lock();
  if (!guard) return std::unexpected(failed_runtime_error("Mixed preview cache lock failed"));
  for (;;) {
    // Tested first in each round, so a cancelled wait fails even when the window is already there.
    if (flag() || handle.stop_flag().load(std::memory_order_acquire))
      return std::unexpected(audio_preparation_cancelled_error());
    auto& fields = **guard;
    // The playing window is tried before the list, since it need not be in it.
    SharedMixedWindow found =
        fields.playing_window && fields.playing_window->covers(lo, o) ? fields.playing_window : nullptr;
    if (!found) {
      auto it = std::ranges::find_if(fields.windows, [&](const SharedMixedWindow& w) { return w->covers(lo, o); });
      if (it != fields.windows.end()) found = *it;
    }
    if (found) {
      // Having found a window, asks for the following one too, unless the plan ends first or that
      // start is already present or requested. This call does not wait for it. The saturating sum
      // cannot wrap to a start near 0.
      const std::uint64_t next = checked::saturating_add(found->start_frame, kMixedWindowReadAhead);
      const bool known =
          std::ranges::any_of(fields.windows, [&](const SharedMixedWindow& w) { return w->start_frame == next; });
      if (found->end_frame < total && next < total && !known && !fields.asked_for(next))
        request_mixed_window(fields, state, handle.generation(), next);
      return {};
    }
    // A failure counts only for the window wanted here; one left by another start does not end
    // this wait. The search comes first, so a window that exists wins over an old failure.
    if (fields.failure.error && fields.failure.start_frame == n) return std::unexpected(*fields.failure.error);
    // The test keeps repeated rounds from sending the same request again.
    if (!fields.asked_for(n)) request_mixed_window(fields, state, handle.generation(), n);
    const auto now = clock->now();
    if (now >= deadline) return std::unexpected(mixed_wait_timed_out_error());
    // Sleeps in short steps because setting the caller's cancel flag does not signal `changed`;
    // one long wait could miss it until the deadline. The last step is cut to end at the deadline.
    clock->wait(guard->native(), state.changed, std::min(now + kMixedWindowWaitStep, deadline));
    if (guard->broken()) return std::unexpected(failed_runtime_error("Mixed preview wait failed"));
  }
}

}  // namespace velmor::runtime
