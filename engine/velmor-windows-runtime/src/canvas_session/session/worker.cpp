// The command thread's operations: the playback clock, presentation bookkeeping, transport,
// seek, plan installation, recovery, preview configuration and the periodic playback work.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "worker_support.hpp"
#include <velmor_base/checked.hpp>
#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/plan_validation.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_playback_contract/windows_error_mapping.hpp>
#include <velmor_runtime/audio_automation.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {

using playback_contract::begin_span;
using playback_contract::ErrorCode;
using playback_contract::runtime_error;

using detail::compose_frame_immediate;
using detail::compose_frame_throttled;
using detail::SessionDecodeWaiter;

namespace detail {

// A null flag becomes an empty function, which await skips. The flag is captured by pointer, so it
// must outlive the waiter.
SessionDecodeWaiter::SessionDecodeWaiter(const CanvasWorkerState& worker, const std::atomic<bool>* cancel)
    : SessionDecodeWaiter(worker, cancel == nullptr ? std::function<bool()>() : [cancel] { return cancel->load(); }) {}

// Polls the decodes under the wake's mutex and sleeps until a reply, a close, a cancel or the
// deadline. SessionWake::notify takes the same mutex, so a reply cannot slip in between the poll
// and the wait.
Sampled<void> SessionDecodeWaiter::await(FrameDecodes& decodes) const {
  auto span = begin_span("decode.wait");
  auto& wake = *wake_;
  // The callback refers to the session's wake and is removed before returning, on failure as well,
  // because the decodes may live longer than this wait.
  decodes.set_notify([&wake] { wake.notify(); });
  const auto started = clock_.now();
  const auto deadline = started + std::chrono::duration_cast<Instant::duration>(limit_);
  Sampled<void> result;
  std::unique_lock lock(wake.mutex);
  while (true) {
    // Asked without the lock (it may take other locks), so before the poll: a reply that lands
    // meanwhile is seen by the poll, never lost before the wait.
    if (cancelled_) {
      lock.unlock();
      const bool cancelled = cancelled_();
      lock.lock();
      if (cancelled) {
        result = std::unexpected(preroll_superseded_error());
        break;
      }
    }
    // Polled before the close and the deadline are tested, so replies that are already in win over
    // both.
    auto ready = decodes.poll();
    if (!ready) {
      result = std::unexpected(std::move(ready.error()));
      break;
    }
    if (*ready) break;
    const auto now = clock_.now();
    if (wake.closed() || now >= deadline) {
      // A reader that never answers (a stalled network file) must not hold the command queue.
      if (!wake.closed()) {
        fmt::print(stderr, "velmor: decode replies not in after {} ms; requests given up\n",
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
      }
      result = std::unexpected(canvas_worker_unavailable_error());
      break;
    }
    // A cancel need not notify this wake, so the wait is cut into steps and the cancel test
    // repeats at least that often.
    clock_.wait(lock, wake.cv, std::min(now + kDecodeWaitStep, deadline));
  }
  // Released before the callback is removed, since the callback locks this same mutex.
  lock.unlock();
  decodes.set_notify({});
  return result;
}

Sampled<FrameHandle> evaluate_with_completion(const CanvasWorkerState& worker, Canvas& canvas, Time time,
                                              std::vector<PreparedLayerSource>& sources,
                                              std::span<const InteractiveTransform> overrides, bool deferred) {
  const bool previous = canvas.deferred_completion;
  canvas.deferred_completion = deferred;
  auto frame = evaluate_scene(*worker.plan, time, sources, overrides, canvas);
  // Restored before the result is looked at, so a failed evaluation does not leave the canvas in
  // the other mode.
  canvas.deferred_completion = previous;
  if (!frame) return std::unexpected(std::move(frame.error()));
  return std::move(frame->block);
}

}  // namespace detail

namespace {

constexpr auto kWarmupTimesKept = 2;
// How far ahead of the clock run_frame_pipeline prepares frames. At 30 frames a second this is six
// frames.
constexpr double kLookAheadSeconds = 0.2;
constexpr auto kAudioResyncPeriod = std::chrono::milliseconds(500);

using detail::now_of;

bool earlier(Time a, Time b) { return compare_times(a, b) < 0; }

// Rounds to a double, so it serves only the look-ahead cut-off; the order of times is decided by
// compare_times.
double seconds(Time t) { return static_cast<double>(t.numerator) / static_cast<double>(t.denominator); }

std::set<std::string, std::less<>> layer_ids(const std::vector<PreparedLayerSource>& sources) {
  std::set<std::string, std::less<>> ids;
  for (const auto& source : sources) ids.insert(source.key);
  return ids;
}

// Keeps the frame's denominator and does not reduce: index 15 of a 1/30 frame is 15/30. The caller
// passes the overflow error, so the message names the step that failed.
Sampled<Time> frame_time_at(Time frame_duration, std::int64_t index, const RuntimeError& overflow) {
  auto product = checked::mul(frame_duration.numerator, index);
  if (!product) return std::unexpected(overflow);
  return Time{*product, frame_duration.denominator};
}

std::set<std::int64_t> cached_indexes(const CanvasWorkerState& worker) {
  std::set<std::int64_t> keys;
  for (const auto& [index, frame] : worker.cached_frames) keys.insert(index);
  return keys;
}

DecoderTarget decoder_target(const CanvasWorkerState& worker, std::int64_t index) {
  return DecoderTarget{worker.position, worker.anchor_instant, worker.rate, index};
}

// Takes position, anchor and rate from the worker, so those must be set first. Without sources or
// a plan there is nothing to aim at, which counts as success.
Sampled<void> publish_decoder_target(CanvasWorkerState& worker) {
  if (!worker.sources || !worker.plan) return {};
  auto index = frame_index_floor(worker.plan->frame_duration, worker.position);
  if (!index) return std::unexpected(std::move(index.error()));
  return worker.services.source->publish_decoder_target(*worker.sources, decoder_target(worker, *index));
}

// Starts and seeks pass force; the periodic work passes it as false and sets resync once per
// kAudioResyncPeriod.
Sampled<void> align_audio(CanvasWorkerState& worker, Time time, float rate, bool force, bool resync) {
  return worker.services.audio->open_mixed_preview_source(worker.audio_players, time, rate, force, resync);
}

Sampled<void> settle_paused_state(CanvasWorkerState& worker) {
  {
    // The lock ends with this block because set_playback_state takes it again.
    auto guard = worker.shared->record.lock();
    if (!guard) return std::unexpected(canvas_worker_unavailable_error());
    // A failed state stays: pausing must not turn a reported failure into an ordinary pause.
    if ((*guard)->state.kind == PlaybackState::Kind::failed || !worker.plan) return {};
  }
  set_playback_state(worker, PlaybackState{PlaybackState::Kind::paused, worker.plan->revision, std::nullopt});
  return {};
}

}  // namespace

// ---- state ------------------------------------------------------------------------------------

std::unique_ptr<CanvasWorkerState> new_canvas_worker_state(std::shared_ptr<CanvasSharedState> shared,
                                                           CanvasSessionServices services,
                                                           std::shared_ptr<SessionWake> closed) {
  auto worker = std::make_unique<CanvasWorkerState>();
  {
    auto guard = shared->record.lock();
    // A counter of its own stands in when the record cannot be locked, so later code can load it
    // without a null test.
    worker->pending_commands = guard ? (*guard)->pending_commands : std::make_shared<PendingCounter>(0);
  }
  // Stored rather than returned: the session still comes up, and ensure_preview_usable hands this
  // error to each operation that asks. Recovery builds its state from the same services, so the
  // failure stays with it.
  if (services.startup_failure) {
    worker->stored_failure = RuntimeError{*services.startup_failure, std::nullopt, true, ErrorCode::failed};
  }
  // Read before shared is moved away below. The one value serves all three instants, so the audio
  // and position periods start together.
  const auto now = shared->clock->now();
  worker->shared = std::move(shared);
  worker->services = std::move(services);
  worker->closed = std::move(closed);
  worker->anchor_instant = worker->last_position_event = worker->audio_sync_instant = now;
  return worker;
}

// Computed from the anchor on each call and stored nowhere. Code that stops the clock must take
// this value before it sets the rate to zero or moves the anchor.
Time current_playback_time(const CanvasWorkerState& worker) {
  PlaybackClock clock{worker.position, worker.anchor_instant, worker.rate, std::nullopt};
  if (worker.plan) clock.plan_duration = worker.plan->duration;
  return runtime::current_playback_time(clock, now_of(worker));
}

// The gate in front of transport, seek and installation. A stored failure goes before the recovery
// demand, which handle_command_failure raises and a recovered worker state no longer carries.
Sampled<void> ensure_preview_usable(const CanvasWorkerState& worker) {
  if (worker.stored_failure) return std::unexpected(*worker.stored_failure);
  if (worker.recovery_required) return std::unexpected(runtime_error("Recover preview first"));
  return {};
}

// An observer whose receiver has closed answers false and is removed in the same pass; one that is
// merely full stays.
void notify_state_observers(CanvasWorkerState& worker, const SessionEvent& event) {
  std::erase_if(worker.observers,
                [&](const std::shared_ptr<EventChannel>& observer) { return !observer->offer(event); });
}

// The record changes before the observers hear of it, so one that reads the record on the event
// does not find the old state. If the lock fails, the observers are told all the same.
void set_playback_state(CanvasWorkerState& worker, PlaybackState state) {
  if (auto guard = worker.shared->record.lock()) (*guard)->state = state;
  notify_state_observers(worker, state);
}

void publish_playback_snapshot(CanvasWorkerState& worker) {
  PlaybackSnapshot snapshot;
  snapshot.presented = worker.worker_stats.presented;
  snapshot.dropped = worker.worker_stats.dropped;
  snapshot.largest_gap_ms = worker.worker_stats.largest_gap_ms;
  snapshot.presented_at_largest_gap = worker.worker_stats.presented_at_largest_gap;
  // Worked out before the record is locked, which keeps the locked part short.
  snapshot.position = current_playback_time(worker);
  snapshot.end_time = worker.plan ? worker.plan->duration : Time{0, 1};
  snapshot.rate = worker.rate;
  snapshot.running = worker.rate > 0.0F;
  snapshot.anchor_instant = worker.anchor_instant;
  snapshot.anchored_position = worker.position;
  auto guard = worker.shared->record.lock();
  if (!guard) return;
  // The record's figures are newer than the worker's copies, which only sync_presentation
  // refreshes. The copies serve until a presenter clock has started.
  if (const auto& stats = (*guard)->stats) {
    snapshot.presented = stats->presented;
    snapshot.dropped = stats->dropped;
    snapshot.largest_gap_ms = stats->largest_gap_ms;
    snapshot.presented_at_largest_gap = stats->presented_at_largest_gap;
  }
  (*guard)->snapshot = snapshot;
}

void pause_audio_players(CanvasWorkerState& worker) {
  for (auto& entry : worker.audio_players) {
    if (entry.player) (void)entry.player->pause();  // a failure is dropped
    entry.playing = false;
  }
}

// Acts only on a lost device and leaves other errors to the caller. Afterwards
// ensure_preview_usable refuses work until recover_session has replaced the worker state.
void handle_command_failure(CanvasWorkerState& worker, const RuntimeError& error) {
  if (error.code != ErrorCode::deviceLost) return;
  // Fixed while the old rate still applies; after the next line the clock no longer runs, and
  // recovery starts from this position.
  worker.position = current_playback_time(worker);
  worker.rate = 0.0F;
  pause_audio_players(worker);
  worker.interactive.reset();
  worker.recovery_required = true;
  worker.interrupted = true;
  worker.interruption_reason = 9;
  worker.device_loss_generation = checked::saturating_add(worker.device_loss_generation, std::uint64_t{1});
  notify_state_observers(worker, LifecycleEvent{worker.suspension_reasons, true, true, worker.interruption_reason,
                                                worker.device_loss_generation});
  auto failure = error;
  failure.code = ErrorCode::deviceLost;
  set_playback_state(worker, PlaybackState{PlaybackState::Kind::failed, 0, std::move(failure)});
}

// ---- presentation bookkeeping ------------------------------------------------------------------

Sampled<void> sync_presentation(CanvasWorkerState& worker, bool stop) {
  // Brings the worker's bookkeeping up to what the presenter has shown. With stop it also halts
  // the shared clock and discards the scheduled frames; without it, it first runs the presenter's
  // step here, so that due frames are counted.
  std::optional<PresentationStats> stats;
  {
    auto guard = worker.shared->record.lock();
    if (!guard) return std::unexpected(canvas_worker_unavailable_error());
    auto& record = **guard;
    if (stop) {
      record.clock.anchor_instant.reset();
      record.scheduled.clear();
    } else {
      present_due_frames(record, now_of(worker));
    }
    stats = record.stats;
  }
  // No statistics exist until start_presenter_clock has run, so no pending entry can have been
  // shown yet.
  if (!stats) return {};
  worker.worker_stats.presented = stats->presented;
  worker.worker_stats.dropped = stats->dropped;
  worker.worker_stats.largest_gap_ms = stats->largest_gap_ms;
  worker.worker_stats.presented_at_largest_gap = stats->presented_at_largest_gap;
  worker.last_presented_index = std::max(worker.last_presented_index, stats->last_index);
  auto& queue = worker.pending_presentations;
  // Retires the entries up to the last shown index. With 5, 6 and 7 pending and 6 shown last, 5 is
  // discarded, 6 becomes the displayed frame and 7 stays.
  while (!queue.empty() && queue.front().index <= stats->last_index) {
    auto entry = std::move(queue.front());
    queue.pop_front();
    if (entry.index != stats->last_index) continue;
    worker.displayed_time = stats->last_time;
    worker.displayed_index = stats->last_index;
    // A frame taken from the warmup cache comes without layer sources, so no records can be
    // claimed for it while it is displayed.
    worker.has_layer_records = entry.sources.has_value();
    if (entry.sources) worker.displayed_sources = std::move(*entry.sources);
  }
  return {};
}

void stop_presentation(CanvasWorkerState& worker) {
  (void)sync_presentation(worker, true);
  // The sync above has already moved the shown frames into the displayed fields; what is left was
  // never shown and can go.
  worker.pending_presentations.clear();
  worker.pending_job.reset();
  worker.next_frame_index.reset();
}

// Prepares up to kPendingPresentationLimit frames from the first one at or after the position, and
// queues each both with the presenter and in the worker's own list. Needs a plan, and the position
// already set.
Sampled<void> schedule_playback_frames(CanvasWorkerState& worker) {
  if (!worker.plan) return std::unexpected(canvas_worker_unavailable_error());
  const auto& plan = *worker.plan;
  auto first = frame_index_ceil(plan.frame_duration, worker.position);
  if (!first) return std::unexpected(std::move(first.error()));
  // Marks the frame before the first as shown. A position of 1/2 with 1/30 frames makes the first
  // index 15 and this one 14, so index 15 does not look like a jump.
  worker.displayed_index = checked::saturating_sub(*first, std::int64_t{1});
  worker.last_presented_index = *worker.displayed_index;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(kPendingPresentationLimit); ++k) {
    auto index = checked::add(*first, k);
    if (!index) return std::unexpected(runtime_error("Preview preroll index overflow"));
    auto time = frame_time_at(plan.frame_duration, *index, runtime_error("Preview preroll time overflow"));
    if (!time) return std::unexpected(std::move(time.error()));
    // Near the end fewer frames exist; a short preroll is no error.
    if (!earlier(*time, plan.duration)) break;
    PendingPresentation entry{std::nullopt, {}, *index, *time};
    if (auto cached = worker.cached_frames.find(*index); cached != worker.cached_frames.end()) {
      // A cached frame leaves the cache once it is scheduled.
      entry.frame = std::move(cached->second.frame);
      worker.active_layers = std::move(cached->second.layer_sources);
      worker.cached_frames.erase(cached);
    } else {
      if (!worker.canvas || !worker.sources) return std::unexpected(canvas_worker_unavailable_error());
      // Playback decoding gives way to a waiting control command: the wait then ends with the
      // cancelled error.
      SessionDecodeWaiter waiter(worker, detail::control_pending(worker));
      auto sources = worker.services.source->prepare_layer_sources(*worker.sources, plan, *time, nullptr,
                                                                   *worker.canvas, DecodeMode::playback, waiter);
      if (!sources) return std::unexpected(std::move(sources.error()));
      auto frame = compose_frame_throttled(worker, *worker.canvas, *time, *sources);
      if (!frame) return std::unexpected(std::move(frame.error()));
      entry.frame = std::move(*frame);
      entry.sources = std::move(*sources);
    }
    // The presenter gets its own copy of the handle; the entry keeps the other until
    // sync_presentation retires it.
    if (auto scheduled = schedule_frame(*worker.shared, ScheduledFrame{entry.frame, *index, *time}); !scheduled) {
      return scheduled;
    }
    worker.pending_presentations.push_back(std::move(entry));
    // run_frame_pipeline goes on from here, so it does not prepare these frames a second time.
    worker.next_frame_index = checked::saturating_add(*index, std::int64_t{1});
  }
  return {};
}

