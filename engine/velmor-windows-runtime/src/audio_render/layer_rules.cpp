/*
 * Works out the gains of an audio layer at a given moment and tells whether a layer can be skipped
 * as silent. A time is first turned into a position among a curve's keys, the position is then
 * turned into a value, and the values of the layer's curves are combined into left and right
 * gains. Position and value are separate steps so that curves with the same key timing can share
 * one search.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <velmor_runtime/audio_layer_rules.hpp>

namespace velmor::runtime {

using playback_contract::CurveInterpolation;
using playback_contract::CurveKey;

// A layer counts as silent when its own volume is zero, or when an audioVolume entry has a numeric
// default of zero and no keys that could raise it. An entry with keys never counts, even if each
// key is zero, so false does not mean that the layer is audible.
bool is_audio_layer_silent(const playback_contract::AudioLayer& layer) noexcept {
  if (layer.volume == 0.0) return true;
  const nlohmann::json& entries = *layer.automation;
  if (!entries.is_array()) return false;
  for (const nlohmann::json& entry : entries) {
    if (playback_contract::automation_target(entry) != "audioVolume") continue;
    const auto value = entry.find("defaultValue");
    if (value == entry.end() || !value->is_number() || value->get<double>() != 0.0) continue;
    const auto keys = entry.find("keys");
    if (keys == entry.end() || !keys->is_array() || keys->empty()) return true;
  }
  return false;
}

AutomationPosition locate_automation_position(const AudioAutomationCurve& curve, double t) noexcept {
  const auto& keys = curve.curve.keys;
  if (keys.empty()) return {};
  t = playback_contract::apply_clock_transforms(curve.curve.transforms, t);
  if (t <= keys.front().seconds) return {AutomationPosition::Kind::AtKey, 0, 0.0};
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    // The first key strictly later than t ends the segment, so with keys in time order the divisor
    // below is above zero. Of two later keys at the same second, the second one wins. A NaN time
    // passes every test and ends at the last key.
    if (!(keys[i + 1].seconds > t)) continue;
    const CurveKey& from = keys[i];
    const double f = std::clamp((t - from.seconds) / (keys[i + 1].seconds - from.seconds), 0.0, 1.0);
    double eased = f;
    if (from.interpolation == CurveInterpolation::hold) {
      eased = 0.0;
    } else if (from.interpolation != CurveInterpolation::linear) {
      eased = playback_contract::cubic_timing(from.controls, f);
    }
    return {AutomationPosition::Kind::BetweenKeys, i, eased};
  }
  return {AutomationPosition::Kind::AtKey, keys.size() - 1, 0.0};
}

double automation_value(const AudioAutomationCurve& curve, const AutomationPosition& position) noexcept {
  const auto& keys = curve.curve.keys;
  switch (position.kind) {
    case AutomationPosition::Kind::NoKeys:
      return curve.curve.default_value;
    case AutomationPosition::Kind::AtKey:
      return keys[position.index].value;
    case AutomationPosition::Kind::BetweenKeys:
      break;
  }
  const double from = keys[position.index].value;
  return from + (keys[position.index + 1].value - from) * position.fraction;
}

Sampled<ChannelGains> layer_gains_at(double volume, std::span<const AudioAutomationCurve> curves, double t,
                                     std::span<AutomationPosition> positions) {
  double decibels = 0.0;
  double linear = 1.0;
  double pan = 0.0;
  for (std::size_t k = 0; k < curves.size(); ++k) {
    const AudioAutomationCurve& curve = curves[k];
    // The curve whose index equals its group number does the search, and the others in the group
    // read its slot. It must come before them, and positions needs a slot for each curve.
    if (curve.position_group == k) positions[k] = locate_automation_position(curve, t);
    const double v = automation_value(curve, positions[curve.position_group]);
    switch (curve.target) {
      case AudioAutomationTarget::gainDb:
        decibels += v;
        break;
      case AudioAutomationTarget::volume:
        // Volume curves multiply, so a negative or NaN value mutes the layer instead of flipping
        // its phase or spoiling the product.
        linear *= std::isnan(v) ? 0.0 : std::max(v, 0.0);
        break;
      case AudioAutomationTarget::pan:
        pan += v;
        break;
    }
  }
  // With volume 1, a volume curve at 0.5 and a gain curve at -20 dB, the gain is 1 * 0.5 * 0.1 =
  // 0.05.
  const double gain = volume * linear * std::pow(10.0, decibels / 20.0);
  if (!std::isfinite(gain) || gain > static_cast<double>(std::numeric_limits<float>::max()))
    return std::unexpected(playback_contract::runtime_error("Audio gain overflow"));
  pan = std::clamp(pan, -1.0, 1.0);
  // Pan only turns down the far side: 0.5 gives half the gain on the left and the full gain on the
  // right.
  return ChannelGains{
      .left = gain * (1.0 - std::max(pan, 0.0)), .right = gain * (1.0 + std::min(pan, 0.0)), .gain = gain, .pan = pan};
}

}  // namespace velmor::runtime
