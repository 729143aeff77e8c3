#pragma once
// One engine session's preview runtime: the command thread "velmor-canvas", which owns the
// worker state (plan, canvas, sources, clock) and runs commands one at a time with the periodic
// playback work between them, and the presenter thread "velmor-present", which publishes composed
// frames when they are due. Both share one `CanvasSharedRecord` under a poisoning lock; a broken
// lock reads as "Canvas worker unavailable".
//
// Every time rule reads the session's `SessionClock` (the real steady clock, or a virtual one in
// tests); nothing here sleeps on anything else. Lock order: the shared record, then the frame
// signal. No lock is held while a caller waits for the command thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <velmor_gpu/device.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>
#include <velmor_runtime/canvas_source.hpp>
#include <velmor_runtime/frame_signal.hpp>
#include <velmor_runtime/skim_control.hpp>
#include <velmor_runtime/video_scopes.hpp>

namespace velmor::runtime {

using playback_contract::PoisoningLock;
using SessionClock = gpu::WaitClock;
using Instant = SessionClock::time_point;
using FrameHandle = graphics::FrameBlockRef;

// ---- frame grid -------------------------------------------------------------------------------

// time / frame duration truncated toward zero, and the first grid index at or after time
// (quotients truncated toward zero); "Frame index overflow" beyond 64 bits.
[[nodiscard]] Sampled<std::int64_t> frame_index_floor(Time frame_duration, Time time);
[[nodiscard]] Sampled<std::int64_t> frame_index_ceil(Time frame_duration, Time time);

// ---- errors -----------------------------------------------------------------------------------

[[nodiscard]] RuntimeError session_closed_error();
[[nodiscard]] RuntimeError canvas_worker_unavailable_error();
[[nodiscard]] RuntimeError no_plan_error();
[[nodiscard]] RuntimeError preroll_superseded_error();
[[nodiscard]] RuntimeError frame_index_overflow_error();

// ---- shared record ----------------------------------------------------------------------------

struct PlaybackState {
  enum class Kind : std::uint8_t { idle, closed, preparing, ready, waiting, playing, paused, failed };
  Kind kind = Kind::idle;
  std::uint64_t revision = 0;           // preparing .. paused
  std::optional<RuntimeError> failure;  // failed
  friend bool operator==(const PlaybackState&, const PlaybackState&) = default;
};
[[nodiscard]] std::string_view playback_state_name(PlaybackState::Kind kind) noexcept;

// The playback clock the presenter runs by; no anchor instant: no clock.
struct PresenterClock {
  std::optional<Instant> anchor_instant;
  Time anchor_time;
  Time limit;
  float rate = 0.0F;
};

struct PresentationStats {
  Time last_time;
  std::int64_t last_index = -1;
  std::uint64_t presented = 0;
  std::uint64_t dropped = 0;
  double largest_gap_ms = 0.0;
  std::uint64_t presented_at_largest_gap = 0;
  std::optional<Instant> last_presentation;
};

struct ScheduledFrame {
  FrameHandle frame;  // may be empty: consumed unpublished
  std::int64_t index = 0;
  Time time;
};

// What the command thread publishes after every command for the queries.
struct PlaybackSnapshot {
  std::optional<std::uint64_t> presented;
  std::optional<std::uint64_t> dropped;
  std::optional<double> largest_gap_ms;
  std::optional<std::uint64_t> presented_at_largest_gap;
  Time position;
  Time end_time{0, 1};
  float rate = 0.0F;
  bool running = false;
  Instant anchor_instant;
  Time anchored_position;
};

// The presenter's wake channel: capacity one, messages carry nothing.
class WakeChannel {
 public:
  WakeChannel();
  ~WakeChannel();
  WakeChannel(const WakeChannel&) = delete;
  WakeChannel& operator=(const WakeChannel&) = delete;
  void wake();
  // Until a wake or `deadline` on `clock`; consumes the wake.
  void wait_until(SessionClock& clock, std::optional<Instant> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::unique_ptr<gpu::WaitTarget> target_;
  bool pending_ = false;
};

using PendingCounter = std::atomic<std::int64_t>;

// The session's closed mark with the wake-up of the command thread's decode waits: decode
// replies, the clock and the close all wake them.
class SessionWake {
 public:
  SessionWake();
  ~SessionWake();
  SessionWake(const SessionWake&) = delete;
  SessionWake& operator=(const SessionWake&) = delete;
  void close();
  [[nodiscard]] bool closed() const noexcept { return closed_.load(); }
  void notify();
  std::mutex mutex;
  std::condition_variable cv;

