#pragma once
// A sequence of events over time: `Stream<T>`, fed by its `StreamController<T>`.
//
// Events are values, failures (which do not end the stream) and one final done. Listeners are
// plain functions called synchronously, inside `add`, `addError` and `close`, in the order they
// began to listen; a listener that throws does not stop the others, its failure goes to the
// uncaught-error handler, as does a failure event for a listener without an error callback.
//
// Single mode: one listener in the stream's life; events added before it came are kept and
// handed to it inside `listen`; a second `listen` throws AsyncException(misuse).
// Broadcast mode: any number of listeners, each sees the events added while it listens.
//
// `listen` gives a subscription whose destruction (or `cancel`) stops delivery. `iterate` gives a
// pull view for tasks: `co_await it.next()` yields the next value, rethrows a failure event, and
// gives an empty optional once the stream is done.
//
// Shared: the stream's state, between its controller and every copy of its `Stream` handle.

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <velmor_async/async_error.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/uncaught_error.hpp>

namespace velmor::async {

enum class StreamMode : bool { single, broadcast };

namespace detail {

template <class T>
struct StreamListener {
  std::function<void(const T&)> onData;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onDone;
  bool active = true;
};

template <class T>
class StreamState {
 public:
  using Listener = StreamListener<T>;
  using Event = std::variant<T, std::exception_ptr>;

  explicit StreamState(StreamMode mode) noexcept : mode_(mode) {}

  void add(Event event) {
    if (closed_) throw AsyncException(AsyncErrorCode::misuse, "Stream is closed");
    if (mode_ == StreamMode::single && !listenedTo_) {
      buffer_.push_back(std::move(event));
      return;
    }
    for (const auto& listener : snapshot()) deliver(*listener, event);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    const auto listeners = snapshot();
    listeners_.clear();
    for (const auto& listener : listeners) finish(*listener);
  }

  void listen(const std::shared_ptr<Listener>& listener) {
    if (mode_ == StreamMode::single) {
      if (listenedTo_) {
        throw AsyncException(AsyncErrorCode::misuse, "Stream has already been listened to");
      }
      listenedTo_ = true;
      listeners_.push_back(listener);
      std::deque<Event> kept = std::move(buffer_);
      buffer_.clear();
      for (const Event& event : kept) deliver(*listener, event);
    } else {
      listeners_.push_back(listener);
    }
    if (closed_) {
      std::erase(listeners_, listener);
      finish(*listener);
    }
  }

  void cancel(const std::shared_ptr<Listener>& listener) noexcept {
    listener->active = false;
    std::erase(listeners_, listener);
  }

  [[nodiscard]] bool hasListener() const noexcept { return !listeners_.empty(); }
  [[nodiscard]] bool isClosed() const noexcept { return closed_; }

 private:
  std::vector<std::shared_ptr<Listener>> snapshot() const { return listeners_; }

