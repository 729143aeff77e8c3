// Constant-speed editing of clips over the kernel's retime operations.

#include <velmor_editor/session/clip_speed.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/engine/source_clock.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using timeline::ElementHandle;
using timeline::ElementId;
using timeline::ElementRecord;
using timeline::RetimeSegmentDto;
using timeline::RetimeSegmentRecord;
using timeline::layout::LayoutConnectionEditPreview;

// Ticks become an exact fraction of a second here, with no rounding on the way to the kernel.
timeline::RationalTime tickTime(std::int64_t ticks) {
  return timeline::RationalTime(ticks, timeline::TimelineClock::ticksPerSecond);
}

// All three arguments are ticks. The source delta is how far the source moves while the segment
// plays, so its speed is sourceDelta / projectDuration: 200 over 100 plays at speed 2.
RetimeSegmentDto segmentDto(std::int64_t projectDuration, std::int64_t sourceStart, std::int64_t sourceDelta) {
  return RetimeSegmentDto(tickTime(projectDuration), tickTime(sourceStart), tickTime(sourceDelta));
}

// The element's retime segments, or one segment over its source range without a map.
std::vector<RetimeSegmentRecord> retimeSegmentsOf(const ElementRecord& record) {
  if (record.retime()) return record.retime()->segments();
  return {RetimeSegmentRecord(record.duration(), record.sourceStart(), record.sourceDuration())};
}

// A whole tick count of a finite, non-negative quotient; saturates where 64 bits end.
std::int64_t saturatedTicks(double ticks) {
  constexpr double kLimit = 9'223'372'036'854'774'784.0;  // the largest double below 2^63
  // The comparison has to come before the cast, because converting a double that int64 cannot hold
  // is undefined. The cast drops any fraction, so the callers round, ceil or floor first.
  return ticks >= kLimit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ticks);
}

project::Json clipIds(const ElementId& clip) { return project::Json::array({clip.value()}); }

}  // namespace

// NaN fails each ordering comparison, so only the finite test refuses it. Both bounds themselves
// are accepted.
void EditorClipSpeed::checkSpeed(double speed) {
  if (!std::isfinite(speed) || speed < kMinimumSpeed || speed > kMaximumSpeed) {
    throw CommandRejected("invalidSpeed", "Speed must be between 0.1 and 100");
  }
}

// The shortest and longest project duration, in ticks, that keep a segment within the speed
// limits. The fastest speed gives the minimum, rounded up, and the slowest the maximum, rounded
// down, so neither end oversteps a limit. With speeds from 0.1 to 100, a source of 1050 ticks may
// last 11 to 10500 ticks.
std::pair<std::int64_t, std::int64_t> EditorClipSpeed::segmentDurationLimits(std::int64_t sourceDuration) {
  const auto s = static_cast<double>(sourceDuration);
  const std::int64_t minimum = std::max<std::int64_t>(1, saturatedTicks(std::ceil(s / kMaximumSpeed)));
  // A source duration of 0 would give a maximum of 0 below the minimum of 1. Raising it keeps the
  // pair ordered, which std::clamp requires of its bounds.
  const std::int64_t maximum = std::max(minimum, saturatedTicks(std::floor(s / kMinimumSpeed)));
  return {minimum, maximum};
}