// Hands the worker's anchor, position and rate to the presenter, so all three must be final before
// the call. It also starts the statistics afresh.
Sampled<void> start_presenter_clock(CanvasWorkerState& worker) {
  if (!worker.plan) return std::unexpected(canvas_worker_unavailable_error());
  auto index = frame_index_ceil(worker.plan->frame_duration, worker.position);
  if (!index) return std::unexpected(std::move(index.error()));
  auto guard = worker.shared->record.lock();
  if (!guard) return std::unexpected(canvas_worker_unavailable_error());
  auto& record = **guard;
  record.clock = PresenterClock{worker.anchor_instant, worker.position, worker.plan->duration, worker.rate};
  // The last shown index starts one before the first frame. Otherwise starting at index 300 would
  // count the frames before it as dropped.
  record.stats =
      PresentationStats{worker.position, checked::saturating_sub(*index, std::int64_t{1}), 0, 0, 0.0, 0, std::nullopt};
  if (record.presenter_wake) record.presenter_wake->wake();
  return {};
}

// ---- transport --------------------------------------------------------------------------------

Sampled<void> start_playback(CanvasWorkerState& worker) {
  // The old anchor and queue go first, so frames prerolled below are not measured against the
  // previous run's clock.
  stop_presentation(worker);
  if (auto usable = ensure_preview_usable(worker); !usable) return usable;
  if (!worker.plan) return std::unexpected(no_plan_error());
  const Time t = current_playback_time(worker);
  // At the end there is no frame left to play, so the caller has to seek back first.
  if (!earlier(t, worker.plan->duration)) return std::unexpected(runtime_error("Seek before replaying ended plan"));
  worker.position = t;
  // The clock stands while frames are composed and audio is aligned, so a slow preroll does not
  // eat into the playing time.
  worker.rate = 0.0F;
  pause_audio_players(worker);
  worker.interactive.reset();
  worker.worker_stats = {};
  if (auto scheduled = schedule_playback_frames(worker); !scheduled) return scheduled;
  // Aligned to the rate about to be used, since worker.rate is still zero here.
  if (auto audio = align_audio(worker, worker.position, worker.requested_rate, true, false); !audio) return audio;
  // The anchor is taken only now, with frames and audio ready, so time counts from the moment
  // playback really begins. The first audio resync is a full period away.
  worker.anchor_instant = worker.audio_sync_instant = now_of(worker);
  worker.rate = worker.requested_rate;
  if (auto clock = start_presenter_clock(worker); !clock) return clock;
  // Comes after position, anchor and rate are set, because the target is built from them.
  if (auto target = publish_decoder_target(worker); !target) return target;
  set_playback_state(worker, PlaybackState{PlaybackState::Kind::playing, worker.plan->revision, std::nullopt});
  return {};
}