 private:
  std::unique_ptr<gpu::WaitTarget> target_;
  std::atomic<bool> closed_{false};
};

struct CanvasSharedRecord {
  std::optional<PlaybackSnapshot> snapshot;
  std::shared_ptr<WakeChannel> presenter_wake;
  std::deque<FrameHandle> in_flight;  // at most 3, oldest first
  std::deque<ScheduledFrame> scheduled;
  PresenterClock clock;
  std::optional<PresentationStats> stats;
  VideoScopes scopes;  // configuration and the cache of the latest frame's scopes
  PlaybackState state;
  std::shared_ptr<FrameSignal> signal;
  std::shared_ptr<PendingCounter> pending_commands;
  FrameHandle latest;
  std::uint64_t generation = 0;
  std::shared_ptr<SkimControl> skim = std::make_shared<SkimControl>();
};

struct CanvasSharedState {
  explicit CanvasSharedState(std::shared_ptr<SessionClock> session_clock);
  PoisoningLock<CanvasSharedRecord> record;
  std::shared_ptr<SessionClock> clock;
};

inline constexpr std::size_t kInFlightLimit = 3;

// ---- presentation (Parts run on either thread) -------------------------------------------------

// Publishes at once when the frame's GPU work is done, else queues it in flight (dropping the
// oldest of 3). A failed poll sets failed and is returned.
[[nodiscard]] Sampled<void> submit_presenter_frame(CanvasSharedState& shared, FrameHandle frame);
[[nodiscard]] Sampled<void> schedule_frame(CanvasSharedState& shared, ScheduledFrame frame);
// The presentation step; the caller holds the lock. Publishes at most one frame.
void present_due_frames(CanvasSharedRecord& record, Instant now);
void publish_frame(CanvasSharedRecord& record, FrameHandle frame);
// Takes the newest finished frame in flight that no unfinished one precedes; empty when none.
[[nodiscard]] Sampled<FrameHandle> take_presentable_frame(std::deque<FrameHandle>& in_flight);
[[nodiscard]] FrameHandle latest_frame(const CanvasSharedState& shared);

// The presenter thread's body; returns when `stop` is set or the lock breaks.
struct PlaybackThreadMode;
void run_presenter(std::shared_ptr<CanvasSharedState> shared, std::shared_ptr<WakeChannel> wake,
                   std::shared_ptr<std::atomic<bool>> stop);

// SCHED_RR (else a raised nice) and a 50 µs timer slack for the calling thread, undone on leave;
// each step is best effort.
struct PlaybackThreadMode {
  bool realtime = false;
  std::optional<int> previous_nice;
  std::optional<unsigned long> previous_slack;
};
[[nodiscard]] PlaybackThreadMode enter_playback_thread_mode();
void leave_playback_thread_mode(PlaybackThreadMode& mode);
// Test hook: how many presenter threads hold the mode now.
[[nodiscard]] int playback_thread_modes_held() noexcept;

// ---- events -----------------------------------------------------------------------------------

struct LifecycleEvent {
  std::vector<std::string> suspension_reasons;
  bool recovery_required = false;
  bool interrupted = false;
  std::uint8_t interruption_reason = 255;
  std::uint64_t device_loss_generation = 0;
  friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
};
struct PositionEvent {
  Time time;
  friend bool operator==(const PositionEvent&, const PositionEvent&) = default;
};
struct EndedEvent {
  friend bool operator==(const EndedEvent&, const EndedEvent&) = default;
};
using SessionEvent = std::variant<PlaybackState, LifecycleEvent, PositionEvent, EndedEvent>;

// A bounded event channel; the session keeps the sending side, a subscriber the receiving one.
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity) : capacity_(capacity) {}
  // False when the receiver is gone; a full channel drops the event and answers true.
  bool offer(const SessionEvent& event);
  [[nodiscard]] std::vector<SessionEvent> drain();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::deque<SessionEvent> events_;
  std::size_t capacity_;
  bool receiver_gone_ = false;
};

