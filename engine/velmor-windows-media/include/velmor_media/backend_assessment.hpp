#pragma once
// Back-end assessment: for each version of a media file, once, whether Media Foundation or FFmpeg
// decodes each of its tracks, shared read-only by every reader of that version.
//
// A registry keeps at most `capacity` finished assessments (least recently used first out) and at
// most `capacity` running ones. A request for a version that is being assessed waits for that one
// worker ("velmor-backend-assessment", one detached thread per assessment) instead of starting
// another. Errors are never cached. Waiters ask their `InterruptionCheck` at least every 10 ms; the
// worker's check answers true once no requester waits any more or the engine shuts down.
//
// The registry's lock and an assessment's own lock are never held together, and neither while the
// assessment function runs or the file system is consulted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <velmor_playback_contract/media_error.hpp>
#include <velmor_playback_contract/poisoning_lock.hpp>
#include <velmor_windows_ffmpeg/probe.hpp>
#include <velmor_windows_media_foundation/native_track.hpp>

namespace velmor::media {

using playback_contract::MediaError;
using windows_media_foundation::NativeTrack;
using windows_media_foundation::TrackKind;

// Answers true when the work asked on its behalf must stop.
using InterruptionCheck = std::function<bool()>;

// Times in 100-ns units since 1601-01-01 UTC.
struct MediaSourceIdentity {
  std::filesystem::path path;  // canonical, verbatim prefix removed
  std::uint64_t volume_serial_number = 0;
  std::uint64_t file_index = 0;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> created;  // absent where the file system keeps no birth time

  // Paths compare component by component (repeated and trailing separators and "." ignored).
  friend bool operator==(const MediaSourceIdentity& a, const MediaSourceIdentity& b);
};

// Whether two paths name the same components, byte for byte.
[[nodiscard]] bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

[[nodiscard]] std::expected<MediaSourceIdentity, MediaError> media_source_identity(const std::filesystem::path& path);

// Seconds and nanoseconds since 1970 as 100-ns units since 1601, saturating.
[[nodiscard]] std::int64_t file_time_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) noexcept;

struct AssessmentReason {
  enum class Kind : std::uint8_t { Protected, NativeVerified, FfmpegRequired, NativeFailed };
  Kind kind = Kind::FfmpegRequired;
  std::string text;  // NativeFailed: the native error's display text

  friend bool operator==(const AssessmentReason&, const AssessmentReason&) = default;
};

struct TrackAssessment {
  bool use_ffmpeg = false;
  AssessmentReason reason;

  friend bool operator==(const TrackAssessment&, const TrackAssessment&) = default;
};

struct MediaSummary {
  std::filesystem::path source;
  std::string container;
  std::vector<NativeTrack> tracks;
  std::uint64_t duration = 0;  // 100 ns
  bool is_playable = false;
  bool is_protected = false;

  friend bool operator==(const MediaSummary&, const MediaSummary&) = default;
};

// FFmpeg's view of the streams, filled by its first user; a copy starts empty.
class FfmpegProbeCell {
 public:
  FfmpegProbeCell() = default;
  FfmpegProbeCell(const FfmpegProbeCell&) {}
  FfmpegProbeCell& operator=(const FfmpegProbeCell&) { return *this; }

  [[nodiscard]] const playback_contract::PoisoningLock<std::shared_ptr<const ffmpeg::FfmpegProbe>>& lock() const {
    return probe_;
  }

 private:
  playback_contract::PoisoningLock<std::shared_ptr<const ffmpeg::FfmpegProbe>> probe_;
};

struct AssessedMedia {
  MediaSummary summary;
  std::optional<std::string> native_probe_error;
  // One entry per video and audio track, by track ID ordered as signed.
  std::map<std::int32_t, std::variant<TrackAssessment, MediaError>> track_assessments;
  FfmpegProbeCell ffmpeg_probe;
};

using AssessmentFunction =
    std::function<std::expected<AssessedMedia, MediaError>(const std::filesystem::path&, const InterruptionCheck&)>;

class BackendAssessmentRegistry;
using AssessmentRegistryRef = std::shared_ptr<BackendAssessmentRegistry>;

// Capacity 0 is taken as 1.
[[nodiscard]] AssessmentRegistryRef new_backend_assessment_registry(AssessmentFunction assess, std::size_t capacity);

// The file's shared assessment, computed first when no cached or running one matches its identity.
[[nodiscard]] std::expected<std::shared_ptr<const AssessedMedia>, MediaError> request_backend_assessment(
    const AssessmentRegistryRef& registry, const std::filesystem::path& path, const InterruptionCheck& check);

// A copy of the assessment's summary; the shared assessment is released before returning.
[[nodiscard]] std::expected<MediaSummary, MediaError> lookup_backend_assessment(const AssessmentRegistryRef& registry,
                                                                                const std::filesystem::path& path,
                                                                                const InterruptionCheck& check);

// `Interrupted` when the check answers true.
[[nodiscard]] std::expected<void, MediaError> check_interrupted(const InterruptionCheck& check);

// Engine shutdown: every running assessment's check answers true from now on and no new one starts;
// waits up to `deadline` for the running workers to end. True when none runs any more.
bool shutdown_backend_assessments(std::chrono::milliseconds deadline = std::chrono::seconds(2));

}  // namespace velmor::media
