// The frame grid, the session's fixed errors, the shared record with its presentation step, the
// presenter thread and its playback thread mode, and the wake, command and event channels.

#include <cerrno>
#include <cmath>
#include <limits>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <velmor_base/checked.hpp>
#include <velmor_playback_contract/timing_span.hpp>
#include <velmor_playback_contract/windows_error_mapping.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {

using playback_contract::ErrorCode;

// ---- frame grid -------------------------------------------------------------------------------

namespace {

// Cross-multiplies instead of dividing the fractions, so the quotient is exact and the products
// have 128 bits of room. With a frame of 1/30 and a time of 1/50, x is 30 and y is 50: the floor
// gives 0 and the ceiling (30 + 49) / 50 = 1.
Sampled<std::int64_t> frame_quotient(Time frame_duration, Time time, bool ceil) {
  const i128 x = static_cast<i128>(time.numerator) * frame_duration.denominator;
  const i128 y = static_cast<i128>(time.denominator) * frame_duration.numerator;
  // y is zero when the time's denominator or the frame's numerator is; this is reported as an
  // overflow so that nothing divides by it.
  if (y == 0) return std::unexpected(frame_index_overflow_error());
  const i128 q = ceil ? (x + y - 1) / y : x / y;
  // The range is tested while the value still has 128 bits, because the narrowing below would
  // silently change a larger one.
  if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(frame_index_overflow_error());
  }
  return static_cast<std::int64_t>(q);
}

}  // namespace

Sampled<std::int64_t> frame_index_floor(Time frame_duration, Time time) {
  return frame_quotient(frame_duration, time, false);
}

// A time lying exactly on a frame gives the same index as the floor: 1/2 with a frame of 1/30 is
// 15 in both.
Sampled<std::int64_t> frame_index_ceil(Time frame_duration, Time time) {
  return frame_quotient(frame_duration, time, true);
}

// ---- errors -----------------------------------------------------------------------------------

RuntimeError session_closed_error() { return {"Playback session is closed", std::nullopt, false, ErrorCode::closed}; }
RuntimeError canvas_worker_unavailable_error() {
  return {"Canvas worker unavailable", std::nullopt, true, ErrorCode::unavailable};
}
RuntimeError no_plan_error() { return playback_contract::runtime_error("No plan"); }
// The cancelled code carries meaning: drain_skim_requests and periodic_playback_work test for it
// and go on, where other errors put the session into the failed state.
RuntimeError preroll_superseded_error() {
  return {"Playback preroll superseded by control", std::nullopt, true, ErrorCode::cancelled};
}
RuntimeError frame_index_overflow_error() { return playback_contract::runtime_error("Frame index overflow"); }

std::string_view playback_state_name(PlaybackState::Kind kind) noexcept {
  using Kind = PlaybackState::Kind;
  switch (kind) {
    case Kind::idle:
      return "idle";
    case Kind::closed:
      return "closed";
    case Kind::preparing:
      return "preparing";
    case Kind::ready:
      return "ready";
    case Kind::waiting:
      return "waiting";
    case Kind::playing:
      return "playing";
    case Kind::paused:
      return "paused";
    case Kind::failed:
      return "failed";
  }
  // Reached only by a value outside the cases above.
  return "idle";
}

// The pending counter made here is the one new_canvas_worker_state copies into the worker, so the
// presenter step and the command thread read the same number.
CanvasSharedState::CanvasSharedState(std::shared_ptr<SessionClock> session_clock)
    : record(CanvasSharedRecord{}), clock(std::move(session_clock)) {
  auto guard = record.lock();
  (*guard)->signal = std::make_shared<FrameSignal>();
  (*guard)->pending_commands = std::make_shared<PendingCounter>(0);
}

// ---- presentation -----------------------------------------------------------------------------

void publish_frame(CanvasSharedRecord& record, FrameHandle frame) {
  record.latest = std::move(frame);
  // Saturates rather than wraps, so a later frame never gets a smaller number than an earlier one.
  record.generation = checked::saturating_add(record.generation, std::uint64_t{1});
  record.scopes.drop_cache();
  // Signalled last, when the record already holds the frame that this number belongs to.
  if (record.signal) record.signal->publish(record.generation);
}

namespace {

// Writes the state straight into the record, under the lock the caller holds, and tells no
// observer. The emptied queue keeps the next step from polling the failing frame again.
void fail_presentation(CanvasSharedRecord& record, RuntimeError error) {
  record.in_flight.clear();
  record.state = PlaybackState{PlaybackState::Kind::failed, 0, std::move(error)};
}

}  // namespace

