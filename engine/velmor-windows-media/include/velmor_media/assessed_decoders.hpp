#pragma once
// The video decoder a track's back-end assessment chose, opened with the fixed order of attempts:
// FFmpeg with D3D11VA for plain H.264, then Media Foundation's GPU preview source, then FFmpeg in
// software. A failed attempt's text travels into the next one's error, so a final failure names
// every path that was tried ("D3D11VA: …; MF: …; FFmpeg: …"). Nothing is cached: every call makes
// all its attempts again. A decoder belongs to the one caller that opened it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/media_service_error.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>
#include <velmor_windows_media_foundation/preview_reader.hpp>

namespace velmor::media {

using windows_media_foundation::DecodeDeviceManager;

struct AssessedVideoDecoder {
  struct Hardware {
    ffmpeg::VideoReader reader;
    std::shared_ptr<const AssessedMedia> assessment;
    NativeTrack track;            // what a replacement after a hardware failure opens
    DecodeDeviceManager manager;  // for a software reopen when hardware decoding fails while reading
  };
  struct MediaFoundation {
    windows_media_foundation::PreviewReader reader;
    std::shared_ptr<const AssessedMedia> assessment;
  };
  struct Software {
    ffmpeg::VideoReader reader;
  };
  std::variant<Hardware, MediaFoundation, Software> decoder;
};

// The FFmpeg reader of a hardware or software decoder; none for Media Foundation.
[[nodiscard]] ffmpeg::VideoReader* ffmpeg_reader_of(AssessedVideoDecoder& decoder) noexcept;

// The track's assessment: "Unknown assessed track ID" for a track without an entry, a copy of the
// error for an unusable track.
[[nodiscard]] std::expected<std::reference_wrapper<const TrackAssessment>, MediaError> lookup_assessed_track(
    const AssessedMedia& assessed, std::uint32_t track_id);

// None, or Some("text") with backslash, quotation mark and control characters escaped.
[[nodiscard]] std::string hardware_error_debug_text(const std::optional<std::string>& hardware_error);

// Both back ends failed a thumbnail: "MF: Err(<debug text>); FFmpeg: <text>", failed, not retryable.
[[nodiscard]] MediaServiceError thumbnail_fallback_error(const std::expected<void, MediaError>& media_foundation,
                                                         std::string ffmpeg_text);

// The three-path failure: Software "D3D11VA: <debug>; MF: <display>; FFmpeg-side display".
[[nodiscard]] MediaError combine_decode_errors(const std::optional<std::string>& hardware_error,
                                               const MediaError& media_foundation, MediaError ffmpeg);

// Whether a Media Foundation reader of `track` that failed with `error` may be replaced by a
// software FFmpeg reader: never for protected tracks or HDR without Dolby Vision.
[[nodiscard]] bool allows_ffmpeg_fallback(const NativeTrack& track, const MediaError& error);

[[nodiscard]] std::expected<AssessedVideoDecoder, MediaError> open_software_frame_reader(
    const NativeTrack& track, const std::filesystem::path& path, const std::shared_ptr<const AssessedMedia>& assessed);

[[nodiscard]] std::expected<AssessedVideoDecoder, MediaError> open_assessed_frame_reader(
    const NativeTrack& track, const std::shared_ptr<const AssessedMedia>& assessed, const DecodeDeviceManager& manager,
    const std::optional<std::string>& hardware_error);

// The choice once the assessment is known: hardware first for an H.264 track that is neither HDR,
// Dolby Vision, with alpha nor protected.
[[nodiscard]] std::expected<AssessedVideoDecoder, MediaError> open_assessed_decoder_for(
    const NativeTrack& track, const std::shared_ptr<const AssessedMedia>& assessed, const DecodeDeviceManager& manager);

// `open_assessed_decoder_for` over the file's assessment from `registry`.
[[nodiscard]] std::expected<AssessedVideoDecoder, MediaError> open_assessed_video_decoder(
    const NativeTrack& track, const std::filesystem::path& path, const DecodeDeviceManager& manager,
    const AssessmentRegistryRef& registry, const InterruptionCheck& check);

}  // namespace velmor::media