// The clip's segments as the speed editor sees them, or none when its speed cannot be edited. It
// takes content with positive durations whose payload document is video or audio. Starts are
// project ticks counted from the clip's own start, and the indexes follow the order of the retime
// map.
std::optional<std::vector<ClipSpeedSegment>> EditorClipSpeed::clipSpeedSegments(const ElementRecord& record) const {
  if (record.structure() != timeline::ElementStructure::content || record.duration() <= 0 ||
      record.sourceDuration() <= 0 || !record.payloadRef()) {
    return std::nullopt;
  }
  // This looks for the document itself, not for a held type, so a payload known only by its held
  // type does not qualify.
  const std::shared_ptr<const project::PayloadDocument> payload = session_.payloadFor(record.payloadRef()->value());
  if (!payload || (payload->type() != "video" && payload->type() != "audio")) return std::nullopt;
  // Without a map the clip plays its whole source range at one speed, which makes it segment 0.
  if (!record.retime()) return std::vector{ClipSpeedSegment{0, 0, record.duration(), record.sourceDuration()}};
  const std::vector<RetimeSegmentRecord>& retime = record.retime()->segments();
  // Freeze and reverse segments have no speed to edit.
  if (std::ranges::any_of(retime, [](const RetimeSegmentRecord& r) { return r.sourceDelta() < 1; })) {
    return std::nullopt;
  }
  std::vector<ClipSpeedSegment> segments;
  segments.reserve(retime.size());
  std::int64_t start = 0;
  for (const RetimeSegmentRecord& r : retime) {
    // The vector's size before the push is the new segment's index. Starts add up the durations so
    // far: segments of 100 and 50 ticks start at 0 and 100.
    segments.push_back(
        ClipSpeedSegment{static_cast<std::int64_t>(segments.size()), start, r.projectDuration(), r.sourceDelta()});
    start += r.projectDuration();
  }
  return segments;
}

// Reads the clip afresh from the kernel's current version on each call, so the handle, the record
// and the segments describe the same state. The open check comes first, so a closed session is
// refused before its timelines are asked for.
EditorClipSpeed::SpeedContext EditorClipSpeed::speedContext(const timeline::SequenceId& sequence,
                                                            const ElementId& clip) {
  session_.checkOpen(sequence);
  const timeline::TimelineQuery& query = session_.timeline(sequence).kernel.current()->sharedQuery();
  const std::optional<ElementHandle> handle = query.elementById(clip);
  if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
  const ElementRecord& record = query.element(*handle);
  std::optional<std::vector<ClipSpeedSegment>> segments = clipSpeedSegments(record);
  if (!segments) throw CommandRejected("invalidClip", "Speed editing is unavailable");
  return SpeedContext{*handle, record, std::move(*segments)};
}

// Runs the edit against the current kernel and the published layout and returns the result
// unpublished. The session changes only when publish() hands the preview to publishLayout().
LayoutConnectionEditPreview EditorClipSpeed::previewRetime(const timeline::SequenceId& sequence,
                                                           const timeline::layout::LayoutTransactionEdit& edit) {
  EditorTimelineAccess access = session_.timeline(sequence);
  const timeline::layout::TimelineLayoutComponentsRef components = access.layout.currentComponents();
  if (!components) throw timeline::StateFailure("Sequence has no published layout");
  return timeline::layout::kLayoutIntervalEdit.preview(edit, access.layout, access.kernel,
                                                       components->sceneProjection());
}

void EditorClipSpeed::publish(const timeline::SequenceId& sequence, LayoutConnectionEditPreview& preview) {
  try {
    session_.publishLayout(sequence, preview);
  } catch (...) {
    // A preview that could not be published is cancelled here, and the caller still receives the
    // original exception.
    preview.cancel();
    throw;
  }
}