// ---- worker state -----------------------------------------------------------------------------

struct PendingPresentation {
  std::optional<std::vector<PreparedLayerSource>> sources;  // none for a cached frame
  FrameHandle frame;
  std::int64_t index = 0;
  Time time;
};

struct CachedFrame {
  FrameHandle frame;
  std::set<std::string, std::less<>> layer_sources;
};

struct PendingFrameJob {
  Time time;
  std::int64_t index = 0;
  std::unique_ptr<FrameDecodes> decodes;
};

enum class PreviewQuality : std::uint8_t { performance, balanced, quality };
enum class PreviewMediaMode : std::uint8_t { automatic, original, proxy };
struct PreviewConfiguration {
  double position_update_frequency = 30.0;
  std::optional<graphics::PreviewSizeLimit> maximum_resolution;
  bool allows_proxy_fallback_to_original = true;
  PreviewQuality quality = PreviewQuality::balanced;
  PreviewMediaMode media_mode = PreviewMediaMode::automatic;
};

inline constexpr std::chrono::seconds kDecodeWaitLimit{30};

// What a session is made with: its clock and the media side. Defaults: the steady clock, the
// media canvas source and the silent preview audio.
struct CanvasSessionServices {
  std::shared_ptr<SessionClock> clock;
  std::shared_ptr<CanvasSource> source;
  std::shared_ptr<PreviewAudio> audio;
  // Test hook: fails Media Foundation's start on the command thread with this text.
  std::optional<std::string> startup_failure;
  // Test hook: no command thread starts, as when the system refuses one.
  bool without_command_thread = false;
  // How long one preparation waits for its decode replies before it gives them up.
  std::chrono::nanoseconds decode_wait_limit = kDecodeWaitLimit;
};

// The paused frame's layer sources kept for live transforms: prepared, or active with a token.
struct InteractiveState {
  std::optional<std::string> token;
  std::vector<PreparedLayerSource> sources;
  std::uint64_t revision = 0;
  Time time;
};

inline constexpr std::size_t kPendingPresentationLimit = 6;
inline constexpr std::chrono::milliseconds kDecodeWaitStep{2};

struct CanvasWorkerState {
  std::shared_ptr<CanvasSharedState> shared;
  std::shared_ptr<PendingCounter> pending_commands;
  CanvasSessionServices services;
  std::shared_ptr<SessionWake> closed;  // closed when the session closes
  // Ends the loop's wait for a command early; a decoder calls it once a playback frame's replies
  // are in, so that the frame is composed at once instead of at the next pass.
  std::function<void()> wake_loop;

  std::optional<PlaybackPlan> plan;
  std::unique_ptr<Canvas> canvas;
  Time position{0, 1};  // the anchor time
  Instant anchor_instant;
  float rate = 0.0F;
  float requested_rate = 1.0F;

  Time displayed_time{0, 1};
  std::optional<std::int64_t> displayed_index;
  bool has_layer_records = true;
  std::vector<PreparedLayerSource> displayed_sources;
  std::map<std::int64_t, CachedFrame> cached_frames;
  std::optional<std::int64_t> next_frame_index;
  std::deque<PendingPresentation> pending_presentations;
  std::optional<PendingFrameJob> pending_job;
  std::int64_t last_presented_index = -1;
  PresentationStats worker_stats;

  LayerSourceKeys slot_table;
  std::unique_ptr<SourceSet> sources;
  std::set<std::string, std::less<>> active_layers;
  std::vector<AudioPlayerEntry> audio_players;

  PreviewConfiguration configuration;
  std::vector<std::string> suspension_reasons;
  bool recovery_required = false;
  bool interrupted = false;
  std::uint8_t interruption_reason = 255;
  std::uint64_t device_loss_generation = 0;
  std::optional<RuntimeError> stored_failure;
  std::optional<InteractiveState> interactive;
  bool skimming = false;
  float skim_saved_rate = 0.0F;  // the effective rate when skimming began
  std::vector<std::shared_ptr<EventChannel>> observers;

