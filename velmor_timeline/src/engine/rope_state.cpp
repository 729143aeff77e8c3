/*
 * Hands each caller the same empty state, built on first use.
 */
#include <velmor_timeline/engine/rope_state.hpp>

namespace velmor::timeline {

const RopeState& RopeState::empty() {
  static const RopeState instance{};
  return instance;
}

}  // namespace velmor::timeline
