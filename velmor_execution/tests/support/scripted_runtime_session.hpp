#pragma once
// A runtime session whose every call the test answers: each call is recorded with its wire map,
// and the test acknowledges it with a revision, fails it, or lets the session's cancellation
// fail it. A call counts as started once the test says so; `cancelPendingExecution` fails every
// unanswered call that has not started with the cancelled exception, as the engine's client does.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <velmor_native_bridge/session/runtime_session.hpp>

namespace velmor::execution::test {

class ScriptedRuntimeSession final : public native_bridge::RuntimeSession {
 public:
  struct Call {
    std::string method;  // "prepareExecution", "load" or "applyPatch"
    native_bridge::WireMap map;
    bool started = false;
    bool answered = false;
    async::Completer<std::int64_t> revision;
    async::Completer<> prepared;
  };

  // With `autoPrepare`, prepare steps complete at once (and are not recorded).
  explicit ScriptedRuntimeSession(bool autoPrepare = true) : autoPrepare_(autoPrepare) {}

  async::SharedFuture<> prepareExecution() override;
  async::SharedFuture<std::int64_t> load(const native_bridge::ExecutionPlan& plan) override;
  async::SharedFuture<std::int64_t> applyPatch(const native_bridge::ExecutionPatch& patch) override;
  void cancelPendingExecution() override;

  // Every call so far, in order.
  [[nodiscard]] const std::deque<std::shared_ptr<Call>>& calls() const noexcept { return calls_; }
  // The oldest call not yet answered, or null.
  [[nodiscard]] std::shared_ptr<Call> next() const;
  [[nodiscard]] int cancellations() const noexcept { return cancellations_; }
  [[nodiscard]] std::vector<std::string> methods() const;

  static void start(Call& call) { call.started = true; }
  static void ack(Call& call, std::int64_t revision);
  static void fail(Call& call, std::exception_ptr error);

 private:
  std::shared_ptr<Call> record(std::string method, native_bridge::WireMap map);

  bool autoPrepare_;
  std::deque<std::shared_ptr<Call>> calls_;
  int cancellations_ = 0;
};

}  // namespace velmor::execution::test
