#pragma once
// A mutex around a value that is marked broken for good when an exception unwinds through a
// holder. Every later `lock()` sees the mark and gets nothing, so state that a fault left half
// changed is never read again.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor::playback_contract {

template <class T>
class PoisoningLock {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    [[nodiscard]] T& operator*() const noexcept { return owner_->value_; }
    [[nodiscard]] T* operator->() const noexcept { return &owner_->value_; }
    // For condition variables; the lock must be held again when the wait returns.
    [[nodiscard]] std::unique_lock<std::mutex>& native() noexcept { return lock_; }
    // Whether a fault broke the lock while this holder waited on a condition variable.
    [[nodiscard]] bool broken() const noexcept { return owner_->broken_.load(std::memory_order_acquire); }

    // Releases early; a fault that unwinds later no longer marks the lock.
    void unlock() noexcept {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true, std::memory_order_release);
      if (lock_.owns_lock()) lock_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisoningLock;
    Guard(const PoisoningLock* owner, std::unique_lock<std::mutex> lock) noexcept
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    const PoisoningLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisoningLock() = default;
  explicit PoisoningLock(T value) : value_(std::move(value)) {}
  PoisoningLock(const PoisoningLock&) = delete;
  PoisoningLock& operator=(const PoisoningLock&) = delete;

  // Waits for the lock; none when it is broken (the mutex is released again at once).
  [[nodiscard]] std::optional<Guard> lock() const {
    std::unique_lock lock(mutex_);
    if (broken_.load(std::memory_order_acquire)) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  [[nodiscard]] bool broken() const noexcept { return broken_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<bool> broken_{false};
  mutable T value_{};
};

}  // namespace velmor::playback_contract
