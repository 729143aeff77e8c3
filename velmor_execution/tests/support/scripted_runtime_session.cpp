/*
 * Stands in for an engine by writing down each call and leaving its future open until the test
 * answers. record stores the call, next finds the oldest open one, and ack or fail completes it.
 * Answered calls stay in the list, so the full history can be checked afterwards.
 */
#include "scripted_runtime_session.hpp"

namespace velmor::execution::test {

std::shared_ptr<ScriptedRuntimeSession::Call> ScriptedRuntimeSession::record(std::string method,
                                                                             native_bridge::WireMap map) {
  auto call = std::make_shared<Call>();
  call->method = std::move(method);
  call->map = std::move(map);
  calls_.push_back(call);
  return call;
}

async::SharedFuture<> ScriptedRuntimeSession::prepareExecution() {
  if (autoPrepare_) return async::SharedFuture<>::ready();
  return record("prepareExecution", native_bridge::WireMap::object())->prepared.future();
}

async::SharedFuture<std::int64_t> ScriptedRuntimeSession::load(const native_bridge::ExecutionPlan& plan) {
  return record("load", plan.toMap())->revision.future();
}

async::SharedFuture<std::int64_t> ScriptedRuntimeSession::applyPatch(const native_bridge::ExecutionPatch& patch) {
  return record("applyPatch", patch.toMap())->revision.future();
}

void ScriptedRuntimeSession::cancelPendingExecution() {
  ++cancellations_;
  // Walks a copy, since a failure may lead its waiter to make a new call, and adding to a deque
  // invalidates its iterators. The copy shares the Call objects, so the answered marks reach the
  // originals.
  for (const auto& call : std::deque(calls_)) {
    if (call->answered || call->started) continue;
    fail(*call, std::make_exception_ptr(native_bridge::RuntimeException::cancelled()));
  }
}

std::shared_ptr<ScriptedRuntimeSession::Call> ScriptedRuntimeSession::next() const {
  for (const auto& call : calls_) {
    // Started calls are returned too; being started only shields a call from cancellation.
    if (!call->answered) return call;
  }
  return nullptr;
}

std::vector<std::string> ScriptedRuntimeSession::methods() const {
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call->method);
  return names;
}

void ScriptedRuntimeSession::ack(Call& call, std::int64_t revision) {
  // Marked before completing, so a waiter that looks at next() no longer finds this call. For a
  // prepare step the revision is ignored.
  call.answered = true;
  if (call.method == "prepareExecution") {
    call.prepared.complete();
  } else {
    call.revision.complete(revision);
  }
}

void ScriptedRuntimeSession::fail(Call& call, std::exception_ptr error) {
  call.answered = true;
  if (call.method == "prepareExecution") {
    call.prepared.fail(error);
  } else {
    call.revision.fail(error);
  }
}

}  // namespace velmor::execution::test
