#pragma once
// The export renderer's own error values: domain render, not retryable, no details.

#include <string>

#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::render_windows::detail {

[[nodiscard]] inline playback_contract::EngineError render_error(playback_contract::ErrorCode code,
                                                                 std::string message) {
  return playback_contract::EngineError{.message = std::move(message),
                                        .platform_details = {},
                                        .retryable = false,
                                        .domain = playback_contract::ErrorDomain::render,
                                        .code = code};
}

}  // namespace velmor::render_windows::detail
