#pragma once
// The engine's one record of a media file's tracks: what the native probe reads, what the track
// table refines with FFmpeg's view, and what back-end assessment, the readers and the media
// services use. Plain values: copies hold no platform objects.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velmor_playback_contract/media_error.hpp>

namespace velmor::windows_media_foundation {

enum class TrackKind : std::uint8_t { Video = 0, Audio = 1, Subtitle = 2, Binary = 3, Other = 4 };

struct NativeTrack {
  std::optional<double> frame_rate;
  std::string codec;  // FFmpeg's codec name, or "mf-guid:<GUID>" for a subtype without one
  std::optional<std::string> language;
  std::optional<std::string> primaries;
  std::optional<std::string> transfer;
  std::optional<std::string> matrix;
  // The four sizes are present together: exactly when the frame size was read.
  std::optional<std::uint32_t> display_width;
  std::optional<std::uint32_t> display_height;
  std::optional<std::uint32_t> width;  // the coded frame
  std::optional<std::uint32_t> height;
  // The clockwise turn of the display matrix (0, 90, 180 or 270); the sizes above are already
  // the upright picture's, as every reader delivers it.
  std::uint32_t rotation = 0;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  std::int64_t start = 0;  // 100 ns
  std::int64_t duration = 0;
  // The source reader's stream index, or FFmpeg's in a software table; the key towards back-end
  // assessments.
  std::uint32_t stream_index = 0;
  // The container's own track id: the matched movie track's in a native table, FFmpeg's stream id
  // in a software table of a container with track ids; absent otherwise.
  std::optional<std::uint32_t> container_track_id;
  bool software = false;      // decoded by FFmpeg
  bool hdr = false;           // PQ or HLG transfer
  bool dolby_vision = false;  // needs FFmpeg's Dolby Vision reconstruction
  bool has_alpha = false;
  bool is_protected = false;
  TrackKind kind = TrackKind::Other;

  friend bool operator==(const NativeTrack&, const NativeTrack&) = default;
};

struct NativeProbe {
  std::string path;
  std::string container;  // may be empty
  std::vector<NativeTrack> tracks;
  std::uint64_t duration = 0;    // 100 ns
  bool has_timed_media = false;  // some track is audio or video
  bool is_protected = false;     // some track is protected

  friend bool operator==(const NativeProbe&, const NativeProbe&) = default;
};

// A native probe joined with FFmpeg's; `software_reason` is present exactly when the tracks come
// from the FFmpeg probe (a software table).
struct NativeTrackTable {
  NativeProbe probe;
  std::optional<playback_contract::MediaError> software_reason;
};

// Which file on which volume: a replaced file of the same name has another identity.
struct FileIdentity {
  std::uint64_t volume_serial_number = 0;  // widened: two volumes must never collide
  std::uint64_t file_index = 0;

  friend constexpr bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace velmor::windows_media_foundation
