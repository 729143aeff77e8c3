#pragma once
// Where a run's time goes: a bounded list of spans on one monotonic stopwatch (whole microseconds
// since the diagnostics were made), rendered as a JSON report. A span is {"stage", "startUs",
// "durationUs", "outcome", then the stage's own keys}; past 2048 spans only the count grows.
//
// `scope` makes these the current diagnostics of the asynchronous task and of every task it
// starts, so code deep inside a run (the summariser) finds them and two runs never mix.
//
// Single-threaded: use on the run's executor. Held by shared_ptr (make them with `create`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <velmor_agent/errors.hpp>
#include <velmor_agent/model/json.hpp>
#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_async/context.hpp>
#include <velmor_async/task.hpp>

namespace velmor::agent {

namespace detail {
template <class>
struct TaskValue;
template <class T>
struct TaskValue<async::Task<T>> {
  using type = T;
};
}  // namespace detail

class RunDiagnostics : public std::enable_shared_from_this<RunDiagnostics> {
 public:
  static constexpr std::size_t maxSpans = 2048;

  [[nodiscard]] static std::shared_ptr<RunDiagnostics> create();

  // The diagnostics of the innermost enclosing `scope`; null outside any.
  [[nodiscard]] static std::shared_ptr<RunDiagnostics> current();

  [[nodiscard]] std::int64_t nowUs() const noexcept;

  // Runs the action and records one span: "completed", "cancelled" for AgentCancelled, else
  // "error" (the failure is raised again).
  template <class Action>
  auto measure(std::string stage, Action action) -> std::invoke_result_t<Action> {
    return measureTask(std::move(stage), std::move(action), nowUs());
  }
  // The same around a plain function.
  template <class Action>
  auto measureNow(const std::string& stage, Action&& action) -> std::invoke_result_t<Action> {
    const std::int64_t start = nowUs();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Action>>) {
        std::forward<Action>(action)();
        record(stage, start, "completed");
      } else {
        auto result = std::forward<Action>(action)();
        record(stage, start, "completed");
        return result;
      }
    } catch (const AgentCancelled&) {
      record(stage, start, "cancelled");
      throw;
    } catch (...) {
      record(stage, start, "error");
      throw;
    }
  }

  // The adapter's stream for the request, recording one "model" ("summaryModel" with `summary`)
  // span when it ends, fails or is abandoned. The adapter must outlive the stream.
  [[nodiscard]] ModelEventStream modelEvents(const ModelAdapter& adapter, ModelRequest request, CancellationToken token,
                                             bool summary = false);

  // Runs the body with these as the current diagnostics.
  template <class T>
  async::Task<T> scope(std::function<async::Task<T>()> body) {
    async::ContextScope within(async::Context::current().with(currentKey(), shared_from_this()));
    co_return co_await body();
  }

  // {"elapsedUs", "dropped", "spans"}.
  [[nodiscard]] Json toJson() const;
  [[nodiscard]] std::size_t dropped() const noexcept { return dropped_; }
  [[nodiscard]] const std::vector<Json>& spans() const noexcept { return spans_; }

  // Appends {"stage", "startUs", "durationUs": now − start, "outcome", extra keys...} or counts it.
  void record(const std::string& stage, std::int64_t startUs, const std::string& outcome,
              const Json& extra = Json::object());

 private:
  RunDiagnostics() noexcept : started_(std::chrono::steady_clock::now()) {}
  static const async::ContextKey<std::shared_ptr<RunDiagnostics>>& currentKey();

  template <class Action>
  auto measureTask(std::string stage, Action action, std::int64_t start) -> std::invoke_result_t<Action> {
    try {
      if constexpr (std::is_void_v<typename detail::TaskValue<std::invoke_result_t<Action>>::type>) {
        co_await action();
        record(stage, start, "completed");
      } else {
        auto result = co_await action();
        record(stage, start, "completed");
        co_return result;
      }
    } catch (const AgentCancelled&) {
      record(stage, start, "cancelled");
      throw;
    } catch (...) {
      record(stage, start, "error");
      throw;
    }
  }

  std::chrono::steady_clock::time_point started_;
  std::vector<Json> spans_;
  std::size_t dropped_ = 0;
};

}  // namespace velmor::agent
