#pragma once
// The back-end assessment function: the file's native track table, and for every video and audio
// track whether Media Foundation or FFmpeg decodes it. A track the rules leave to Media Foundation
// is verified first by decoding a little of it natively (one 16×16 frame, the first HDR preview
// frame, or 100 ms of audio); a failed verification moves the track to FFmpeg when the failure
// allows it, else makes the track unusable.
//
// Runs on the caller's thread (the registry's worker) and keeps nothing between calls; every
// verification starts and stops Media Foundation for itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_windows_media_foundation/native_track.hpp>

namespace velmor::media {

using windows_media_foundation::NativeTrackTable;

inline constexpr std::uint32_t kVerificationFrameSize = 16;
inline constexpr std::uint64_t kAudioVerificationTicks = 1'000'000;

// Half a frame at a positive finite frame rate (rounded up), else 50 ms.
[[nodiscard]] std::uint64_t timestamp_tolerance(std::optional<double> frame_rate) noexcept;

// The two native decodes that verify a track; each answers success or the failure of that decode.
struct NativeVerification {
  using Verify = std::function<std::expected<void, MediaError>(const NativeTrackTable&, const NativeTrack&,
                                                               const InterruptionCheck&)>;
  Verify video;
  Verify audio;
};
// Through Media Foundation: SDR video by a 16×16 frame at 0, HDR video by the GPU preview path's
// first frame, audio by 100 ms of 48 kHz stereo float PCM from the track's start.
[[nodiscard]] NativeVerification media_foundation_verification();

// The decisions over a built table.
[[nodiscard]] std::expected<AssessedMedia, MediaError> assess_track_table(const NativeTrackTable& table,
                                                                          const InterruptionCheck& check,
                                                                          const NativeVerification& verify);

[[nodiscard]] std::expected<AssessedMedia, MediaError> assess_native_tracks(const std::filesystem::path& path,
                                                                            const InterruptionCheck& check);

}  // namespace velmor::media
