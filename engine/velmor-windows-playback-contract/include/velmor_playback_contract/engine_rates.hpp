#pragma once
// The engine's fixed rates, the one home of each: media time counts ticks of 100 ns, and every
// sound the engine decodes, mixes, plays and writes is 48 kHz stereo.
//
// The tick rate is signed 64-bit, as the tick counts it scales; the sample rate and channel count
// are std::uint32_t, as every sample-rate and channel field. A time denominator holds either rate.

#include <cstdint>

namespace velmor::playback_contract {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::uint32_t kEngineSampleRate = 48'000;
inline constexpr std::uint32_t kEngineChannels = 2;

}  // namespace velmor::playback_contract
