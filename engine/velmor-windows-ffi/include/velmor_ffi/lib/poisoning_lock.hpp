#pragma once
// The engine-wide poisoning lock lives with the engine's errors, below every engine library.

#include <velmor_playback_contract/poisoning_lock.hpp>

namespace velmor::ffi {
using playback_contract::PoisoningLock;
}  // namespace velmor::ffi
