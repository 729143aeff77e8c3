#pragma once
// A media file as Media Foundation describes it: duration, container, one `NativeTrack` per stream
// of a source reader, with timing refined from an MP4 file's own movie box.
//
// Every call runs on the caller's thread; `probe_native_source` starts and stops COM and Media
// Foundation for itself and keeps nothing between calls. Only attributes are read, no sample.
// The movie-box readers never fail: a file they cannot read or bound gives no result.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmor_media_foundation/core.hpp>
#include <velmor_windows_media_foundation/native_track.hpp>

namespace velmor::windows_media_foundation {

using playback_contract::MediaError;

[[nodiscard]] std::expected<NativeProbe, MediaError> probe_native_source(const std::filesystem::path& path);

// The container from the MIME type, else from the file name's extension; "" when neither names one.
[[nodiscard]] std::string container_name_for_mime(const std::optional<std::string>& mime,
                                                  const std::filesystem::path& path);

// A "mf-guid:" codec text on one of the two subtype bases, with the GUID's first field.
struct MfGuidCodec {
  enum class Base : std::uint8_t { Standard, Mpeg4 };
  Base base = Base::Standard;
  std::uint32_t first_field = 0;
  friend constexpr bool operator==(const MfGuidCodec&, const MfGuidCodec&) = default;
};
[[nodiscard]] std::optional<MfGuidCodec> parse_mf_guid_codec(std::string_view codec);

// FFmpeg's audio codec name for a native codec text, when one is known.
[[nodiscard]] std::optional<std::string> ffmpeg_audio_codec_for_native(std::string_view codec);

// The codec name of an audio or video stream's subtype.
[[nodiscard]] std::string audio_codec_name_for_subtype(const mf::GUID& subtype);
[[nodiscard]] std::string video_codec_name_for_subtype(const mf::GUID& subtype);

// Colour names of the Media Foundation numbers; "mf:<n>" for a number without a name.
[[nodiscard]] std::string mf_primaries_name(std::uint32_t value);
[[nodiscard]] std::string mf_transfer_name(std::uint32_t value);
[[nodiscard]] std::string mf_matrix_name(std::uint32_t value);

struct Mp4MovieTrack {
  std::vector<std::uint8_t> sample_description;  // the whole `stsd` box, header included
  std::uint64_t start = 0;                       // 100 ns
  std::uint64_t duration = 0;
  std::uint32_t track_id = 0;
  bool is_audio = false;  // handler `soun`
  friend bool operator==(const Mp4MovieTrack&, const Mp4MovieTrack&) = default;
};

// The tracks of the file's first top-level `moov` box.
[[nodiscard]] std::optional<std::vector<Mp4MovieTrack>> read_mp4_movie_tracks(const std::filesystem::path& path);
// The tracks of a movie box's payload; none when a needed box is missing, short or overflows.
[[nodiscard]] std::optional<std::vector<Mp4MovieTrack>> parse_mp4_movie_tracks(std::span<const std::uint8_t> movie);

struct Mp4Box {
  std::string_view type;  // four characters, pointing into the payload split
  std::span<const std::uint8_t> payload;
};
// The child boxes of a payload, up to the first malformed one, at most 4096.
[[nodiscard]] std::vector<Mp4Box> split_mp4_boxes(std::span<const std::uint8_t> payload);

}  // namespace velmor::windows_media_foundation
