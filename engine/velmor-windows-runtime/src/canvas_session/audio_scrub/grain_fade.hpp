#pragma once

#include <cstddef>

namespace velmor::runtime::detail {

// to[i] = from[i] × gains[i], or × (1 − gains[i]) when fading out; the buffers do not overlap.
void copy_scaled(const float* from, float* to, const float* gains, std::size_t count, bool fade_out);

}  // namespace velmor::runtime::detail
