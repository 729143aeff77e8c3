#pragma once
// An asynchronous function's result: `Task<T>`.
//
// A task starts eagerly: calling the coroutine runs its body synchronously up to its first real
// suspension, and only then does the caller get the task back. So a guard that sets a flag before
// its first await is seen by the very next caller.
//
// `co_await task` gives the value or rethrows the task's failure; a task has one awaiter and
// gives its result once (share it through `SharedFuture` for more). When the body ends, its
// awaiter resumes by symmetric transfer, without stack growth.
//
// An await of something already complete (a finished task, a completed future) does not yield,
// unlike some runtimes: the awaiting task simply continues. No code may rely on a yield there; to yield on purpose,
// await `delay(executor, 0s)`.
//
// Dropping a task that is still running detaches it: it runs on and frees itself at its end, and
// a failure it ends with goes to the uncaught-error handler (as does the failure of a finished
// task that nobody awaited). Tasks are [[nodiscard]]: a call meant to run unowned says so with
// `.detach()`.
//
// Every await inside a task restores the task's own context (context.hpp) when the task resumes,
// and gives back its resumer's context when it suspends.
//
// Commit actions and listeners that must run synchronously stay plain functions, not tasks.
//
// A coroutine lambda's captures live in the lambda object, not in the frame: keep the lambda
// alive until its task ends, or pass what the body needs as parameters (copied into the frame).

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <velmor_async/async_error.hpp>
#include <velmor_async/context.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/uncaught_error.hpp>

namespace velmor::async {

template <class T = void>
class Task;

namespace detail {

class TaskBase;

class PromiseBase {
 public:
  PromiseBase() noexcept : outer_(currentSlot()) {
    slot_.head = outer_->head;
    currentSlot() = &slot_;
  }
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;
  ~PromiseBase();

  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      return self.promise().finish(self);
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  // Wraps every awaited operand so that the task's context follows it across the suspension.
  template <class A>
  auto await_transform(A&& operand);

 protected:
  void start(std::coroutine_handle<> self) noexcept { registerFrame(node_, self); }

 private:
  friend class TaskBase;
  template <class>
  friend class ContextualAwaiter;
  template <class>
  friend class velmor::async::Task;

  std::coroutine_handle<> finish(std::coroutine_handle<> self) noexcept;

  ContextSlot slot_;
  ContextSlot* outer_;
  FrameNode node_;
  TaskBase* owner_ = nullptr;
  std::coroutine_handle<> continuation_;
  std::exception_ptr error_;
  bool finished_ = false;
  bool resultTaken_ = false;
};

template <class Inner>
class ContextualAwaiter {
 public:
  // `make` gives the inner awaiter as a prvalue, so awaiters that cannot move are built in place.
  template <class Make>
  ContextualAwaiter(Make&& make, PromiseBase* promise) : inner_(std::forward<Make>(make)()), promise_(promise) {}

  bool await_ready() { return inner_.await_ready(); }

  template <class P>
  auto await_suspend(std::coroutine_handle<P> self) {
    suspended_ = true;
    currentSlot() = promise_->outer_;
    using Result = decltype(inner_.await_suspend(self));
    try {
      if constexpr (std::is_same_v<Result, bool>) {
        const bool suspends = inner_.await_suspend(self);
        if (!suspends) resumeContext(false);
        return suspends;
      } else {
        return inner_.await_suspend(self);
      }
    } catch (...) {
      resumeContext(false);
      throw;
    }
  }

  decltype(auto) await_resume() {
    if (suspended_) resumeContext(true);
    return inner_.await_resume();
  }

 private:
  void resumeContext(bool resumedByOther) noexcept {
    suspended_ = false;
    if (resumedByOther) promise_->outer_ = currentSlot();
    currentSlot() = &promise_->slot_;
  }

  Inner inner_;
  PromiseBase* promise_;
  bool suspended_ = false;
};

template <class A>
auto PromiseBase::await_transform(A&& operand) {
  if constexpr (requires { static_cast<A&&>(operand).operator co_await(); }) {
    using Inner = decltype(static_cast<A&&>(operand).operator co_await());
    return ContextualAwaiter<Inner>([&]() -> Inner { return static_cast<A&&>(operand).operator co_await(); }, this);
  } else {
    using Inner = std::conditional_t<std::is_lvalue_reference_v<A>, A, std::remove_cvref_t<A>>;
    return ContextualAwaiter<Inner>([&]() -> Inner { return static_cast<A&&>(operand); }, this);
  }
}

// Owner side of a task frame; keeps the frame's back-pointer to it current across moves.
class TaskBase {
 public:
  TaskBase(const TaskBase&) = delete;
  TaskBase& operator=(const TaskBase&) = delete;

