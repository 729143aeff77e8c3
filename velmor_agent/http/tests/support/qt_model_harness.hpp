#pragma once
// Drives model streams on a QtExecutor with a real event loop, and collects what they give.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <velmor_agent/model/model_event_stream.hpp>
#include <velmor_async_qt/qt_executor.hpp>

namespace velmor::agent::testing {

struct StreamOutcome {
  std::vector<std::string> deltas;
  std::optional<ModelResponse> response;
  std::exception_ptr error;
  bool done = false;
  int eventsAfterResponse = 0;
};

class QtModelHarness {
 public:
  QtModelHarness();
  // Runs the event loop until `done` holds or `limit` passes; false on the limit.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Listens to the stream until it is done.
  StreamOutcome collect(const ModelEventStream& stream);

  async_qt::QtExecutor executor;
};

// The message of a ModelProtocolException or an AgentException, else what().
std::string failureText(const std::exception_ptr& error);

}  // namespace velmor::agent::testing
