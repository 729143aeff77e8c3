#pragma once
// The plan work of one engine playback session, as the plan synchroniser drives it.
//
// Every step runs on the session's playback coordinator, one at a time in call order, under the
// session's current execution cancellation. `cancelPendingExecution` replaces that cancellation
// and triggers the old one: every step under it that has not started fails with
// RuntimeException::cancelled(); a step already running completes normally. All calls are made
// and all results complete on the UI executor's thread.

#include <cstdint>
#include <string_view>

#include <velmor_async/shared_future.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>

namespace velmor::native_bridge {

class RuntimeSession {
 public:
  virtual ~RuntimeSession() = default;

  // Completes once the coordinator reaches an empty step (all earlier work and any recovery done).
  [[nodiscard]] virtual async::SharedFuture<> prepareExecution() = 0;
  // Sends "load" {"plan": ...}; the revision the engine acknowledges.
  [[nodiscard]] virtual async::SharedFuture<std::int64_t> load(const ExecutionPlan& plan) = 0;
  // Sends "applyPatch" {"patch": ...}; the revision the engine acknowledges.
  [[nodiscard]] virtual async::SharedFuture<std::int64_t> applyPatch(const ExecutionPatch& patch) = 0;
  virtual void cancelPendingExecution() = 0;
};

// The acknowledged revision of a "load" or "applyPatch" reply value: decimal text that fits a
// signed 64-bit integer, else WireArgumentError "Revision reply must be decimal text".
[[nodiscard]] std::int64_t acknowledgedRevision(const WireMap& value);

}  // namespace velmor::native_bridge
