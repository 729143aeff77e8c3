/*
 * Reads native diagnostics through an asynchronous callback, aligns the local stopwatch with the
 * native clock, and samples the diagnostics on a timer. calibrate() sets the offset between the
 * two clocks, which until() needs in order to wait for a native time. startSamples() arms a timer
 * that rearms itself, and a sampler failure is stored until check() or stopSamples() throws it.
 */
#include <velmor/diagnostics/benches/bench_diagnostics.hpp>

#include <algorithm>
#include <cmath>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor_async/delay.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>

namespace velmor::diagnostics::benches {

namespace {

constexpr int kCalibrationRounds = 20;

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

BenchDiagnosticsRead sessionDiagnostics(std::shared_ptr<native_bridge::NativeRuntimeSession> session) {
  // The closure owns a share of the session, which keeps it alive for as long as the reader
  // exists.
  return [session = std::move(session)] { return session->previewDiagnostics(); };
}

BenchDiagnostics::BenchDiagnostics(BenchDiagnosticsRead read, const BenchStopwatch& clock)
    : read_(std::move(read)), clock_(clock) {}

BenchDiagnostics::~BenchDiagnostics() {
  *alive_ = false;
  if (timer_) clock_.executor().cancelTimer(*timer_);
}

async::Task<void> BenchDiagnostics::calibrate() {
  for (int round = 0; round < kCalibrationRounds; ++round) {
    const double t0 = clock_.elapsedMs();
    const nlohmann::ordered_json map = co_await read_();
    const double t1 = clock_.elapsedMs();
    // The shortest round trip leaves the least doubt about when the native time was read, so only
    // a faster round replaces the offset. With t0 = 100, t1 = 102 and qpcMs = 5101, the midpoint
    // is 101 and the offset 5000.
    if (t1 - t0 < bestRoundTripMs_) {
      bestRoundTripMs_ = t1 - t0;
      clockOffsetMs_ = map.at("qpcMs").get<double>() - (t0 + t1) / 2;
    }
  }
}

async::Task<void> BenchDiagnostics::until(double nativeMs) {
  for (;;) {
    const double rest = nativeMs - nowMs();
    if (rest <= 0) co_return;
    // Rounding up with a minimum of 1 microsecond avoids a zero delay, and the one-second cap
    // makes long waits read the clock again: 2500 ms starts with a delay of one second.
    const auto micros = std::clamp<double>(std::ceil(rest * 1000.0), 1.0, 1'000'000.0);
    co_await async::Delay(clock_.executor(), std::chrono::microseconds(static_cast<std::int64_t>(micros)));
  }
}

void BenchDiagnostics::startSamples(std::function<void(const std::string&)> write, std::int64_t intervalMs) {
  write_ = std::move(write);
  interval_ = std::chrono::milliseconds(intervalMs);
  nextTick_ = clock_.executor().now() + interval_;
  arm();
}

void BenchDiagnostics::arm() {
  timer_ = clock_.executor().scheduleAt(nextTick_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    timer_.reset();
    tick();
    // A late tick does not make up for the ones it missed.
    const auto now = clock_.executor().now();
    // Stays on the original grid: with a 16 ms interval, a tick due at 116 that runs at 150 steps
    // through 132 and 148 to 164. The interval must be positive or this loop never ends.
    do nextTick_ += interval_;
    while (nextTick_ <= now);
    arm();
  });
}

void BenchDiagnostics::tick() {
  // At most one sample is in flight; a tick that finds the previous one unfinished is dropped, and
  // after a failure no more are started.
  if ((pendingSample_ && !pendingSample_->isCompleted()) || failure_) return;
  auto running = async::SharedFuture<>::from(sample(this, alive_));
  if (!running.isCompleted()) pendingSample_ = std::move(running);
}

async::Task<void> BenchDiagnostics::sample(BenchDiagnostics* self, std::shared_ptr<bool> alive) {
  try {
    const nlohmann::ordered_json map = co_await self->read_();
    // The object may have been destroyed during the await, so the shared flag must be tested
    // before self is touched.
    if (!*alive) co_return;
    self->write_(map.dump());
  } catch (...) {
    if (*alive && !self->failure_) self->failure_ = std::current_exception();
  }
}

async::Task<void> BenchDiagnostics::stopSamples() {
  if (timer_) clock_.executor().cancelTimer(*timer_);
  timer_.reset();
  if (pendingSample_) {
    // The timer is already cancelled, so no new sample can begin while this one is awaited.
    const auto pending = *pendingSample_;
    co_await pending;
    pendingSample_.reset();
  }
  check();
}

void BenchDiagnostics::check() const {
  if (failure_) throw BenchStateError("Native sampler failed: " + errorText(failure_));
}

}  // namespace velmor::diagnostics::benches
