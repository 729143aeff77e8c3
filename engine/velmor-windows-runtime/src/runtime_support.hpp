#pragma once
// Small pieces that several of the runtime's sources share.

#include <expected>
#include <string_view>

#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::runtime::detail {

inline constexpr double kDegreesToRadians = 0.017453292519943295;

// A refusal of the caller's values, with its message.
[[nodiscard]] inline std::unexpected<playback_contract::RuntimeError> refused(std::string_view message) {
  return std::unexpected(playback_contract::runtime_error(message));
}

[[nodiscard]] inline double seconds_of(playback_contract::Time time) noexcept {
  return static_cast<double>(time.numerator) / static_cast<double>(time.denominator);
}

}  // namespace velmor::runtime::detail
