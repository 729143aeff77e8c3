#pragma once
// An audio layer's automation read once into plain records, so the mixer evaluates gain, volume
// and pan per block without touching JSON. The records come from the same parse as the canvas's
// per-frame evaluation, so both sides apply one set of rules.

#include <cstdint>
#include <vector>

#include <velmor_playback_contract/audio_layer.hpp>
#include <velmor_playback_contract/automation.hpp>
#include <velmor_runtime/sampling_time.hpp>

namespace velmor::runtime {

enum class AudioAutomationTarget : std::uint8_t { gainDb = 0, volume = 1, pan = 2 };

struct AudioAutomation {
  playback_contract::AutomationCurve curve;  // transforms, keys (values filled), default value
  // The first entry of the list (this one included) whose transforms and key times,
  // interpolations and (for cubic keys) controls are identical bit for bit; such entries share
  // one located position per time.
  std::size_t position_group = 0;
  AudioAutomationTarget target = AudioAutomationTarget::gainDb;
};

// "audio.automationTarget" refuses any target but "audioGainDb", "audioVolume" and "audioPan";
// every refusal of the automation reader is returned unchanged; the first failure ends the call.
[[nodiscard]] Sampled<std::vector<AudioAutomation>> parse_audio_automation(const playback_contract::AudioLayer& layer);

// The checks audio preparation makes before it prepares a layer: no volume keyframes
// ("audio.legacyVolumeKeyframes"), a pitch policy of "preserve" or "shift" ("Invalid pitch
// policy"), known targets, and every automation readable at time 0.
[[nodiscard]] Sampled<void> validate_audio_automation(const playback_contract::AudioLayer& layer);

}  // namespace velmor::runtime
