#pragma once
// The ruler above the clip area: elapsed time (with frame marks when zoomed in far enough) or
// timecode of the timeline's format, with drop-frame support. Its input (scrubbing, horizontal
// panning) is the interaction region it holds in scrub-only mode; the playhead is the viewport's.

#include <cstdint>
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include <velmor_timeline/model/timeline_format.hpp>
#include <velmor_timeline_ui/timeline_theme.hpp>

namespace velmor::timeline_ui {

class TimelineViewController;
class TimelineInteractionRegion;

enum class TimelineRulerStyle : std::uint8_t { elapsed, timecode };
enum class TimelineRulerTimecodeLayout : std::uint8_t { inline_, centered, overlay };

// Tick steps of the timecode style, in frames: minor divides middle divides major.
struct TimelineRulerScale {
  std::int64_t majorFrames = 1;
  std::int64_t minorFrames = 1;
  std::optional<std::int64_t> middleFrames;

  // ArgumentFailure naming "pixelsPerFrame", "nominalFramesPerSecond" or "labelSpacing".
  [[nodiscard]] static TimelineRulerScale resolve(std::int64_t nominalFramesPerSecond, double labelSpacing,
                                                  double pixelsPerFrame);
  friend bool operator==(const TimelineRulerScale&, const TimelineRulerScale&) = default;
};

class TimelineRulerTimecode {
 public:
  explicit TimelineRulerTimecode(const timeline::TimelineFormat& format);

  [[nodiscard]] std::int64_t nominalFramesPerSecond() const noexcept { return nominalFramesPerSecond_; }
  [[nodiscard]] std::int64_t ticksPerFrame() const noexcept { return ticksPerFrame_; }
  [[nodiscard]] std::int64_t startFrame() const noexcept { return startFrame_; }
  // Only for 29.97-like rates whatever the format asks.
  [[nodiscard]] bool dropFrame() const noexcept { return dropFrame_; }
  // "HH:MM:SS:FF", ";" before the frames when drop-frame, "-" first for a negative frame.
  [[nodiscard]] std::string formatFrame(std::int64_t frame) const;

 private:
  std::int64_t nominalFramesPerSecond_;
  std::int64_t ticksPerFrame_;
  std::int64_t startFrame_;
  bool dropFrame_;
};

class TimelineRuler : public QWidget {
 public:
  TimelineRuler(TimelineViewController& controller, TimelineRulerStyle style, TimelineRulerTimecodeLayout layout,
                QWidget* parent = nullptr);
  ~TimelineRuler() override;

  // rulerHeight for elapsed; for timecode at least the scaled label line plus 12.
  [[nodiscard]] static double heightFor(const TimelineThemeData& theme, double textScale, TimelineRulerStyle style);
  // The first step of 1, 2, 5, 10, 15, 30 s ... 1 d that reaches the wish, then doublings.
  // ArgumentFailure naming "desiredSeconds" when not finite or negative.
  [[nodiscard]] static std::int64_t majorStepSecondsFor(double desiredSeconds);

  [[nodiscard]] TimelineInteractionRegion& region() noexcept { return *region_; }

 private:
  TimelineInteractionRegion* region_;
};

namespace detail {
// "HH:MM:SS" of a non-negative tick; hours are not wrapped.
[[nodiscard]] std::string elapsedText(std::int64_t tick);
}  // namespace detail

}  // namespace velmor::timeline_ui
