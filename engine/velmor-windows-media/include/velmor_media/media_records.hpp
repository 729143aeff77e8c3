#pragma once
// The records that pass between the request handlers and the media services: what a probe,
// thumbnail, waveform, proxy or media-task call takes and gives. Plain values; every text and
// list is owned.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <velmor_media/media_rational.hpp>
#include <velmor_playback_contract/wire_selection.hpp>

namespace velmor::media {

using playback_contract::WireSelection;

// The reply names: "video", "audio", "caption", "metadata", "other".
enum class MediaTrackKind : std::uint8_t { video = 0, audio = 1, caption = 2, metadata = 3, other = 4 };

struct MediaTrack {
  std::int32_t id = 0;  // the native track's ID; 0 for a still image's track
  MediaTrackKind kind = MediaTrackKind::other;
  std::string codec;  // "image" for a still image's track
  MediaRational start;
  MediaRational duration;
  std::optional<std::uint32_t> width;  // display size
  std::optional<std::uint32_t> height;
  std::uint32_t rotation = 0;  // clockwise turn of the display matrix, already in the size
  std::optional<double> nominal_frame_rate;
  std::optional<double> sample_rate;
  std::optional<std::uint32_t> channel_count;
  std::optional<std::string> language_code;
  std::optional<std::string> color_primaries;    // "bt709", "bt2020", "display-p3", ...
  std::optional<std::string> transfer_function;  // "bt709", "srgb", "hlg", "st2084", "linear", ...
  std::optional<std::string> ycbcr_matrix;
  bool is_hdr = false;
  bool has_alpha = false;

  friend bool operator==(const MediaTrack&, const MediaTrack&) = default;
};

// A probe's answer.
struct MediaInfo {
  std::string source;  // the canonical local path
  MediaRational duration;
  std::string container;  // "image" for a still image
  bool is_playable = false;
  bool is_protected = false;
  std::vector<MediaTrack> tracks;  // in the assessment's order

  friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

enum class ThumbnailFormat : std::uint8_t { jpeg = 0, png = 1 };

struct ThumbnailParameters {
  std::string source;
  WireSelection track_selection;
  std::vector<MediaRational> times;  // request order
  MediaRational tolerance;
  double quality = 0.82;
  std::uint32_t maximum_width = 0;
  std::uint32_t maximum_height = 0;
  ThumbnailFormat format = ThumbnailFormat::jpeg;
};

struct ThumbnailResult {
  std::optional<MediaRational> actual_time;  // the time of the frame that was used
  MediaRational requested_time;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ThumbnailFormat format = ThumbnailFormat::jpeg;
  std::vector<std::uint8_t> data;  // encoded JPEG or PNG
};

struct WaveformParameters {
  std::string source;
  WireSelection track_selection;
  std::uint32_t base_bucket_count = 0;
  std::uint32_t level_count = 0;
};

struct WaveformBucket {
  float minimum = 0.0F;
  float maximum = 0.0F;
  float rms = 0.0F;
};

struct WaveformLevel {
  std::uint64_t samples_per_bucket = 0;
  std::vector<std::vector<WaveformBucket>> channels;  // one bucket list per channel
};

struct WaveformData {
  std::string source;
  std::int32_t track_id = 0;
  std::int64_t source_start = 0;  // 100-ns units
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_count = 0;
  std::uint64_t frame_count = 0;
  std::vector<WaveformLevel> levels;
};

enum class ProxyCodec : std::uint8_t { h264 = 0, hevc = 1, proRes422Proxy = 2 };
enum class CapabilityLoss : std::uint8_t { hdr = 0, alpha = 1, colorMetadata = 2, additionalTracks = 3 };

struct ProxyAudioSelection {
  enum class Kind : std::uint8_t { none, first, all, trackIDs };
  Kind kind = Kind::all;
  std::vector<std::int32_t> track_ids;  // trackIDs only; may be empty

  friend bool operator==(const ProxyAudioSelection&, const ProxyAudioSelection&) = default;
};

struct ProxyProfile {
  ProxyCodec codec = ProxyCodec::h264;
  double scale = 1.0;
  ProxyAudioSelection audio_selection;
};

struct TranscodeRequest {
  std::string source;
  std::string destination;
  ProxyProfile profile;
  std::optional<std::int32_t> video_track_id;
  std::vector<CapabilityLoss> allowed_losses;  // request order, repeats kept
};

struct BackendDecision {
  enum class Kind : std::uint8_t { preferred, supported, unsupported, lossyFallback };
  Kind kind = Kind::unsupported;
  std::string reason;                  // unsupported only
  std::vector<CapabilityLoss> losses;  // lossyFallback only
};

struct MediaRepresentation {
  std::string path;
  ProxyCodec codec = ProxyCodec::h264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  MediaRational duration;
  std::uint64_t byte_count = 0;
  std::map<std::int32_t, std::int32_t> track_mapping;  // source track ID -> proxy track ID
};

enum class MediaTaskKind : std::uint8_t { probe = 0, thumbnail = 1, waveform = 2, proxy = 3, tracking = 4 };
enum class MediaTaskState : std::uint8_t { queued, running, completed, cancelled, failed };
enum class MediaTaskFailure : std::uint8_t {
  invalidArgument,
  unsupported,
  missingTrack,
  unavailable,
  resourceExhausted,
  cancelled,
  failed,
};

struct MediaTaskSnapshot {
  std::string id;
  MediaTaskKind kind = MediaTaskKind::proxy;
  MediaTaskState state = MediaTaskState::queued;
  MediaTaskFailure failure = MediaTaskFailure::failed;  // read only when failed
  double progress = 0.0;
};

}  // namespace velmor::media