// Returns the newest finished frame ahead of the first unfinished one and drops the older finished
// ones. With A and B done and C still running it returns B and leaves C queued. An empty handle
// means that nothing is ready, which is no error.
Sampled<FrameHandle> take_presentable_frame(std::deque<FrameHandle>& queue) {
  FrameHandle result;
  while (!queue.empty()) {
    auto done = graphics::poll_gpu_fence(*queue.front());
    if (!done) return std::unexpected(playback_contract::runtime_error_from_windows(done.error()));
    // A finished frame behind an unfinished one has to wait, which keeps frames in the order they
    // were submitted.
    if (!*done) break;
    result = std::move(queue.front());
    queue.pop_front();
  }
  return result;
}

// The frame must not be empty, since its fence is polled at once. A finished frame is published
// here; an unfinished one is left to take_presentable_frame.
Sampled<void> submit_presenter_frame(CanvasSharedState& shared, FrameHandle frame) {
  auto guard = shared.record.lock();
  if (!guard) return std::unexpected(canvas_worker_unavailable_error());
  auto& record = **guard;
  auto done = graphics::poll_gpu_fence(*frame);
  if (!done) {
    auto error = playback_contract::runtime_error_from_windows(done.error());
    fail_presentation(record, error);
    return std::unexpected(std::move(error));
  }
  if (*done) {
    // Whatever is still in flight is older than this frame and would replace it on finishing
    // later.
    record.in_flight.clear();
    publish_frame(record, std::move(frame));
    return {};
  }
  // At the limit the oldest waiting frame gives way to the new one.
  if (record.in_flight.size() >= kInFlightLimit) record.in_flight.pop_front();
  record.in_flight.push_back(std::move(frame));
  // The presenter may be in its 20 ms idle wait; woken, it finds a frame in flight and polls every
  // 2 ms.
  if (record.presenter_wake) record.presenter_wake->wake();
  return {};
}

// Frames must be added in rising time order, because present_due_frames counts the due ones from
// the front and stops at the first that is not.
Sampled<void> schedule_frame(CanvasSharedState& shared, ScheduledFrame frame) {
  auto guard = shared.record.lock();
  if (!guard) return std::unexpected(canvas_worker_unavailable_error());
  (*guard)->scheduled.push_back(std::move(frame));
  if ((*guard)->presenter_wake) (*guard)->presenter_wake->wake();
  return {};
}

// Adds the time played since the anchor to the anchor, in ticks. An anchor of 1/2, 2 seconds
// elapsed and a rate of 1.5 give 3.5 times kTicksPerSecond. A NaN product adds nothing.
std::int64_t clock_position_ticks(Time anchor, double elapsed_seconds, float rate) noexcept {
  const double scaled = elapsed_seconds * static_cast<double>(rate) * static_cast<double>(kTicksPerSecond);
  std::int64_t advance = 0;
  if (!std::isnan(scaled)) {
    // Converting a double outside the 64-bit range is undefined, so values from 9.2e18 on, just
    // below the limit of about 9.22e18, are clamped first.
    advance = scaled >= 9.2e18    ? std::numeric_limits<std::int64_t>::max()
              : scaled <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                  : static_cast<std::int64_t>(scaled);
  }
  std::int64_t anchor_ticks = 0;
  if (anchor.denominator != 0) {
    const i128 q = static_cast<i128>(anchor.numerator) * kTicksPerSecond / anchor.denominator;
    // An anchor that does not fit in 64 bits counts as tick 0, as does one with a zero
    // denominator.
    if (q <= std::numeric_limits<std::int64_t>::max() && q >= std::numeric_limits<std::int64_t>::min()) {
      anchor_ticks = static_cast<std::int64_t>(q);
    }
  }
  return checked::saturating_add(anchor_ticks, advance);
}

