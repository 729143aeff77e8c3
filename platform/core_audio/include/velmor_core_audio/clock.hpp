#pragma once
// The monotonic clock the audio backends pace their streams by: the system's steady clock, or a
// manual one that tests move by hand so that played positions are exact.

#include <atomic>
#include <chrono>
#include <memory>

namespace velmor::core_audio {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  [[nodiscard]] virtual std::chrono::nanoseconds now() const noexcept = 0;
  // True when time moves only by hand: streams then catch up on each call instead of on a thread.
  [[nodiscard]] virtual bool manual() const noexcept { return false; }
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::nanoseconds now() const noexcept override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
};

// Starts at 0; any thread may read it while one moves it.
class ManualClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::nanoseconds now() const noexcept override {
    return std::chrono::nanoseconds(now_.load(std::memory_order_acquire));
  }
  [[nodiscard]] bool manual() const noexcept override { return true; }
  void advance(std::chrono::nanoseconds by) noexcept { now_.fetch_add(by.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<std::int64_t> now_{0};
};

[[nodiscard]] std::shared_ptr<Clock> system_clock();

}  // namespace velmor::core_audio
