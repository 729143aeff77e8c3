/*
 * Turns a Media Foundation player error into a playback contract error that keeps its message and
 * is marked retryable.
 */
#include <velmor_media/native_audio_error.hpp>

namespace velmor::media {

playback_contract::RuntimeError explain_native_audio_error(const windows_media_foundation::PlayerError& error) {
  return {.message = error.message(),
          .detail = std::nullopt,
          .retryable = true,
          .code = playback_contract::ErrorCode::failed};
}

}  // namespace velmor::media
