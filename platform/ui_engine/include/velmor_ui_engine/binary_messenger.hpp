#pragma once
// Named binary channels between the UI application and the plug-ins.
//
// The engine has one messenger with two ends: the platform end (plug-ins) and the app end (the
// UI application module). A message sent on one end goes to the handler the other end installed
// for that channel name. Nothing is delivered inside a call: messages and replies go through the
// engine's posting function and run in later turns, in the order they were posted. Everything
// here runs on the UI thread (which is also the platform thread); plug-in worker threads never
// touch a messenger, they post window messages instead.
//
// Replies: a handler answers through its `BinaryReply` once (later answers are ignored). An empty
// reply means "no handler" or "not implemented". A reply that is dropped without an answer, or is
// still outstanding when the engine shuts down, answers the error "unanswered" (for method
// calls) or an empty reply (for other messages), so no caller waits for ever.
//
// Lifetime: the engine holds the messenger; a plug-in that keeps it beyond a call takes a
// reference with `AddRef` and gives it back with `Release`. After the engine's teardown
// `IsAvailable` is false, sends are dropped and handlers are no longer installed.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <velmor_ui_engine/channel_value.hpp>

namespace velmor::ui_engine {

namespace detail {
class ReplySlot;
}

// The answer side of one delivered message. Copyable; every copy answers the same message.
class BinaryReply {
 public:
  BinaryReply() = default;
  explicit BinaryReply(std::shared_ptr<detail::ReplySlot> slot) noexcept : slot_(std::move(slot)) {}

  // Answers with `reply` (empty: not implemented). Only the first answer counts.
  void operator()(std::span<const std::uint8_t> reply) const;
  [[nodiscard]] bool answered() const noexcept;

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

// Receives the reply at the sender; an empty span means no handler answered.
using BinaryReplyHandler = std::function<void(std::span<const std::uint8_t> reply)>;
using BinaryMessageHandler = std::function<void(std::span<const std::uint8_t> message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Queues `message` for the other end's handler of `channel`; `reply` (may be empty) receives
  // its answer in a later turn. Dropped after teardown.
  virtual void Send(const std::string& channel, ChannelBytes message, BinaryReplyHandler reply = {}) = 0;
  // Installs (or, with an empty handler, removes) this end's handler of `channel`. A message for
  // a removed handler gets the empty reply.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;

  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
  [[nodiscard]] virtual bool IsAvailable() const noexcept = 0;
};

// A counted reference to a messenger: keeps the object (not the engine) alive, so a holder may
// outlive the teardown and find `IsAvailable` false.
class MessengerRef {
 public:
  MessengerRef() = default;
  explicit MessengerRef(BinaryMessenger& messenger) noexcept : messenger_(&messenger) { messenger_->AddRef(); }
  MessengerRef(const MessengerRef& other) noexcept : messenger_(other.messenger_) {
    if (messenger_ != nullptr) messenger_->AddRef();
  }
  MessengerRef(MessengerRef&& other) noexcept : messenger_(std::exchange(other.messenger_, nullptr)) {}
  MessengerRef& operator=(MessengerRef other) noexcept {
    std::swap(messenger_, other.messenger_);
    return *this;
  }
  ~MessengerRef() {
    if (messenger_ != nullptr) messenger_->Release();
  }

  [[nodiscard]] BinaryMessenger* get() const noexcept { return messenger_; }
  BinaryMessenger* operator->() const noexcept { return messenger_; }

 private:
  BinaryMessenger* messenger_ = nullptr;
};

}  // namespace velmor::ui_engine
