// The render plan of one medium previewed on its own.

#include <algorithm>
#include <memory>

#include <velmor_preview/source_preview_controller.hpp>

namespace velmor::preview {

namespace {

using native_bridge::MediaTime;
using native_bridge::RenderColorSpace;
using timeline::RationalTime;

// The ranges below are compared and added as RationalTime; these two helpers convert on the way in
// and out, keeping the exact fraction.
RationalTime rational(const MediaTime& time) { return RationalTime(time.numerator(), time.denominator()); }
MediaTime media(const RationalTime& time) { return MediaTime(time.numerator(), time.denominator()); }

// Whether the first video colour space is an HDR one.
bool startsHighDynamicRange(const std::vector<std::optional<RenderColorSpace>>& spaces) {
  // Only the first entry counts. No entry, or one whose colour space is unknown, is treated as not
  // HDR, so no tone mapping is applied.
  if (spaces.empty() || !spaces.front().has_value()) return false;
  const RenderColorSpace space = *spaces.front();
  return space == RenderColorSpace::rec2020HLG || space == RenderColorSpace::rec2020PQ ||
         space == RenderColorSpace::linearRec2020;
}

// The first audio track's span cut to 0 … duration, or none when nothing of it is left.
std::optional<native_bridge::MediaRange> audioSpan(const native_bridge::MediaInfo& info) {
  if (info.audioTracks.empty()) return std::nullopt;
  const native_bridge::MediaTrackTiming& track = info.audioTracks.front();
  const RationalTime trackStart = rational(track.start);
  // For a track that starts at 1/2 and lasts 10 in a medium of duration 9, the start stays 1/2 and
  // the end is cut from 21/2 to 9. A start below zero is raised to zero without moving the end.
  const RationalTime start = std::max(trackStart, RationalTime::zero());
  const RationalTime end = std::min(trackStart + rational(track.duration), rational(info.duration));
  // Covers a track lying wholly outside the medium as well as one of zero length.
  if (end <= start) return std::nullopt;
  // The second argument is a length, not an end: 17/2 in the example above.
  return native_bridge::MediaRange(media(start), media(end - start));
}

}  // namespace

// Builds a plan of at most one video and one audio layer, each with equal source and timeline
// ranges, so a tick in the preview is the same tick in the medium. The seeks of the controller
// rely on that: they pass source times unchanged.
native_bridge::ExecutionPlan sourcePreviewPlan(const native_bridge::MediaReference& reference,
                                               const native_bridge::MediaInfo& info,
                                               const RationalTime& frameDuration) {
  // Supplies the output colour space and the tone mapping used for HDR sources.
  const PreviewPolicy policy;
  std::vector<native_bridge::VisualLayerRef> visuals;
  if (info.videoTrackCount > 0) {
    const native_bridge::MediaRange whole(MediaTime::zero(), info.duration);
    // Three cases: no colour space listed leaves the input unset, a first entry without a value
    // becomes rec709, and a known first entry is used as it is.
    std::optional<RenderColorSpace> input;
    if (!info.videoColorSpaces.empty()) input = info.videoColorSpaces.front().value_or(RenderColorSpace::rec709);
    visuals.push_back(
        std::make_shared<const native_bridge::VisualLayer>(native_bridge::VisualLayerFields{.id = "source-video",
                                                                                            .mediaId = reference.id(),
                                                                                            .sourceRange = whole,
                                                                                            .timelineRange = whole,
                                                                                            .inputColorSpace = input}));
  }
  std::vector<native_bridge::AudioLayerRef> audio;
  // Without a usable span the plan has no audio layer. The layer keeps the track's own start, so
  // late audio stays in step with the picture.
  if (const std::optional<native_bridge::MediaRange> span = audioSpan(info)) {
    audio.push_back(std::make_shared<const native_bridge::AudioLayer>(native_bridge::AudioLayerFields{
        .id = "source-audio", .mediaId = reference.id(), .sourceRange = *span, .timelineRange = *span}));
  }
  // The layers refer to the single media entry by its id. The 1920 by 1080 fallback has the same
  // proportions as the one loadPlayable() uses for aspectRatio_, so audio without a picture gets a
  // matching frame.
  return native_bridge::ExecutionPlan(native_bridge::ExecutionPlanFields{
      .audioLayers = std::move(audio),
      .duration = info.duration,
      .frameDuration = media(frameDuration),
      .media = {std::make_shared<const native_bridge::MediaReference>(reference)},
      .renderSize =
          info.videoDisplaySizes.empty() ? native_bridge::RenderSize(1920, 1080) : info.videoDisplaySizes.front(),
      .toneMapping = startsHighDynamicRange(info.videoColorSpaces) ? policy.toneMapping()
                                                                   : native_bridge::RenderToneMapping::none(),
      .visualLayers = std::move(visuals),
      .outputColorSpace = policy.outputColorSpace,
      .revision = 0});
}

}  // namespace velmor::preview