// Gives the whole clip one constant speed. The new duration is the source duration divided by the
// speed, rounded to the nearest tick and at least 1: a source of 1000 ticks at speed 3 lasts 333.
// None means that nothing would change.
std::optional<LayoutConnectionEditPreview> EditorClipSpeed::previewClipSpeed(const timeline::SequenceId& sequence,
                                                                             const ElementId& clip, double speed) {
  checkSpeed(speed);
  const SpeedContext context = speedContext(sequence, clip);
  const ElementRecord& record = context.record;
  const std::int64_t duration =
      std::max<std::int64_t>(1, saturatedTicks(std::round(static_cast<double>(record.sourceDuration()) / speed)));
  // An equal duration is not enough to stop here: a clip of several segments can have the right
  // length and still vary in speed inside, and must be made uniform.
  if (duration == record.duration() && context.segments.size() == 1) return std::nullopt;
  const ElementHandle element = context.handle;
  // The present playback is first stretched onto the new duration, so that connection points
  // follow; then the whole source range becomes one segment.
  const std::vector<RetimeSegmentDto> warp{segmentDto(duration, 0, record.duration())};
  // The warp's source side counts ticks of the present playback, from 0 to the old duration, while
  // this segment counts ticks of the source media.
  const std::vector<RetimeSegmentDto> uniform{segmentDto(duration, record.sourceStart(), record.sourceDuration())};
  // For a clip of 1000 source ticks lasting 1000, speed 2 first maps 500 new ticks onto the 1000
  // ticks of present playback, then sets one segment of 500 ticks over the 1000 source ticks.
  return previewRetime(sequence, [&](timeline::TimelineTransaction& transaction) {
    transaction.retimePlayback(element, warp);
    transaction.setRetimeMap(element, uniform);
  });
}

void EditorClipSpeed::setClipSpeed(const timeline::SequenceId& sequence, const ElementId& clip, double speed) {
  runEdit(
      session_, "setSpeed", sequence,
      [&] {
        // The preview is made inside the action, so a refused speed or clip is thrown while
        // runEdit is running the edit.
        std::optional<LayoutConnectionEditPreview> preview = previewClipSpeed(sequence, clip, speed);
        // A speed the clip already has yields no preview, and nothing is published.
        if (preview) publish(sequence, *preview);
      },
      project::Json{{"clipIds", clipIds(clip)}, {"entryPoint", "property"}});
}

// Publishes a preview that the caller made beforehand. The clip is not known at this point, so the
// diagnostic context names only the entry point.
void EditorClipSpeed::commitClipSpeedPreview(const timeline::SequenceId& sequence,
                                             LayoutConnectionEditPreview& preview) {
  runEdit(
      session_, "setSpeed", sequence, [&] { publish(sequence, preview); }, project::Json{{"entryPoint", "property"}});
}

// Changes one segment's duration, and with it that segment's speed. The other segments keep their
// durations, and later ones only move. A duration outside the limits is clamped, whereas an index
// outside the list throws.
std::optional<LayoutConnectionEditPreview> EditorClipSpeed::previewClipSpeedSegmentDuration(
    const timeline::SequenceId& sequence, const ElementId& clip, std::int64_t segmentIndex,
    std::int64_t durationTicks) {
  const SpeedContext context = speedContext(sequence, clip);
  if (segmentIndex < 0 || segmentIndex >= static_cast<std::int64_t>(context.segments.size())) {
    throw timeline::ArgumentFailure("segmentIndex", "must be a speed segment index", std::to_string(segmentIndex));
  }
  const ClipSpeedSegment& segment = context.segments[static_cast<std::size_t>(segmentIndex)];
  const auto [minimum, maximum] = segmentDurationLimits(segment.sourceDuration);
  const std::int64_t duration = std::clamp(durationTicks, minimum, maximum);
  // Compared after the clamp, so asking a segment already at its longest for still more changes
  // nothing.
  if (duration == segment.duration) return std::nullopt;
  std::vector<std::int64_t> present;
  present.reserve(context.segments.size());
  for (const ClipSpeedSegment& s : context.segments) present.push_back(s.duration);
  std::vector<std::int64_t> next = present;
  next[static_cast<std::size_t>(segmentIndex)] = duration;
  return previewSpeedWarp(sequence, context.handle, present, next);
}

