// Reading a frame from the assessed decoder, with the replacements after hardware failures.

#include <velmor_media/frame_fallback.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velmor::media {
namespace {

namespace wmf = windows_media_foundation;

// One request's arguments; `interrupt` is absent in the plain form.
struct FrameRequest {
  // Target time in unsigned ticks; the Media Foundation path has to narrow it to a signed value,
  // see `read_preview`.
  std::uint64_t target = 0;
  bool playback = false;
  const std::atomic<bool>* interrupt = nullptr;

  // A plain request has no flag and therefore never counts as interrupted, so its failures keep
  // their real cause. The relaxed load is enough because the flag guards no other data here.
  [[nodiscard]] bool interrupted() const noexcept {
    return interrupt != nullptr && interrupt->load(std::memory_order_relaxed);
  }
};

// Brings a scaled side into 1..2^32-1. The test is written as a negation so that NaN also takes
// the first return. A side of 0.4 rounds to 0 and becomes 1, so a very flat picture keeps at least
// one row.
std::uint32_t fitted_side(double value) noexcept {
  const double rounded = std::round(value);  // halves away from zero
  if (!(rounded >= 1.0)) return 1;
  // This test has to come before the cast, since converting a double beyond the target's range is
  // undefined behaviour.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// Size and seek threshold come from `frame_read_settings` in both forms. The overload with a flag
// takes a reference, so the null pointer of a plain request must be sorted out before the call.
ffmpeg::ReaderResult<ffmpeg::VideoFrameOutput> read_output(ffmpeg::VideoReader& reader, const FrameRequest& request) {
  const FrameReadSettings settings = frame_read_settings(reader, request.playback);
  if (request.interrupt == nullptr)
    return ffmpeg::read_frame_at(reader, request.target, settings.seek_threshold, settings.width, settings.height);
  return ffmpeg::read_frame_at(reader, request.target, settings.seek_threshold, settings.width, settings.height,
                               *request.interrupt);
}

// A frame that arrives is returned even if the flag was raised meanwhile. When the read fails with
// the flag set, the reader's error is dropped and the caller sees an interruption, not a decoding
// fault.
std::expected<DecodedFrameEntry, MediaError> read_ffmpeg(ffmpeg::VideoReader& reader, const FrameRequest& request) {
  auto output = read_output(reader, request);
  if (output) return to_backend_video_frame(std::move(*output));
  if (request.interrupted()) return std::unexpected(MediaError::interrupted());
  return std::unexpected(MediaError::software(std::move(output.error())));
}

// A copy of the reader's frame: the reader keeps its own for reuse.
DecodedFrameEntry copy_preview_frame(const wmf::PreviewFrame& frame) {
  DecodedFrameEntry entry = to_backend_video_frame(frame.frame);
  entry.identity = frame.time;
  // The aperture replaces the size set by the conversion when both its sides are known; with
  // either side zero the converted size stays.
  if (frame.aperture_width != 0 && frame.aperture_height != 0) {
    entry.width = frame.aperture_width;
    entry.height = frame.aperture_height;
  }
  return entry;
}

std::expected<DecodedFrameEntry, MediaError> read_preview(wmf::PreviewReader& reader, const FrameRequest& request) {
  // Targets above 2^63-1 are held at that value; a bare cast would turn them into negative times.
  constexpr auto highest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto time = static_cast<std::int64_t>(request.target > highest ? highest : request.target);
  auto frame = wmf::read_preview_sample_at(reader, time, !request.playback, request.interrupt);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return copy_preview_frame(frame->get());
}

// Reads with the decoder as it stands and replaces nothing, so errors go straight back. The
// decoder must not hold `Hardware`: `std::get` would then throw `std::bad_variant_access`.
std::expected<DecodedFrameEntry, MediaError> read_software(AssessedVideoDecoder& decoder, const FrameRequest& request) {
  if (auto* mf = std::get_if<AssessedVideoDecoder::MediaFoundation>(&decoder.decoder))
    return read_preview(mf->reader, request);
  auto& software = std::get<AssessedVideoDecoder::Software>(decoder.decoder);
  return read_ffmpeg(software.reader, request);
}

// Puts `replacement` in the decoder's place; an FFmpeg replacement takes over the decode-target
// cell that the canvas session holds.
void replace_decoder(AssessedVideoDecoder& decoder, AssessedVideoDecoder replacement,
                     const ffmpeg::SharedDecodeTarget& cell) {
  if (ffmpeg::VideoReader* reader = ffmpeg_reader_of(replacement); reader != nullptr && cell != nullptr) {
    // Cleared before the new reader receives the cell, so that an acknowledgement left from the
    // old reader is not taken for one of the new reader.
    ffmpeg::clear_decode_target_ack(*cell);
    reader->decode_target = cell;
  }
  // The assignment ends the old reader, so references the caller took into the decoder are dead
  // from here on.
  decoder = std::move(replacement);
}

// Declared early because `read_any` and `read_hardware` call each other.
std::expected<DecodedFrameEntry, MediaError> read_hardware(AssessedVideoDecoder& decoder, const FrameRequest& request);

// Picks the read by the decoder held now. A replacement made on the way is stored in `decoder`, so
// later requests start from it and do not repeat the failed step.
std::expected<DecodedFrameEntry, MediaError> read_any(AssessedVideoDecoder& decoder, const FrameRequest& request) {
  if (std::holds_alternative<AssessedVideoDecoder::Hardware>(decoder.decoder)) return read_hardware(decoder, request);
  if (auto* mf = std::get_if<AssessedVideoDecoder::MediaFoundation>(&decoder.decoder)) {
    auto frame = read_preview(mf->reader, request);
    // Interruption is tested before the fallback; otherwise a cancelled request would cost the
    // session its Media Foundation reader.
    if (frame || request.interrupted()) return frame;
    const NativeTrack& track = mf->reader.track.track;
    if (!allows_ffmpeg_fallback(track, frame.error())) return frame;
    auto software = open_software_frame_reader(track, mf->assessment->summary.source, mf->assessment);
    // If FFmpeg cannot open either, the decoder is left as it was and the error names both causes,
    // as in "MF: a; FFmpeg: b".
    if (!software) {
      const MediaError& open = software.error();
      const std::string ffmpeg_text = open.kind() == MediaError::Kind::Software ? open.text() : open.message();
      return std::unexpected(
          MediaError::software(fmt::format("MF: {}; FFmpeg: {}", frame.error().message(), ffmpeg_text)));
    }
    // `mf` and `track` point into the value overwritten here, so nothing below may use them.
    decoder = std::move(*software);
    return read_software(decoder, request);
  }
  return read_software(decoder, request);
}

// One hardware attempt, then a replacement and a second read of the same request. `decoder`
// changes only after the replacement has opened; every earlier return leaves the hardware reader
// in place.
std::expected<DecodedFrameEntry, MediaError> read_hardware(AssessedVideoDecoder& decoder, const FrameRequest& request) {
  auto& hardware = std::get<AssessedVideoDecoder::Hardware>(decoder.decoder);
  auto output = read_output(hardware.reader, request);
  if (output) return to_backend_video_frame(std::move(*output));
  if (request.interrupted()) return std::unexpected(MediaError::interrupted());
  // Other errors, such as damaged input, are not cured by changing the decoder, so they are
  // returned at once.
  if (!ffmpeg::is_hardware_decode_error(output.error()))
    return std::unexpected(MediaError::software(std::move(output.error())));
  auto replacement =
      open_assessed_frame_reader(hardware.track, hardware.assessment, hardware.manager, std::move(output.error()));
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  // Held as a separate copy because `hardware` lies inside the decoder that `replace_decoder`
  // overwrites.
  const ffmpeg::SharedDecodeTarget cell = hardware.reader.decode_target;
  replace_decoder(decoder, std::move(*replacement), cell);
  // Goes through `read_any` and not `read_software`, so that a Media Foundation replacement still
  // has its own step down to FFmpeg.
  return read_any(decoder, request);
}

}  // namespace

ffmpeg::OutputSize fit_playback_size(std::uint32_t width, std::uint32_t height) noexcept {
  if (width == 0 || height == 0) return {width, height};
  const double scale =
      std::min({static_cast<double>(kPlaybackMaxWidth) / width, static_cast<double>(kPlaybackMaxHeight) / height, 1.0});
  return {fitted_side(width * scale), fitted_side(height * scale)};
}

// Outside playback the reader's full output size goes with the exact threshold. Dolby Vision
// profile 5 keeps its full size in playback too and changes just the threshold.
FrameReadSettings frame_read_settings(const ffmpeg::VideoReader& reader, bool playback) noexcept {
  if (!playback) return {reader.output_width, reader.output_height, kExactSeekThreshold};
  if (reader.dolby_vision_profile5) return {reader.output_width, reader.output_height, kPlaybackSeekThreshold};
  const ffmpeg::OutputSize size = fit_playback_size(reader.output_width, reader.output_height);
  return {size.width, size.height, kPlaybackSeekThreshold};
}

std::expected<DecodedFrameEntry, MediaError> frame_from_software_reader(AssessedVideoDecoder& decoder,
                                                                        std::uint64_t target) {
  return read_software(decoder, FrameRequest{target, false, nullptr});
}

// Starts the read without looking at the flag first, unlike `frame_with_fallback`. As in the plain
// form, the decoder must already be a software or Media Foundation one.
std::expected<DecodedFrameEntry, MediaError> frame_from_software_reader(AssessedVideoDecoder& decoder,
                                                                        std::uint64_t target, bool playback,
                                                                        const std::atomic<bool>& interrupt) {
  return read_software(decoder, FrameRequest{target, playback, &interrupt});
}

std::expected<DecodedFrameEntry, MediaError> frame_with_fallback(AssessedVideoDecoder& decoder, std::uint64_t target) {
  return read_any(decoder, FrameRequest{target, false, nullptr});
}

std::expected<DecodedFrameEntry, MediaError> frame_with_fallback(AssessedVideoDecoder& decoder, std::uint64_t target,
                                                                 bool playback, const std::atomic<bool>& interrupt) {
  // A request cancelled while it waited ends here, before the decoder is moved or replaced.
  if (interrupt.load(std::memory_order_relaxed)) return std::unexpected(MediaError::interrupted());
  return read_any(decoder, FrameRequest{target, playback, &interrupt});
}

}  // namespace velmor::media
