#pragma once
// ExecutionCompiler: an execution input to a CompiledExecution (the render plan plus what the
// next compilation reuses and what maps layers back to elements), and the patch between two
// compilations.
//
// Two routes: the serial route for one serial primary storyline of plain clips and gaps, which
// keeps every unchanged element's results (the identical layer objects) from the previous
// compilation of the same kernel; and the graph route (timeline graph compiler, then motion
// bindings) for everything else.

#include <velmor_execution/execution_input.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmor::execution {

namespace detail {
// One element of the primary storyline on the serial route. `record` is held by identity.
struct ElementExecution {
  timeline::ElementHandle handle;
  const timeline::ElementRecord* record;
  std::int64_t offset;
  ExecutionMediaBindingRef binding;
  native_bridge::VisualLayerRef visual;
  native_bridge::AudioLayerRef audio;
};
using ElementExecutionRef = std::shared_ptr<const ElementExecution>;
}  // namespace detail

using LayerElements = std::unordered_map<std::string, ElementId>;

class CompiledExecution {
 public:
  CompiledExecution(ExecutionInput input, native_bridge::ExecutionPlan plan,
                    std::vector<detail::ElementExecutionRef> elements,
                    std::shared_ptr<const LayerElements> layerElements,
                    std::vector<native_bridge::UnavailableMediaOccurrence> unavailable);
  [[nodiscard]] const ExecutionInput& input() const noexcept { return input_; }
  [[nodiscard]] const native_bridge::ExecutionPlan& plan() const noexcept { return plan_; }
  // The same compilation with its plan carrying `revision` (the plan's checks run again).
  [[nodiscard]] CompiledExecution withRevision(std::int64_t revision) const;
  // Serial route: one entry per primary element in storyline order; empty on the graph route.
  [[nodiscard]] const std::vector<detail::ElementExecutionRef>& elements() const noexcept { return *elements_; }
  // Visual layer id to the element that produced it (made on first use on the serial route).
  [[nodiscard]] const LayerElements& layerElements() const;
  [[nodiscard]] const std::vector<native_bridge::UnavailableMediaOccurrence>& unavailable() const noexcept {
    return *unavailable_;
  }
  // The element execution of a handle, or null.
  [[nodiscard]] const detail::ElementExecutionRef* elementAt(std::size_t position,
                                                             timeline::ElementHandle handle) const;

 private:
  ExecutionInput input_;
  native_bridge::ExecutionPlan plan_;
  std::shared_ptr<const std::vector<detail::ElementExecutionRef>> elements_;
  mutable std::shared_ptr<const LayerElements> layerElements_;
  mutable std::shared_ptr<const std::unordered_map<std::int64_t, std::size_t>> byHandle_;
  std::shared_ptr<const std::vector<native_bridge::UnavailableMediaOccurrence>> unavailable_;
};

class ExecutionCompiler {
 public:
  // Fails with ExecutionException or a wire value's WireArgumentError; nothing partial survives.
  [[nodiscard]] static CompiledExecution compile(const ExecutionInput& input, std::int64_t revision = 0,
                                                 const CompiledExecution* previous = nullptr);
  // The patch from previous's plan to next's.
  [[nodiscard]] static native_bridge::ExecutionPatch patch(const CompiledExecution& previous,
                                                           const CompiledExecution& next);
  // The payloads whose media a plan of the version would use, in first-seen order.
  [[nodiscard]] static std::vector<PayloadRef> requiredMedia(const timeline::TimelineKernel& kernel,
                                                             const timeline::TimelineVersionRef& version);
  [[nodiscard]] static std::int64_t durationTicks(const timeline::TimelineVersionRef& version);
};

}  // namespace velmor::execution
