// Opening the assessed video decoder: hardware, Media Foundation and software in that order, each
// failure carried into the next attempt's error.

#include <velmor_media/assessed_decoders.hpp>

#include <limits>

#include <fmt/format.h>

#include <velmor_media/track_mapping.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::media {
namespace {

namespace wmf = windows_media_foundation;

// The Media Foundation subtype of the avc1 four-character code, which the native probe leaves unnamed.
constexpr std::string_view kAvc1Subtype = "mf-guid:31637661-0000-0010-8000-00AA00389B71";

// Builds the preview reader's input, which needs the track's position among the video tracks
// besides the track itself. A position beyond 16 bits ends the search and is reported like a track
// that is not there.
std::expected<wmf::PreviewTrack, MediaError> preview_track(const NativeTrack& track, const AssessedMedia& assessed) {
  std::uint64_t ordinal = 0;
  for (const NativeTrack& t : assessed.summary.tracks) {
    if (t.kind != TrackKind::Video) continue;
    if (t.stream_index == track.stream_index) {
      if (ordinal > std::numeric_limits<std::uint16_t>::max()) break;
      return wmf::PreviewTrack{track, assessed.summary.source.native(), static_cast<std::uint16_t>(ordinal)};
    }
    ++ordinal;
  }
  return std::unexpected(MediaError::missing_video_track(track.stream_index));
}

// What follows "FFmpeg: " in a combined text: a software failure's own text (its display text
// would say "FFmpeg: " a second time), any other failure's display text.
std::string ffmpeg_part(const MediaError& error) {
  return error.kind() == MediaError::Kind::Software ? error.text() : error.message();
}

}  // namespace

// Gives null for a Media Foundation decoder, which has no FFmpeg reader. The pointer leads into
// the decoder's variant and must not be used once that is destroyed or given another alternative.
ffmpeg::VideoReader* ffmpeg_reader_of(AssessedVideoDecoder& decoder) noexcept {
  if (auto* hardware = std::get_if<AssessedVideoDecoder::Hardware>(&decoder.decoder)) return &hardware->reader;
  if (auto* software = std::get_if<AssessedVideoDecoder::Software>(&decoder.decoder)) return &software->reader;
  return nullptr;
}

// The result refers into the assessment's map, so the assessment must outlive it. An ID without an
// entry and an entry holding an error both come back as errors.
std::expected<std::reference_wrapper<const TrackAssessment>, MediaError> lookup_assessed_track(
    const AssessedMedia& assessed, std::uint32_t track_id) {
  auto found = assessed.track_assessments.find(static_cast<std::int32_t>(track_id));
  if (found == assessed.track_assessments.end())
    return std::unexpected(MediaError::invalid_decoded_media("Unknown assessed track ID"));
  // The stored error is copied, not moved, because the assessment is shared and later lookups need
  // it again.
  if (const auto* error = std::get_if<MediaError>(&found->second)) return std::unexpected(*error);
  return std::cref(std::get<TrackAssessment>(found->second));
}

// An absent error prints as None, which in the combined texts shows that no hardware failure was
// passed in.
std::string hardware_error_debug_text(const std::optional<std::string>& hardware_error) {
  return hardware_error ? "Some(" + playback_contract::debug_quoted(*hardware_error) + ")" : "None";
}

// The Media Foundation part reads Ok(()) when that side succeeded, so the text still shows which
// of the two failed. The result is marked as not retryable.
MediaServiceError thumbnail_fallback_error(const std::expected<void, MediaError>& media_foundation,
                                           std::string ffmpeg_text) {
  const std::string outcome = media_foundation ? "Ok(())" : "Err(" + media_foundation.error().debug_text() + ")";
  return MediaServiceError{.message = fmt::format("MF: {}; FFmpeg: {}", outcome, ffmpeg_text),
                           .detail = std::nullopt,
                           .retryable = false,
                           .kind = MediaServiceErrorKind::failed};
}

// Joins the three attempts in the order they were made. With no hardware error, a Media Foundation
// message x and a software text y, it reads "D3D11VA: None; MF: x; FFmpeg: y".
MediaError combine_decode_errors(const std::optional<std::string>& hardware_error, const MediaError& media_foundation,
                                 MediaError ffmpeg) {
  return MediaError::software(fmt::format("D3D11VA: {}; MF: {}; FFmpeg: {}", hardware_error_debug_text(hardware_error),
                                          media_foundation.message(), ffmpeg_part(ffmpeg)));
}

// Three conditions must hold: the track is not protected, it is not HDR without Dolby Vision, and
// the error is of a kind that permits fallback. An HDR track with Dolby Vision can therefore still
// reach FFmpeg.
bool allows_ffmpeg_fallback(const NativeTrack& track, const MediaError& error) {
  return !track.is_protected && !(track.hdr && !track.dolby_vision) && wmf::is_native_fallback_error(error);
}