  Instant last_position_event;
  Instant audio_sync_instant;
};

// The defaults of a fresh state; a failed Media Foundation start becomes the stored failure.
[[nodiscard]] std::unique_ptr<CanvasWorkerState> new_canvas_worker_state(std::shared_ptr<CanvasSharedState> shared,
                                                                         CanvasSessionServices services,
                                                                         std::shared_ptr<SessionWake> closed);

// ---- worker operations (canvas thread) --------------------------------------------------------

[[nodiscard]] Time current_playback_time(const CanvasWorkerState& worker);
[[nodiscard]] Sampled<void> ensure_preview_usable(const CanvasWorkerState& worker);
void notify_state_observers(CanvasWorkerState& worker, const SessionEvent& event);
void set_playback_state(CanvasWorkerState& worker, PlaybackState state);
void publish_playback_snapshot(CanvasWorkerState& worker);
void handle_command_failure(CanvasWorkerState& worker, const RuntimeError& error);
void pause_audio_players(CanvasWorkerState& worker);
[[nodiscard]] Sampled<void> sync_presentation(CanvasWorkerState& worker, bool stop);
void stop_presentation(CanvasWorkerState& worker);
[[nodiscard]] Sampled<void> schedule_playback_frames(CanvasWorkerState& worker);
// Copies the worker's clock to the presenter, restarts the statistics and wakes it.
[[nodiscard]] Sampled<void> start_presenter_clock(CanvasWorkerState& worker);
[[nodiscard]] Sampled<void> start_playback(CanvasWorkerState& worker);
[[nodiscard]] Sampled<void> pause_playback(CanvasWorkerState& worker);
[[nodiscard]] Sampled<void> set_rate(CanvasWorkerState& worker, float rate);
[[nodiscard]] Sampled<void> seek_session(CanvasWorkerState& worker, Time time);
// Live form without `cancel`; the renderer's form with it, which opens each source only when a
// seek first shows it and composes no frame ahead (its first frame is its first seek's). With
// `change`, a patch of the session's plan already checked against the contract (see
// `CanvasSession::install_patched_plan`).
[[nodiscard]] Sampled<void> apply_session_document(CanvasWorkerState& worker, PlaybackPlan plan,
                                                   const std::atomic<bool>* cancel = nullptr,
                                                   const playback_contract::PlanChange* change = nullptr);
// Replaces `worker` by a fresh state with the plan installed again.
[[nodiscard]] Sampled<void> recover_session(std::unique_ptr<CanvasWorkerState>& worker);
// The three refusals of a configuration (frequency, unsupported modes, size), in that order.
[[nodiscard]] Sampled<void> check_preview_configuration(const PreviewConfiguration& configuration);
[[nodiscard]] Sampled<void> configure_preview(CanvasWorkerState& worker, const PreviewConfiguration& configuration);
// Whether the layers cannot play straight from their files at unit gain or below.
[[nodiscard]] bool audio_needs_mixing(const playback_contract::AudioLayers& layers);
// The players of a plan being installed (silent layers already dropped); at most 16.
[[nodiscard]] Sampled<std::vector<AudioPlayerEntry>> build_audio_players(PreviewAudio& audio, const PlaybackPlan& plan,
                                                                         Time position);
// One pass of periodic playback work (steps 3–13 of the loop).
void periodic_playback_work(CanvasWorkerState& worker);
// The readiness test of one skim request's wait for its video.
struct SkimReadiness {
  std::shared_ptr<SkimControl> skim;
  SkimTicket request;
  Instant started;
  bool result_shown = false;
};
inline constexpr std::chrono::milliseconds kSkimBehindLimit{12};
inline constexpr std::chrono::milliseconds kSkimUndecodedLimit{20};
// Retargets the decoders at the newest skim target and answers whether the request should give
// up: its ticket went stale, or a newer target waits and the decoders are behind for 12 ms, or
// no layer holds it for 20 ms.
[[nodiscard]] bool video_readiness_expired(CanvasWorkerState& worker, const SkimReadiness& wait);

