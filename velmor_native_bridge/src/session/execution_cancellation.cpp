/*
 * A one-shot cancellation: the first cancel runs the registered listeners, and a listener added
 * later runs at once.
 */
#include <velmor_native_bridge/session/execution_cancellation.hpp>

#include <utility>

namespace velmor::native_bridge {

ExecutionCancellation::Unregister ExecutionCancellation::listen(Listener listener) {
  if (fired_) {
    listener();
    return [] {};
  }
  const std::uint64_t key = next_++;
  listeners_.emplace(key, std::move(listener));
  return [weak = weak_from_this(), key] {
    if (const auto self = weak.lock()) self->listeners_.erase(key);
  };
}

void ExecutionCancellation::cancel() {
  if (fired_) return;
  fired_ = true;
  // Walks a detached map, because a listener may call its Unregister and erase from listeners_
  // meanwhile.
  const auto listeners = std::exchange(listeners_, {});
  for (const auto& [key, listener] : listeners) listener();
}

}  // namespace velmor::native_bridge
