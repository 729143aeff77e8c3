#pragma once
// The message channels between the canvas thread and its decoder threads.
//
// `Channel`: an unbounded first-in-first-out queue with any number of senders and one receiver.
// Senders are copied to share it; it closes when the last sender goes, and the receiver still takes
// what was queued before it reports the end. A send fails once the receiver is gone (its queue is
// dropped then). `OneShot`: one value from one sender to one receiver; the sender learns when the
// receiver has gone, the receiver when the sender went without sending. Both are guarded by one
// mutex each; sends and receives are O(1), waits block on a condition variable.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::runtime {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::uint64_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

enum class ReceiveStatus : std::uint8_t { closed, timed_out };

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ChannelSender& operator=(ChannelSender&&) = delete;
  ~ChannelSender() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->changed.notify_all();
  }

  // False, and `value` dropped, when the receiver is gone.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->changed.notify_one();
    return true;
  }

  // Like send, after taking the waiting values that `stale` picks out of the queue into `dropped`
  // (for their answers, outside the lock), so that the receiver never meets them.
  template <class Stale>
  bool send_dropping(T value, Stale&& stale, std::vector<T>& dropped) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    // Values need not be assignable: the kept ones move into a new queue.
    std::deque<T> kept;
    for (T& waiting : state_->queue) {
      if (stale(std::as_const(waiting))) {
        dropped.push_back(std::move(waiting));
      } else {
        kept.push_back(std::move(waiting));
      }
    }
    kept.push_back(std::move(value));
    state_->queue.swap(kept);
    state_->changed.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) = delete;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (state_ == nullptr) return;
    std::deque<T> dropped;  // released outside the lock: a message may own other channels' ends
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }

  // The next message; none once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  // The next message, or why none came by `deadline`.
  std::variant<T, ReceiveStatus> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; }))
      return ReceiveStatus::timed_out;
    if (auto value = take(lock)) return std::move(*value);
    return ReceiveStatus::closed;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->changed.notify_all();
  }

  // False, and `value` dropped, when the receiver is gone; a sender sends once.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      lock.unlock();
      return false;
    }
    state_->value.emplace(std::move(value));
    state_->changed.notify_all();
    lock.unlock();
    state_.reset();  // the receiver now sees the value, never a vanished sender
    return true;
  }

  [[nodiscard]] bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

enum class OneShotStatus : std::uint8_t { pending, closed };

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // The value once sent; pending while the sender may still send, closed when it went without.
  std::variant<T, OneShotStatus> try_take() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  std::variant<T, OneShotStatus> take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, deadline, [&] { return state_->value.has_value() || !state_->sender_alive; });
    return take_locked();
  }

 private:
  std::variant<T, OneShotStatus> take_locked() {
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      state_->sender_alive = false;  // taken once
      return value;
    }
    return state_->sender_alive ? OneShotStatus::pending : OneShotStatus::closed;
  }

  void release() {
    if (state_ == nullptr) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->value);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace velmor::runtime
