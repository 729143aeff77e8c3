/*
 * Maps a clip's stored audio parameters to a gain and mute state and back to curves. fromRecord
 * reads the state, curves turns it into flat curves for storing, and amplitudeScale gives the
 * linear factor. Detachment is a separate flag with its own reader and curve, and is not part of
 * curves.
 */
#include <velmor_editor/commands/clip_audio_gain.hpp>

#include <cmath>
#include <string>

namespace velmor::editor {

namespace {

using timeline::ParameterCurveDto;
using timeline::ParameterSemantic;
using timeline::TimelineParameterDefinition;

const timeline::ParameterCurveRecordRef* stored(const timeline::ElementRecord& record, std::string_view id) {
  return record.parameters() ? record.parameters()->find(id) : nullptr;
}

ParameterCurveDto scalarFlag(std::string_view id, double value) {
  return ParameterCurveDto(TimelineParameterDefinition(std::string(id), value, 0, 1), {});
}

}  // namespace

ClipAudioGain ClipAudioGain::fromRecord(const timeline::ElementRecord& record, std::optional<std::int64_t> sourceTick) {
  ClipAudioGain gain;
  if (const auto* curve = stored(record, kAudioGainId)) {
    gain.gainDb = sourceTick ? (*curve)->valueAt(*sourceTick) : (*curve)->definition().defaultValue();
  }
  // The mute flag is stored inverted, 0 for muted and 1 for audible, matching muteCurve. Only its
  // default value counts, even when a tick is given.
  if (const auto* mute = stored(record, kAudioMuteId)) gain.muted = (*mute)->definition().defaultValue() == 0;
  return gain;
}

bool ClipAudioGain::isDetached(const timeline::ElementRecord& record) {
  const auto* curve = stored(record, kAudioDetachedId);
  return curve != nullptr && (*curve)->definition().defaultValue() == 1;
}

ParameterCurveDto ClipAudioGain::detachmentCurve(bool detached) {
  return scalarFlag(kAudioDetachedId, detached ? 1 : 0);
}

ParameterCurveDto ClipAudioGain::gainCurve(double gainDb) {
  return ParameterCurveDto(TimelineParameterDefinition(std::string(kAudioGainId), gainDb, kMinimumGainDb,
                                                       kMaximumGainDb, "dB", ParameterSemantic::audioGainDb),
                           {});
}

ParameterCurveDto ClipAudioGain::muteCurve(bool muted) { return scalarFlag(kAudioMuteId, muted ? 0 : 1); }

// Decibels to linear amplitude: 0 dB gives 1, 20 dB gives 10 and -20 dB gives 0.1.
double ClipAudioGain::amplitudeScale() const noexcept { return muted ? 0 : std::pow(10.0, gainDb / 20); }

std::vector<ParameterCurveDto> ClipAudioGain::curves() const { return {gainCurve(gainDb), muteCurve(muted)}; }

}  // namespace velmor::editor
