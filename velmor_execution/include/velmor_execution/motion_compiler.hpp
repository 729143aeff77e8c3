#pragma once
// Motion bindings: automation on each target layer that replays a tracked rectangle in the
// tracked source's media time, so the target follows the object (visualTransform) or moves its
// obscure region with it (obscureRegion).

#include <vector>

#include <velmor_execution/execution_compiler.hpp>
#include <velmor_execution/execution_input.hpp>

namespace velmor::execution {

// The plan unchanged without bindings; else a copy whose target layers carry the bindings'
// automation, appended in binding order. ExecutionException(unsupported) when a binding has no
// source or target layer, or a target layer fits no single source layer.
[[nodiscard]] native_bridge::ExecutionPlan applyMotionBindings(const native_bridge::ExecutionPlan& plan,
                                                               const LayerElements& layerElements,
                                                               const std::vector<ExecutionMotionBinding>& bindings);

namespace detail {
// x seconds as microseconds, rounded half away from zero.
[[nodiscard]] native_bridge::MediaTime microseconds(double seconds);
// Target-layer time to source media time, assuming the source plays linearly.
[[nodiscard]] native_bridge::RenderTimeTransform motionSourceClock(const native_bridge::VisualLayer& source,
                                                                   const native_bridge::VisualLayer& target);
}  // namespace detail

}  // namespace velmor::execution
