#pragma once
// What the runtime's probe tells of one medium: its duration and, per track kind, the track ids in
// track order. Colour spaces are known per video track only when the list is as long as the video
// track list; an entry is none where the track's colour space is unknown.

#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_native_bridge/model/media.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmor::native_bridge {

struct MediaInfo {
  MediaTime duration = MediaTime::zero();
  std::vector<std::int64_t> videoTrackIds;
  std::vector<std::optional<RenderColorSpace>> videoColorSpaces;
  std::vector<std::int64_t> audioTrackIds;
  // One per audio track, in track order.
  std::vector<MediaTrackTiming> audioTrackTimings;
};

}  // namespace velmor::native_bridge
