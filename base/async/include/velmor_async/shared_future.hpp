#pragma once
// A result that many may await: `SharedFuture<T>`, completed through its `Completer<T>`.
//
// Shared: the completion state, between one completer and every copy of its future (one
// allocation per completer). Awaiters wait in an intrusive list inside their own frames, so an
// await allocates nothing, and an await of a completed future does not suspend at all.
// Completing resumes the waiting tasks at once, in the order they began to wait; each awaiter
// gets its own copy of the value (or the same failure rethrown).
//
// A completer destroyed before completing fails its future with AsyncException(brokenPromise).
// After the executor has closed (executor.hpp) completing stores the outcome but resumes nobody.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <velmor_async/async_error.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>

namespace velmor::async {

namespace detail {

struct FutureWaiter {
  FutureWaiter* next = nullptr;
  FutureWaiter* prev = nullptr;
  std::coroutine_handle<> waiting;
  bool linked = false;
};

class FutureStateBase {
 public:
  [[nodiscard]] bool completed() const noexcept { return completed_; }
  [[nodiscard]] const std::exception_ptr& error() const noexcept { return error_; }

  void link(FutureWaiter& waiter) noexcept;
  void unlink(FutureWaiter& waiter) noexcept;
  void fail(std::exception_ptr error);

 protected:
  void markCompleted();
  void resumeWaiters() noexcept;

 private:
  FutureWaiter* head_ = nullptr;
  FutureWaiter* tail_ = nullptr;
  std::exception_ptr error_;
  bool completed_ = false;
};

template <class T>
class FutureState : public FutureStateBase {
 public:
  template <class U>
  void complete(U&& value) {
    markCompleted();
    value_.emplace(std::forward<U>(value));
    resumeWaiters();
  }
  [[nodiscard]] const T& value() const noexcept { return *value_; }

 private:
  std::optional<T> value_;
};

template <>
class FutureState<void> : public FutureStateBase {
 public:
  void complete() {
    markCompleted();
    resumeWaiters();
  }
};

}  // namespace detail

template <class T = void>
class SharedFuture {
 public:
  // An invalid future; awaiting it throws AsyncException(brokenPromise).
  SharedFuture() noexcept = default;

  template <class U = T>
    requires(!std::is_void_v<T>)
  [[nodiscard]] static SharedFuture ready(U&& value) {
    auto state = std::make_shared<detail::FutureState<T>>();
    state->complete(std::forward<U>(value));
    return SharedFuture(std::move(state));
  }
  [[nodiscard]] static SharedFuture ready()
    requires std::is_void_v<T>
  {
    auto state = std::make_shared<detail::FutureState<T>>();
    state->complete();
    return SharedFuture(std::move(state));
  }
  [[nodiscard]] static SharedFuture failed(std::exception_ptr error) {
    auto state = std::make_shared<detail::FutureState<T>>();
    state->fail(std::move(error));
    return SharedFuture(std::move(state));
  }
  // The future of a task's outcome; the task runs on unowned.
  [[nodiscard]] static SharedFuture from(Task<T> task);

  [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }
  [[nodiscard]] bool isCompleted() const noexcept { return state_ && state_->completed(); }
  [[nodiscard]] bool hasFailed() const noexcept { return isCompleted() && state_->error(); }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<detail::FutureState<T>> state) noexcept : state_(std::move(state)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (waiter_.linked) state_->unlink(waiter_);
    }

    bool await_ready() const noexcept { return state_ == nullptr || state_->completed(); }
    void await_suspend(std::coroutine_handle<> waiting) noexcept {
      waiter_.waiting = waiting;
      state_->link(waiter_);
    }
    T await_resume() const {
      if (state_ == nullptr) {
        throw AsyncException(AsyncErrorCode::brokenPromise, "Future has no completer");
      }
      if (state_->error()) std::rethrow_exception(state_->error());
      if constexpr (!std::is_void_v<T>) return state_->value();
    }

   private:
    std::shared_ptr<detail::FutureState<T>> state_;
    detail::FutureWaiter waiter_;
  };
  Awaiter operator co_await() const noexcept { return Awaiter(state_); }

 private:
  template <class>
  friend class Completer;
  template <class>
  friend class TimeoutAwaiter;
  explicit SharedFuture(std::shared_ptr<detail::FutureState<T>> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<detail::FutureState<T>> state_;
};

// The producer side: completes its future once, with a value or a failure.
template <class T = void>
class Completer {
 public:
  Completer() : state_(std::make_shared<detail::FutureState<T>>()) {}
  Completer(Completer&&) noexcept = default;
  Completer& operator=(Completer&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer() { abandon(); }

  [[nodiscard]] SharedFuture<T> future() const { return SharedFuture<T>(state_); }
  [[nodiscard]] bool isCompleted() const noexcept { return state_ && state_->completed(); }

  // Each throws AsyncException(misuse) when the future is already completed.
  template <class U = T>
    requires(!std::is_void_v<T>)
  void complete(U&& value) {
    const auto keep = state_;  // a resumed waiter may destroy this completer
    keep->complete(std::forward<U>(value));
  }
  void complete()
    requires std::is_void_v<T>
  {
    const auto keep = state_;
    keep->complete();
  }
  void fail(std::exception_ptr error) {
    const auto keep = state_;
    keep->fail(std::move(error));
  }

 private:
  void abandon() noexcept {
    if (!state_ || state_->completed()) return;
    const auto keep = state_;
    try {
      keep->fail(std::make_exception_ptr(
          AsyncException(AsyncErrorCode::brokenPromise, "Completer was destroyed before it completed")));
    } catch (...) {}
  }

  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
SharedFuture<T> SharedFuture<T>::from(Task<T> task) {
  Completer<T> completer;
  SharedFuture<T> future = completer.future();
  [](Task<T> source, Completer<T> target) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await source;
        target.complete();
      } else {
        target.complete(co_await source);
      }
    } catch (...) {
      target.fail(std::current_exception());
    }
  }(std::move(task), std::move(completer))
                                                 .detach();
  return future;
}

// The void future's members, its task's coroutine among them, are compiled once in velmor_async, not
// in every object that starts or completes one; the inline members stay inline.
extern template class SharedFuture<void>;
extern template class Completer<void>;

}  // namespace velmor::async
