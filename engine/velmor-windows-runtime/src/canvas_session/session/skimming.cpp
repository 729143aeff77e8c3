// The skimming bodies of the command thread: begin, the drain of coalesced skim requests, end
// with its wait for the final frame, and the readiness test of a skimmed frame.

#include <thread>

#include "worker_support.hpp"
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {

using playback_contract::ErrorCode;

namespace {

constexpr auto kEndFrameWaitLimit = std::chrono::seconds(2);
constexpr auto kEndFrameWaitStep = std::chrono::milliseconds(1);

using detail::now_of;

// The frames still in flight published as they finish: the presenter's step, done here.
Sampled<void> wait_for_end_frame(CanvasWorkerState& worker) {
  const auto start = now_of(worker);
  while (true) {
    std::size_t left = 0;
    {
      auto guard = worker.shared->record.lock();
      if (!guard) return std::unexpected(canvas_worker_unavailable_error());
      auto& record = **guard;
      // The lock is held for one poll at a time and released before the sleep, so the presenter
      // thread can work on the same queue in between.
      auto taken = take_presentable_frame(record.in_flight);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken) publish_frame(record, std::move(*taken));
      left = record.in_flight.size();
    }
    if (left == 0) return {};
    // Tested after the poll, so a frame that finished just before the limit still counts.
    if (now_of(worker) - start > kEndFrameWaitLimit) return std::unexpected(canvas_worker_unavailable_error());
    std::this_thread::sleep_for(kEndFrameWaitStep);
  }
}

}  // namespace

// Besides answering, this steers the decoders to the newest skim target on each call, even when
// the ticket turns out to be outdated. True means that work on the ticket should be given up.
bool video_readiness_expired(CanvasWorkerState& worker, const SkimReadiness& wait) {
  const auto target = skim_target(*wait.skim);
  auto verdict = DecodeTargetVerdict::none;
  if (worker.sources && worker.plan) {
    verdict = worker.services.source->retarget_skim_decoders(*worker.sources, *worker.plan, target);
  }
  if (!skim_ticket_is_current(*wait.skim, wait.request)) return true;
  // With no newer target, or one at the same time, the request is still the wanted one and may
  // take as long as it needs. The same holds once result_shown is set.
  if (!target || same_skim_time(*target, wait.request.time) || wait.result_shown) return false;
  const auto waited = now_of(worker) - wait.started;
  switch (verdict) {
    case DecodeTargetVerdict::reached:
      return false;
    // A newer target exists from here on: decoders that have reached it let the request finish,
    // otherwise it gets a limited time.
    case DecodeTargetVerdict::behind:
      return waited >= kSkimBehindLimit;
    case DecodeTargetVerdict::none:
      return waited >= kSkimUndecodedLimit;
  }
  return false;
}

// Negative times become 0, and times at or past the end move to the frame boundary before it. A
// zero denominator passes unchanged, and exact_seek refuses it.
Sampled<Time> skim_time_in_plan(const CanvasWorkerState& worker, Time time) {
  if (!worker.plan || time.denominator == 0) return time;
  if (time.numerator < 0) return Time{0, 1};
  const auto& plan = *worker.plan;
  if (compare_times(time, plan.duration) < 0) return time;
  return previous_frame_boundary(plan.duration, plan.frame_duration);
}

Sampled<void> begin_skimming(CanvasWorkerState& worker, bool audible) {
  if (worker.skimming) return {};
  worker.skimming = true;
  // Saved before the pause, which sets the rate to zero; end_skimming uses it to decide whether to
  // play on.
  worker.skim_saved_rate = worker.rate;
  if (auto paused = pause_playback(worker); !paused) return paused;
  worker.services.audio->set_scrub_audible(audible);
  return {};
}

