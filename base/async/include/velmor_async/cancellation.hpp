#pragma once
// Polled cancellation: work that can stop early takes a `CancellationCheck` and calls it between
// its steps; true means stop. A `CancellationFlag` is the usual source of such a check; the flag
// may be set and polled from any thread.

#include <atomic>
#include <functional>
#include <memory>

namespace velmor::async {

using CancellationCheck = std::function<bool()>;

class CancellationFlag {
 public:
  CancellationFlag() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() noexcept { cancelled_->store(true, std::memory_order_release); }
  [[nodiscard]] bool isCancelled() const noexcept { return cancelled_->load(std::memory_order_acquire); }
  // A check that stays valid after this flag is gone (copies share the same state).
  [[nodiscard]] CancellationCheck check() const {
    return [state = cancelled_] { return state->load(std::memory_order_acquire); };
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace velmor::async
