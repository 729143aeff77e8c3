/*
 * Reads media metadata from a wire map into a MediaInfo, or throws if any part is unusable. The
 * small helpers check the type of one value each, and fromMap uses them to fill the fields one
 * after another. Counts and lists arrive separately, so rules that tie them together are tested at
 * the end, once everything has been read. Wrong types and missing keys throw
 * std::invalid_argument, while values that break a range or a count rule mostly throw
 * WireArgumentError.
 */
#include <velmor_native_bridge/model/media_info.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmor::native_bridge {

namespace {

// Returns a reference into the given map, so that map must outlive the use of the result. A key
// that is present with a null value passes here and is left to the type check that follows.
const WireMap& required(const WireMap& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end()) throw std::invalid_argument(std::string("Missing ") + key);
  return *it;
}

std::int64_t integer(const WireMap& value) {
  if (!value.is_number_integer()) throw std::invalid_argument("Expected an integer");
  // An unsigned value above the signed maximum would turn negative in the conversion below, so
  // 9223372036854775808 is refused while 9223372036854775807 passes.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    throw std::invalid_argument("Integer out of range");
  }
  return value.get<std::int64_t>();
}

const WireMap& list(const WireMap& value) {
  if (!value.is_array()) throw std::invalid_argument("Expected a list");
  return value;
}

// A null entry becomes an empty optional instead of being dropped, so the list keeps one position
// per track.
std::vector<std::optional<std::int64_t>> trackIds(const WireMap& value) {
  std::vector<std::optional<std::int64_t>> ids;
  for (const auto& id : list(value)) {
    ids.push_back(id.is_null() ? std::nullopt : std::optional<std::int64_t>(integer(id)));
  }
  return ids;
}

// An absent ID counts as fitting; only a real one must lie in the signed 32-bit range that
// TrackSelection::id also demands.
bool int32(const std::optional<std::int64_t>& id) {
  return !id || (*id >= std::numeric_limits<std::int32_t>::min() && *id <= std::numeric_limits<std::int32_t>::max());
}

// With count 2, the list [7, null] fits, [7] has the wrong length, and [7, 3000000000] exceeds 32
// bits.
bool idsFit(const std::vector<std::optional<std::int64_t>>& ids, std::int64_t count) {
  if (static_cast<std::int64_t>(ids.size()) != count) return false;
  for (const auto& id : ids)
    if (!int32(id)) return false;
  return true;
}

}  // namespace

MediaInfo MediaInfo::fromMap(const WireMap& map) {
  if (!map.is_object()) throw std::invalid_argument("Media metadata must be a map");
  MediaInfo info;
  info.duration = MediaTime::fromMap(required(map, "duration"));
  info.videoTrackCount = integer(required(map, "videoTrackCount"));
  info.audioTrackCount = integer(required(map, "audioTrackCount"));
  info.videoTrackIds = trackIds(required(map, "videoTrackIds"));
  info.audioTrackIds = trackIds(required(map, "audioTrackIds"));
  const WireMap& isProtected = required(map, "isProtected");
  if (!isProtected.is_boolean()) throw std::invalid_argument("isProtected must be a boolean");
  info.isProtected = isProtected.get<bool>();
  for (const auto& track : list(required(map, "audioTracks"))) {
    if (!track.is_object()) throw std::invalid_argument("Audio track must be a map");
    MediaTrackTiming timing{MediaTime::fromMap(required(track, "start")),
                            MediaTime::fromMap(required(track, "duration"))};
    // An audio track may have zero length, unlike the media as a whole, whose duration must be
    // above zero.
    if (timing.duration.numerator() < 0) throw WireArgumentError("Track duration must be nonnegative");
    info.audioTracks.push_back(timing);
  }
  // Display sizes and colour spaces are optional keys, and a missing one leaves its vector empty.
  // If present, the value must be a list, so null is an error.
  if (const auto sizes = map.find("videoDisplaySizes"); sizes != map.end()) {
    for (const auto& size : list(*sizes)) {
      if (!size.is_object()) throw std::invalid_argument("Display size must be a map");
      const WireMap& width = required(size, "width");
      const WireMap& height = required(size, "height");
      if (!width.is_number() || !height.is_number()) throw std::invalid_argument("Display size must be numbers");
      const double w = width.get<double>();
      const double h = height.get<double>();
      if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) {
        throw WireArgumentError("Render size must be finite and positive");
      }
      info.videoDisplaySizes.emplace_back(w, h);
    }
  }
  if (const auto spaces = map.find("videoColorSpaces"); spaces != map.end()) {
    for (const auto& space : list(*spaces)) {
      if (space.is_null()) {
        // An unknown colour space keeps its place as nullopt, so later entries still line up with
        // their tracks. A name that is not recognised is an error instead.
        info.videoColorSpaces.emplace_back(std::nullopt);
        continue;
      }
      if (!space.is_string()) throw std::invalid_argument("Colour space must be text");
      const auto parsed = parseRenderColorSpace(space.get_ref<const std::string&>());
      if (!parsed) throw std::invalid_argument("Unknown colour space");
      info.videoColorSpaces.emplace_back(parsed);
    }
  }
  // Colour spaces may be empty or match the video track count, whereas audio timings and both ID
  // lists must match their counts exactly. With two video tracks, zero or two colour spaces pass
  // and one fails.
  const bool valid = info.duration.numerator() > 0 && info.videoTrackCount >= 0 && info.audioTrackCount >= 0 &&
                     (info.videoColorSpaces.empty() ||
                      static_cast<std::int64_t>(info.videoColorSpaces.size()) == info.videoTrackCount) &&
                     static_cast<std::int64_t>(info.audioTracks.size()) == info.audioTrackCount &&
                     idsFit(info.videoTrackIds, info.videoTrackCount) &&
                     idsFit(info.audioTrackIds, info.audioTrackCount);
  if (!valid) throw WireArgumentError("Invalid media metadata");
  return info;
}

}  // namespace velmor::native_bridge
