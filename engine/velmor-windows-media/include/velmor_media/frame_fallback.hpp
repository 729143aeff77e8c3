#pragma once
// The frame at a time from a decoder thread's assessed decoder, moving off a failed hardware path.
//
// A D3D11VA reader that fails with a hardware error is replaced, inside the same request, by the
// reader the assessment opens after that failure, which answers the request; a Media Foundation
// reader whose failure the assessment allows to fall back is replaced by a software FFmpeg reader.
// A software reader is never replaced. A replacement keeps the decoder's decode-target cell, so
// the canvas session's reference stays the live one. Runs on the thread that owns the decoder.
//
// Preroll uses the plain forms; exact and playback decoding the interruptible ones, whose flag
// (the request's cancel flag, set by another thread) ends the read with `Interrupted`.

#include <atomic>
#include <cstdint>
#include <expected>

#include <velmor_media/assessed_decoders.hpp>
#include <velmor_media/video_frame_payload.hpp>
#include <velmor_playback_contract/engine_rates.hpp>

namespace velmor::media {

inline constexpr std::uint64_t kExactSeekThreshold = 20'000'000;  // 2 s
inline constexpr std::uint64_t kPlaybackSeekThreshold = playback_contract::kTicksPerSecond;
inline constexpr std::uint32_t kPlaybackMaxWidth = 1280;
inline constexpr std::uint32_t kPlaybackMaxHeight = 720;

struct FrameReadSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t seek_threshold = kExactSeekThreshold;
};

// w × h fitted into 1280 × 720 without enlarging, each side rounded half away from zero and at
// least 1.
[[nodiscard]] ffmpeg::OutputSize fit_playback_size(std::uint32_t width, std::uint32_t height) noexcept;

// The reader's output size and the 2 s threshold; in playback the 1 s threshold and, unless the
// reader decodes Dolby Vision (which keeps its size), the fitted size.
[[nodiscard]] FrameReadSettings frame_read_settings(const ffmpeg::VideoReader& reader, bool playback) noexcept;

// The software arm: a Media Foundation or software FFmpeg decoder (never a hardware one).
[[nodiscard]] std::expected<DecodedFrameEntry, MediaError> frame_from_software_reader(AssessedVideoDecoder& decoder,
                                                                                      std::uint64_t target);
[[nodiscard]] std::expected<DecodedFrameEntry, MediaError> frame_from_software_reader(
    AssessedVideoDecoder& decoder, std::uint64_t target, bool playback, const std::atomic<bool>& interrupt);

[[nodiscard]] std::expected<DecodedFrameEntry, MediaError> frame_with_fallback(AssessedVideoDecoder& decoder,
                                                                               std::uint64_t target);
[[nodiscard]] std::expected<DecodedFrameEntry, MediaError> frame_with_fallback(AssessedVideoDecoder& decoder,
                                                                               std::uint64_t target, bool playback,
                                                                               const std::atomic<bool>& interrupt);

}  // namespace velmor::media