// FFmpeg numbers video streams in its own way, so the track is mapped to an ordinal first; a
// failed mapping is returned without trying to open the file.
std::expected<AssessedVideoDecoder, MediaError> open_software_frame_reader(
    const NativeTrack& track, const std::filesystem::path& path, const std::shared_ptr<const AssessedMedia>& assessed) {
  auto ordinal = resolve_ffmpeg_video_ordinal(*assessed, track.stream_index);
  if (!ordinal) return std::unexpected(std::move(ordinal.error()));
  auto reader = ffmpeg::open_software_video_reader(path, *ordinal);
  if (reader) return AssessedVideoDecoder{AssessedVideoDecoder::Software{std::move(*reader)}};
  // If FFmpeg fails too, the earlier native failure is put in front of its text. The track's own
  // failure from the assessment is preferred, and the file-wide probe error fills in when there is
  // none.
  std::optional<std::string> native_text;
  auto entry = assessed->track_assessments.find(static_cast<std::int32_t>(track.stream_index));
  if (entry != assessed->track_assessments.end()) {
    const auto* a = std::get_if<TrackAssessment>(&entry->second);
    if (a != nullptr && a->reason.kind == AssessmentReason::Kind::NativeFailed) native_text = a->reason.text;
  }
  if (!native_text) native_text = assessed->native_probe_error;
  if (native_text)
    return std::unexpected(MediaError::software(fmt::format("MF: {}; FFmpeg: {}", *native_text, reader.error())));
  return std::unexpected(MediaError::software(std::move(reader.error())));
}

// Follows the stored verdict: straight to software when it asks for FFmpeg, otherwise Media
// Foundation first with software behind it. The hardware error is used for the failure texts alone
// and does not affect the choice.
std::expected<AssessedVideoDecoder, MediaError> open_assessed_frame_reader(
    const NativeTrack& track, const std::shared_ptr<const AssessedMedia>& assessed, const DecodeDeviceManager& manager,
    const std::optional<std::string>& hardware_error) {
  auto assessment = lookup_assessed_track(*assessed, track.stream_index);
  if (!assessment) return std::unexpected(std::move(assessment.error()));
  const auto& path = assessed->summary.source;
  if (assessment->get().use_ffmpeg) {
    auto software = open_software_frame_reader(track, path, assessed);
    if (software) return software;
    return std::unexpected(MediaError::software(
        fmt::format("D3D11VA: {}; {}", hardware_error_debug_text(hardware_error), software.error().message())));
  }
  auto preview = preview_track(track, *assessed);
  // A failed track lookup is put into the same result as a failed open, so both pass through the
  // one fallback test below.
  auto opened = preview ? wmf::open_preview_source(*preview, manager)
                        : std::expected<wmf::PreviewReader, MediaError>(std::unexpect, std::move(preview.error()));
// g++ 12 sees the moved preview reader's shared pointers as maybe uninitialised inside the variant.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // The assessment is stored next to the reader, which keeps it alive as long as the decoder.
  if (opened) return AssessedVideoDecoder{AssessedVideoDecoder::MediaFoundation{std::move(*opened), assessed}};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // When fallback is not allowed, the native error goes out unchanged, without the hardware text.
  if (!allows_ffmpeg_fallback(track, opened.error())) return std::unexpected(std::move(opened.error()));
  auto software = open_software_frame_reader(track, path, assessed);
  if (software) return software;
  return std::unexpected(combine_decode_errors(hardware_error, opened.error(), std::move(software.error())));
}

// Fetches the assessment and then opens as open_assessed_decoder_for does. The path serves to
// request the assessment; the file opened afterwards is the source recorded in it.
std::expected<AssessedVideoDecoder, MediaError> open_assessed_video_decoder(const NativeTrack& track,
                                                                            const std::filesystem::path& path,
                                                                            const DecodeDeviceManager& manager,
                                                                            const AssessmentRegistryRef& registry,
                                                                            const InterruptionCheck& check) {
  auto assessed = request_backend_assessment(registry, path, check);
  if (!assessed) return std::unexpected(std::move(assessed.error()));
  return open_assessed_decoder_for(track, *assessed, manager);
}

std::expected<AssessedVideoDecoder, MediaError> open_assessed_decoder_for(
    const NativeTrack& track, const std::shared_ptr<const AssessedMedia>& assessed,
    const DecodeDeviceManager& manager) {
  // A track stored with an error is refused before any decoder is tried, hardware included. The
  // verdict itself is not read here, so a plain H.264 track gets its hardware attempt even when
  // the assessment asks for FFmpeg.
  if (auto entry = lookup_assessed_track(*assessed, track.stream_index); !entry)
    return std::unexpected(std::move(entry.error()));
  const bool plain_h264 = track.codec == "h264" || track.codec == kAvc1Subtype;
  // Hardware decoding is kept for plain H.264. Tracks with HDR, Dolby Vision, alpha or protection,
  // and other codecs, skip it and pass on an empty hardware error.
  if (track.hdr || track.dolby_vision || track.has_alpha || track.is_protected || !plain_h264)
    return open_assessed_frame_reader(track, assessed, manager, std::nullopt);
  auto ordinal = resolve_ffmpeg_video_ordinal(*assessed, track.stream_index);
  // Without an ordinal the call ends here; Media Foundation is not tried as a substitute.
  if (!ordinal) return std::unexpected(std::move(ordinal.error()));
  auto reader = ffmpeg::open_video_reader_at_native_size(assessed->summary.source, *ordinal, manager.device);
  if (reader) return AssessedVideoDecoder{AssessedVideoDecoder::Hardware{std::move(*reader), assessed, track, manager}};
  // The hardware failure is handed on as text, so it shows up if the software fallback fails as
  // well.
  return open_assessed_frame_reader(track, assessed, manager, std::move(reader.error()));
}

}  // namespace velmor::media
