/*
 * Small building blocks for an ExecutionInput: element payload options, media bindings made from a
 * media id, and inputFor, which combines a kernel, a version and the bindings. inputFor sets
 * defaults first and then lets a callback change them, so a test spells out just what differs.
 * visualIds and text turn plan values into strings that are easy to compare.
 */
#pragma once
// Inputs for the compiler tests over real kernels built from the exchange form.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../../../velmor_timeline/tests/kernel_fixture.hpp"
#include <velmor_execution/execution_compiler.hpp>
#include <velmor_execution/execution_input.hpp>

namespace velmor::execution::test {

using timeline::kernel_test::Builder;
// Divides evenly by common frame rates: at 30 frames per second one frame is 47040000, so
// frame-aligned test times stay integers.
inline constexpr std::int64_t second = 1411200000;

inline timeline::ElementDtoOptions payload(const std::string& id) { return {.payloadRef = PayloadRef(id)}; }

inline ExecutionMediaBindingRef videoBinding(const std::string& mediaId, bool audio = true,
                                             std::optional<MediaTrackTiming> timing = std::nullopt,
                                             std::string uri = "") {
  if (uri.empty()) uri = "file:///media/" + mediaId + ".mov";
  return std::make_shared<const ExecutionMediaBinding>(
      MediaReference(mediaId, uri), TrackSelection::index(0), std::nullopt,
      audio ? std::optional(TrackSelection::index(0)) : std::nullopt, timing);
}

inline ExecutionMediaBindingRef stillBinding(const std::string& mediaId) {
  return std::make_shared<const ExecutionMediaBinding>(
      MediaReference(mediaId, "file:///media/" + mediaId + ".png", std::nullopt, true), TrackSelection::index(0),
      std::nullopt, std::nullopt, std::nullopt);
}

inline ExecutionInput inputFor(const timeline::TimelineKernel& kernel, MediaBindings bindings,
                               const std::function<void(ExecutionInputFields&)>& more = nullptr,
                               timeline::TimelineVersionRef version = nullptr) {
  // The kernel goes in by address, so it must stay alive and in place while the input may read it.
  ExecutionInputFields f{.kernel = &kernel,
                         .version = version ? version : kernel.current(),
                         .mediaBindings = std::move(bindings),
                         .renderSize = native_bridge::RenderSize(1920, 1080)};
  // Runs after the defaults and before construction, so it can override the version or render size
  // too.
  if (more) more(f);
  return ExecutionInput(std::move(f));
}

// Every visual layer id of a plan, in order.
inline std::vector<std::string> visualIds(const native_bridge::ExecutionPlan& plan) {
  std::vector<std::string> ids;
  for (const auto& l : plan.visualLayers()) ids.push_back(l->id());
  return ids;
}

inline std::string text(const native_bridge::MediaTime& t) {
  return std::to_string(t.numerator()) + "/" + std::to_string(t.denominator());
}

}  // namespace velmor::execution::test
