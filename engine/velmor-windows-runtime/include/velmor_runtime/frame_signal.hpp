#pragma once
// The session's frame generation: how many frames the presenter has published, with a wake-up for
// every publication and for the close. Shared by the presenter and every frame waiter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>

#include <velmor_playback_contract/poisoning_lock.hpp>

namespace velmor::runtime {

class FrameSignal {
 public:
  // Sets the generation and wakes every waiter; nothing once closed or broken.
  void publish(std::uint64_t generation);
  // Marks the signal closed for good and wakes every waiter.
  void close();

  // Waits while the signal is open, its generation equals `last` and `timeout` has not passed
  // since the call. The current generation (possibly still `last`), or none when the signal is
  // closed or its lock broken.
  [[nodiscard]] std::optional<std::uint64_t> wait_for_generation(std::uint64_t last,
                                                                 std::chrono::milliseconds timeout) const;

 private:
  struct State {
    std::uint64_t generation = 0;
    bool closed = false;
  };
  playback_contract::PoisoningLock<State> state_;
  mutable std::condition_variable changed_;
};

}  // namespace velmor::runtime
