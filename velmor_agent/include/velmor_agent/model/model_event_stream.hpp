#pragma once
// The events of one model turn, produced lazily: nothing runs until someone listens; then the
// producer's events reach the one listener in order, followed by done (after a success) or by one
// failure and done. A listener that stops early (cancels its subscription, or drops its iterator)
// tells the producer through the sink's stop hook, so the request ends and its cleanup runs; the
// producer's later events and its failure are then dropped.
//
// Shared: the stream's state, between every copy of the stream, the sink and the subscription.
// Single-threaded: use it on its executor's thread.

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <velmor_agent/model/model_protocol.hpp>
#include <velmor_async/task.hpp>

namespace velmor::agent {

namespace detail {
struct ModelStreamState;
}

// The producer's side: emit events, learn when the listener has gone.
class ModelEventSink {
 public:
  explicit ModelEventSink(std::shared_ptr<detail::ModelStreamState> state) noexcept : state_(std::move(state)) {}
  // Hands the event to the listener now (which may stop listening inside).
  void emit(ModelEvent event) const;
  [[nodiscard]] bool stopped() const noexcept;
  // Called once, when the listener stops before the producer has ended. Replaces an earlier hook.
  void onStop(std::function<void()> hook) const;

 private:
  std::shared_ptr<detail::ModelStreamState> state_;
};

class ModelEventSubscription {
 public:
  ModelEventSubscription() noexcept = default;
  explicit ModelEventSubscription(std::shared_ptr<detail::ModelStreamState> state) noexcept
      : state_(std::move(state)) {}
  ModelEventSubscription(ModelEventSubscription&&) noexcept = default;
  ModelEventSubscription& operator=(ModelEventSubscription&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ModelEventSubscription() { cancel(); }
  // Stops delivery; a producer still running is told to stop.
  void cancel() noexcept;

 private:
  std::shared_ptr<detail::ModelStreamState> state_;
};

class ModelEventIterator;

class ModelEventStream {
 public:
  // The producer runs once, at the first listen, with the sink it emits into; its failure is the
  // stream's failure.
  using Producer = std::function<async::Task<>(ModelEventSink)>;

  explicit ModelEventStream(Producer producer);

  // AsyncException(misuse) on a second listen.
  ModelEventSubscription listen(std::function<void(const ModelEvent&)> onEvent,
                                std::function<void(std::exception_ptr)> onError, std::function<void()> onDone) const;
  // Pull view for tasks; dropping it stops listening.
  [[nodiscard]] ModelEventIterator iterate() const;

 private:
  std::shared_ptr<detail::ModelStreamState> state_;
};

class ModelEventIterator {
 public:
  struct Inbox {
    std::deque<ModelEvent> events;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiting;
    void wake() noexcept {
      if (waiting) std::exchange(waiting, {}).resume();
    }
  };

  ModelEventIterator(std::shared_ptr<Inbox> inbox, ModelEventSubscription subscription) noexcept
      : inbox_(std::move(inbox)), subscription_(std::move(subscription)) {}

  class Next {
   public:
    explicit Next(Inbox& inbox) noexcept : inbox_(inbox) {}
    // Movable before it is awaited (a task's await wraps the operand).
    Next(Next&& other) noexcept : inbox_(other.inbox_), waiting_(std::exchange(other.waiting_, {})) {}
    Next(const Next&) = delete;
    Next& operator=(const Next&) = delete;
    ~Next() {
      if (inbox_.waiting == waiting_) inbox_.waiting = {};
    }
    bool await_ready() const noexcept { return !inbox_.events.empty() || inbox_.done; }
    void await_suspend(std::coroutine_handle<> waiting) noexcept {
      waiting_ = waiting;
      inbox_.waiting = waiting;
    }
    // The next event; none once the stream is done; rethrows its failure after the last event.
    std::optional<ModelEvent> await_resume() {
      waiting_ = {};
      if (!inbox_.events.empty()) {
        ModelEvent event = std::move(inbox_.events.front());
        inbox_.events.pop_front();
        return event;
      }
      if (inbox_.error) std::rethrow_exception(std::exchange(inbox_.error, nullptr));
      return std::nullopt;
    }

   private:
    Inbox& inbox_;
    std::coroutine_handle<> waiting_;
  };
  Next next() noexcept { return Next(*inbox_); }

 private:
  std::shared_ptr<Inbox> inbox_;
  ModelEventSubscription subscription_;
};

}  // namespace velmor::agent
