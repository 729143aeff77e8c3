#pragma once
// Blocking calls that may never return (a file-system call on a dead mount), each on a thread of
// its own. The thread only posts its outcome to the executor; the completions live on the
// executor's thread, so a thread still running when its owner goes touches nothing but a shared
// mailbox whose executor pointer the owner clears.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::workspace::detail {

class DetachedCalls {
 public:
  explicit DetachedCalls(async::Executor& executor) : mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->executor = &executor;
  }
  DetachedCalls(const DetachedCalls&) = delete;
  DetachedCalls& operator=(const DetachedCalls&) = delete;
  // Late outcomes are dropped from now on; waiting callers see a broken promise.
  ~DetachedCalls() {
    {
      const std::lock_guard lock(mailbox_->mutex);
      mailbox_->executor = nullptr;
    }
    mailbox_->pending.clear();
  }

  // Runs `fn` on a new detached thread; its value or failure completes the future on the
  // executor's thread.
  template <class R, class F>
  async::SharedFuture<R> run(F fn) {
    auto completer = std::make_shared<async::Completer<R>>();
    async::SharedFuture<R> future = completer->future();
    const std::uint64_t id = mailbox_->nextId++;
    mailbox_->pending.emplace(id, completer);
    try {
      start<R>(id, std::move(fn));
    } catch (...) {
      mailbox_->pending.erase(id);
      throw;
    }
    return future;
  }

 private:
  template <class R, class F>
  void start(std::uint64_t id, F fn) {
    std::thread([mailbox = mailbox_, id, fn = std::move(fn)]() mutable {
      auto outcome = std::make_shared<Outcome<R>>();
      try {
        outcome->value.emplace(fn());
      } catch (...) {
        outcome->error = std::current_exception();
      }
      const std::lock_guard lock(mailbox->mutex);
      if (mailbox->executor == nullptr) return;
      mailbox->executor->postFromAnyThread([mailbox, id, outcome] { deliver<R>(*mailbox, id, *outcome); });
    }).detach();
  }

  template <class R>
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };

  // Executor thread only, but for `executor` (under `mutex`).
  struct Mailbox {
    std::mutex mutex;
    async::Executor* executor = nullptr;
    std::unordered_map<std::uint64_t, std::shared_ptr<void>> pending;
    std::uint64_t nextId = 1;
  };

  template <class R>
  static void deliver(Mailbox& mailbox, std::uint64_t id, Outcome<R>& outcome) {
    auto found = mailbox.pending.find(id);
    if (found == mailbox.pending.end()) return;
    auto completer = std::static_pointer_cast<async::Completer<R>>(found->second);
    mailbox.pending.erase(found);
    if (outcome.error) {
      completer->fail(outcome.error);
    } else {
      completer->complete(std::move(*outcome.value));
    }
  }

  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace velmor::workspace::detail
