#pragma once
// The engine's sample rate as an exact sampling time: a time in seconds times this rate is its
// 48 kHz PCM frame position.

#include <velmor_runtime/sampling_time.hpp>

namespace velmor::runtime::detail {

inline constexpr SamplingTime kEngineRate{kEngineSampleRate, 1};

}  // namespace velmor::runtime::detail
