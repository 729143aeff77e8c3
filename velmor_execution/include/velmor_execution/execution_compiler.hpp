#pragma once
// ExecutionCompiler: an execution input to a CompiledExecution (the render plan plus what the
// next compilation reuses and what maps layers back to elements), and the patch between two
// compilations.
//
// Two routes: the serial route for one serial primary storyline of plain clips and gaps, which
// keeps every unchanged element's results (the identical layer objects) from the previous
// compilation of the same kernel; and the graph route (timeline graph compiler, then motion
// bindings) for everything else. On the serial route a compilation from a previous one of the same
// kernel follows the kernel's change set: it walks only the members that changed (and those after
// them when their starts moved) and shares the rest of the previous lists' chunks, so an edit near
// the end of a long sequence costs what it changes. The patch between two such compilations
// compares only the stretch between the chunks their lists share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <velmor_execution/execution_input.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>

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
using ElementExecutionList = native_bridge::SharedList<ElementExecution>;

// What a serial compilation keeps for the next one of the same kernel besides its elements.
struct SerialSummary {
  std::int64_t duration = 0;  // the running offset after the last element
  // Per chunk of the element list: the visual and audio layers before the chunk; one more entry
  // holds the totals.
  std::vector<std::size_t> visualBefore;
  std::vector<std::size_t> audioBefore;
  // Per media entry of the plan, in its order: the position of the first element that uses it;
  // and the entry of each media id.
  std::vector<std::size_t> mediaFirstUse;
  std::shared_ptr<const std::unordered_map<std::string, std::size_t>> mediaIndex;
};
}  // namespace detail

using LayerElements = std::unordered_map<std::string, ElementId>;

class CompiledExecution {
 public:
  CompiledExecution(ExecutionInput input, native_bridge::ExecutionPlan plan, detail::ElementExecutionList elements,
                    std::shared_ptr<const LayerElements> layerElements,
                    std::vector<native_bridge::UnavailableMediaOccurrence> unavailable,
                    std::shared_ptr<const detail::SerialSummary> serial = nullptr);
  [[nodiscard]] const ExecutionInput& input() const noexcept { return input_; }
  [[nodiscard]] const native_bridge::ExecutionPlan& plan() const noexcept { return plan_; }
  // The same compilation with its plan carrying `revision` (the plan's checks run again).
  [[nodiscard]] CompiledExecution withRevision(std::int64_t revision) const;
  // Serial route: one entry per primary element in storyline order; empty on the graph route.
  [[nodiscard]] const detail::ElementExecutionList& elements() const noexcept { return elements_; }
  // Serial route only (else null).
  [[nodiscard]] const std::shared_ptr<const detail::SerialSummary>& serial() const noexcept { return serial_; }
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
  detail::ElementExecutionList elements_;
  std::shared_ptr<const detail::SerialSummary> serial_;
  mutable std::shared_ptr<const LayerElements> layerElements_;
  mutable std::shared_ptr<const std::unordered_map<std::int64_t, std::size_t>> byHandle_;
  std::shared_ptr<const std::vector<native_bridge::UnavailableMediaOccurrence>> unavailable_;
};

// The payloads whose media a plan of one version uses, in first-seen order, and what the next
// query of the same kernel reuses: for a version of one serial primary storyline without
// connections, transitions or containers, the position of each payload's first use.
class RequiredMedia {
 public:
  [[nodiscard]] const std::vector<PayloadRef>& payloads() const noexcept { return payloads_; }
  [[nodiscard]] const timeline::TimelineVersionRef& version() const noexcept { return version_; }

 private:
  friend class ExecutionCompiler;
  const timeline::TimelineKernel* kernel_ = nullptr;
  timeline::TimelineVersionRef version_;
  std::vector<PayloadRef> payloads_;
  // Serial shape only (`serial_`): per payload, the primary member that first uses it; and the
  // member count.
  std::vector<std::size_t> firstUse_;
  std::size_t members_ = 0;
  bool serial_ = false;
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
  // The same answer, following the change set from `previous` (an answer for an earlier version of
  // the kernel) where only members of a serial primary storyline changed.
  [[nodiscard]] static RequiredMedia requiredMedia(const timeline::TimelineKernel& kernel,
                                                   const timeline::TimelineVersionRef& version,
                                                   const RequiredMedia* previous);
  [[nodiscard]] static std::int64_t durationTicks(const timeline::TimelineVersionRef& version);
};

}  // namespace velmor::execution
