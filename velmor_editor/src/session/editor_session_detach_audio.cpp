// Audio detachment: a video clip's sound moved into an audio clip of its own, connected below the
// primary storyline at the video's start; the video clip is muted and marked detached.
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using timeline::ElementDto;
using timeline::ElementId;
using timeline::RationalTime;
using timeline::TimelineClock;

// Curves that concern the sound: gain-like curves, the mute factor and those whose render target
// is an audio one.
std::vector<ParameterCurveDto> audioParameters(const ElementDto& video, const project::Json& targets) {
  std::vector<ParameterCurveDto> kept;
  for (const ParameterCurveDto& curve : video.parameters()) {
    const std::string& id = curve.definition().id();
    const auto target = targets.find(id);
    // A curve with no entry in the targets, or with one that isn't a string, counts as not audio.
    // The type test must come before get, which throws on other JSON types.
    const bool audioTarget =
        target != targets.end() && target->is_string() && target->get<std::string>().starts_with("audio");
    if (curve.definition().semantic() == timeline::ParameterSemantic::audioGainDb || id == kAudioMuteId ||
        audioTarget) {
      kept.push_back(curve);
    }
  }
  return kept;
}

}  // namespace

// Answers false instead of throwing when the session is disposed or closing, or when the sequence
// or clip is unknown. A clip qualifies when it is a content element with a video payload, has an
// audio track index and isn't muted.
bool EditorSession::canDetachAudio(const SequenceId& sequence, const ElementId& clip) const {
  if (disposed_ || closing_.valid() || !hasSequence(sequence)) return false;
  const timeline::TimelineQuery& query = saveSession_.timeline(sequence).current()->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(clip);
  if (!handle) return false;
  const timeline::ElementRecord& record = query.element(*handle);
  if (record.structure() != timeline::ElementStructure::content || !record.payloadRef()) return false;
  if (payloadType(record.payloadRef()->value()) != "video") return false;
  return audioTrackIndex(record).has_value() && !ClipAudioGain::fromRecord(record).muted;
}

