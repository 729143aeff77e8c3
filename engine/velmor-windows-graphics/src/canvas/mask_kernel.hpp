#pragma once
// The mask pass's kernel body (the shader the canvas caches).

#include <velmor_gpu/device.hpp>

namespace velmor::graphics::detail {

void mask_kernel(const gpu::ComputeBindings& bindings, std::uint32_t groups_x, std::uint32_t group_begin,
                 std::uint32_t group_end);

}  // namespace velmor::graphics::detail
