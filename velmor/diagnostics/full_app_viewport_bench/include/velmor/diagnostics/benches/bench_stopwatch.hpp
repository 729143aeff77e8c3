#pragma once
// The bench clock: elapsed time on the executor's clock (the virtual one in tests), started when
// it is made.

#include <chrono>
#include <cstdint>

#include <velmor_async/executor.hpp>

namespace velmor::diagnostics::benches {

class BenchStopwatch {
 public:
  explicit BenchStopwatch(async::Executor& executor) : executor_(&executor), start_(executor.now()) {}

  [[nodiscard]] std::int64_t elapsedUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(executor_->now() - start_).count();
  }
  [[nodiscard]] double elapsedMs() const {
    return std::chrono::duration<double, std::milli>(executor_->now() - start_).count();
  }
  [[nodiscard]] async::Executor& executor() const noexcept { return *executor_; }

 private:
  async::Executor* executor_;
  async::Executor::TimePoint start_;
};

}  // namespace velmor::diagnostics::benches
