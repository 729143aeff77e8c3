/*
 * Turns a shared future into a plain record that a test can poll while it drives the executor, and
 * an exception pointer into text for failure messages.
 */
#pragma once
// The outcome of a shared future, watched from a test: filled in when the future completes.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>

namespace velmor::execution::test {

template <class T>
struct Outcome {
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

template <class T>
std::shared_ptr<Outcome<T>> watch(async::SharedFuture<T> future) {
  auto outcome = std::make_shared<Outcome<T>>();
  // The lambda captures nothing: parameters live in the coroutine's frame, while captures would
  // die with the temporary lambda at the first suspension.
  [](async::SharedFuture<T> f, std::shared_ptr<Outcome<T>> out) -> async::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await f;
        out->value.emplace(true);
      } else {
        out->value.emplace(co_await f);
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    // Set last on both paths, so a test that sees it finds the value or the error already stored.
    out->done = true;
  }(std::move(future), outcome)
                                                                       .detach();
  return outcome;
}

inline std::string failureText(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace velmor::execution::test