// Builds an audio payload and element from the video, prepares the timeline edit as a layout
// preview, then commits it together with the payload and the settings. Returns the new audio
// clip's id. The canDetachAudio check must stay first: the lookups below dereference the clip's
// handle, payload reference and audio track index without testing them.
ElementId EditorSession::detachAudio(const SequenceId& sequence, const ElementId& clip) {
  checkOpen(sequence);
  if (!canDetachAudio(sequence, clip)) throw CommandRejected("invalidClip", "Video has no enabled audio");
  EditorTimelineAccess access = timeline(sequence);
  const timeline::TimelineVersionRef version = access.kernel.current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  const timeline::ElementHandle videoHandle = *query.elementById(clip);
  const timeline::ElementRecord& videoRecord = query.element(videoHandle);
  // Exported before the edit adds the mute and detachment curves, so the audio clip copied from it
  // doesn't inherit them.
  const ElementDto video = access.kernel.exportElementDto(videoHandle);
  const std::shared_ptr<const project::PayloadDocument> videoPayload = payloadFor(videoRecord.payloadRef()->value());
  // The new payload refers to the same assets as the video's payload, so no medium is duplicated.
  const project::PayloadDocument payload(project::randomUuidV4(), "audio",
                                         project::Json{{"audioTrackIndex", *audioTrackIndex(videoRecord)}},
                                         videoPayload->assetIds());
  const ElementId audioId(project::randomUuidV4());

  const std::int64_t a = query.absoluteStart(videoHandle);
  const std::int64_t n = videoRecord.duration();
  const timeline::StorylineHandle primary = version->roots().primaryStoryline;
  // Looks for a point on the primary storyline to hang the audio on, given the video's range from
  // a to a + n. The result may be empty, and the edit below then makes its own anchor.
  const std::optional<timeline::StorylineAnchorPoint> anchor = query.storylineAnchorPoint(primary, a, a + n, a);
  project::Json targets = project::Json::object();
  if (const auto it = settings_.value().find("parameterTargets"); it != settings_.value().end() && it->is_object()) {
    targets = *it;
  }
  // The payload itself is stored during the commit, but the layout preparation comes earlier and
  // needs the type, so it is held here meanwhile.
  heldPayloadTypes_[payload.id()] = "audio";

  // Source range, duration, retiming and media range are taken over unchanged, which keeps the
  // sound in step with the picture.
  const ElementDto audio(audioId, timeline::ElementStructure::content, video.sourceRange(), video.duration(),
                         {.retimeSegments = video.retimeSegments(),
                          .parameters = audioParameters(video, targets),
                          .inheritedAudioGain = video.inheritedAudioGain(),
                          .payloadRef = timeline::PayloadRef(payload.id()),
                          .mediaRange = video.mediaRange(),
                          .sourceExtendable = video.sourceExtendable(),
                          .enabled = video.enabled(),
                          .name = video.name()});
  const auto edit = [&](timeline::TimelineTransaction& transaction) {
    std::optional<timeline::ElementHandle> anchorElement;
    std::int64_t anchorTime = 0;
    std::int64_t targetTime = 0;
    if (anchor) {
      anchorElement = anchor->anchor;
      anchorTime = anchor->anchorTime;
      // The anchor may lie later than the video's start. With a at 120 and the anchor tick at 130,
      // the target time is 10: the point ten ticks into the audio meets the anchor, so the audio
      // still starts at 120.
      targetTime = anchor->tick - a;
    } else {
      // With no anchor, a gap is appended to the primary storyline up to the video's end. For a
      // span of 100, a of 120 and n of 50, the gap is 70 long and the anchor time is 20 within it,
      // which is tick 120 again.
      const std::int64_t span = query.storylineSpan(primary);
      const RationalTime gap = TimelineClock::fromTicks(a + n - span);
      anchorElement = transaction.append(ElementDto(ElementId(project::randomUuidV4()), timeline::ElementStructure::gap,
                                                    timeline::TimeRange(RationalTime::zero(), gap), gap),
                                         primary);
      anchorTime = a - span;
    }
    (void)transaction.connectEdit(*anchorElement, TimelineClock::fromTicks(anchorTime),
                                  timeline::ConnectionId(project::randomUuidV4()), audio,
                                  timeline::ConnectionSide::below, TimelineClock::fromTicks(targetTime));
    transaction.setParameterCurve(videoHandle, ClipAudioGain::detachmentCurve(true));
    transaction.setParameterCurve(videoHandle, ClipAudioGain::muteCurve(true));
  };

  std::optional<LayoutConnectionEditPreview> preview;
  try {
    preview.emplace(timeline::layout::detail::prepareConnectionEdit(
        edit, access.layout, access.kernel, access.layout.currentComponents()->sceneProjection()));
    commit(
        [&] {
          // The layout edit goes first, then the payload and settings; didPublishLayout runs once
          // all three are in place.
          const LayoutApplyResult result = preview->commit();
          putPayload(payload);
          project::Json settings = settings_.value();
          // Added to the targets read earlier, so existing entries survive when the whole
          // parameterTargets object is replaced.
          targets[std::string(kAudioMuteId)] = std::string(kAudioMuteTarget);
          settings["parameterTargets"] = targets;
          (void)replaceSettings(settings);
          didPublishLayout(sequence, result);
        },
        sequence);
  } catch (...) {
    // The preview is empty if preparation itself threw, and there is then nothing to cancel.
    if (preview) preview->cancel();
    // The held type is dropped unless editedPayloads_ already has the payload, as it may when the
    // failure came late in the commit.
    if (!editedPayloads_.contains(payload.id())) heldPayloadTypes_.erase(payload.id());
    throw;
  }
  heldPayloadTypes_.erase(payload.id());
  return audioId;
}

}  // namespace velmor::editor
