/*
 * Runs a producer coroutine for a single listener and passes its events, error and completion to
 * callbacks held in one shared state. listen() stores the callbacks and starts drive(), which
 * reports an error, if there was one, and then completion. Cancelling a subscription drops the
 * callbacks and, while the producer is still running, calls the hook it registered through its
 * sink. iterate() builds on listen() with callbacks that fill an inbox.
 */
#include <velmor_agent/model/model_event_stream.hpp>

#include <velmor_async/async_error.hpp>

namespace velmor::agent {

namespace detail {

struct ModelStreamState {
  ModelEventStream::Producer producer;
  std::function<void(const ModelEvent&)> onEvent;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onDone;
  std::function<void()> stopHook;
  bool listened = false;
  bool ended = false;
  bool stopped = false;
};

}  // namespace detail

namespace {

async::Task<> drive(std::shared_ptr<detail::ModelStreamState> state) {
  std::exception_ptr error;
  try {
    co_await state->producer(ModelEventSink(state));
  } catch (...) {
    error = std::current_exception();
  }
  state->ended = true;
  state->stopHook = {};
  // A cancel during the run has already emptied the callbacks, so even an error thrown by the
  // stopped producer goes unreported.
  if (state->stopped) co_return;
  auto onError = std::move(state->onError);
  auto onDone = std::move(state->onDone);
  state->onEvent = {};
  // Set before the callbacks run, so one that cancels its own subscription finds nothing left to
  // do.
  state->stopped = true;
  if (error && onError) onError(error);
  // Completion follows an error too.
  if (onDone) onDone();
}

}  // namespace

void ModelEventSink::emit(ModelEvent event) const {
  if (state_->stopped || !state_->onEvent) return;
  auto keep = state_;
  keep->onEvent(event);
}

bool ModelEventSink::stopped() const noexcept { return state_->stopped; }

void ModelEventSink::onStop(std::function<void()> hook) const { state_->stopHook = std::move(hook); }

void ModelEventSubscription::cancel() noexcept {
  auto state = std::move(state_);
  state_.reset();
  if (!state || state->stopped) return;
  state->stopped = true;
  state->onEvent = {};
  state->onError = {};
  state->onDone = {};
  if (!state->ended) {
    // The hook is taken out before the call, so it cannot run twice.
    if (auto hook = std::exchange(state->stopHook, {})) {
      try {
        hook();
      } catch (...) {
        async::reportUncaughtError(std::current_exception());
      }
    }
  }
}

ModelEventStream::ModelEventStream(Producer producer) : state_(std::make_shared<detail::ModelStreamState>()) {
  state_->producer = std::move(producer);
}

ModelEventSubscription ModelEventStream::listen(std::function<void(const ModelEvent&)> onEvent,
                                                std::function<void(std::exception_ptr)> onError,
                                                std::function<void()> onDone) const {
  if (state_->listened) {
    throw async::AsyncException(async::AsyncErrorCode::misuse, "Model stream has already been listened to");
  }
  state_->listened = true;
  // The callbacks must be in place before drive() starts, because emit() drops events while
  // onEvent is empty.
  state_->onEvent = std::move(onEvent);
  state_->onError = std::move(onError);
  state_->onDone = std::move(onDone);
  ModelEventSubscription subscription(state_);
  drive(state_).detach();
  return subscription;
}

ModelEventIterator ModelEventStream::iterate() const {
  auto inbox = std::make_shared<ModelEventIterator::Inbox>();
  auto subscription = listen(
      [inbox](const ModelEvent& event) {
        inbox->events.push_back(event);
        inbox->wake();
      },
      [inbox](std::exception_ptr error) { inbox->error = std::move(error); },
      [inbox] {
        // The error callback does not wake the reader. drive() calls this one after it, so the
        // reader wakes with the error already stored.
        inbox->done = true;
        inbox->wake();
      });
  return ModelEventIterator(std::move(inbox), std::move(subscription));
}

}  // namespace velmor::agent
