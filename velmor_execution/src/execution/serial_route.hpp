#pragma once
// The serial route of the plan compiler: a whole walk of the primary storyline (reusing the
// previous compilation's unchanged elements), and the change-set form that rebuilds only the
// stretch the kernel's change set names.

#include <cstdint>
#include <optional>

#include <velmor_execution/execution_compiler.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::execution::detail {

[[nodiscard]] MediaTime ticksTime(std::int64_t ticks);
[[nodiscard]] bool sameBinding(const ExecutionMediaBindingRef& a, const ExecutionMediaBindingRef& b);

// Whether a version needs the graph route.
[[nodiscard]] bool needsGraph(const ExecutionInput& input, const timeline::TimelineQuery& query);

[[nodiscard]] native_bridge::ExecutionPlan applyVisualBindings(const ExecutionInput& input,
                                                               const timeline::TimelineQuery& query,
                                                               native_bridge::ExecutionPlan plan);

// The whole walk; `previous` (when from the same kernel) lends its unchanged elements.
[[nodiscard]] CompiledExecution compileSerial(const ExecutionInput& input, std::int64_t revision,
                                              const CompiledExecution* previous, const timeline::TimelineQuery& query);

// The same result from a serial `previous` of the same kernel, walking only the elements the
// change set names (and, when the durations before them changed, those after them); none when
// the change cannot be followed that way (then the whole walk decides, errors included).
[[nodiscard]] std::optional<CompiledExecution> compileSerialFrom(const CompiledExecution& previous,
                                                                 const ExecutionInput& input, std::int64_t revision,
                                                                 const timeline::TimelineQuery& query);

}  // namespace velmor::execution::detail
