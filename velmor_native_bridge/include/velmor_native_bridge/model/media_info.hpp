#pragma once
// What the runtime's probe tells of one medium: its duration, its track counts and, per track
// kind, the track ids in track order (none where the engine knows no id, as for a still image),
// the audio tracks' timing, the video display sizes and colour spaces. Colour spaces are known
// per video track only when the list is as long as the video track list; an entry is none where
// the track's colour space is unknown.

#include <cstdint>
#include <optional>
#include <vector>

#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_native_bridge/model/media.hpp>

namespace velmor::native_bridge {

struct MediaInfo {
  MediaTime duration = MediaTime::zero();
  std::int64_t videoTrackCount = 0;
  std::int64_t audioTrackCount = 0;
  std::vector<std::optional<std::int64_t>> videoTrackIds;
  std::vector<std::optional<std::int64_t>> audioTrackIds;
  bool isProtected = false;
  // One per audio track, in track order.
  std::vector<MediaTrackTiming> audioTracks;
  std::vector<RenderSize> videoDisplaySizes;
  std::vector<std::optional<RenderColorSpace>> videoColorSpaces;

  // The probe reply read strictly: a member of the wrong type, a negative track duration, a size
  // that is not finite and positive, an unknown colour space name, or a whole that breaks the
  // rules (duration > 0, counts >= 0 and matching their lists, ids in the signed 32-bit range)
  // throws (std::invalid_argument or WireArgumentError).
  [[nodiscard]] static MediaInfo fromMap(const WireMap& map);
};

}  // namespace velmor::native_bridge
