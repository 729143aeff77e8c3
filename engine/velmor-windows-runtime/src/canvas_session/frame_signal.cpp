/*
 * Passes the latest generation number from a publisher to waiting threads through one lock-guarded
 * state. Closing is final: later publishes are dropped and waits end with nullopt. Both writers
 * release the lock before notifying, so a woken waiter can take it at once.
 */
#include <velmor_runtime/frame_signal.hpp>

namespace velmor::runtime {

void FrameSignal::publish(std::uint64_t generation) {
  {
    auto state = state_.lock();
    if (!state || (*state)->closed) return;
    (*state)->generation = generation;
  }
  changed_.notify_all();
}

void FrameSignal::close() {
  {
    auto state = state_.lock();
    if (!state) return;
    (*state)->closed = true;
  }
  changed_.notify_all();
}

std::optional<std::uint64_t> FrameSignal::wait_for_generation(std::uint64_t last,
                                                              std::chrono::milliseconds timeout) const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is recomputed against the clock after every wake-up, so spurious ones are harmless.
  while (!(*state)->closed && (*state)->generation == last) {
    // On a timeout the loop ends with the generation unchanged, so the caller gets `last` back,
    // not nullopt.
    if (std::chrono::steady_clock::now() >= deadline) break;
    changed_.wait_until(state->native(), deadline);
    if (state->broken()) return std::nullopt;
  }
  if ((*state)->closed) return std::nullopt;
  return (*state)->generation;
}

}  // namespace velmor::runtime
