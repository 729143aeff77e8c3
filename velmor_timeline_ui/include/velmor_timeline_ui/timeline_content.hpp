#pragma once
// What the painter asks of the runtime's thumbnail and waveform caches, and the waveform value they
// hand out. The caches are change notifiers: a paint brackets its requests with beginFrame and
// endFrame, the cache loads what the paint wanted afterwards and notifies, and the painter repaints.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QtGui/QImage>

#include <velmor_providers/change_notifier.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>

namespace velmor::timeline_ui {

// One resolution of a waveform: per channel three floats per bucket (minimum, maximum, and a third
// value the timeline does not read).
struct TimelineWaveformLevel {
  std::int64_t samplesPerBucket = 1;
  std::vector<std::vector<float>> channels;
};

struct TimelineWaveform {
  double sampleRate = 48000;
  double sourceStartSeconds = 0;
  std::int64_t frameCount = 0;
  // Finest first; samplesPerBucket strictly increasing. Shared by every copy: the copies that
  // carry each clip's gain differ in `gain` alone.
  std::shared_ptr<const std::vector<TimelineWaveformLevel>> levels;
  // Linear amplitude factor of the clip's gain when it was asked for.
  double gain = 1;

  // (highest maximum, lowest minimum) of the source span between two ticks, given in either order,
  // each clamped to [-1, 1]; both include 0. Reads the coarsest level that fits each aligned stretch.
  [[nodiscard]] std::pair<double, double> envelope(std::int64_t fromTick, std::int64_t toTick) const;
};

class RuntimeTimelineThumbnails : public providers::ChangeNotifier {
 public:
  virtual void beginFrame() = 0;
  virtual void endFrame() = 0;
  // Width / height of the element's media, when known.
  [[nodiscard]] virtual std::optional<double> aspectRatioFor(const timeline::ElementRecord& record) = 0;
  // The best cached tile, or a null image; registers the tile as wanted in this frame.
  [[nodiscard]] virtual QImage imageFor(const timeline::ElementRecord& record, std::int64_t sourceTick,
                                        double tileWidth, double tileHeight, std::int64_t sourceSpanTicks,
                                        double devicePixelRatio) = 0;
};

class RuntimeTimelineWaveforms : public providers::ChangeNotifier {
 public:
  virtual void beginFrame() = 0;
  virtual void endFrame() = 0;
  [[nodiscard]] virtual bool hasAudioFor(const timeline::ElementRecord& record) = 0;
  // The loaded waveform with the element's gain, or null; registers the media as wanted.
  [[nodiscard]] virtual std::shared_ptr<const TimelineWaveform> waveformFor(const timeline::ElementRecord& record) = 0;
};

// Sorted distinct project offsets of the keyframes of every curve of the record between two
// fractional offsets; empty when end <= start or the duration is not positive.
[[nodiscard]] std::vector<std::int64_t> timelineKeyframeOffsets(const timeline::ElementRecord& record, double start,
                                                                double end);

namespace detail {
// The project offset moved down to the nearest one whose source time is a whole tick; an offset
// beyond the last retime segment is returned unchanged.
[[nodiscard]] std::int64_t sampleOffset(const timeline::ElementRecord& record, std::int64_t offset);
// Whether a clip body shows keyframe marks: a positive duration, at least 2 px wide and at least the
// name strip plus 14 px tall.
[[nodiscard]] bool bodyShowsKeyframes(double bodyWidth, double bodyHeight, double nameHeight, std::int64_t duration);
// The x of each mark drawn for sorted offsets; a mark less than 1 px right of the last drawn is left out.
[[nodiscard]] std::vector<double> keyframeMarkPositions(const std::vector<std::int64_t>& offsets, double ticksPerPixel,
                                                        double bodyLeft);
}  // namespace detail

}  // namespace velmor::timeline_ui
