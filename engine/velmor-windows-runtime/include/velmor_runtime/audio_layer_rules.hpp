#pragma once
// The per-layer rules every audio mixer applies: which layers are certainly inaudible, where a
// time falls among a compiled curve's keys, and the gain and pan of a layer at a time.
//
// All functions are pure and safe to call from any thread; curves are shared read-only, and each
// mixing loop keeps its own position entries (one per curve), rewritten for every output frame.
// `locate_automation_position` allocates nothing: a linear key scan plus 48 bisection steps for a
// cubic key.

#include <cstddef>
#include <cstdint>
#include <span>

#include <velmor_playback_contract/audio_layer.hpp>
#include <velmor_runtime/audio_automation.hpp>

namespace velmor::runtime {

using AudioAutomationCurve = AudioAutomation;

struct AutomationPosition {
  enum class Kind : std::uint8_t { NoKeys, AtKey, BetweenKeys };
  Kind kind = Kind::NoKeys;
  std::size_t index = 0;  // AtKey: the key; BetweenKeys: the earlier key
  double fraction = 0.0;  // BetweenKeys: the eased fraction toward key index + 1

  friend bool operator==(const AutomationPosition&, const AutomationPosition&) = default;
};

// A volume of ±0, or an "audioVolume" entry whose numeric default is 0 and whose keys are missing,
// not a list or empty. NaN volume is not silent; other targets and transforms play no part.
[[nodiscard]] bool is_audio_layer_silent(const playback_contract::AudioLayer& layer) noexcept;

// `t` seconds since the layer's timeline start, through the curve's clock transforms, among its
// keys. At or before the first key: AtKey 0; at or after the last (NaN too): AtKey n − 1; exactly
// on an inner key k: BetweenKeys {k, easing of 0}.
[[nodiscard]] AutomationPosition locate_automation_position(const AudioAutomationCurve& curve, double t) noexcept;

// The curve's value at a position: the default without keys, else the key's value or the eased
// blend of two keys.
[[nodiscard]] double automation_value(const AudioAutomationCurve& curve, const AutomationPosition& position) noexcept;

// The factors a layer's left and right samples are scaled by at one frame.
struct ChannelGains {
  double left = 0.0;
  double right = 0.0;
  double gain = 0.0;
  double pan = 0.0;  // clamped to [−1, 1]
};

// Gain = volume × Π max(volume values, 0) (NaN as 0) × 10^(Σ dB / 20); pan = Σ pan values clamped.
// A positive pan attenuates only the left channel, a negative pan only the right, linearly.
// `positions` holds one entry per curve (scratch, overwritten); curves sharing a position group
// share one lookup. "Audio gain overflow" when the gain is not finite or above the largest float.
[[nodiscard]] Sampled<ChannelGains> layer_gains_at(double volume, std::span<const AudioAutomationCurve> curves,
                                                   double t, std::span<AutomationPosition> positions);

}  // namespace velmor::runtime
