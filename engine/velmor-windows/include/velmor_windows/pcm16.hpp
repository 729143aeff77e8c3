#pragma once
// The export's 32-bit float to 16-bit PCM step.

#include <cstdint>
#include <span>

namespace velmor::render_windows {

// Clamped to [−1, 1], scaled by 32,767 and rounded half away from zero; NaN becomes 0. Converts
// min(samples, out) values.
void samples_to_pcm16(std::span<const float> samples, std::span<std::int16_t> out) noexcept;

}  // namespace velmor::render_windows
