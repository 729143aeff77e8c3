#pragma once
// What the export and render requests ask of the export pipeline, and the decoded export
// request they hand it. The pipeline itself (rendering, encoding, its own request checks) sits
// behind `ExportPipeline`; until it exists, `unimplemented_export_pipeline` answers for it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <velmor_media/media_services.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::ffi {

using playback_contract::EngineError;

enum class MovieContainer : std::uint8_t { mov = 0, mp4 = 1 };
enum class VideoCodec : std::uint8_t { h264 = 0, hevc = 1, proRes422 = 2, proRes422HQ = 3, proRes4444 = 4 };
enum class AlphaPolicy : std::uint8_t { codecDefault = 0, preserve = 1 };
enum class AudioCodec : std::uint8_t { aac, pcm };
enum class MediaSelection : std::uint8_t { original = 0, preferredRepresentation = 1 };

struct VideoOutput {
  VideoCodec codec = VideoCodec::h264;
  std::optional<playback_contract::Size> size;
  std::optional<playback_contract::Time> frame_duration;
  std::optional<std::uint64_t> bit_rate;
  AlphaPolicy alpha = AlphaPolicy::codecDefault;

  friend bool operator==(const VideoOutput&, const VideoOutput&) = default;
};

struct AudioLayout {
  enum class Kind : std::uint8_t { mono, stereo, discrete };
  Kind kind = Kind::stereo;
  std::uint32_t channels = 2;  // discrete only

  friend bool operator==(const AudioLayout&, const AudioLayout&) = default;
};

struct AudioOutput {
  std::string id;
  std::optional<std::string> group;
  AudioCodec codec = AudioCodec::aac;
  double sample_rate = playback_contract::kEngineSampleRate;
  AudioLayout layout;

  friend bool operator==(const AudioOutput&, const AudioOutput&) = default;
};

struct ExportRequest {
  playback_contract::PlaybackPlan plan;
  std::string destination;  // local file path
  std::optional<playback_contract::TimeRange> range;
  MovieContainer container = MovieContainer::mp4;
  std::optional<VideoOutput> video;  // none: no video track
  std::vector<AudioOutput> audio_outputs;
  MediaSelection media_selection = MediaSelection::original;
};

// What a session's exports and renderers read media through; shared with them so it outlives a
// released session lock.
struct SharedMediaContext {
  std::shared_ptr<media::MediaServices> services;
};

// A running export. Releasing it is destroying the handle; the cancellation flag is shared with
// whoever may cancel it, and once it is set the export stops and `wait` yields cancelled
// "Export cancelled".
class ExportJob {
 public:
  explicit ExportJob(std::shared_ptr<std::atomic<bool>> cancellation) : cancellation_(std::move(cancellation)) {}
  virtual ~ExportJob() = default;
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;

  // Without blocking.
  [[nodiscard]] virtual bool is_finished() const = 0;
  [[nodiscard]] virtual double progress() const = 0;
  // Blocks until the end: the output file's path, or the export's error.
  [[nodiscard]] virtual std::expected<std::string, EngineError> wait() = 0;

  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& cancellation() const noexcept { return cancellation_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancellation_;
};

struct RenderedFrame {
  std::string pixel_format;  // "rgba8" for 8-bit RGBA
  std::vector<std::uint8_t> pixels;
  std::uint64_t bytes_per_row = 0;
  double width = 0.0;
  double height = 0.0;
  playback_contract::Time actual_time;
};

// The Base64 of the pixels read with the first and third byte of every 4-byte pixel swapped (RGBA
// read as BGRA); the byte count must be a multiple of 4.
[[nodiscard]] std::string rgba_to_bgra_base64(std::span<const std::uint8_t> pixels);

// Limitation codes: 0 "sdrBGRA8", 1 "mixedAudioGroups", 2 "executionTimeResources".
struct RenderAssessment {
  std::vector<EngineError> issues;  // none or one
  std::vector<std::uint8_t> limitations;
};

class OffscreenRenderer {
 public:
  virtual ~OffscreenRenderer() = default;
  [[nodiscard]] virtual std::expected<RenderedFrame, EngineError> render_frame(playback_contract::Time time) = 0;
};

class ExportPipeline {
 public:
  virtual ~ExportPipeline() = default;
  // Validates the request and starts it in the background.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ExportJob>, EngineError> start_export(
      ExportRequest request, std::shared_ptr<SharedMediaContext> context) = 0;
  [[nodiscard]] virtual RenderAssessment evaluate_render_request(const ExportRequest& request) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<OffscreenRenderer>, EngineError> prepare_offscreen_renderer(
      std::shared_ptr<SharedMediaContext> context, const playback_contract::PlaybackPlan& plan) = 0;
  // A renderer that lives for this one frame.
  [[nodiscard]] virtual std::expected<RenderedFrame, EngineError> render_frame_once(
      std::shared_ptr<SharedMediaContext> context, const playback_contract::PlaybackPlan& plan,
      playback_contract::Time time) = 0;
};

// Exports answer unsupported "render.export is not implemented on Windows" (an assessment lists
// it as its issue), renderers "render.frame is not implemented on Windows"; domain render,
// details {"capability", "reason": "notImplemented"}.
[[nodiscard]] std::shared_ptr<ExportPipeline> unimplemented_export_pipeline();

}  // namespace velmor::ffi
