// The audio command: a clip's gain and mute, published with the mute curve's render target.
#include <cmath>

#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/session/command_service.hpp>
#include <velmor_editor/session/edit_diagnostics.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_timeline/engine/source_clock.hpp>

namespace velmor::editor {

// Wraps setAudioNow in an observation. The tick is added to the diagnostic context only when one
// is given, and it also decides in setAudioNow whether a gain key may be written.
void EditorPropertyCommands::setAudio(const std::string& clipId, std::optional<bool> muted, const SequenceId& sequence,
                                      std::optional<double> db, std::optional<std::int64_t> tick) {
  project::Json context{{"clipIds", project::Json::array({clipId})}};
  if (tick) context["playheadTick"] = *tick;
  session_.commands().observe("setAudio", sequence, context, [&] { setAudioNow(clipId, muted, sequence, db, tick); });
}

void EditorPropertyCommands::setAudioNow(const std::string& clipId, std::optional<bool> muted,
                                         const SequenceId& sequence, std::optional<double> db,
                                         std::optional<std::int64_t> tick) {
  session_.checkOpen(sequence);
  const timeline::ElementId clip(clipId);
  const timeline::TimelineQuery& query = session_.timeline(sequence).kernel.current()->sharedQuery();
  const std::optional<timeline::ElementHandle> handle = query.elementById(clip);
  if (!handle) throw CommandRejected("missingClip", "Clip does not exist");
  // At least one of gain and mute must be given; a field left out keeps its current value further
  // down.
  if (!db && !muted) throw CommandRejected("invalidArguments", "No audio fields");
  // The finite test is needed because NaN compares false with both limits and would pass the range
  // test. The limits themselves are allowed.
  if (db && (!std::isfinite(*db) || *db < kMinimumGainDb || *db > kMaximumGainDb)) {
    throw CommandRejected("invalidValue", "Gain must be between -90 and 12 dB");
  }
  const timeline::ElementRecord& record = query.element(*handle);
  if (!session_.audioTrackIndex(record)) throw CommandRejected("invalidClip", "Clip has no audio track");
  std::optional<std::int64_t> s;
  if (tick) {
    const ClipContext at = clipContext(sequence, clip, false);
    // The playhead is moved from the timeline into the clip and from there to the nearest source
    // tick, because gain keys are addressed in source time. A playhead outside the clip is
    // rejected by localTime. Without a tick, s stays empty.
    s = timeline::TimelineSourceClock(at.record).nearestSourceTick(localTime(at, commandTime(*tick)));
  }
  // Fields that the request leaves out are filled from the current state. If current is -6 dB and
  // not muted, a request for muted alone gives -6 dB and muted; asking for -6 dB alone changes
  // nothing and returns without an edit.
  const ClipAudioGain current = ClipAudioGain::fromRecord(record, s);
  const ClipAudioGain next{db.value_or(current.gainDb), muted.value_or(current.muted)};
  if (next.gainDb == current.gainDb && next.muted == current.muted) return;

  std::vector<ParameterCurveDto> curves;
  if (db && *db != current.gainDb) {
    const timeline::ParameterCurveRecordRef gain = storedCurve(record, kAudioGainId);
    // A key is written only if there is a source tick and the stored curve already has keys.
    // Otherwise the curve is replaced by one built from the gain alone, so a plain gain change
    // does not start an animation.
    curves.push_back(s && gain && gain->keyframeCount() > 0 ? keyedAt(gain, *s, *db) : ClipAudioGain::gainCurve(*db));
  }
  if (muted && *muted != current.muted) curves.push_back(ClipAudioGain::muteCurve(*muted));
  // Asking for sound on a detached clip also clears its detachment, in the same publication. An
  // empty muted does not equal false, so a request for gain alone leaves the detachment as it is.
  if (muted == false && ClipAudioGain::isDetached(record)) curves.push_back(ClipAudioGain::detachmentCurve(false));
  publishProperties(sequence, clip, curves, {}, {{std::string(kAudioMuteId), std::string(kAudioMuteTarget)}});
}

}  // namespace velmor::editor