// Runs under the record's lock, from the presenter thread and from sync_presentation on the
// command thread. Frames in flight are handled first and need no clock; scheduled frames need a
// running one.
void present_due_frames(CanvasSharedRecord& record, Instant now) {
  // While a command waits, both queues stay as they are until a call that finds the count at zero.
  if (record.pending_commands && record.pending_commands->load() != 0) return;
  if (record.state.kind == PlaybackState::Kind::closed || record.state.kind == PlaybackState::Kind::failed) return;
  if (auto taken = take_presentable_frame(record.in_flight); !taken) {
    fail_presentation(record, std::move(taken.error()));
  } else if (*taken) {
    publish_frame(record, std::move(*taken));
  }
  const auto& clock = record.clock;
  // Without an anchor the clock stands still and scheduled frames stay queued. The frames in
  // flight were dealt with above, so a seek while paused still gets its picture.
  if (!clock.anchor_instant) return;

  const double elapsed =
      now > *clock.anchor_instant ? std::chrono::duration<double>(now - *clock.anchor_instant).count() : 0.0;
  const std::int64_t ticks = clock_position_ticks(clock.anchor_time, elapsed, clock.rate);
  const Time position{ticks, static_cast<std::uint32_t>(kTicksPerSecond)};
  // The position stops at the limit, which start_presenter_clock sets to the plan's duration.
  const Time target = clock.limit.denominator == 0 || compare_times(clock.limit, position) < 0 ? clock.limit : position;

  std::size_t due = 0;
  while (due < record.scheduled.size() && compare_times(record.scheduled[due].time, target) <= 0) ++due;
  if (due == 0) return;
  auto span = playback_contract::begin_span("presenter.publish");
  // Only the last due frame is shown. With three due, two are discarded here and the third is
  // taken below.
  for (std::size_t i = 0; i + 1 < due; ++i) record.scheduled.pop_front();
  ScheduledFrame entry = std::move(record.scheduled.front());
  record.scheduled.pop_front();
  if (!entry.frame) return;
  if (auto& stats = record.stats) {
    stats->presented = checked::saturating_add(stats->presented, std::uint64_t{1});
    // Indexes skipped between two shown frames count as dropped: after index 4, showing 7 adds 7 -
    // 4 - 1 = 2.
    if (checked::saturating_add(stats->last_index, std::int64_t{1}) < entry.index) {
      const auto gap = static_cast<i128>(entry.index) - stats->last_index - 1;
      stats->dropped = checked::saturating_add(stats->dropped, checked::saturate<std::uint64_t>(gap));
    }
    // The first frame after start_presenter_clock has no predecessor, so it gives no gap.
    if (stats->last_presentation) {
      const double gap = std::chrono::duration<double, std::milli>(now - *stats->last_presentation).count();
      if (gap > stats->largest_gap_ms) {
        stats->largest_gap_ms = gap;
        // The count was raised above, so it includes the frame that ended the gap.
        stats->presented_at_largest_gap = stats->presented;
      }
    }
    stats->last_presentation = now;
    stats->last_index = entry.index;
    stats->last_time = entry.time;
  }
  publish_frame(record, std::move(entry.frame));
}

// The handle is copied under the lock and used after it is released. It is empty when no frame was
// published or the lock failed.
FrameHandle latest_frame(const CanvasSharedState& shared) {
  auto guard = shared.record.lock();
  if (!guard) return {};
  return (*guard)->latest;
}

// ---- wake and command channels ----------------------------------------------------------------

WakeChannel::WakeChannel() : target_(std::make_unique<gpu::WaitTarget>(mutex_, cv_)) {}
WakeChannel::~WakeChannel() = default;

// The flag remembers a wake that comes before the wait, and several wakes before one wait count as
// one.
void WakeChannel::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

void WakeChannel::wait_until(SessionClock& clock, std::optional<Instant> deadline) {
  std::unique_lock lock(mutex_);
  while (!pending_ && (!deadline || clock.now() < *deadline)) {
    clock.wait(lock, cv_, deadline.value_or(Instant::max()));
  }
  // Cleared on each return, so one wake ends one wait.
  pending_ = false;
}

SessionWake::SessionWake() : target_(std::make_unique<gpu::WaitTarget>(mutex, cv)) {}
SessionWake::~SessionWake() = default;

void SessionWake::close() {
  closed_.store(true);
  notify();
}

// This wake has no flag of its own. Taking the mutex keeps a notification from falling between a
// waiter's last poll and its wait, as SessionDecodeWaiter holds the mutex across both.
void SessionWake::notify() {
  std::lock_guard lock(mutex);
  cv.notify_all();
}

CommandChannel::CommandChannel() : target_(std::make_unique<gpu::WaitTarget>(mutex_, cv_)) {}
CommandChannel::~CommandChannel() = default;

bool CommandChannel::send(CanvasCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return false;
    queue_.push_back(std::move(command));
  }
  cv_.notify_all();
  return true;
}

// Commands already queued are still delivered; receive_until reports the end only once the queue
// is empty.
void CommandChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_open_ = false;
  }
  cv_.notify_all();
}

void CommandChannel::close_receiver() {
  // Declared before the lock, so the dropped commands are destroyed after the mutex is released.
  std::deque<CanvasCommand> dropped;
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  dropped.swap(queue_);
}

