#pragma once
// Caption files as the engine reads and writes them: formats, timed cues and the write result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_native_bridge/model/media.hpp>

namespace velmor::native_bridge {

enum class CaptionFileFormat { srt, iTunesTimedText, scenaristCea608 };

// "srt", "iTunesTimedText", "scenaristCEA608".
[[nodiscard]] std::string_view captionFileFormatWireName(CaptionFileFormat format) noexcept;
[[nodiscard]] std::optional<CaptionFileFormat> captionFileFormatFromWireName(std::string_view name) noexcept;

enum class CaptionTimeRounding { outward };

// start >= 0, duration > 0, text not empty and free of NUL, else WireArgumentError
// "Invalid caption cue".
class CaptionFileCue {
 public:
  CaptionFileCue(MediaTime start, MediaTime duration, std::string text);
  [[nodiscard]] const MediaTime& start() const noexcept { return start_; }
  [[nodiscard]] const MediaTime& duration() const noexcept { return duration_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] WireMap toMap() const;
  [[nodiscard]] static CaptionFileCue fromMap(const WireMap& map);
  friend bool operator==(const CaptionFileCue&, const CaptionFileCue&) = default;

 private:
  MediaTime start_;
  MediaTime duration_;
  std::string text_;
};

struct CaptionFileDocument {
  std::vector<CaptionFileCue> cues;
  std::optional<std::string> languageTag;
};

struct CaptionConversionChange {
  std::int64_t captionIndex = 0;
  std::vector<std::string> properties;
  friend bool operator==(const CaptionConversionChange&, const CaptionConversionChange&) = default;
};

struct CaptionFileWriteResult {
  std::string destination;
  std::vector<CaptionFileCue> cues;
  std::vector<CaptionConversionChange> changes;
};

struct CaptionFileWriteRequest {
  bool allowChanges = false;
  std::vector<CaptionFileCue> cues;
  std::string destination;
  bool dropFrame = false;
  CaptionFileFormat format = CaptionFileFormat::srt;
  std::optional<MediaTime> frameDuration;
  std::optional<std::string> languageTag;
  MediaTime mediaDuration;
  CaptionTimeRounding rounding = CaptionTimeRounding::outward;
};

// The reply checks; a reply that breaks one throws the malformedData RuntimeException.
[[nodiscard]] CaptionFileDocument captionDocumentFromReply(const std::optional<WireMap>& reply);
[[nodiscard]] CaptionFileWriteResult captionWriteResultFromReply(const std::optional<WireMap>& reply);
[[nodiscard]] WireMap captionWriteRequestMap(const CaptionFileWriteRequest& request);

}  // namespace velmor::native_bridge
