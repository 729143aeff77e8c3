#pragma once
// SubRip caption files: "readCaptionFile" turns a local file into timed cues, "writeCaptionFile"
// writes timed cues into a new local file. The other two formats of the contract are refused as
// not implemented. Errors are media-domain error objects, never retryable.
//
// A written file appears under its final name only whole: the text goes to a temporary file
// beside the destination, is flushed to the device, and is then linked to the destination name,
// which fails rather than replace an existing file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/request_dispatch.hpp>

namespace velmor::ffi {

inline constexpr std::size_t kCaptionByteLimit = 8388608;
inline constexpr std::size_t kCaptionCueLimit = 100000;
inline constexpr std::size_t kCaptionCueTextLimit = 65536;

struct CaptionCue {
  std::string text;  // lines joined with "\n"
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  friend bool operator==(const CaptionCue&, const CaptionCue&) = default;
};

// Writes all of `bytes` to the open file; 0, or the errno of the failure.
using CaptionFileWriter = std::function<int(int fd, std::string_view bytes)>;

// `parameters` is the normalised request.
[[nodiscard]] DispatchOutcome handle_caption_request(std::string_view method, const nlohmann::json& parameters);
// The same for "writeCaptionFile" with the file's bytes written by `writer`.
[[nodiscard]] DispatchOutcome write_caption_file(const nlohmann::json& parameters, const CaptionFileWriter& writer);

// The cues of a file's bytes (a byte-order mark picks UTF-8, UTF-16LE or UTF-16BE), or the error.
[[nodiscard]] std::expected<std::vector<CaptionCue>, nlohmann::json> read_srt(std::string_view bytes);
// The file text of the cues, or the error.
[[nodiscard]] std::expected<std::string, nlohmann::json> write_srt(const std::vector<CaptionCue>& cues);

}  // namespace velmor::ffi
