/*
 * Turns the automation items of an audio layer into curves, each with the target it drives, and
 * numbers the curves so that those with identical positions share a group. Items are handled in
 * order, and the first failure ends the parse with its error. Validation runs the same parse and
 * drops the list, so both refuse the same items.
 */
#include <velmor_runtime/audio_automation.hpp>

#include <bit>

namespace velmor::runtime {
namespace {

using playback_contract::AutomationCurve;
using playback_contract::CurveInterpolation;
using playback_contract::CurveKey;
using Json = nlohmann::json;

// Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal an identical NaN, which == would
// not.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool is_cubic(CurveInterpolation interpolation) {
  return interpolation != CurveInterpolation::linear && interpolation != CurveInterpolation::hold;
}

// Key times, interpolation and cubic controls count here; curves that differ in anything else
// about a key still match.
bool same_position(const AutomationCurve& a, const AutomationCurve& b) {
  if (a.transforms.size() != b.transforms.size() || a.keys.size() != b.keys.size()) return false;
  for (std::size_t i = 0; i < a.transforms.size(); ++i) {
    const auto& x = a.transforms[i];
    const auto& y = b.transforms[i];
    if (!same_bits(x.offset, y.offset) || !same_bits(x.rate, y.rate) || x.segments.size() != y.segments.size())
      return false;
    for (std::size_t k = 0; k < x.segments.size(); ++k) {
      if (!same_bits(x.segments[k].duration, y.segments[k].duration) ||
          !same_bits(x.segments[k].source_start, y.segments[k].source_start) ||
          !same_bits(x.segments[k].source_delta, y.segments[k].source_delta)) {
        return false;
      }
    }
  }
  for (std::size_t i = 0; i < a.keys.size(); ++i) {
    const CurveKey& x = a.keys[i];
    const CurveKey& y = b.keys[i];
    // Cubic covers the three presets and "bezier": only the controls tell them apart.
    if (!same_bits(x.seconds, y.seconds) || is_cubic(x.interpolation) != is_cubic(y.interpolation) ||
        (!is_cubic(x.interpolation) && x.interpolation != y.interpolation)) {
      return false;
    }
    // Linear and hold keys may carry different controls and still match.
    if (is_cubic(x.interpolation)) {
      for (std::size_t c = 0; c < 4; ++c) {
        if (!same_bits(x.controls[c], y.controls[c])) return false;
      }
    }
  }
  return true;
}

std::optional<AudioAutomationTarget> target_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto found = item.find("target");
  // The string check must come before get_ref, which throws on another JSON type.
  if (found == item.end() || !found->is_string()) return std::nullopt;
  const auto& name = found->get_ref<const std::string&>();
  if (name == "audioGainDb") return AudioAutomationTarget::gainDb;
  if (name == "audioVolume") return AudioAutomationTarget::volume;
  if (name == "audioPan") return AudioAutomationTarget::pan;
  return std::nullopt;
}

}  // namespace

Sampled<std::vector<AudioAutomation>> parse_audio_automation(const playback_contract::AudioLayer& layer) {
  std::vector<AudioAutomation> list;
  for (const Json& item : *layer.automation) {
    const auto target = target_of(item);
    if (!target) return std::unexpected(playback_contract::not_implemented_error("audio.automationTarget"));
    auto curve = playback_contract::parse_automation(item);
    if (!curve) return std::unexpected(std::move(curve.error()));
    // The group starts as the index this entry is about to take, so a curve without an earlier
    // match leads its own group.
    AudioAutomation entry{.curve = std::move(*curve), .position_group = list.size(), .target = *target};
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The earliest match wins: for positions A, B, A the groups are 0, 1, 0.
      if (same_position(list[i].curve, entry.curve)) {
        entry.position_group = i;
        break;
      }
    }
    list.push_back(std::move(entry));
  }
  return list;
}

Sampled<void> validate_audio_automation(const playback_contract::AudioLayer& layer) {
  // An empty array, or a value that is not an array, passes.
  if (layer.volume_keyframes->is_array() && !layer.volume_keyframes->empty())
    return std::unexpected(playback_contract::not_implemented_error("audio.legacyVolumeKeyframes"));
  if (layer.pitch_policy != "preserve" && layer.pitch_policy != "shift")
    return std::unexpected(playback_contract::runtime_error("Invalid pitch policy"));
  auto parsed = parse_audio_automation(layer);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

}  // namespace velmor::runtime
