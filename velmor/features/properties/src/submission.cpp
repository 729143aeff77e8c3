/*
 * Runs one submit to its end and passes its answer on through a single callback.
 */
#include "submission.hpp"

#include <exception>

#include <velmor_async/uncaught_error.hpp>

namespace velmor::features::properties::detail {

async::Task<void> awaitAnswer(std::function<async::Task<bool>()> submit, std::function<void(bool)> onAnswer) {
  // Stays false if submit() throws, before or during the await, so onAnswer then hears a refusal.
  bool applied = false;
  try {
    async::Task<bool> answer = submit();
    applied = co_await std::move(answer);
  } catch (...) {
    async::reportUncaughtError(std::current_exception());
  }
  onAnswer(applied);
}

}  // namespace velmor::features::properties::detail