  // True once the body has ended (with a value or a failure).
  [[nodiscard]] bool done() const noexcept { return promise_ != nullptr && promise_->finished_; }
  // False for a default-constructed or moved-from task, and for one whose frame was destroyed
  // at shutdown.
  [[nodiscard]] bool valid() const noexcept { return promise_ != nullptr; }
  // Lets a running task go on without an owner (see the top of this header).
  void detach() noexcept { reset(); }

 protected:
  TaskBase() noexcept = default;
  TaskBase(PromiseBase* promise, std::coroutine_handle<> frame) noexcept : promise_(promise), frame_(frame) {
    promise_->owner_ = this;
  }
  TaskBase(TaskBase&& other) noexcept
      : promise_(std::exchange(other.promise_, nullptr)), frame_(std::exchange(other.frame_, {})) {
    if (promise_ != nullptr) promise_->owner_ = this;
  }
  TaskBase& operator=(TaskBase&& other) noexcept {
    if (this == &other) return *this;
    reset();
    promise_ = std::exchange(other.promise_, nullptr);
    frame_ = std::exchange(other.frame_, {});
    if (promise_ != nullptr) promise_->owner_ = this;
    return *this;
  }
  ~TaskBase() { reset(); }

  // Checks that the result can be taken and rethrows a failure.
  void takeOutcome();
  // The awaiter's view: ready when there is nothing to wait for.
  bool readyForAwait() const;
  void setContinuation(std::coroutine_handle<> waiting) noexcept { promise_->continuation_ = waiting; }
  void clearContinuation(std::coroutine_handle<> waiting) noexcept {
    if (promise_ != nullptr && promise_->continuation_ == waiting) promise_->continuation_ = {};
  }

  PromiseBase* promise_ = nullptr;
  std::coroutine_handle<> frame_;

 private:
  friend class PromiseBase;
  void reset() noexcept;
  void forget() noexcept {
    promise_ = nullptr;
    frame_ = {};
  }
};

template <class T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& value) {
    value_.emplace(std::forward<U>(value));
  }
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard("a task that is dropped runs detached; drop it explicitly if meant")]] Task
    : public detail::TaskBase {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() noexcept = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;

  // The result of a finished task, taken once; throws AsyncException(misuse) before it finishes.
  T result() {
    if (!done() && valid()) throw AsyncException(AsyncErrorCode::misuse, "Task has not completed");
    return take();
  }

  class Awaiter {
   public:
    explicit Awaiter(Task& task) noexcept : task_(task) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() { task_.clearContinuation(waiting_); }

    bool await_ready() const { return task_.readyForAwait(); }
    void await_suspend(std::coroutine_handle<> waiting) noexcept {
      waiting_ = waiting;
      task_.setContinuation(waiting);
    }
    T await_resume() { return task_.take(); }

   private:
    Task& task_;
    std::coroutine_handle<> waiting_;
  };
  Awaiter operator co_await() & noexcept { return Awaiter(*this); }
  Awaiter operator co_await() && noexcept { return Awaiter(*this); }

 private:
  friend class detail::Promise<T>;
  Task(promise_type* promise) noexcept
      : TaskBase(promise, std::coroutine_handle<promise_type>::from_promise(*promise)) {}

  T take() {
    takeOutcome();
    if constexpr (!std::is_void_v<T>) {
      return std::move(*static_cast<promise_type*>(promise_)->value_);
    }
  }
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  start(std::coroutine_handle<Promise>::from_promise(*this));
  return Task<T>(this);
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  start(std::coroutine_handle<Promise>::from_promise(*this));
  return Task<void>(this);
}

}  // namespace detail

// A task that has already failed with `error`.
template <class T = void>
Task<T> failedTask(std::exception_ptr error) {
  std::rethrow_exception(std::move(error));
  co_await std::suspend_never{};
}

}  // namespace velmor::async
