#pragma once
// A clip's audio level, kept as three constant-or-keyed parameter curves of its element: the gain
// in decibels, the mute factor (1 audible, 0 muted) and the flag of audio detached into a clip of
// its own. Mute and detachment are read from the curves' stored constants; their keys never count.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/model/parameter.hpp>

namespace velmor::editor {

inline constexpr std::string_view kAudioGainId = "velmor.audio.gainDb";
inline constexpr std::string_view kAudioMuteId = "velmor.audio.mute";
inline constexpr std::string_view kAudioDetachedId = "velmor.audio.detached";
inline constexpr std::string_view kAudioMuteTarget = "audioVolume";
inline constexpr double kMinimumGainDb = -90;
inline constexpr double kMaximumGainDb = 12;

struct ClipAudioGain {
  double gainDb = 0;
  bool muted = false;

  // The gain at the source tick (its stored constant without one; 0 dB without a curve).
  [[nodiscard]] static ClipAudioGain fromRecord(const timeline::ElementRecord& record,
                                                std::optional<std::int64_t> sourceTick = std::nullopt);
  [[nodiscard]] static bool isDetached(const timeline::ElementRecord& record);
  [[nodiscard]] static timeline::ParameterCurveDto detachmentCurve(bool detached);
  [[nodiscard]] static timeline::ParameterCurveDto gainCurve(double gainDb);
  [[nodiscard]] static timeline::ParameterCurveDto muteCurve(bool muted);

  [[nodiscard]] double amplitudeScale() const noexcept;
  // The constant gain curve, then the constant mute curve.
  [[nodiscard]] std::vector<timeline::ParameterCurveDto> curves() const;
};

}  // namespace velmor::editor
