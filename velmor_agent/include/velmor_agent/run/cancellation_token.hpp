#pragma once
// A one-shot cancellation signal shared by a run, its model requests and its tools.
//
// Copies share one signal. cancel() completes it at most once; awaiting whenCancelled() resumes
// when it is completed. Use it on its executor's thread (a completion resumes waiters there).

#include <memory>

#include <velmor_async/shared_future.hpp>

namespace velmor::agent {

class CancellationToken {
 public:
  CancellationToken();

  // Completes the signal; later calls do nothing.
  void cancel();
  [[nodiscard]] bool isCancelled() const noexcept;
  // AgentCancelled once cancelled; nothing before.
  void throwIfCancelled() const;
  // The completion itself, for waiters such as the model transport.
  [[nodiscard]] async::SharedFuture<> whenCancelled() const;

 private:
  struct State {
    async::Completer<> completer;
    async::SharedFuture<> signal = completer.future();
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmor::agent
