// The session object: its two threads, the command round trip, closing, and the queries that
// read the shared record without entering the command thread.

#include <velmor_runtime/canvas_session.hpp>

#include <limits>
#include <pthread.h>

#include <velmor_base/checked.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_runtime/media_canvas_source.hpp>

namespace velmor::runtime {

namespace {

// Runs a canvas session on two threads: a worker that owns the CanvasWorkerState and executes
// queued closures one at a time, and a presenter that runs until its stop flag is set. Public
// operations go through send_command, which queues a closure and blocks until the worker has
// answered; skim instead queues a drain and returns at once. Queries read the shared record under
// its lock and do not wait for the worker. Closing shuts the command channel, joins both threads
// and only then puts the record in its final state.
constexpr auto kLoopPeriod = std::chrono::milliseconds(2);

// The result is discarded, so a thread whose name cannot be set still runs.
void name_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

// Body of the worker thread. It holds the channel and the shared state by shared pointer, but
// finished points into the session, which must therefore join this thread before it is destroyed.
void run_canvas_worker(std::shared_ptr<CommandChannel> commands, std::shared_ptr<CanvasSharedState> shared,
                       CanvasSessionServices services, std::shared_ptr<SessionWake> closed, bool presenter_failed,
                       std::atomic<bool>* finished) {
  name_thread("velmor-canvas");
  auto worker = new_canvas_worker_state(shared, std::move(services), std::move(closed));
  // Lets code that holds only the worker state wake the command channel.
  worker->wake_loop = [commands] { commands->wake(); };
  // Set before the first snapshot is published and before any command can run.
  if (presenter_failed) worker->stored_failure = canvas_worker_unavailable_error();
  publish_playback_snapshot(*worker);
  auto& clock = *shared->clock;
  while (true) {
    const auto now = clock.now();
    std::optional<Instant> deadline;
    // Near the end of the clock's range the addition would overflow, so the wait then has no
    // deadline. A reading one millisecond below the maximum, for example, is within the
    // two-millisecond period and gets none.
    if (now <= Instant::max() - kLoopPeriod) deadline = now + kLoopPeriod;
    auto received = commands->receive_until(clock, deadline);
    // An empty outer result ends the thread. An empty inner one means that no command came, and
    // only the periodic work below runs.
    if (!received) break;
    // The command receives the owning pointer by reference and may replace the state, so the lines
    // below dereference it afresh. A reference to the state must not be kept across this call.
    if (*received) (**received)(worker);
    periodic_playback_work(*worker);
    publish_playback_snapshot(*worker);
  }
  // The interactive sources go and the players are paused while the state still exists. The state
  // is then destroyed on this thread, and finished is set last, once nothing is left to tear down.
  worker->interactive.reset();
  pause_audio_players(*worker);
  worker.reset();
  commands->close_receiver();
  finished->store(true);
}

// Fills in only the services the caller left empty. The default audio is the silent one at the end
// of the file.
CanvasSessionServices with_defaults(CanvasSessionServices services) {
  if (!services.clock) services.clock = gpu::steady_wait_clock();
  if (!services.source) services.source = media_canvas_source();
  if (!services.audio) services.audio = unavailable_preview_audio();
  return services;
}

}  // namespace

// Defaults come first because the shared state is built from the clock. The wake channel is stored
// in the record before either thread starts. A thread that cannot be started does not make the
// constructor throw; the session exists and reports itself as unavailable.
CanvasSession::CanvasSession(CanvasSessionServices services) {
  services = with_defaults(std::move(services));
  shared_ = std::make_shared<CanvasSharedState>(services.clock);
  commands_ = std::make_shared<CommandChannel>();
  presenter_wake_ = std::make_shared<WakeChannel>();
  if (auto guard = shared_->record.lock()) {
    (*guard)->presenter_wake = presenter_wake_;
    skim_ = (*guard)->skim;
  }
  bool presenter_failed = false;
  try {
    presenter_ = std::thread([shared = shared_, wake = presenter_wake_, stop = presenter_stop_] {
      name_thread("velmor-present");
      run_presenter(shared, wake, stop);
    });
  } catch (const std::system_error&) {
    // Passed to the worker, which starts with this as its stored failure.
    presenter_failed = true;
  }
  // In this mode the receiver is closed at once and the worker counts as finished, so
  // query_snapshot reports it as unavailable. The presenter runs all the same.
  if (services.without_command_thread) {
    commands_->close_receiver();
    worker_finished_.store(true);
    return;
  }
  try {
    worker_ = std::thread(run_canvas_worker, commands_, shared_, std::move(services), closed_, presenter_failed,
                          &worker_finished_);
  } catch (const std::system_error&) {
    // Leaves the session in the same state as one made without a command thread.
    commands_->close_receiver();
    worker_finished_.store(true);
  }
}

CanvasSession::~CanvasSession() { close(); }

// May be called repeatedly: later calls find no channel and no joinable thread, and write the
// final state again. The mutex is held through the joins, so a command arriving meanwhile waits
// and then learns that the session is closed. It must not be called from the worker or the
// presenter, which would have to join itself.
void CanvasSession::close() {
  std::lock_guard close_lock(close_mutex_);
  if (commands_) {
    closed_->close();
    // The count is raised here and not lowered again, so it stays above zero and looks like a
    // command that is still waiting.
    if (auto guard = shared_->record.lock()) {
      (*guard)->pending_commands->fetch_add(1);
      (*guard)->signal->close();
    }
    // The empty pointer is what tells send_command and skim that the session is closed. The worker
    // has its own reference, so the channel outlives this reset.
    commands_->close_sender();
    commands_.reset();
  }
  if (auto guard = shared_->record.lock()) reset_skim_state(*(*guard)->skim);
  // The flag is set before the wake. In the reverse order the presenter could wake, find no stop
  // request and sleep again, and the join would not return.
  presenter_stop_->store(true);
  presenter_wake_->wake();
  if (presenter_.joinable()) presenter_.join();
  if (worker_.joinable()) worker_.join();
  // Both threads have ended by now, so neither can overwrite the values set here.
  if (auto guard = shared_->record.lock()) {
    auto& record = **guard;
    record.state = PlaybackState{PlaybackState::Kind::closed, 0, std::nullopt};
    record.latest = FrameHandle();
    record.in_flight.clear();
    record.scopes.drop_cache();
    record.scopes.configure(std::nullopt);
    // The last position is kept, but with running false it is no longer extrapolated.
    if (record.snapshot) {
      record.snapshot->rate = 0.0F;
      record.snapshot->running = false;
    }
  }
}

// Runs the body on the worker and returns its result. The caller blocks until then, so calling
// this from within a command would wait for a thread that is itself waiting. Neither lock is held
// during the wait.
Sampled<void> CanvasSession::send_command(
    std::move_only_function<Sampled<void>(std::unique_ptr<CanvasWorkerState>&)> body) {
  std::shared_ptr<PendingCounter> pending;
  {
    auto guard = shared_->record.lock();
    if (!guard) return std::unexpected(canvas_worker_unavailable_error());
    pending = (*guard)->pending_commands;
  }
  std::shared_ptr<CommandChannel> commands;
  {
    std::lock_guard close_lock(close_mutex_);
    commands = commands_;
  }
  if (!commands) return std::unexpected(session_closed_error());
  std::promise<Sampled<void>> reply;
  auto answer = reply.get_future();
  // Counted before sending, because the worker may take the command at once and lower the count
  // before this thread raised it.
  pending->fetch_add(1);
  const bool sent = commands->send(
      [body = std::move(body), reply = std::move(reply)](std::unique_ptr<CanvasWorkerState>& worker) mutable {
        // Presentation stops before the body touches the state.
        stop_presentation(*worker);
        // Lowered before the body runs, so the count covers waiting commands only: with one
        // running and one queued it is 1.
        worker->pending_commands->fetch_sub(1);
        auto result = body(worker);
        // The failure is handled before the snapshot is published, and the snapshot before the
        // reply. A caller that gets its answer can therefore read a record that already reflects
        // the command.
        if (!result) handle_command_failure(*worker, result.error());
        publish_playback_snapshot(*worker);
        reply.set_value(std::move(result));
      });
  if (!sent) {
    // The closure will not run, so its count is taken back here.
    pending->fetch_sub(1);
    return std::unexpected(canvas_worker_unavailable_error());
  }
  try {
    // If the queued closure is destroyed without running, its promise breaks and get throws, which
    // is reported as an unavailable worker.
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(canvas_worker_unavailable_error());
  }
}

Sampled<void> CanvasSession::play() {
  return send_command([](auto& worker) { return start_playback(*worker); });
}

Sampled<void> CanvasSession::pause() {
  return send_command([](auto& worker) { return pause_playback(*worker); });
}

// Unlike most commands this hands over the owning pointer itself, so recovery can replace the
// whole worker state.
Sampled<void> CanvasSession::recover() {
  return send_command([](auto& worker) { return recover_session(worker); });
}

// The runtime qualifier is needed here and in similar methods, since the bare name would find the
// member function instead.
Sampled<void> CanvasSession::set_rate(float rate) {
  return send_command([rate](auto& worker) { return runtime::set_rate(*worker, rate); });
}

Sampled<void> CanvasSession::seek(Time time) {
  auto span = playback_contract::begin_span("seek.command");
  return send_command([time](auto& worker) { return seek_session(*worker, time); });
}

// The plan is copied into the closure, which is mutable so that the copy can be moved on to the
// worker without touching the caller's plan.
Sampled<void> CanvasSession::install_plan(const PlaybackPlan& plan) {
  return send_command([plan](auto& worker) mutable { return apply_session_document(*worker, std::move(plan)); });
}

// The closure shares ownership of the flag, which keeps the raw pointer valid for as long as the
// command runs.
Sampled<void> CanvasSession::install_plan(const PlaybackPlan& plan, std::shared_ptr<std::atomic<bool>> cancel) {
  return send_command([plan, cancel = std::move(cancel)](auto& worker) mutable {
    return apply_session_document(*worker, std::move(plan), cancel.get());
  });
}

Sampled<void> CanvasSession::install_patched_plan(const PlaybackPlan& plan, playback_contract::PlanChange change) {
  // The change lives in the closure, so the pointer passed below is good only during the call.
  return send_command([plan, change = std::move(change)](auto& worker) mutable {
    return apply_session_document(*worker, std::move(plan), nullptr, &change);
  });
}

Sampled<void> CanvasSession::configure_preview(const PreviewConfiguration& configuration) {
  return send_command([configuration](auto& worker) { return runtime::configure_preview(*worker, configuration); });
}

// The shared skim state is begun only after the worker has accepted the command, so a refused
// start leaves it as it was.
Sampled<void> CanvasSession::begin_skimming(bool audible) {
  auto begun = send_command([audible](auto& worker) { return runtime::begin_skimming(*worker, audible); });
  if (!begun) return begun;
  auto guard = shared_->record.lock();
  if (!guard) return std::unexpected(canvas_worker_unavailable_error());
  (void)begin_skim_state(*(*guard)->skim);
  return {};
}

Sampled<void> CanvasSession::end_skimming(Time time) {
  std::shared_ptr<SkimControl> skim;
  {
    auto guard = shared_->record.lock();
    if (!guard) return std::unexpected(canvas_worker_unavailable_error());
    skim = (*guard)->skim;
  }
  // Marked before the command is queued, so the skim is already ending while the command waits its
  // turn.
  if (!mark_skim_ending(*skim, time)) return std::unexpected(canvas_worker_unavailable_error());
  auto ended = send_command([time](auto& worker) { return runtime::end_skimming(*worker, time); });
  // Reset whether or not the command succeeded, so a failed end does not leave the skim active.
  reset_skim_state(*skim);
  return ended;
}

// A skim of a burst costs two short lock holds: the session lock (only to refuse a broken one)
// and the request lock. Only the skim that finds no drain scheduled sends one.
Sampled<void> CanvasSession::skim(Time time) {
  if (closed()) return std::unexpected(session_closed_error());
  if (!shared_->record.lock()) return std::unexpected(canvas_worker_unavailable_error());
  // A skim without a prior begin starts one without sound, which costs a full round trip to the
  // worker.
  if (!skim_->active.load()) {
    if (auto begun = begin_skimming(false); !begun) return begun;
  }
  const auto stored = store_skim_request(*skim_, time);
  if (!stored) return std::unexpected(canvas_worker_unavailable_error());
  // The outer result reports a broken lock, the inner one a skim that is not active, for instance
  // because it ended after the check above.
  if (!*stored) return std::unexpected(playback_contract::runtime_error("Skimming has not begun"));
  // The queued or running drain takes the newest request.
  if (skim_->worker_scheduled.load() || skim_->worker_scheduled.exchange(true)) return {};
  std::shared_ptr<CommandChannel> commands;
  {
    std::lock_guard close_lock(close_mutex_);
    commands = commands_;
  }
  if (!commands) {
    // The flag must be cleared on this and the next failure. Left set, it would make later skims
    // return success while no drain is coming.
    skim_->worker_scheduled.store(false);
    return std::unexpected(session_closed_error());
  }
  // Sent without a reply and without raising the pending count, so the caller does not wait for
  // the frame.
  if (!commands->send(
          [skim = skim_](std::unique_ptr<CanvasWorkerState>& worker) { drain_skim_requests(*worker, skim); })) {
    skim_->worker_scheduled.store(false);
    return std::unexpected(canvas_worker_unavailable_error());
  }
  return {};
}

Sampled<void> CanvasSession::prepare_interactive_transform(std::uint64_t revision, Time time) {
  return send_command(
      [revision, time](auto& worker) { return runtime::prepare_interactive_frame(*worker, revision, time); });
}

Sampled<void> CanvasSession::begin_interactive_transform(std::string token, std::uint64_t revision,
                                                         std::optional<Time> time) {
  return send_command([token = std::move(token), revision, time](auto& worker) {
    return runtime::begin_interactive_transform(*worker, token, revision, time);
  });
}

Sampled<void> CanvasSession::update_interactive_transform(std::string token,
                                                          std::vector<InteractiveTransform> transforms) {
  return send_command([token = std::move(token), transforms = std::move(transforms)](auto& worker) {
    return runtime::update_interactive_transform(*worker, token, transforms);
  });
}

Sampled<void> CanvasSession::end_interactive_transform(std::string token) {
  return send_command(
      [token = std::move(token)](auto& worker) { return runtime::end_interactive_transform(*worker, token); });
}

Sampled<void> CanvasSession::renderer_seek(Time time, std::shared_ptr<std::atomic<bool>> cancel) {
  return send_command([time, cancel = std::move(cancel)](auto& worker) {
    return exact_seek(*worker, time, SeekVariant{SeekVariant::Kind::renderer, cancel.get(), nullptr});
  });
}

Sampled<std::shared_ptr<EventChannel>> CanvasSession::subscribe(std::size_t capacity) {
  auto channel = std::make_shared<EventChannel>(capacity);
  // The observer list is changed on the worker thread like the rest of its state, so it needs no
  // lock of its own here.
  auto added = send_command([channel](auto& worker) -> Sampled<void> {
    worker->observers.push_back(channel);
    return {};
  });
  if (!added) return std::unexpected(std::move(added.error()));
  return channel;
}

// Advances the anchored position by the time since the anchor at the snapshot's rate, and stops at
// the plan's end.
Time extrapolated_position(const PlaybackSnapshot& snapshot, Instant now) {
  const double elapsed = std::chrono::duration<double>(now - snapshot.anchor_instant).count();
  const std::int64_t ticks = clock_position_ticks(snapshot.anchored_position, elapsed, snapshot.rate);
  const auto& end = snapshot.end_time;
  // Compares the end with the ticks by cross-multiplying in 128 bits, which avoids rounding and
  // overflow. With an end of 10/1 and eleven seconds' worth of ticks, 10 is less than 11, so the
  // end is returned.
  if (static_cast<checked::i128>(end.numerator) * kTicksPerSecond <
      static_cast<checked::i128>(ticks) * end.denominator) {
    return end;
  }
  return Time{ticks, static_cast<std::uint32_t>(kTicksPerSecond)};
}

// A closed session is tested first, so it reports that rather than an unavailable worker. Before
// the first snapshot the result is all zeros.
Sampled<CanvasSnapshot> CanvasSession::query_snapshot() const {
  if (closed()) return std::unexpected(session_closed_error());
  if (worker_finished_.load()) return std::unexpected(canvas_worker_unavailable_error());
  auto guard = shared_->record.lock();
  if (!guard) return std::unexpected(canvas_worker_unavailable_error());
  const auto& record = **guard;
  CanvasSnapshot result{Time{0, 1}, 0.0F, 0, 0, 0.0, 0};
  if (const auto& snapshot = record.snapshot) {
    // While running, the position is computed from the anchor at the moment of the query;
    // otherwise the stored one is exact.
    result.position = snapshot->running ? extrapolated_position(*snapshot, shared_->clock->now()) : snapshot->position;
    result.rate = snapshot->rate;
    result.presented_video_frame_count = snapshot->presented;
    result.dropped_video_frame_count = snapshot->dropped;
    result.maximum_video_frame_gap_ms = snapshot->largest_gap_ms;
    result.maximum_video_frame_gap_after_frame = snapshot->presented_at_largest_gap;
  }
  // These counters replace the ones from the snapshot when present, while position and rate still
  // come from the snapshot.
  if (const auto& stats = record.stats) {
    result.presented_video_frame_count = stats->presented;
    result.dropped_video_frame_count = stats->dropped;
    result.maximum_video_frame_gap_ms = stats->largest_gap_ms;
    result.maximum_video_frame_gap_after_frame = stats->presented_at_largest_gap;
  }
  return result;
}

// There is no error return here, so a broken lock is reported as a failed state.
PlaybackState CanvasSession::playback_state() const {
  auto guard = shared_->record.lock();
  if (!guard) return PlaybackState{PlaybackState::Kind::failed, 0, canvas_worker_unavailable_error()};
  return (*guard)->state;
}

std::shared_ptr<FrameSignal> CanvasSession::frame_signal() const {
  auto guard = shared_->record.lock();
  if (!guard) return nullptr;
  return (*guard)->signal;
}

// ---- shipped media side -----------------------------------------------------------------------

namespace {

// Stand-by audio that resolves no tracks and cannot prepare or load anything. With it,
// build_audio_players fails for any plan that has audio: a lone plain layer finds no track, and
// two layers get the not-implemented error.
class SilentPreviewAudio final : public PreviewAudio {
 public:
  bool plays() const override { return false; }
  Sampled<ResolvedAudioTracks> resolve_audio_tracks(const PlaybackPlan&) override { return ResolvedAudioTracks(); }
  Sampled<PreparedAudioFile> prepare_preview_audio(const PlaybackPlan&, Time) override { return unavailable(); }
  Sampled<PreparedAudioFile> schedule_backend_assessment(const PlaybackPlan&) override { return unavailable(); }
  std::expected<std::unique_ptr<MediaPlayer>, PlayerError> load_player(const std::string&, std::int32_t) override {
    return std::unexpected(PlayerError{"preview.audio is not implemented on Windows", 0});
  }
  Sampled<void> open_mixed_preview_source(std::vector<AudioPlayerEntry>&, Time, float, bool, bool) override {
    return {};
  }

 private:
  static Sampled<PreparedAudioFile> unavailable() {
    return std::unexpected(playback_contract::not_implemented_error("preview.audio"));
  }
};

}  // namespace

std::shared_ptr<PreviewAudio> unavailable_preview_audio() { return std::make_shared<SilentPreviewAudio>(); }

}  // namespace velmor::runtime