// How an exact seek is cancelled and composed: the interactive seek and the renderer compose a
// one-shot frame, skimming a playback frame; the renderer checks its flag, a skim its readiness.
struct SeekVariant {
  enum class Kind : std::uint8_t { interactive, renderer, end_of_skimming, skim };
  Kind kind = Kind::interactive;
  const std::atomic<bool>* cancel = nullptr;
  const SkimReadiness* readiness = nullptr;
};
[[nodiscard]] Sampled<void> exact_seek(CanvasWorkerState& worker, Time time, const SeekVariant& variant);
// A skim time the plan can show: at or past the end the last frame start, before 0 the start.
[[nodiscard]] Sampled<Time> skim_time_in_plan(const CanvasWorkerState& worker, Time time);
[[nodiscard]] Sampled<void> begin_skimming(CanvasWorkerState& worker, bool audible);
[[nodiscard]] Sampled<void> end_skimming(CanvasWorkerState& worker, Time time);
// The skim command: serves pending requests, newest only, until none is left.
void drain_skim_requests(CanvasWorkerState& worker, const std::shared_ptr<SkimControl>& skim);

[[nodiscard]] Sampled<void> prepare_interactive_frame(CanvasWorkerState& worker, std::uint64_t revision, Time time);
[[nodiscard]] Sampled<void> begin_interactive_transform(CanvasWorkerState& worker, std::string_view token,
                                                        std::uint64_t revision, std::optional<Time> time);
[[nodiscard]] Sampled<void> update_interactive_transform(CanvasWorkerState& worker, std::string_view token,
                                                         std::span<const InteractiveTransform> transforms);
[[nodiscard]] Sampled<void> end_interactive_transform(CanvasWorkerState& worker, std::string_view token);
// The current frame composed again at the position from the kept layer sources of the shown
// frame, prepared anew (exact, at the shown frame's time) only when they are not kept; then
// handed to the presenter. "No plan" first, then "Canvas worker unavailable" without a canvas.
[[nodiscard]] Sampled<void> recompose_current_frame(CanvasWorkerState& worker);

// The warm-up times of a plan installed at `position`.
[[nodiscard]] Sampled<std::vector<Time>> warmup_boundary_times(const PlaybackPlan& plan, Time position);

// ---- the session ------------------------------------------------------------------------------

// A boxed one-shot command; it gets the worker slot so recover can replace the state.
using CanvasCommand = std::move_only_function<void(std::unique_ptr<CanvasWorkerState>&)>;

class CommandChannel {
 public:
  CommandChannel();
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;
  // False once the receiver is gone.
  bool send(CanvasCommand command);
  void close_sender();
  void close_receiver();
  // A command, or none at the deadline; the outer none when the channel is closed and drained.
  std::optional<std::optional<CanvasCommand>> receive_until(SessionClock& clock, std::optional<Instant> deadline);
  // Ends the current or next wait of `receive_until` early, with no command.
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::unique_ptr<gpu::WaitTarget> target_;
  std::deque<CanvasCommand> queue_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  bool woken_ = false;
};

struct CanvasSnapshot {
  Time position{0, 1};
  float rate = 0.0F;
  std::optional<std::uint64_t> presented_video_frame_count;
  std::optional<std::uint64_t> dropped_video_frame_count;
  std::optional<double> maximum_video_frame_gap_ms;
  std::optional<std::uint64_t> maximum_video_frame_gap_after_frame;
};

// The clock's position in 100 ns ticks: the anchor (ignored when it cannot be converted) plus
// `elapsed` × rate, truncated and saturating; NaN advances nothing.
[[nodiscard]] std::int64_t clock_position_ticks(Time anchor, double elapsed_seconds, float rate) noexcept;

// The snapshot position while running: anchored position + elapsed × rate in 100 ns ticks, never
// past the end.
[[nodiscard]] Time extrapolated_position(const PlaybackSnapshot& snapshot, Instant now);

class CanvasSession {
 public:
  // Starts the presenter, then the command thread. Never fails: a thread that cannot start
  // leaves its handle empty.
  explicit CanvasSession(CanvasSessionServices services = {});
  ~CanvasSession();
  CanvasSession(const CanvasSession&) = delete;
  CanvasSession& operator=(const CanvasSession&) = delete;

