#pragma once
// A one-shot signal: `cancel` fires it once and calls every listener once, in registration
// order; a listener registered after the firing runs at once. UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace velmor::native_bridge {

class ExecutionCancellation : public std::enable_shared_from_this<ExecutionCancellation> {
 public:
  using Listener = std::function<void()>;
  using Unregister = std::function<void()>;

  [[nodiscard]] bool fired() const noexcept { return fired_; }
  // The returned function removes the listener; it does nothing once the signal has fired.
  [[nodiscard]] Unregister listen(Listener listener);
  void cancel();

 private:
  bool fired_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace velmor::native_bridge
