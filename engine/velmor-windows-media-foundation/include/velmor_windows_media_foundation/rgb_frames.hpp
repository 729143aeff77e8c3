#pragma once
// Still RGBA frames of a local file read through a source reader scaled to a requested size: the
// native road of thumbnails and of the first-frame check.
//
// Each call probes the file, opens its own reader, reads and releases everything before it
// returns; nothing is cached. Calls run on the caller's thread, any number at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <velmor_playback_contract/media_error.hpp>

namespace velmor::windows_media_foundation {

using playback_contract::MediaError;

struct DecodedVideoFrame {
  std::uint32_t track_id = 0;  // the native stream index read
  std::int64_t requested_time_100ns = 0;
  std::int64_t actual_time_100ns = 0;  // never negative
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × 4 × height, rows top to bottom, alpha 255
};

// `track`: a native stream index of a video track, or none for the first video track.
[[nodiscard]] std::expected<DecodedVideoFrame, MediaError> read_rgb_frame_at(const std::filesystem::path& path,
                                                                             std::optional<std::uint32_t> track,
                                                                             std::int64_t time, std::uint32_t width,
                                                                             std::uint32_t height);

// One read of the frame loop: a converted picture with its time, and whether the stream ended.
struct RgbFrameRead {
  std::optional<std::vector<std::uint8_t>> rgba;
  std::int64_t timestamp = 0;
  bool end_of_stream = false;
};
struct SelectedRgbFrame {
  std::int64_t time = 0;
  std::vector<std::uint8_t> rgba;
};
// The last frame not later than `requested`, once a later frame or the end of the stream shows it
// is the last; the first frame when even that is later. At most 16,384 reads.
[[nodiscard]] std::expected<SelectedRgbFrame, MediaError> select_rgb_frame(
    std::int64_t requested, const std::function<std::expected<RgbFrameRead, MediaError>()>& read);

}  // namespace velmor::windows_media_foundation