  static void deliver(Listener& listener, const Event& event) noexcept {
    if (!listener.active) return;
    try {
      if (const T* value = std::get_if<T>(&event)) {
        if (listener.onData) listener.onData(*value);
      } else if (listener.onError) {
        listener.onError(std::get<std::exception_ptr>(event));
      } else {
        reportUncaughtError(std::get<std::exception_ptr>(event));
      }
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }

  static void finish(Listener& listener) noexcept {
    if (!listener.active) return;
    listener.active = false;
    try {
      if (listener.onDone) listener.onDone();
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }

  StreamMode mode_;
  bool closed_ = false;
  bool listenedTo_ = false;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::deque<Event> buffer_;
};

// What an iterator has received and not yet handed out.
template <class T>
struct IteratorInbox {
  std::deque<std::variant<T, std::exception_ptr>> events;
  bool done = false;
  std::coroutine_handle<> waiting;

  void wake() noexcept {
    if (waiting && resumptionAllowed()) std::exchange(waiting, {}).resume();
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] StreamSubscription {
 public:
  StreamSubscription() noexcept = default;
  StreamSubscription(std::shared_ptr<detail::StreamState<T>> state,
                     std::shared_ptr<detail::StreamListener<T>> listener) noexcept
      : state_(std::move(state)), listener_(std::move(listener)) {}
  StreamSubscription(StreamSubscription&&) noexcept = default;
  StreamSubscription& operator=(StreamSubscription&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
      listener_ = std::move(other.listener_);
    }
    return *this;
  }
  ~StreamSubscription() { cancel(); }

  void cancel() noexcept {
    if (state_ && listener_) state_->cancel(listener_);
    state_.reset();
    listener_.reset();
  }

 private:
  std::shared_ptr<detail::StreamState<T>> state_;
  std::shared_ptr<detail::StreamListener<T>> listener_;
};

template <class T>
class StreamIterator {
 public:
  StreamIterator(std::shared_ptr<detail::IteratorInbox<T>> inbox, StreamSubscription<T> subscription) noexcept
      : inbox_(std::move(inbox)), subscription_(std::move(subscription)) {}
  StreamIterator(StreamIterator&&) noexcept = default;
  StreamIterator& operator=(StreamIterator&&) noexcept = default;

  class Next {
   public:
    explicit Next(detail::IteratorInbox<T>& inbox) noexcept : inbox_(inbox) {}
    Next(Next&& other) noexcept : inbox_(other.inbox_) {}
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
    std::optional<T> await_resume() {
      waiting_ = {};
      if (inbox_.events.empty()) return std::nullopt;
      auto event = std::move(inbox_.events.front());
      inbox_.events.pop_front();
      if (auto* error = std::get_if<std::exception_ptr>(&event)) std::rethrow_exception(*error);
      return std::optional<T>(std::move(std::get<T>(event)));
    }

   private:
    detail::IteratorInbox<T>& inbox_;
    std::coroutine_handle<> waiting_;
  };

  // Awaits the next value; empty once the stream is done. One `next` at a time.
  Next next() noexcept { return Next(*inbox_); }

 private:
  std::shared_ptr<detail::IteratorInbox<T>> inbox_;
  StreamSubscription<T> subscription_;
};

template <class T>
class Stream {
 public:
  Stream() noexcept = default;
  explicit Stream(std::shared_ptr<detail::StreamState<T>> state) noexcept : state_(std::move(state)) {}

  StreamSubscription<T> listen(std::function<void(const T&)> onData,
                               std::function<void(std::exception_ptr)> onError = {},
                               std::function<void()> onDone = {}) const {
    auto listener = std::make_shared<detail::StreamListener<T>>(
        detail::StreamListener<T>{std::move(onData), std::move(onError), std::move(onDone)});
    StreamSubscription<T> subscription(state_, listener);
    state_->listen(listener);
    return subscription;
  }

  StreamIterator<T> iterate() const {
    auto inbox = std::make_shared<detail::IteratorInbox<T>>();
    auto subscription = listen(
        [inbox](const T& value) {
          inbox->events.emplace_back(std::in_place_index<0>, value);
          inbox->wake();
        },
        [inbox](std::exception_ptr error) {
          inbox->events.emplace_back(std::in_place_index<1>, std::move(error));
          inbox->wake();
        },
        [inbox] {
          inbox->done = true;
          inbox->wake();
        });
    return StreamIterator<T>(std::move(inbox), std::move(subscription));
  }

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
class StreamController {
 public:
  explicit StreamController(StreamMode mode = StreamMode::single)
      : state_(std::make_shared<detail::StreamState<T>>(mode)) {}
  StreamController(StreamController&&) noexcept = default;
  StreamController& operator=(StreamController&&) noexcept = default;
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;

  [[nodiscard]] Stream<T> stream() const { return Stream<T>(state_); }

  // Each throws AsyncException(misuse) after `close`.
  void add(T value) {
    const auto keep = state_;  // a listener may destroy this controller
    keep->add(typename detail::StreamState<T>::Event(std::in_place_index<0>, std::move(value)));
  }
  void addError(std::exception_ptr error) {
    const auto keep = state_;
    keep->add(typename detail::StreamState<T>::Event(std::in_place_index<1>, std::move(error)));
  }
  // Ends the stream; later calls do nothing.
  void close() {
    const auto keep = state_;
    keep->close();
  }

  [[nodiscard]] bool hasListener() const noexcept { return state_->hasListener(); }
  [[nodiscard]] bool isClosed() const noexcept { return state_->isClosed(); }

 private:
  std::shared_ptr<detail::StreamState<T>> state_;
};

}  // namespace velmor::async