LayoutConnectionEditPreview EditorClipSpeed::previewSpeedWarp(const timeline::SequenceId& sequence,
                                                              ElementHandle element,
                                                              const std::vector<std::int64_t>& present,
                                                              const std::vector<std::int64_t>& next) {
  if (present.empty() || present.size() != next.size()) {
    throw timeline::ArgumentFailure("Speed warp durations must have the same length");
  }
  // Each new duration plays the same stretch of the present playback.
  std::vector<RetimeSegmentDto> warp;
  warp.reserve(present.size());
  std::int64_t before = 0;
  for (std::size_t i = 0; i < present.size(); ++i) {
    // Durations {100, 50} changed to {200, 50} give two segments: 200 ticks playing 100 from
    // offset 0, then 50 ticks playing 50 from offset 100.
    warp.push_back(segmentDto(next[i], before, present[i]));
    // The offset advances by the present duration, not the new one, because it points into the
    // present playback.
    before += present[i];
  }
  return previewRetime(sequence,
                       [&](timeline::TimelineTransaction& transaction) { transaction.retimePlayback(element, warp); });
}

// Cuts one speed segment in two at an offset from the clip's start, keeping the clip's duration
// and source range. The cut falls on the nearest source tick, so the two halves may differ
// slightly in speed by that rounding.
void EditorClipSpeed::splitClipSpeedAt(const timeline::SequenceId& sequence, const ElementId& clip,
                                       std::int64_t projectOffsetTick) {
  const std::int64_t t = projectOffsetTick;
  runEdit(
      session_, "splitSpeed", sequence,
      [&] {
        const SpeedContext context = speedContext(sequence, clip);
        // Both ends are excluded, since a cut on a boundary would leave a piece of zero duration.
        const auto chosen = std::ranges::find_if(
            context.segments, [t](const ClipSpeedSegment& s) { return s.start < t && t < s.start + s.duration; });
        if (chosen == context.segments.end()) {
          throw CommandRejected("invalidSpeedSplit", "Playhead must be inside a speed segment");
        }
        std::vector<RetimeSegmentRecord> retime = retimeSegmentsOf(context.record);
        // The segments were numbered in map order, so the index finds the matching record here.
        // Without a map both lists hold a single segment.
        const RetimeSegmentRecord r = retime[static_cast<std::size_t>(chosen->index)];
        const std::int64_t e = timeline::TimelineSourceClock(context.record).nearestSourceTick(t);
        // The two parts add up to the old source delta. For a segment from source tick 1000 over
        // 300 ticks, cut at 1100, the head is 100 and the tail 300 + 1000 - 1100 = 200.
        const std::int64_t head = e - r.sourceStart();
        const std::int64_t tail = r.sourceDelta() + r.sourceStart() - e;
        // The offset can lie inside the segment while the nearest source tick lies on its edge:
        // one source tick stretched over 10 project ticks has no whole tick to cut at.
        if (head <= 0 || tail <= 0) {
          throw CommandRejected("invalidSpeedSplit", "Playhead must leave source media on both sides of the split");
        }
        std::vector<RetimeSegmentDto> segments;
        segments.reserve(retime.size() + 1);
        for (std::size_t i = 0; i < retime.size(); ++i) {
          if (static_cast<std::int64_t>(i) == chosen->index) {
            // The two project durations add up to the old one, so the segments that follow keep
            // their places.
            segments.push_back(segmentDto(t - chosen->start, r.sourceStart(), head));
            segments.push_back(segmentDto(chosen->start + chosen->duration - t, e, tail));
          } else {
            segments.push_back(
                segmentDto(retime[i].projectDuration(), retime[i].sourceStart(), retime[i].sourceDelta()));
          }
        }
        const ElementHandle element = context.handle;
        // Only the map is replaced, without a retimePlayback step, because the clip's duration
        // stays as it was.
        LayoutConnectionEditPreview preview = previewRetime(
            sequence, [&](timeline::TimelineTransaction& transaction) { transaction.setRetimeMap(element, segments); });
        publish(sequence, preview);
      },
      project::Json{{"clipIds", clipIds(clip)}, {"projectOffsetTick", t}, {"entryPoint", "inspector"}});
}

}  // namespace velmor::editor
