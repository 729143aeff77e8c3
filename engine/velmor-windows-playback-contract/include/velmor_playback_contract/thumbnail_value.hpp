#pragma once
// Reply values of the "thumbnail" and "thumbnails" requests.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <velmor_playback_contract/contract_time.hpp>

namespace velmor::playback_contract {

enum class ThumbnailFormat : std::uint8_t { jpeg, png };

// One thumbnail as the thumbnail service produced it.
struct Thumbnail {
  Time requested_time;
  std::optional<Time> actual_time;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ThumbnailFormat format = ThumbnailFormat::jpeg;
  std::vector<std::uint8_t> data;  // encoded image bytes

  friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
};

// {"requestedTime", "actualTime" (null when absent), "width", "height", "format", "data" (Base64)}.
[[nodiscard]] nlohmann::json thumbnail_value(Thumbnail&& thumbnail);
// One object per thumbnail, in list order; the array itself is the reply's value.
[[nodiscard]] nlohmann::json thumbnails_value(std::vector<Thumbnail>&& thumbnails);

}  // namespace velmor::playback_contract