Sampled<void> pause_playback(CanvasWorkerState& worker) {
  // Goes first because it updates displayed_time, which the choice of the pause position below
  // relies on.
  stop_presentation(worker);
  const float rate = worker.rate;
  const Time t = current_playback_time(worker);
  Time pause_at = t;
  // Pauses on the time of the frame on screen, so picture and position agree even when the clock
  // has run a little past it. A plan with audio but no visual layers has no such frame and keeps
  // the clock's time, as does one that was not running or has reached its end.
  if (rate != 0.0F && worker.plan && earlier(t, worker.plan->duration) &&
      (!worker.plan->visual_layers.empty() || worker.plan->audio_layers.empty())) {
    pause_at = worker.displayed_time;
  }
  worker.position = pause_at;
  worker.rate = 0.0F;
  worker.anchor_instant = now_of(worker);
  pause_audio_players(worker);
  if (auto settled = settle_paused_state(worker); !settled) return settled;
  if (worker.plan) notify_state_observers(worker, PositionEvent{pause_at});
  return {};
}

// Accepts 0 and 0.25 to 4; negative, infinite and NaN rates are refused. Zero pauses and leaves
// requested_rate alone, so a later start uses the last rate asked for.
Sampled<void> set_rate(CanvasWorkerState& worker, float rate) {
  if (!std::isfinite(rate) || (rate != 0.0F && (rate < 0.25F || rate > 4.0F))) {
    return std::unexpected(runtime_error("Invalid rate"));
  }
  if (rate == 0.0F) return pause_playback(worker);
  worker.requested_rate = rate;
  return start_playback(worker);
}

// ---- seek -------------------------------------------------------------------------------------

