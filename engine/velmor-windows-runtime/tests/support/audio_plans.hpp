#pragma once
// Plans of audio layers over ffmpeg-made media for the preparation and mixing tests, and the
// engine's own assessment registry over them.

#include <filesystem>
#include <string>
#include <vector>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::runtime::testing {

using playback_contract::AudioLayer;
using playback_contract::PlaybackPlan;
using playback_contract::Time;

// 48 kHz stereo WAV files made once per build folder.
enum class Wave {
  sine_1k_2s,    // 1 kHz on both channels, 2 s
  sine_440_4s,   // 440 Hz, left 0.5, right 0.25, 4 s
  click_1s,      // one full-scale frame at frame 0, then silence, 1 s
  ramp_f32_12s,  // 32-bit float saw: left (n mod 1,000) / 1,000, right its negation, 12 s
  quiet_90s,     // a quiet 440 Hz sine, 90 s
};
[[nodiscard]] const std::filesystem::path& wave(Wave which);

// 60 s of a 440 Hz tone (left) and 660 Hz (right) as stereo AC-3 in MP4.
[[nodiscard]] const std::filesystem::path& ac3_minute();

[[nodiscard]] constexpr Time t(std::int64_t numerator, std::uint32_t denominator = 1) {
  return Time{numerator, denominator};
}

// Media `media_id` from `source_start` for `source_duration` at `timeline_start` for
// `timeline_duration`, volume 1, default track.
[[nodiscard]] AudioLayer audio_layer(std::string media_id, Time timeline_start, Time timeline_duration,
                                     Time source_start, Time source_duration, std::string pitch_policy = "shift");

// A plan with one "file://" medium per (id, path), the layers in order and a 60 s duration.
[[nodiscard]] PlaybackPlan audio_plan(const std::vector<std::pair<std::string, std::filesystem::path>>& media,
                                      std::vector<AudioLayer> layers);

// 60 s of two quiet 440 Hz layers of one file, the second from 0.5 s into it: longer than one
// prepared file, so the preview mixes it in windows.
[[nodiscard]] PlaybackPlan minute_mix_plan();

// The strongest DFT bin (Hann window) of 8,192 left samples from frame `first`, in Hz.
[[nodiscard]] double peak_frequency(const std::vector<float>& interleaved, std::size_t first);

// Capacity 64 over the engine's native assessment.
[[nodiscard]] media::AssessmentRegistryRef native_registry();

}  // namespace velmor::runtime::testing