  // Marks closed, wakes frame waiters, closes the channel, joins both threads; idempotent.
  void close();

  // The round trip: counted, sent, the reply awaited. `body` gets the worker slot.
  [[nodiscard]] Sampled<void> send_command(
      std::move_only_function<Sampled<void>(std::unique_ptr<CanvasWorkerState>&)> body);

  [[nodiscard]] Sampled<void> play();
  [[nodiscard]] Sampled<void> pause();
  [[nodiscard]] Sampled<void> recover();
  [[nodiscard]] Sampled<void> set_rate(float rate);
  [[nodiscard]] Sampled<void> seek(Time time);
  [[nodiscard]] Sampled<void> install_plan(const PlaybackPlan& plan);
  [[nodiscard]] Sampled<void> install_plan(const PlaybackPlan& plan, std::shared_ptr<std::atomic<bool>> cancel);
  // A plan a patch made of the installed one and the session already checked against the contract:
  // the canvas checks only what `change` says changed (the whole plan when its installed plan is
  // not the patch's base).
  [[nodiscard]] Sampled<void> install_patched_plan(const PlaybackPlan& plan, playback_contract::PlanChange change);
  [[nodiscard]] Sampled<void> configure_preview(const PreviewConfiguration& configuration);

  // Skimming. `skim` never waits for the command thread, except that the first skim of a gesture
  // not yet begun begins it silently; it stores the newest time and queues at most one drain.
  [[nodiscard]] Sampled<void> skim(Time time);
  [[nodiscard]] Sampled<void> begin_skimming(bool audible);
  [[nodiscard]] Sampled<void> end_skimming(Time time);

  [[nodiscard]] Sampled<void> prepare_interactive_transform(std::uint64_t revision, Time time);
  [[nodiscard]] Sampled<void> begin_interactive_transform(std::string token, std::uint64_t revision,
                                                          std::optional<Time> time);
  [[nodiscard]] Sampled<void> update_interactive_transform(std::string token,
                                                           std::vector<InteractiveTransform> transforms);
  [[nodiscard]] Sampled<void> end_interactive_transform(std::string token);

  // The offscreen renderer's seek: exact, composed as a one-shot frame, refused once `cancel` is
  // raised before or after decoding.
  [[nodiscard]] Sampled<void> renderer_seek(Time time, std::shared_ptr<std::atomic<bool>> cancel);
  // A bounded channel that receives the session's events from now on.
  [[nodiscard]] Sampled<std::shared_ptr<EventChannel>> subscribe(std::size_t capacity = 64);

  [[nodiscard]] Sampled<CanvasSnapshot> query_snapshot() const;
  [[nodiscard]] PlaybackState playback_state() const;
  [[nodiscard]] FrameHandle latest_frame() const { return runtime::latest_frame(*shared_); }
  [[nodiscard]] std::shared_ptr<FrameSignal> frame_signal() const;
  [[nodiscard]] const std::shared_ptr<CanvasSharedState>& shared() const noexcept { return shared_; }
  [[nodiscard]] bool closed() const noexcept { return closed_->closed(); }

 private:
  std::shared_ptr<CanvasSharedState> shared_;
  std::shared_ptr<CommandChannel> commands_;  // the sender; null once closed
  std::shared_ptr<SessionWake> closed_ = std::make_shared<SessionWake>();
  std::shared_ptr<std::atomic<bool>> presenter_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WakeChannel> presenter_wake_;
  std::shared_ptr<SkimControl> skim_;  // the shared record's, which never replaces it
  std::thread presenter_;
  std::thread worker_;
  std::atomic<bool> worker_finished_{false};
  mutable std::mutex close_mutex_;
};

// The commands an offscreen renderer sends its private session.
[[nodiscard]] inline Sampled<void> renderer_install_plan(CanvasSession& session, const PlaybackPlan& plan,
                                                         std::shared_ptr<std::atomic<bool>> cancel) {
  return session.install_plan(plan, std::move(cancel));
}
[[nodiscard]] inline Sampled<void> renderer_seek(CanvasSession& session, Time time,
                                                 std::shared_ptr<std::atomic<bool>> cancel) {
  return session.renderer_seek(time, std::move(cancel));
}

}  // namespace velmor::runtime