Sampled<void> exact_seek(CanvasWorkerState& worker, Time time, const SeekVariant& variant) {
  using Kind = SeekVariant::Kind;
  auto total = begin_span("seek.total");
  // The variant's give-up test, asked before and after decoding and while waiting for decoders.
  const auto superseded = [&worker, &variant] {
    if (variant.kind == Kind::renderer) return variant.cancel != nullptr && variant.cancel->load();
    // This test also steers the decoders to the newest skim target, so asking it while waiting
    // keeps them on course.
    if (variant.kind == Kind::skim)
      return variant.readiness != nullptr && video_readiness_expired(worker, *variant.readiness);
    return false;
  };
  // Checks come before decoding, cheapest first. From here to the second give-up test the seek
  // only prepares; position and displayed sources are not assigned until after it.
  if (auto usable = ensure_preview_usable(worker); !usable) return usable;
  if (superseded()) return std::unexpected(preroll_superseded_error());
  if (!worker.plan) return std::unexpected(no_plan_error());
  const auto& plan = *worker.plan;
  // A plan without duration has no time before its end, so time 0 is let through for it alone.
  const bool zero_plan = plan.duration.numerator == 0;
  const bool at_zero = time.numerator == 0 && time.denominator != 0;
  if (time.denominator == 0 || time.numerator < 0 || (!earlier(time, plan.duration) && !(zero_plan && at_zero))) {
    return std::unexpected(runtime_error("Seek outside timeline"));
  }
  if (!worker.canvas || !worker.sources) return std::unexpected(canvas_worker_unavailable_error());

  // The interactive seek and the end of skimming wait without a give-up test: their frame is
  // wanted whatever else arrives.
  SessionDecodeWaiter waiter(worker, variant.kind == Kind::interactive || variant.kind == Kind::end_of_skimming
                                         ? std::function<bool()>()
                                         : std::function<bool()>(superseded));
  // Skimming decodes ahead while its decoders are idle, and so does the renderer, whose next seek
  // is nearly always the next frame; the other seeks read exactly one frame.
  const auto mode =
      variant.kind == Kind::skim || variant.kind == Kind::end_of_skimming || variant.kind == Kind::renderer
          ? DecodeMode::exact_read_ahead
          : DecodeMode::seek;
  std::vector<PreparedLayerSource> prepared;
  {
    auto decode = begin_span("decode.total");
    auto decodes = worker.services.source->request_frame_decodes(*worker.sources, plan, time, mode);
    if (!decodes) return std::unexpected(std::move(decodes.error()));
    // The source may return no request object, and then there is nothing to wait for. The
    // preparation below takes the same possibly null pointer.
    if (*decodes) {
      if (auto awaited = waiter.await(**decodes); !awaited) return awaited;
    }
    auto sources = worker.services.source->prepare_layer_sources(*worker.sources, plan, time, decodes->get(),
                                                                 *worker.canvas, mode, waiter);
    if (!sources) return std::unexpected(std::move(sources.error()));
    prepared = std::move(*sources);
  }
  if (!worker.canvas) return std::unexpected(canvas_worker_unavailable_error());
  // Skimming composes as playback does; seeks and the renderer compose one-shot frames.
  const bool playback_render = variant.kind == Kind::skim || variant.kind == Kind::end_of_skimming;
  auto frame = playback_render ? compose_frame_throttled(worker, *worker.canvas, time, prepared)
                               : compose_frame_immediate(worker, *worker.canvas, time, prepared);
  if (!frame) return std::unexpected(std::move(frame.error()));
  {
    auto continuation = begin_span("seek.continuation");
    // Told which frame indexes the warmup cache already holds, as it is during an installation.
    auto planned =
        worker.services.source->plan_prepared_continuation(*worker.sources, plan, time, cached_indexes(worker));
    if (!planned) return planned;
  }
  // The last chance to give up. Everything after this line changes what the session shows, so a
  // superseded seek has to end here to leave the old frame in place.
  if (superseded()) return std::unexpected(preroll_superseded_error());
  worker.interactive.reset();
  worker.position = time;
  worker.displayed_time = time;
  worker.anchor_instant = now_of(worker);
  // No frame of the new run has been shown. With -1 the pipeline's choice of the next index
  // depends on the clock and not on a frame from before the seek.
  worker.last_presented_index = -1;
  worker.active_layers = layer_ids(prepared);
  worker.displayed_sources = std::move(prepared);
  worker.has_layer_records = true;
  {
    auto publish = begin_span("seek.publish");
    // Goes out before the audio and the preroll are dealt with, so the picture does not wait for
    // them.
    if (auto submitted = submit_presenter_frame(*worker.shared, std::move(*frame)); !submitted) return submitted;
  }
  auto transport = begin_span("seek.transport");
  // Kept aside while the clock stands at zero, then restored once audio and preroll are ready.
  const float rate = worker.rate;
  worker.rate = 0.0F;
  pause_audio_players(worker);
  if (rate > 0.0F) {
    if (auto scheduled = schedule_playback_frames(worker); !scheduled) return scheduled;
  }
  if (auto audio = align_audio(worker, time, rate, true, false); !audio) return audio;
  // Anchored a second time, because preroll and audio took time that must not count as played.
  worker.anchor_instant = worker.audio_sync_instant = now_of(worker);
  worker.rate = rate;
  if (rate > 0.0F) {
    // Only a running session needs the presenter's clock; while paused, the submitted frame is
    // shown without one.
    if (auto clock = start_presenter_clock(worker); !clock) return clock;
    if (auto target = publish_decoder_target(worker); !target) return target;
  }
  notify_state_observers(worker, PositionEvent{time});
  return {};
}

Sampled<void> seek_session(CanvasWorkerState& worker, Time time) { return exact_seek(worker, time, SeekVariant{}); }

// ---- plan installation ------------------------------------------------------------------------

namespace {

// A layer's start or end, numbered in the order the layers list them (start before end), so that of
// equal times the first listed stands for them all.
struct Boundary {
  Time at;
  // Unique among the boundaries, which makes the sort below give the same result on each run.
  std::uint32_t order;
  bool start;
  bool active;  // the layer's end does not come before its start
};

Sampled<std::vector<Boundary>> sorted_boundaries(const PlaybackPlan& plan) {
  std::vector<Boundary> bounds;
  bounds.reserve(plan.visual_layers.size() * 2);
  for (const auto& layer : plan.visual_layers) {
    // Canvas layers are left out and so never add to the load that the warmup weighs.
    if (layer.is_canvas) continue;
    auto end = playback_contract::time_range_end(layer.timeline_range);
    if (!end) return std::unexpected(contract_time_error(end.error()));
    // A layer whose end comes before its start is active at no time: it only adds boundaries.
    const bool active = !earlier(*end, layer.timeline_range.start);
    // Each kept layer takes two numbers: the first 0 and 1, the second 2 and 3.
    const auto order = static_cast<std::uint32_t>(bounds.size());
    bounds.push_back({layer.timeline_range.start, order, true, active});
    bounds.push_back({*end, order + 1, false, active});
  }
  std::ranges::sort(bounds, [](const Boundary& a, const Boundary& b) {
    const int order = compare_times(a.at, b.at);
    return order != 0 ? order < 0 : a.order < b.order;
  });
  return bounds;
}

}  // namespace

