#pragma once
// Marks a lock broken the way a failing holder does: a fault unwinding through its guard.

#include <stdexcept>

#include <velmor_playback_contract/poisoning_lock.hpp>

namespace velmor::runtime::testing {

template <class T>
void break_lock(const playback_contract::PoisoningLock<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
}

}  // namespace velmor::runtime::testing
