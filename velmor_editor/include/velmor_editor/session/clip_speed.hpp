#pragma once
// Constant-speed editing of clips: a clip's retime map as speed segments, a uniform speed, a
// segment's duration (a speed warp) and the split of a segment at the playhead.
//
// Speed is source duration over project duration (2 plays twice as fast). Every change is a
// retime edit of the kernel inside an interval-edit preview on the published layout; a preview
// that is not committed is simply dropped, and one made on an older version fails to commit.

#include <cstdint>
#include <optional>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class EditorSession;

// One segment of a clip's retime map, in the clip's project time.
struct ClipSpeedSegment {
  std::int64_t index = 0;
  // Offset from the clip's start: the durations of the segments before it.
  std::int64_t start = 0;
  std::int64_t duration = 0;
  std::int64_t sourceDuration = 0;

  [[nodiscard]] double speed() const noexcept {
    return static_cast<double>(sourceDuration) / static_cast<double>(duration);
  }
  friend bool operator==(const ClipSpeedSegment&, const ClipSpeedSegment&) = default;
};

class EditorClipSpeed {
 public:
  static constexpr double kMinimumSpeed = 0.1;
  static constexpr double kMaximumSpeed = 100;

  explicit EditorClipSpeed(EditorSession& session) : session_(session) {}

  // None when speed editing is unavailable: not a video or audio content clip with a duration and
  // a source duration, or a retime map that freezes or reverses.
  [[nodiscard]] std::optional<std::vector<ClipSpeedSegment>> clipSpeedSegments(
      const timeline::ElementRecord& record) const;

  // Observed as "setSpeed"; publishes one edit when the speed changes the clip.
  // CommandRejected "invalidSpeed", "missingClip", "invalidClip".
  void setClipSpeed(const timeline::SequenceId& sequence, const timeline::ElementId& clip, double speed);
  // The whole clip at one speed over its source range; none when that changes nothing.
  [[nodiscard]] std::optional<timeline::layout::LayoutConnectionEditPreview> previewClipSpeed(
      const timeline::SequenceId& sequence, const timeline::ElementId& clip, double speed);
  // Observed as "setSpeed"; the preview's own failures (an older version) pass through.
  void commitClipSpeedPreview(const timeline::SequenceId& sequence,
                              timeline::layout::LayoutConnectionEditPreview& preview);
  // One segment given a new project duration, clamped to the speed limits of its source; none when
  // the clamped duration is its present one. ArgumentFailure naming "segmentIndex".
  [[nodiscard]] std::optional<timeline::layout::LayoutConnectionEditPreview> previewClipSpeedSegmentDuration(
      const timeline::SequenceId& sequence, const timeline::ElementId& clip, std::int64_t segmentIndex,
      std::int64_t durationTicks);
  // Observed as "splitSpeed": the segment under the offset from the clip's start becomes two at
  // the same speed. CommandRejected "invalidSpeedSplit".
  void splitClipSpeedAt(const timeline::SequenceId& sequence, const timeline::ElementId& clip,
                        std::int64_t projectOffsetTick);

  // CommandRejected "invalidSpeed" "Speed must be between 0.1 and 100".
  static void checkSpeed(double speed);
  // The project durations a segment of `sourceDuration` ticks may take: [minimum, maximum].
  [[nodiscard]] static std::pair<std::int64_t, std::int64_t> segmentDurationLimits(std::int64_t sourceDuration);

 private:
  struct SpeedContext {
    timeline::ElementHandle handle;
    timeline::ElementRecord record;
    std::vector<ClipSpeedSegment> segments;
  };
  // CommandRejected "closed", "missingSequence", "missingClip", "invalidClip".
  [[nodiscard]] SpeedContext speedContext(const timeline::SequenceId& sequence, const timeline::ElementId& clip);
  [[nodiscard]] timeline::layout::LayoutConnectionEditPreview previewSpeedWarp(const timeline::SequenceId& sequence,
                                                                               timeline::ElementHandle element,
                                                                               const std::vector<std::int64_t>& present,
                                                                               const std::vector<std::int64_t>& next);
  [[nodiscard]] timeline::layout::LayoutConnectionEditPreview previewRetime(
      const timeline::SequenceId& sequence, const timeline::layout::LayoutTransactionEdit& edit);
  void publish(const timeline::SequenceId& sequence, timeline::layout::LayoutConnectionEditPreview& preview);

  EditorSession& session_;
};

}  // namespace velmor::editor