void CommandChannel::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

// The outer optional is empty when the sender has closed and the queue is drained. An empty inner
// one means a wake or the deadline, with no command to run.
std::optional<std::optional<CanvasCommand>> CommandChannel::receive_until(SessionClock& clock,
                                                                          std::optional<Instant> deadline) {
  std::unique_lock lock(mutex_);
  while (queue_.empty() && sender_open_ && !woken_ && (!deadline || clock.now() < *deadline)) {
    clock.wait(lock, cv_, deadline.value_or(Instant::max()));
  }
  woken_ = false;
  if (!queue_.empty()) {
    auto command = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<CanvasCommand>(std::move(command));
  }
  if (!sender_open_) return std::nullopt;
  return std::optional<CanvasCommand>();
}

// ---- events -----------------------------------------------------------------------------------

bool EventChannel::offer(const SessionEvent& event) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return false;
  // A full channel loses the new event but still returns true; only a departed receiver gets the
  // observer removed.
  if (events_.size() < capacity_) events_.push_back(event);
  return true;
}

std::vector<SessionEvent> EventChannel::drain() {
  std::lock_guard lock(mutex_);
  std::vector<SessionEvent> events(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return events;
}

void EventChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  events_.clear();
}

// ---- playback thread mode ---------------------------------------------------------------------

namespace {

std::atomic<int> modes_held{0};

}  // namespace

// Changes the calling thread, so leave_playback_thread_mode must run on the same one. The result
// records only the changes that succeeded.
PlaybackThreadMode enter_playback_thread_mode() {
  PlaybackThreadMode mode;
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) {
    mode.realtime = true;
  } else {
    // A nice value of -1 is legitimate, so only errno tells it from a failure, and it must be
    // cleared first.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && setpriority(PRIO_PROCESS, 0, nice - 5) == 0) mode.previous_nice = nice;
  }
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (slack >= 0 && prctl(PR_SET_TIMERSLACK, 50'000UL, 0, 0, 0) == 0) {
    mode.previous_slack = static_cast<unsigned long>(slack);
  }
  modes_held.fetch_add(1);
  return mode;
}

void leave_playback_thread_mode(PlaybackThreadMode& mode) {
  if (mode.realtime) {
    sched_param param{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  }
  if (mode.previous_nice) (void)setpriority(PRIO_PROCESS, 0, *mode.previous_nice);
  if (mode.previous_slack) (void)prctl(PR_SET_TIMERSLACK, *mode.previous_slack, 0, 0, 0);
  // The undo steps are forgotten, but the count below falls on every call, so each leave must
  // match one enter.
  mode = {};
  modes_held.fetch_sub(1);
}

int playback_thread_modes_held() noexcept { return modes_held.load(); }

// ---- presenter thread -------------------------------------------------------------------------

void run_presenter(std::shared_ptr<CanvasSharedState> shared, std::shared_ptr<WakeChannel> wake,
                   std::shared_ptr<std::atomic<bool>> stop) {
  constexpr auto kActiveWait = std::chrono::milliseconds(2);
  constexpr auto kIdleWait = std::chrono::milliseconds(20);
  std::optional<PlaybackThreadMode> mode;
  auto& clock = *shared->clock;
  while (!stop->load()) {
    bool active = false;
    {
      // The lock is held only to read the activity, so the scheduling calls below do not delay
      // other users of the record.
      auto guard = shared->record.lock();
      if (guard) active = (*guard)->clock.anchor_instant.has_value() || !(*guard)->in_flight.empty();
      if (!guard) break;
    }
    if (active && !mode) mode = enter_playback_thread_mode();
    if (!active && mode) {
      leave_playback_thread_mode(*mode);
      mode.reset();
    }
    std::chrono::nanoseconds wait = kIdleWait;
    {
      auto guard = shared->record.lock();
      if (!guard) break;
      present_due_frames(**guard, clock.now());
      // Chosen after the presentation step, which may have emptied the frames in flight.
      if ((*guard)->clock.anchor_instant || !(*guard)->in_flight.empty()) wait = kActiveWait;
    }
    const auto now = clock.now();
    std::optional<Instant> deadline;
    // Adding the wait near the end of the clock's range would overflow; then there is no deadline
    // and only a wake ends the wait.
    if (now <= Instant::max() - wait) deadline = now + wait;
    wake->wait_until(clock, deadline);
  }
  // The breaks on a failed lock arrive here too, so the thread mode is given back on every way out
  // of the loop.
  if (mode) leave_playback_thread_mode(*mode);
}

}  // namespace velmor::runtime
