#pragma once
// The fixed failures of audio preparation and the conversions through which lower-level failures
// (media, I/O, contract, broken locks) end an audio step. Every value is a fresh `RuntimeError`
// with no detail, not retryable.

#include <string_view>
#include <system_error>

#include <velmor_playback_contract/contract_error.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/media_error.hpp>

namespace velmor::runtime {

using playback_contract::ErrorCode;
using playback_contract::MediaError;
using playback_contract::RuntimeError;

// invalidArgument: "Invalid audio URI", "PCM interval overflow", "Missing audio media", "PCM frame
// overflow".
[[nodiscard]] RuntimeError invalid_audio_uri_error();
[[nodiscard]] RuntimeError pcm_interval_overflow_error();
[[nodiscard]] RuntimeError missing_audio_media_error();
[[nodiscard]] RuntimeError pcm_frame_overflow_error();

// "Audio preparation cancelled", code cancelled: every abandoned audio step reports exactly this.
[[nodiscard]] RuntimeError audio_preparation_cancelled_error();

// An interruption is the cancellation above; any other media failure is its display text, failed.
[[nodiscard]] RuntimeError audio_preparation_error(MediaError error);

// The `Software` media error "MF: <first>; FFmpeg: <second>" of two Media Foundation failures.
[[nodiscard]] MediaError native_error_text(const MediaError& first, MediaError second);

// Code failed, the message being the failure's own text.
[[nodiscard]] RuntimeError failed_runtime_error(std::string_view text);
[[nodiscard]] RuntimeError poisoned_lock_error();  // "poisoned lock: another task failed inside"
[[nodiscard]] RuntimeError runtime_error_from_media_foundation(const MediaError& error);
[[nodiscard]] RuntimeError runtime_error_from_io(std::error_code error);
[[nodiscard]] RuntimeError failed_error_from_contract_error(const playback_contract::PlaybackContractError& error);

}  // namespace velmor::runtime