// One sort and one sweep: at each distinct time the active layers starting there number
// #{start <= t} - #{end <= t}, and those ending there #{start < t} - #{end < t} (start <= end).
Sampled<std::vector<Time>> warmup_boundary_times(const PlaybackPlan& plan, Time position) {
  // Finds the times where the most layers meet. With layers from 0 to 2 and from 1 to 3, position
  // 0 and duration 4, time 1 weighs 2 because both are active, time 2 weighs 2 because both were
  // active up to it, and time 3 weighs 1. The result is 1 and 2.
  auto bounds = sorted_boundaries(plan);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  std::vector<std::pair<Time, std::size_t>> weighted;
  std::size_t heaviest = 0;
  std::size_t starts_before = 0;
  std::size_t ends_before = 0;
  for (auto group = bounds->begin(); group != bounds->end();) {
    const Time t = group->at;
    std::size_t starts_at = 0;
    std::size_t ends_at = 0;
    auto next = group;
    // Takes all boundaries at the same time as one group, so the order among equal times does not
    // affect the weight.
    for (; next != bounds->end() && compare_times(next->at, t) == 0; ++next) {
      if (!next->active) continue;
      ++(next->start ? starts_at : ends_at);
    }
    // The position itself is left out, as are times outside the plan. Their starts and ends still
    // enter the running totals below.
    const bool counted =
        compare_times(t, position) != 0 && t.denominator != 0 && t.numerator >= 0 && earlier(t, plan.duration);
    if (counted) {
      // Cannot fall below zero: an active layer's end is never before its start, so at any time no
      // more layers have ended than started.
      const std::size_t starting = (starts_before + starts_at) - (ends_before + ends_at);
      const std::size_t ending = starts_before - ends_before;
      const auto weight = std::max(starting, ending);
      heaviest = std::max(heaviest, weight);
      weighted.emplace_back(t, weight);
    }
    // Added after the weighing, since both formulas need the totals from before this time.
    starts_before += starts_at;
    ends_before += ends_at;
    group = next;
  }
  std::vector<Time> result;
  // With at most one layer at each boundary nothing is heavy enough to prepare in advance.
  if (heaviest < 2) return result;
  for (const auto& [t, weight] : weighted) {
    if (weight == heaviest) result.push_back(t);
  }
  return result;
}

namespace {

// Silent means a volume of exactly 0, or a volume automation that rests at 0 and has no keys. A
// default of 0 with one key is not silent, because the key may raise it.
bool is_silent(const playback_contract::AudioLayer& layer) {
  if (layer.volume == 0.0) return true;
  for (const auto& entry : layer.automation.get()) {
    if (!entry.is_object() || entry.value("target", Json()) != "audioVolume") continue;
    const auto value = entry.find("defaultValue");
    const auto keys = entry.find("keys");
    // A missing, malformed or empty key list counts the same: nothing moves the value away from
    // its default.
    const bool no_keys = keys == entry.end() || !keys->is_array() || keys->empty();
    if (value != entry.end() && value->is_number() && value->get<double>() == 0.0 && no_keys) return true;
  }
  return false;
}

// Owned by the installation until apply_session_document moves the parts into the worker. If a
// step fails, it is destroyed and the installed state stays in use.
struct InstallResult {
  std::unique_ptr<SourceSet> sources;
  LayerSourceKeys slots;
  // Keyed by frame index, the same key that playback uses to look up the cache.
  std::map<std::int64_t, CachedFrame> warmup;
  std::vector<AudioPlayerEntry> players;
  bool keeps_players = false;  // the installed players serve the new plan as they are
  std::vector<PreparedLayerSource> prepared;
  // Empty for a renderer, for which no frame is composed; the commit tests for that.
  FrameHandle first_frame;
  Time position;
  float rate = 0.0F;
};

// A null flag means the installation cannot be cancelled.
Sampled<void> cancel_checkpoint(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load()) return std::unexpected(preroll_superseded_error());
  return {};
}

// Steps 1 to 5: the session can take a plan, the plan is valid and previewable, its silent audio
// layers are dropped.
// The decoder slots are those the previewability check made (it checks the decoder budget first).
// A patch of the installed plan comes checked against the contract; only the canvas's own rules
// are asked, of what it changed.
Sampled<void> check_installable_plan(const CanvasWorkerState& worker, PlaybackPlan& plan,
                                     const std::atomic<bool>* cancel, LayerSourceKeys& slots,
                                     const playback_contract::PlanChange* change) {
  if (auto usable = ensure_preview_usable(worker); !usable) return usable;
  if (auto c = cancel_checkpoint(cancel); !c) return c;
  // The change describes a difference from one particular revision. If another plan is installed
  // by now, it says nothing useful, and the whole plan is validated.
  const bool patched = change != nullptr && worker.plan && worker.plan->revision == change->base_revision;
  if (!patched) {
    if (auto valid = playback_contract::validated_plan_copy(plan); !valid) {
      return std::unexpected(runtime_error(playback_contract::display_text(valid.error())));
    }
  }
  if (auto previewable = validate_canvas_plan(plan, &slots, patched ? change : nullptr); !previewable)
    return previewable;
  // Done in the caller's plan and before it is installed, so plays_installed_audio later compares
  // two plans that both lack their silent layers.
  plan.audio_layers.erase_if(is_silent);
  return {};
}

// Steps 7 and 8: the canvas, built when the session has none (kept even if the installation then
// fails), and the position, moved back onto the last frame of a plan that ends before it.
Sampled<Time> settle_canvas_and_position(CanvasWorkerState& worker, const PlaybackPlan& plan) {
  if (!worker.canvas) {
    auto canvas = graphics::create_preferred_canvas();
    if (!canvas) return std::unexpected(playback_contract::runtime_error_from_windows(canvas.error()));
    (*canvas)->preview_size_limit = worker.configuration.maximum_resolution;
    worker.canvas = std::move(*canvas);
  }
  // Takes the moving position when the session is playing, so the new plan continues from where
  // the old one has got to.
  const Time position = current_playback_time(worker);
  if (earlier(position, plan.duration)) return position;
  return previous_frame_boundary(plan.duration, plan.frame_duration);
}

// Step 12: the first two boundary times from the position on, three frames each, so no more than
// six frames wait in the cache.
Sampled<void> compose_warmup_frames(CanvasWorkerState& worker, const PlaybackPlan& plan, InstallResult& result,
                                    const DecodeWaiter& waiter, const std::atomic<bool>* cancel) {
  // Fills result.warmup only. The worker's own cache is left alone until the commit.
  const Time position = result.position;
  auto times = warmup_boundary_times(plan, position);
  if (!times) return std::unexpected(std::move(times.error()));
  // warmup_boundary_times leaves out the position, but at the very start it is worth preparing, so
  // it goes in front and uses one of the two places.
  if (position.numerator == 0 && position.denominator == 1) times->insert(times->begin(), position);
  // Earlier boundaries would not be reached by playing on. They go before the cut to two, or they
  // could take both places.
  std::erase_if(*times, [&](Time t) { return earlier(t, position); });
  if (times->size() > kWarmupTimesKept) times->resize(kWarmupTimesKept);
  auto& canvas = *worker.canvas;
  for (const Time t : *times) {
    if (auto c = cancel_checkpoint(cancel); !c) return c;
    // A boundary between two frames first shows on the later one. For 1/2 with 1/30 frames the
    // three indexes are 15, 16 and 17.
    auto k = frame_index_ceil(plan.frame_duration, t);
    if (!k) return std::unexpected(std::move(k.error()));
    for (std::int64_t i = 0; i < 3; ++i) {
      auto n = checked::add(*k, i);
      if (!n) return std::unexpected(runtime_error("Warmup frame overflow"));
      auto frame_time = frame_time_at(plan.frame_duration, *n, runtime_error("Warmup time overflow"));
      if (!frame_time) return std::unexpected(std::move(frame_time.error()));
      if (!earlier(*frame_time, plan.duration)) break;
      auto prepared =
          worker.services.source->prepare_layer_sources(*result.sources, plan, *frame_time, nullptr, canvas,
                                                        i == 0 ? DecodeMode::seek : DecodeMode::playback, waiter);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      auto frame = evaluate_scene(plan, *frame_time, *prepared, {}, canvas);
      if (!frame) return std::unexpected(std::move(frame.error()));
      // Two boundaries close together share indexes, and the later frame replaces the earlier:
      // boundaries at 15 and 16 leave the four entries 15 to 18.
      result.warmup[*n] = CachedFrame{std::move(frame->block), layer_ids(*prepared)};
    }
  }
  return {};
}

