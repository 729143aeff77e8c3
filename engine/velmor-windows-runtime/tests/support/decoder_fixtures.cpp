/*
 * Opens a file's first video stream through the software FFmpeg reader and wraps it as an assessed
 * decoder. One function opens at once and throws on failure; the other defers opening to each call
 * of the returned opener and hands failures back as media errors.
 */
#include "support/decoder_fixtures.hpp"

#include <stdexcept>

namespace velmor::runtime::testing {

media::AssessedVideoDecoder open_software_decoder(const std::filesystem::path& file) {
  auto reader = ffmpeg::open_software_video_reader(file, 0);
  if (!reader) throw std::runtime_error(reader.error());
  return media::AssessedVideoDecoder{media::AssessedVideoDecoder::Software{std::move(*reader)}};
}

VideoDecoderOpener software_opener(const std::filesystem::path& file) {
  // The path is captured by value, since the opener can run after the caller's string is gone. The
  // interruption check is ignored, so an open always runs to its end.
  return [file](const media::InterruptionCheck&) -> std::expected<media::AssessedVideoDecoder, media::MediaError> {
    auto reader = ffmpeg::open_software_video_reader(file, 0);
    if (!reader) return std::unexpected(media::MediaError::software(reader.error()));
    return media::AssessedVideoDecoder{media::AssessedVideoDecoder::Software{std::move(*reader)}};
  };
}

}  // namespace velmor::runtime::testing
