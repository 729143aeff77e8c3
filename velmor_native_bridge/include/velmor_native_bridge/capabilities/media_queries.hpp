#pragma once
// The requests and replies of the media queries "thumbnail", "thumbnails" and "waveform".
//
// Requests check their rules in the constructor (WireArgumentError with the request's message)
// and give their map with members in wire order. Replies are read strictly by fromMap, which
// throws on any type, rule or match failure; VelmorRuntime turns that into malformedData.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <velmor_native_bridge/model/media.hpp>

namespace velmor::native_bridge {

enum class ThumbnailFormat : std::uint8_t { jpeg, png };

[[nodiscard]] std::string_view name(ThumbnailFormat format) noexcept;

// One frame of the default track, as JPEG at quality 0.82 with no tolerance. "Invalid thumbnail
// time, dimensions, or quality" unless the time is not negative and both maxima lie in 1..2048.
class ThumbnailRequest {
 public:
  explicit ThumbnailRequest(MediaReference media, MediaTime time = MediaTime::zero(), std::int64_t maximumWidth = 640,
                            std::int64_t maximumHeight = 360);
  [[nodiscard]] const MediaReference& media() const noexcept { return media_; }
  [[nodiscard]] const MediaTime& time() const noexcept { return time_; }
  [[nodiscard]] std::int64_t maximumWidth() const noexcept { return maximumWidth_; }
  [[nodiscard]] std::int64_t maximumHeight() const noexcept { return maximumHeight_; }
  [[nodiscard]] WireMap toMap() const;

 private:
  MediaReference media_;
  MediaTime time_;
  std::int64_t maximumWidth_;
  std::int64_t maximumHeight_;
};

// 1 to 128 times, none negative, a tolerance not negative and maxima in 1..2048, else "Invalid
// thumbnail batch times, dimensions, or quality". JPEG at quality 0.72.
class ThumbnailBatchRequest {
 public:
  ThumbnailBatchRequest(MediaReference media, TrackSelection trackSelection, std::vector<MediaTime> times,
                        MediaTime tolerance, std::int64_t maximumWidth, std::int64_t maximumHeight);
  [[nodiscard]] const MediaReference& media() const noexcept { return media_; }
  [[nodiscard]] const TrackSelection& trackSelection() const noexcept { return trackSelection_; }
  [[nodiscard]] const std::vector<MediaTime>& times() const noexcept { return times_; }
  [[nodiscard]] std::int64_t maximumWidth() const noexcept { return maximumWidth_; }
  [[nodiscard]] std::int64_t maximumHeight() const noexcept { return maximumHeight_; }
  [[nodiscard]] WireMap toMap() const;

 private:
  MediaReference media_;
  TrackSelection trackSelection_;
  std::vector<MediaTime> times_;
  MediaTime tolerance_;
  std::int64_t maximumWidth_;
  std::int64_t maximumHeight_;
};

struct MediaThumbnail {
  MediaTime requestedTime;
  MediaTime actualTime;
  std::int64_t width = 0;
  std::int64_t height = 0;
  ThumbnailFormat format = ThumbnailFormat::jpeg;
  std::shared_ptr<const std::vector<std::uint8_t>> data;

  // Reads one reply entry and matches it against the asked time and maxima: the requested time
  // equal as a fraction, width and height within the maxima, format jpeg.
  [[nodiscard]] static MediaThumbnail fromMap(const WireMap& map, const MediaTime& askedTime, std::int64_t maximumWidth,
                                              std::int64_t maximumHeight);
};

// "Invalid waveform limits or track ID" unless 1..32768 base buckets and 1..16 levels.
class WaveformRequest {
 public:
  explicit WaveformRequest(MediaReference media, TrackSelection trackSelection = TrackSelection::defaultTrack(),
                           std::int64_t baseBucketCount = 8192, std::int64_t levelCount = 8);
  [[nodiscard]] const MediaReference& media() const noexcept { return media_; }
  [[nodiscard]] const TrackSelection& trackSelection() const noexcept { return trackSelection_; }
  [[nodiscard]] std::int64_t baseBucketCount() const noexcept { return baseBucketCount_; }
  [[nodiscard]] std::int64_t levelCount() const noexcept { return levelCount_; }
  [[nodiscard]] WireMap toMap() const;

 private:
  MediaReference media_;
  TrackSelection trackSelection_;
  std::int64_t baseBucketCount_;
  std::int64_t levelCount_;
};

struct MediaWaveformLevel {
  std::int64_t samplesPerBucket = 0;
  // Per channel: minimum, maximum and level of each bucket in turn.
  std::vector<std::vector<float>> channels;
};

struct MediaWaveform {
  double sampleRate = 0;
  double sourceStartSeconds = 0;
  std::int64_t frameCount = 0;
  std::int64_t trackId = 0;
  // Finest first.
  std::vector<MediaWaveformLevel> levels;

  [[nodiscard]] static MediaWaveform fromMap(const WireMap& map, const WaveformRequest& request);
};

// Strict standard Base64 (padding required); std::invalid_argument otherwise.
[[nodiscard]] std::vector<std::uint8_t> decodeBase64(std::string_view text);

}  // namespace velmor::native_bridge