// The pointer leads into the plan's own media list, so it holds only while that plan is neither
// changed nor moved.
const playback_contract::MediaReference* medium_of(const PlaybackPlan& plan, std::string_view id) {
  const auto found = std::ranges::find(plan.media, id, &playback_contract::MediaReference::id);
  return found == plan.media.end() ? nullptr : &*found;
}

// Whether the plan being installed sounds as the installed one: the same audio layers of the same
// media over the same duration, which is all its players and their mixed windows are made from.
bool plays_installed_audio(const PlaybackPlan& installed, const PlaybackPlan& plan) {
  if (installed.audio_layers != plan.audio_layers || compare_times(installed.duration, plan.duration) != 0) {
    return false;
  }
  std::set<std::string_view> compared;
  for (const auto& layer : plan.audio_layers) {
    // Several layers may use the same medium; one comparison is enough for it.
    if (!compared.insert(layer.media_id).second) continue;
    const auto* before = medium_of(installed, layer.media_id);
    const auto* after = medium_of(plan, layer.media_id);
    // A medium missing from either plan counts as a difference, so the players are built anew
    // rather than kept on a guess.
    if (before == nullptr || after == nullptr || *before != *after) return false;
  }
  return true;
}

// Step 13: the players of the plan without its silent layers, unless the installed ones serve it.
Sampled<void> build_plan_players(const CanvasWorkerState& worker, const PlaybackPlan& plan, InstallResult& result) {
  result.keeps_players = worker.plan && plays_installed_audio(*worker.plan, plan);
  // Leaves result.players empty in all three cases. The commit looks at keeps_players to tell
  // whether that empty list should replace the installed players.
  if (result.keeps_players || plan.audio_layers.empty() || !worker.services.audio->plays()) return {};
  auto players = build_audio_players(*worker.services.audio, plan, result.position);
  if (!players) return std::unexpected(std::move(players.error()));
  result.players = std::move(*players);
  return {};
}

// Step 14: the frame at the position and the decode requests of the frames after it.
Sampled<void> compose_first_frame(CanvasWorkerState& worker, const PlaybackPlan& plan, InstallResult& result,
                                  const DecodeWaiter& waiter) {
  auto* source = worker.services.source.get();
  auto& canvas = *worker.canvas;
  // Passes no decode request, so the preparation is left to obtain the frames itself through the
  // waiter.
  auto prepared =
      source->prepare_layer_sources(*result.sources, plan, result.position, nullptr, canvas, DecodeMode::seek, waiter);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto first = evaluate_scene(plan, result.position, *prepared, {}, canvas);
  if (!first) return std::unexpected(std::move(first.error()));
  result.first_frame = std::move(first->block);
  result.prepared = std::move(*prepared);
  // Lists the warmup frames by index, so the source knows which frames after the position are
  // already composed.
  std::set<std::int64_t> composed;
  for (const auto& [index, frame] : result.warmup) composed.insert(index);
  return source->plan_prepared_continuation(*result.sources, plan, result.position, composed);
}

// Settled before the commit, so the commit cannot fail: the first frame's completion, the
// decoders' target and the audio alignment.
Sampled<void> settle_before_commit(CanvasWorkerState& worker, const PlaybackPlan& plan, InstallResult& result) {
  // Only a failed fence matters here. An unfinished one is accepted, because
  // submit_presenter_frame queues such a frame.
  if (auto done = graphics::poll_gpu_fence(*result.first_frame); !done) {
    return std::unexpected(playback_contract::runtime_error_from_windows(done.error()));
  }
  // A session that plays goes on at the requested rate and a paused one stays at 0; the commit
  // copies this value to the worker.
  result.rate = worker.rate > 0.0F ? worker.requested_rate : 0.0F;
  if (worker.rate > 0.0F) {
    auto index = frame_index_floor(plan.frame_duration, result.position);
    if (!index) return std::unexpected(std::move(index.error()));
    // Addressed to the new sources and not through publish_decoder_target of the worker, which
    // would still reach the installed ones.
    auto target = worker.services.source->publish_decoder_target(
        *result.sources, DecoderTarget{result.position, worker.shared->clock->now(), result.rate, *index});
    if (!target) return target;
  }
  // Kept players need the alignment too, since the position may have moved back onto the new
  // plan's last frame.
  auto& players = result.keeps_players ? worker.audio_players : result.players;
  return worker.services.audio->open_mixed_preview_source(players, result.position, result.rate, true, false);
}

// The new plan's sources: a renderer's opened as they are shown, else carried over from the
// installed ones where they can be.
Sampled<std::unique_ptr<SourceSet>> open_installation_sources(CanvasWorkerState& worker, const PlaybackPlan& plan,
                                                              const LayerSourceKeys& slots, const DecodeWaiter& waiter,
                                                              bool renderer) {
  auto& source = *worker.services.source;
  // Tested first: a renderer does not carry sources over, even when a plan is installed.
  if (renderer) return source.open_sources_when_shown(plan, slots, *worker.canvas, waiter);
  if (worker.sources) return source.open_sources_from(plan, slots, *worker.canvas, waiter, *worker.sources);
  return source.open_sources(plan, slots, *worker.canvas, waiter);
}

