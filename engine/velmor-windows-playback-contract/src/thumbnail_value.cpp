/*
 * Converts thumbnails to JSON objects, with the image bytes carried as base64 text because JSON
 * has no binary type. thumbnails_value applies thumbnail_value to each element in order and leaves
 * the caller's vector empty.
 */
#include <velmor_playback_contract/thumbnail_value.hpp>

#include <string>
#include <string_view>

#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: 77, 97, 110 become "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return out;
  // One or two bytes remain, and the missing ones count as zero bits. A single 77 gives "TQ==",
  // while two bytes give three characters and one "=".
  const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0U);
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

}  // namespace

nlohmann::json thumbnail_value(Thumbnail&& thumbnail) {
  return nlohmann::json{
      {"requestedTime", time_value(thumbnail.requested_time)},
      {"actualTime", thumbnail.actual_time ? time_value(*thumbnail.actual_time) : nlohmann::json(nullptr)},
      {"width", thumbnail.width},
      {"height", thumbnail.height},
      {"format", thumbnail.format == ThumbnailFormat::png ? "png" : "jpeg"},
      {"data", base64(thumbnail.data)},
  };
}

nlohmann::json thumbnails_value(std::vector<Thumbnail>&& thumbnails) {
  nlohmann::json array = nlohmann::json::array();
  for (Thumbnail& thumbnail : thumbnails) array.push_back(thumbnail_value(std::move(thumbnail)));
  // Destroys the elements, and their image data with them, as soon as the JSON holds its own
  // encoded text.
  thumbnails.clear();
  return array;
}

}  // namespace velmor::playback_contract
