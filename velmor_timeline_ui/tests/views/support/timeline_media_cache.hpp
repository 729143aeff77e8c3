#pragma once
// Thumbnail and waveform caches over media made by the ffmpeg command: frames of a test pattern
// and the levels of a sine tone. Each records what every paint asked for between beginFrame and
// endFrame, and serves every element the same media.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <velmor_timeline_ui/timeline_content.hpp>

namespace velmor::timeline_ui::testing {

struct ThumbnailRequest {
  std::int64_t sourceTick = 0;
  double tileWidth = 0;
  double tileHeight = 0;
  std::int64_t span = 0;
};

class RecordingThumbnails final : public RuntimeTimelineThumbnails {
 public:
  // Frames at `fps` of `seconds` of lavfi testsrc2, 160x90, made once into folder.
  static std::unique_ptr<RecordingThumbnails> fromTestPattern(const std::filesystem::path& folder, int seconds = 10,
                                                              int fps = 5);
  RecordingThumbnails() = default;

  void beginFrame() override;
  void endFrame() override;
  std::optional<double> aspectRatioFor(const timeline::ElementRecord&) override { return aspectRatio; }
  QImage imageFor(const timeline::ElementRecord& record, std::int64_t sourceTick, double tileWidth, double tileHeight,
                  std::int64_t sourceSpanTicks, double devicePixelRatio) override;

  std::optional<double> aspectRatio = 16.0 / 9.0;
  std::vector<QImage> frames;
  int fps = 5;
  // Requests of the last finished paint, and of the one running.
  std::vector<ThumbnailRequest> lastFrame;
  std::vector<ThumbnailRequest> current;
  int begun = 0;
  int ended = 0;
};

class RecordingWaveforms final : public RuntimeTimelineWaveforms {
 public:
  // Levels of `seconds` of a 440 Hz lavfi sine at `amplitude` (0..1), mono 48 kHz.
  static std::unique_ptr<RecordingWaveforms> fromSine(const std::filesystem::path& folder, int seconds = 10,
                                                      double amplitude = 0.5);
  RecordingWaveforms() = default;

  void beginFrame() override;
  void endFrame() override;
  bool hasAudioFor(const timeline::ElementRecord&) override { return hasAudio; }
  std::shared_ptr<const TimelineWaveform> waveformFor(const timeline::ElementRecord& record) override;

  bool hasAudio = true;
  std::shared_ptr<TimelineWaveform> waveform;
  int requests = 0;
  int begun = 0;
  int ended = 0;
};

// min/max/rms levels of mono float samples at the given bucket sizes.
[[nodiscard]] TimelineWaveform waveformOf(const std::vector<float>& samples, double sampleRate,
                                          const std::vector<std::int64_t>& bucketSizes);

}  // namespace velmor::timeline_ui::testing
