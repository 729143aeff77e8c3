#pragma once
// How the platform player's failure to open a plan's audio reaches the runtime.

#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::media {

// The player's text as message, no detail, retryable, failed.
[[nodiscard]] playback_contract::RuntimeError explain_native_audio_error(
    const windows_media_foundation::PlayerError& error);

}  // namespace velmor::media