// Installation steps 1 to 16: everything built beside the state, nothing of it changed except a
// new canvas. Sources of the installed plan that the new one still needs are carried over.
Sampled<InstallResult> build_installation(CanvasWorkerState& worker, PlaybackPlan& plan,
                                          const std::atomic<bool>* cancel,
                                          const playback_contract::PlanChange* change) {
  InstallResult result;
  // Comes first because it fills the decoder slots that opening the sources needs and removes the
  // silent layers before audio is compared.
  if (auto checked = check_installable_plan(worker, plan, cancel, result.slots, change); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto position = settle_canvas_and_position(worker, plan);
  if (!position) return std::unexpected(std::move(position.error()));
  result.position = *position;

  SessionDecodeWaiter waiter(worker, cancel);
  // A renderer shows only the times it is asked for: it opens a source when one shows it, and
  // composes nothing ahead.
  const bool renderer = cancel != nullptr;
  auto sources = open_installation_sources(worker, plan, result.slots, waiter, renderer);
  if (!sources) return std::unexpected(std::move(sources.error()));
  result.sources = std::move(*sources);
  if (renderer) {
    if (auto c = cancel_checkpoint(cancel); !c) return std::unexpected(std::move(c.error()));
    // Leaves the frame, warmup, players and prepared sources empty and the rate at 0, so
    // committing a renderer's plan clears what the worker held of each.
    return result;
  }

  if (auto warm = compose_warmup_frames(worker, plan, result, waiter, cancel); !warm) {
    return std::unexpected(std::move(warm.error()));
  }
  // Needs the plan that is still installed for its comparison, so it has to run before the commit
  // replaces it.
  if (auto players = build_plan_players(worker, plan, result); !players) {
    return std::unexpected(std::move(players.error()));
  }
  if (auto first = compose_first_frame(worker, plan, result, waiter); !first) {
    return std::unexpected(std::move(first.error()));
  }
  if (auto c = cancel_checkpoint(cancel); !c) return std::unexpected(std::move(c.error()));
  // Last, because it aligns the audio and sets the decoders' target, which would be stale if slow
  // composing followed.
  if (auto settled = settle_before_commit(worker, plan, result); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  return result;
}

// What the commit replaced, released once the new frame is with the presenter: a long plan's
// records and the sources' threads take a while to go.
struct ReplacedState {
  std::optional<PlaybackPlan> plan;
  LayerSourceKeys slots;
  std::unique_ptr<SourceSet> sources;
  std::vector<PreparedLayerSource> displayed;
  std::map<std::int64_t, CachedFrame> cached;
  std::vector<AudioPlayerEntry> players;
};

}  // namespace

Sampled<void> apply_session_document(CanvasWorkerState& worker, PlaybackPlan plan, const std::atomic<bool>* cancel,
                                     const playback_contract::PlanChange* change) {
  ReplacedState replaced;  // declared first: released last
  // A failure up to here returns with the installed plan, sources and players still in the worker.
  auto built = build_installation(worker, plan, cancel, change);
  if (!built) return std::unexpected(std::move(built.error()));
  auto& result = *built;
  // Read before result.rate overwrites it; the end of the function uses it to choose between
  // playing and paused.
  const float old_rate = worker.rate;
  // Players that serve the new plan as well are neither paused nor exchanged, so their sound does
  // not break off.
  if (!result.keeps_players) pause_audio_players(worker);
  worker.interactive.reset();
  if (!result.keeps_players) replaced.players = std::exchange(worker.audio_players, std::move(result.players));
  replaced.slots = std::exchange(worker.slot_table, std::move(result.slots));
  // Called while the installed set still exists, as the new set may have taken sources over from
  // it.
  result.sources->commit();
  replaced.sources = std::exchange(worker.sources, std::move(result.sources));
  worker.active_layers = layer_ids(result.prepared);
  replaced.displayed = std::exchange(worker.displayed_sources, std::move(result.prepared));
  worker.has_layer_records = true;
  replaced.cached = std::exchange(worker.cached_frames, std::move(result.warmup));
  worker.position = result.position;
  worker.displayed_time = result.position;
  // The clock restarts at the commit, so the time spent building the plan is not played over.
  worker.anchor_instant = now_of(worker);
  replaced.plan = std::exchange(worker.plan, std::move(plan));
  worker.last_presented_index = -1;
  // Submitted after all fields belong to the new plan. The replaced parts stay in the local struct
  // until the function returns.
  if (result.first_frame) {
    if (auto submitted = submit_presenter_frame(*worker.shared, std::move(result.first_frame)); !submitted) {
      return submitted;
    }
  }
  worker.rate = result.rate;
  if (old_rate > 0.0F) {
    // The presenter still has the old plan's anchor and duration and must be given the new ones.
    if (auto clock = start_presenter_clock(worker); !clock) return clock;
  }
  const auto kind = old_rate > 0.0F ? PlaybackState::Kind::playing : PlaybackState::Kind::paused;
  set_playback_state(worker, PlaybackState{kind, worker.plan->revision, std::nullopt});
  worker.services.audio->reset_scrub();  // the cached scrub audio belongs to the old plan
  return {};
}

// ---- recovery and configuration ---------------------------------------------------------------

Sampled<void> recover_session(std::unique_ptr<CanvasWorkerState>& worker) {
  if (!worker->plan) return std::unexpected(runtime_error("No plan to recover"));
  // A copy, because the installation consumes its plan and the old worker must keep its own in
  // case recovery fails.
  auto plan = *worker->plan;
  if (!worker->suspension_reasons.empty()) return std::unexpected(runtime_error("Preview is still suspended"));
  // A new state has neither the recovery demand nor the old canvas and sources. The shared record,
  // services and close signal stay the same, so other holders of them notice no change.
  auto fresh = new_canvas_worker_state(worker->shared, worker->services, worker->closed);
  fresh->configuration = worker->configuration;
  fresh->position = worker->position;
  fresh->requested_rate = worker->requested_rate;
  if (auto installed = apply_session_document(*fresh, std::move(plan)); !installed) return installed;
  // Moved only after the installation succeeded, so on failure the old worker can still reach its
  // observers. The installation's own events therefore went to nobody, and the state is announced
  // again below.
  fresh->observers = std::move(worker->observers);
  fresh->device_loss_generation = worker->device_loss_generation;
  fresh->interruption_reason = worker->interruption_reason;
  set_playback_state(*fresh, PlaybackState{PlaybackState::Kind::paused, fresh->plan->revision, std::nullopt});
  notify_state_observers(*fresh,
                         LifecycleEvent{{}, false, false, fresh->interruption_reason, fresh->device_loss_generation});
  // The old worker is released here, after its last use; before this line any failure leaves it in
  // charge.
  worker = std::move(fresh);
  return {};
}

// Changes nothing, so a refused configuration leaves the current one whole. The lower bound of 1
// Hz also keeps the period that periodic_playback_work derives from the frequency finite.
Sampled<void> check_preview_configuration(const PreviewConfiguration& configuration) {
  const double frequency = configuration.position_update_frequency;
  if (!std::isfinite(frequency) || frequency < 1.0 || frequency > 120.0) {
    return std::unexpected(runtime_error("Position frequency must be between 1 and 120 Hz"));
  }
  if (configuration.quality != PreviewQuality::balanced || configuration.media_mode != PreviewMediaMode::automatic ||
      !configuration.allows_proxy_fallback_to_original) {
    return std::unexpected(playback_contract::not_implemented_error("preview.configuration"));
  }
  const auto& limit = configuration.maximum_resolution;
  // Without a limit no bound applies. Both edges are allowed: a side of 8192 passes and 8193 is
  // refused.
  if (limit && (limit->width < 1 || limit->width > 8192 || limit->height < 1 || limit->height > 8192)) {
    return std::unexpected(runtime_error("Preview maximum resolution must be within 1..8192"));
  }
  return {};
}

Sampled<void> configure_preview(CanvasWorkerState& worker, const PreviewConfiguration& configuration) {
  if (auto checked = check_preview_configuration(configuration); !checked) return checked;
  const auto& limit = configuration.maximum_resolution;
  // A copy, since the next line overwrites the original that the comparison needs.
  const auto previous = worker.configuration.maximum_resolution;
  worker.configuration = configuration;
  const bool same = previous.has_value() == limit.has_value() &&
                    (!limit || (previous->width == limit->width && previous->height == limit->height));
  // Other settings take effect just by being stored; only a new size makes composed frames
  // useless.
  if (same) return {};

  const Time t = current_playback_time(worker);
  stop_presentation(worker);
  // These frames were composed at the old size and would show a change of size when playback
  // reached them.
  worker.cached_frames.clear();
  // Only an active interactive transform keeps its prepared sources over a new size.
  const bool interactive = worker.interactive && worker.interactive->token;
  if (!interactive) worker.interactive.reset();
  if (worker.canvas) worker.canvas->preview_size_limit = limit;
  if (interactive || !worker.plan) return {};
  // A paused session only needs its current frame at the new size. A running one seeks to the time
  // taken above, which also rebuilds the preroll that was just discarded.
  if (worker.rate <= 0.0F) return recompose_current_frame(worker);
  return seek_session(worker, t);
}

// ---- periodic work ----------------------------------------------------------------------------

namespace {

// Ends playback after an error in the periodic work. The failure handler runs while the rate is
// still set, because on a lost device it reads the moving position; only then is the rate set to
// zero.
void fail_playback(CanvasWorkerState& worker, const RuntimeError& error) {
  stop_presentation(worker);
  handle_command_failure(worker, error);
  pause_audio_players(worker);
  worker.rate = 0.0F;
  set_playback_state(worker, PlaybackState{PlaybackState::Kind::failed, 0, error});
}

// Steps 10 and 11: presentation bookkeeping and the frame pipeline.
Sampled<void> run_frame_pipeline(CanvasWorkerState& worker) {
  // Advances playback by at most one finished job and one new request per call, so the command
  // thread soon gets back to its queue. The sync comes first, since shown frames free places in
  // the pending list.
  if (auto synced = sync_presentation(worker, false); !synced) return synced;
  const auto& plan = *worker.plan;
  if (worker.pending_presentations.size() >= kPendingPresentationLimit) return {};
  if (auto& job = worker.pending_job) {
    if (job->decodes) {
      auto ready = job->decodes->poll();
      if (!ready) return std::unexpected(std::move(ready.error()));
      // Decoders still at work are no error; the job stays, and a later call polls it again.
      if (!*ready) return {};
    }
    // Taken out of the worker before it is used, so an error below cannot leave a spent job to be
    // run again.
    auto taken = std::move(*job);
    worker.pending_job.reset();
    if (!worker.canvas || !worker.sources) return std::unexpected(canvas_worker_unavailable_error());
    SessionDecodeWaiter waiter(worker, detail::control_pending(worker));
    auto sources = worker.services.source->prepare_layer_sources(*worker.sources, plan, taken.time, taken.decodes.get(),
                                                                 *worker.canvas, DecodeMode::playback, waiter);
    if (!sources) return std::unexpected(std::move(sources.error()));
    auto frame = compose_frame_throttled(worker, *worker.canvas, taken.time, *sources);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (auto s = schedule_frame(*worker.shared, ScheduledFrame{*frame, taken.index, taken.time}); !s) return s;
    worker.pending_presentations.push_back(PendingPresentation{std::move(*sources), *frame, taken.index, taken.time});
    // Decoding and composing may have taken long enough for the frame to be due, so it is
    // presented now, and its place may come free for the test below.
    if (auto synced = sync_presentation(worker, false); !synced) return synced;
  }
  // Asked again because a command may have arrived meanwhile. The next request is then left
  // unmade, so the command runs sooner.
  if (worker.pending_commands->load() != 0 || worker.pending_presentations.size() >= kPendingPresentationLimit) {
    return {};
  }
  const Time t3 = current_playback_time(worker);
  auto i = frame_index_floor(plan.frame_duration, t3);
  if (!i) return std::unexpected(std::move(i.error()));
  // The largest of three wins: the next index not yet requested, the frame the clock is on, and
  // the one after the last shown. With 10 next, the clock on 14 and 9 shown last, it picks 14;
  // present_due_frames later counts the skipped 10 to 13 as 4 dropped.
  const std::int64_t n = std::max(
      {worker.next_frame_index.value_or(0), *i, checked::saturating_add(worker.last_presented_index, std::int64_t{1})});
  auto frame_time = frame_time_at(plan.frame_duration, n, runtime_error("Preview frame time overflow"));
  if (!frame_time) return std::unexpected(std::move(frame_time.error()));
  // Nothing to do at the end of the plan or too far ahead: with the clock at 1.0 s a frame at 1.25
  // s waits, as it lies beyond 1.2 s.
  if (!earlier(*frame_time, plan.duration) || seconds(*frame_time) > seconds(t3) + kLookAheadSeconds) return {};
  // Moved on before the request is made, so this index is not chosen twice.
  worker.next_frame_index = checked::saturating_add(n, std::int64_t{1});
  if (auto cached = worker.cached_frames.find(n); cached != worker.cached_frames.end()) {
    auto frame = std::move(cached->second.frame);
    worker.cached_frames.erase(cached);
    if (auto s = schedule_frame(*worker.shared, ScheduledFrame{frame, n, *frame_time}); !s) return s;
    // Cached frames go in without sources, which later makes sync_presentation clear
    // has_layer_records.
    worker.pending_presentations.push_back(PendingPresentation{std::nullopt, std::move(frame), n, *frame_time});
    return {};
  }
  if (!worker.sources) return std::unexpected(canvas_worker_unavailable_error());
  auto decodes =
      worker.services.source->request_frame_decodes(*worker.sources, plan, *frame_time, DecodeMode::playback);
  if (!decodes) return std::unexpected(std::move(decodes.error()));
  worker.pending_job = PendingFrameJob{*frame_time, n, std::move(*decodes)};
  // Lets finished decodes wake the command loop at once instead of leaving the job until the next
  // periodic call.
  if (worker.pending_job->decodes && worker.wake_loop) worker.pending_job->decodes->set_notify(worker.wake_loop);
  return {};
}

}  // namespace

void periodic_playback_work(CanvasWorkerState& worker) {
  if (worker.rate == 0.0F) return;
  const Time t = current_playback_time(worker);
  if (!worker.plan) return fail_playback(worker, no_plan_error());
  // The end is tested before the waiting commands, so reaching it is reported even when a command
  // is queued. The pause comes before the ended event, so observers of that event find the session
  // already stopped.
  if (!earlier(t, worker.plan->duration)) {
    if (auto paused = pause_playback(worker); !paused) return fail_playback(worker, paused.error());
    notify_state_observers(worker, EndedEvent{});
    return;
  }
  // The waiting command may change position, rate or plan, so no audio or frame work is spent on
  // the present ones.
  if (worker.pending_commands->load() != 0) return;
  {
    auto span = begin_span("audio.sync");
    const auto now = now_of(worker);
    // Audio is checked on each call but asked to resync only every 500 ms. The instant is stored
    // before the attempt, so the period runs from one attempt to the next.
    const bool resync = now - worker.audio_sync_instant >= kAudioResyncPeriod;
    if (resync) worker.audio_sync_instant = now;
    if (auto audio = align_audio(worker, current_playback_time(worker), worker.rate, false, resync); !audio) {
      return fail_playback(worker, audio.error());
    }
  }
  {
    auto guard = worker.shared->record.lock();
    if (!guard) return fail_playback(worker, canvas_worker_unavailable_error());
    auto& clock = (*guard)->clock;
    // A cancelled pipeline below stops the presentation and with it this clock. It is set again
    // here from the worker's anchor, which kept running, so playback resumes at the right time.
    if (!clock.anchor_instant) {
      clock = PresenterClock{worker.anchor_instant, worker.position, worker.plan->duration, worker.rate};
    }
  }
  if (auto pipeline = run_frame_pipeline(worker); !pipeline) {
    // A control command interrupted the decoding. The queued frames are dropped, but the rate
    // stays, and a later call carries on if the command did not stop playback.
    if (pipeline.error().code == ErrorCode::cancelled) {
      stop_presentation(worker);
    } else {
      return fail_playback(worker, pipeline.error());
    }
  }
  const auto now = now_of(worker);
  // The configured frequency gives the shortest time between position events: at 120 Hz about 8.3
  // ms. Events are sent only from this function's calls, so they can also come less often.
  const auto period = std::chrono::duration<double>(1.0 / worker.configuration.position_update_frequency);
  if (now - worker.last_position_event >= period) {
    notify_state_observers(worker, PositionEvent{t});
    worker.last_position_event = now;
  }
}

}  // namespace velmor::runtime
