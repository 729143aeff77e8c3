/*
 * Builds the errors of the audio code, so that one kind of failure has the same text and code
 * wherever it arises. The RuntimeError builders end in `make`, which leaves the detail empty and
 * marks the error as not retryable.
 */
#include <velmor_runtime/audio_errors.hpp>

#include <fmt/format.h>

namespace velmor::runtime {
namespace {

RuntimeError make(std::string_view message, ErrorCode code) {
  return RuntimeError{.message = std::string(message), .detail = std::nullopt, .retryable = false, .code = code};
}

}  // namespace

RuntimeError invalid_audio_uri_error() { return make("Invalid audio URI", ErrorCode::invalidArgument); }
RuntimeError pcm_interval_overflow_error() { return make("PCM interval overflow", ErrorCode::invalidArgument); }
RuntimeError missing_audio_media_error() { return make("Missing audio media", ErrorCode::invalidArgument); }
RuntimeError pcm_frame_overflow_error() { return make("PCM frame overflow", ErrorCode::invalidArgument); }

RuntimeError audio_preparation_cancelled_error() { return make("Audio preparation cancelled", ErrorCode::cancelled); }

// An interrupted media call is a cancellation rather than a failure, so it gives the same error as
// the direct cancel tests; other kinds keep their message under the failed code.
RuntimeError audio_preparation_error(MediaError error) {
  if (error.kind() == MediaError::Kind::Interrupted) return audio_preparation_cancelled_error();
  return make(error.message(), ErrorCode::failed);
}

// Joins two failures into one media error. The labels go by argument order, so the Media
// Foundation error must come first: "MF: a; FFmpeg: b".
MediaError native_error_text(const MediaError& first, MediaError second) {
  return MediaError::software(fmt::format("MF: {}; FFmpeg: {}", first.message(), second.message()));
}

RuntimeError failed_runtime_error(std::string_view text) { return make(text, ErrorCode::failed); }

RuntimeError poisoned_lock_error() { return failed_runtime_error("poisoned lock: another task failed inside"); }

RuntimeError runtime_error_from_media_foundation(const MediaError& error) {
  return failed_runtime_error(error.message());
}

RuntimeError runtime_error_from_io(std::error_code error) { return failed_runtime_error(error.message()); }

RuntimeError failed_error_from_contract_error(const playback_contract::PlaybackContractError& error) {
  return failed_runtime_error(playback_contract::display_text(error));
}

}  // namespace velmor::runtime
