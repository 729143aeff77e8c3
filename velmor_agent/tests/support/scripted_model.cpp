/*
 * Plays one scripted turn per stream, taken from the front of a queue shared with the adapter.
 */
#include "scripted_model.hpp"

#include <stdexcept>

#include <velmor_agent/errors.hpp>

namespace velmor::agent::testing {

namespace {

async::Task<> play(std::shared_ptr<std::deque<ScriptedTurn>> turns, CancellationToken token, ModelEventSink sink) {
  if (turns->empty()) throw std::runtime_error("No scripted turn");
  // The turn leaves the queue before its steps run, so one cut short is not replayed for the next
  // request.
  const ScriptedTurn turn = std::move(turns->front());
  turns->pop_front();
  for (const ScriptStep& step : turn) {
    if (sink.stopped()) co_return;
    if (const auto* event = std::get_if<ModelEvent>(&step)) {
      sink.emit(*event);
    } else if (const auto* error = std::get_if<std::exception_ptr>(&step)) {
      std::rethrow_exception(*error);
    } else if (std::holds_alternative<Stall>(step)) {
      // A stall ends through cancellation, and then as AgentCancelled rather than as a normal end
      // of the stream.
      co_await token.whenCancelled();
      throw AgentCancelled();
    } else {
      co_await std::get<Gate>(step).opens->future();
    }
  }
}

}  // namespace

ModelEventStream ScriptedModelAdapter::stream(ModelRequest request, CancellationToken token) const {
  requests_->push_back(std::move(request));
  // Captures the queue's pointer, not the adapter, so playing does not depend on the adapter's
  // lifetime.
  return ModelEventStream([turns = turns_, token](ModelEventSink sink) { return play(turns, token, std::move(sink)); });
}

}  // namespace velmor::agent::testing
