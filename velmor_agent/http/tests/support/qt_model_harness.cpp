/*
 * Runs model streams to their end on the calling thread by pumping Qt events instead of blocking.
 * Building a harness makes sure the process's one application object exists; collect then listens
 * to a stream, whose callbacks fill a StreamOutcome while runUntil pumps.
 */
#include "qt_model_harness.hpp"

#include <QCoreApplication>
#include <QEventLoop>

#include <velmor_agent/errors.hpp>

namespace velmor::agent::testing {

namespace {

QCoreApplication& application() {
  // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "velmor_agent_http_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

}  // namespace

QtModelHarness::QtModelHarness() { application(); }

bool QtModelHarness::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

StreamOutcome QtModelHarness::collect(const ModelEventStream& stream) {
  StreamOutcome outcome;
  auto subscription = stream.listen(
      [&outcome](const ModelEvent& event) {
        // Tested before the response is stored, so the first response is not counted but a second
        // one is.
        if (outcome.response) ++outcome.eventsAfterResponse;
        if (const auto* delta = std::get_if<TextDelta>(&event)) {
          outcome.deltas.push_back(delta->text);
        } else {
          outcome.response.emplace(std::get<ModelResponse>(event));
        }
      },
      [&outcome](std::exception_ptr error) { outcome.error = std::move(error); }, [&outcome] { outcome.done = true; });
  // Only the done callback ends the wait; an error alone is recorded and the pumping goes on.
  if (!runUntil([&] { return outcome.done; })) throw std::runtime_error("stream did not finish");
  return outcome;
}

std::string failureText(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const ModelProtocolException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace velmor::agent::testing