Sampled<void> end_skimming(CanvasWorkerState& worker, Time requested) {
  worker.services.audio->stop_scrub();
  if (auto usable = ensure_preview_usable(worker); !usable) return usable;
  auto time = skim_time_in_plan(worker, requested);
  if (!time) return std::unexpected(std::move(time.error()));
  // When the frame at this time is already composed and its layer records are present, the seek is
  // skipped and only its completion is awaited.
  const bool shown = worker.has_layer_records && same_skim_time(worker.position, *time);
  if (!shown) {
    // An end without a begin still has to save the rate and pause first, or playback could not
    // resume below.
    if (!worker.skimming) {
      if (auto begun = begin_skimming(worker, false); !begun) return begun;
    }
    worker.services.audio->scrub_to_position(*time, worker.plan ? &*worker.plan : nullptr);
    if (auto sought = exact_seek(worker, *time, SeekVariant{SeekVariant::Kind::end_of_skimming}); !sought) {
      return sought;
    }
  }
  if (auto presented = wait_for_end_frame(worker); !presented) return presented;
  const bool was_skimming = std::exchange(worker.skimming, false);
  // Playback resumes only if it was running when skimming began. start_playback takes
  // requested_rate, so the saved value serves only as a yes or no.
  if (was_skimming && worker.skim_saved_rate > 0.0F) return start_playback(worker);
  return {};
}

// Serves the latest ticket, then looks for a newer one, until none is pending. The
// worker_scheduled flag keeps a second drain from being queued while this one runs.
void drain_skim_requests(CanvasWorkerState& worker, const std::shared_ptr<SkimControl>& skim) {
  bool result_shown = false;
  while (true) {
    Sampled<void> result;
    std::optional<SkimTicket> ticket;
    if (auto taken = take_skim_ticket(*skim); !taken) {
      result = std::unexpected(canvas_worker_unavailable_error());
    } else {
      ticket = *taken;
    }
    if (ticket) {
      skim->drain_rounds.fetch_add(1);
      const SkimReadiness readiness{skim, *ticket, now_of(worker), result_shown};
      if (video_readiness_expired(worker, readiness)) {
        // Uses the cancelled error on purpose: the branch below turns it into success, and the
        // loop moves on to the newer request.
        result = std::unexpected(preroll_superseded_error());
      } else if (!worker.skimming) {
        result = begin_skimming(worker, false);
      }
      if (result) {
        auto time = skim_time_in_plan(worker, ticket->time);
        if (!time) {
          result = std::unexpected(std::move(time.error()));
        } else {
          worker.services.audio->scrub_to_position(*time, worker.plan ? &*worker.plan : nullptr);
          result = exact_seek(worker, *time, SeekVariant{SeekVariant::Kind::skim, nullptr, &readiness});
        }
      }
      if (!result && result.error().code == ErrorCode::cancelled) {
        // Superseded: not a failure. A frame already shown for this request stays wanted.
        if (skim_ticket_is_current(*skim, *ticket)) result_shown = true;
        result = {};
      } else if (result) {
        result_shown = false;
      }
    }
    // Published after every round, failed ones included, so readers see the position the round
    // ended on.
    publish_playback_snapshot(worker);
    if (!result) {
      // This acts only on a lost device; the failed state is set below for every error.
      handle_command_failure(worker, result.error());
      set_playback_state(worker, PlaybackState{PlaybackState::Kind::failed, 0, result.error()});
      reset_skim_state(*skim);
      skim->worker_scheduled.store(false);
      return;
    }
    // Cleared before the pending test. A request arriving after the test finds the flag clear and
    // can schedule its own drain; one arriving before it is seen here.
    skim->worker_scheduled.store(false);
    const auto pending = skim_request_pending(*skim);
    if (!pending) {
      set_playback_state(worker, PlaybackState{PlaybackState::Kind::failed, 0, canvas_worker_unavailable_error()});
      return;
    }
    // Another drain may have claimed the flag since it was cleared: it serves the request then.
    if (!*pending || skim->worker_scheduled.exchange(true)) return;
  }
}

}  // namespace velmor::runtime
