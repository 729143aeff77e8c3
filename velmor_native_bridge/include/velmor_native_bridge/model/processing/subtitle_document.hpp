#pragma once
// The portable subtitle document: timed cues as the processing worker and the application
// exchange them in "subtitles.json".
//
// Immutable; the limits hold for every document that exists: at most 10,000 cues, at most
// 16,777,216 bytes of cue text in all, each cue 0 <= startMs < endMs <= seven days with a text
// that is not blank and at most 16,384 bytes. Cues keep the order given (they may overlap or be
// unsorted). The cue list is shared between copies.
//
// File form: {"schemaVersion": 1, "language" (only when present), "cues": [{"startMs", "endMs",
// "text"}...]}, at most 16,777,216 bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::async {
template <class T>
class Task;
class Worker;
}  // namespace velmor::async

namespace velmor::native_bridge {

inline constexpr std::size_t maximumSubtitleCues = 10'000;
inline constexpr std::uint64_t maximumProcessingFileBytes = 16'777'216;

struct SubtitleCue {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;

  [[nodiscard]] WireMap toJson() const { return {{"startMs", startMs}, {"endMs", endMs}, {"text", text}}; }
  friend bool operator==(const SubtitleCue&, const SubtitleCue&) = default;
};

class SubtitleDocument {
 public:
  // WireArgumentError "Invalid portable subtitle document" when a limit is broken.
  explicit SubtitleDocument(std::vector<SubtitleCue> cues, std::optional<std::string> language = std::nullopt);

  // ProcessingException invalidResult "Invalid portable subtitle document" for any other shape
  // or a broken limit. Defined for nlohmann::json and nlohmann::ordered_json.
  template <class Json>
  [[nodiscard]] static SubtitleDocument fromJson(const Json& object);

  // Checks the URI (its argument error propagates), then reads and parses the file on `worker`:
  // invalidResult "Cannot read portable subtitle document" when it is missing, unreadable, larger
  // than 16 MiB, not UTF-8 or not a JSON object; fromJson's failure otherwise.
  [[nodiscard]] static async::Task<SubtitleDocument> read(async::Worker& worker, std::string uri);
  // The same, on the calling thread.
  [[nodiscard]] static SubtitleDocument readFile(const std::string& uri);

  [[nodiscard]] WireMap toJson() const;

  // fromJson over an object the caller gives up: its texts are moved out.
  [[nodiscard]] static SubtitleDocument fromOwnedJson(nlohmann::json& object);

  [[nodiscard]] const std::optional<std::string>& language() const noexcept { return language_; }
  [[nodiscard]] std::span<const SubtitleCue> cues() const noexcept { return *cues_; }

  friend bool operator==(const SubtitleDocument& a, const SubtitleDocument& b) {
    return a.language_ == b.language_ && *a.cues_ == *b.cues_;
  }

 private:
  std::shared_ptr<const std::vector<SubtitleCue>> cues_;
  std::optional<std::string> language_;
};

}  // namespace velmor::native_bridge
