#pragma once
// The write queue every settings provider owns: its actions run one at a time, in the order they
// were given, each after the one before has ended whatever its outcome, and never inside `run`
// itself. An action's failure reaches only its own caller; the actions behind it still run.

#include <chrono>
#include <type_traits>
#include <utility>

#include <velmor_async/delay.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/serial_queue.hpp>
#include <velmor_async/task.hpp>

namespace velmor::persistence {

class SettingsWriteQueue {
 public:
  explicit SettingsWriteQueue(async::Executor& executor) : executor_(executor), queue_(executor) {}

  // `action` is a callable giving a Task<R>; the task `run` gives ends as the action does.
  template <class Action>
  auto run(Action action) -> std::invoke_result_t<Action&> {
    using R = typename std::invoke_result_t<Action&>::value_type;
    // The job may start after the queue's owner is gone: it holds only the executor.
    return queue_.run([executor = &executor_, action = std::move(action)]() mutable -> async::Task<R> {
      return startLater(*executor, std::move(action));
    });
  }

 private:
  // The queue starts a job on an idle queue at once; the action waits for the next turn.
  template <class Action>
  static auto startLater(async::Executor& executor, Action action) -> std::invoke_result_t<Action&> {
    co_await async::delay(executor, std::chrono::nanoseconds(0));
    co_return co_await action();
  }

  async::Executor& executor_;
  async::SerialQueue queue_;
};

}  // namespace velmor::persistence
