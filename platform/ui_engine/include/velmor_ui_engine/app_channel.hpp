#pragma once
// Method and event channels on the application end of the messenger.
//
// `invokeMethod` sends a call and completes its future in a later turn with the reply value, a
// `ChannelException` (the handler's error reply) or a `MissingHandlerException` (no handler for
// the channel, or the handler answered "not implemented"). `setMethodCallHandler` lets plug-ins
// call the app: the handler returns the reply value or throws `ChannelException`.
//
// `receiveBroadcastStream` listens to an event channel: it sends "listen" and delivers each
// event to the callbacks until the subscription is cancelled or destroyed, which sends
// "cancel". Callbacks run on the UI thread, in the order the plug-in sent the events. A new
// subscription to a channel supersedes the previous one, which then ends silently.
//
// Channels and subscriptions hold a reference to the messenger, so the application's objects may
// outlive the engine's teardown: calls then fail with `MissingHandlerException`.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <velmor_async/shared_future.hpp>
#include <velmor_ui_engine/binary_messenger.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::ui_engine {

// Base of the failures the app end reports.
class ChannelFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error reply: code, message (may be absent), details, stack trace.
class ChannelException : public ChannelFailure {
 public:
  explicit ChannelException(ChannelError error);
  [[nodiscard]] const std::string& code() const noexcept { return error_.code; }
  [[nodiscard]] const std::optional<std::string>& message() const noexcept { return error_.message; }
  [[nodiscard]] const ChannelValue& details() const noexcept { return error_.details; }
  [[nodiscard]] const ChannelError& error() const noexcept { return error_; }

 private:
  ChannelError error_;
};

class MissingHandlerException : public ChannelFailure {
 public:
  MissingHandlerException(std::string channel, std::string method);
  [[nodiscard]] const std::string& channel() const noexcept { return channel_; }
  [[nodiscard]] const std::string& method() const noexcept { return method_; }

 private:
  std::string channel_;
  std::string method_;
};

class AppMethodChannel {
 public:
  AppMethodChannel(BinaryMessenger& messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] async::SharedFuture<ChannelValue> invokeMethod(const std::string& method,
                                                               const ChannelValue& arguments = ChannelValue()) const;

  // Returns the reply value; throwing ChannelException answers its error; `NotImplemented`
  // answers "not implemented" (any other failure answers the error "error" with its text).
  using Handler = std::function<ChannelValue(const MethodCall& call)>;
  void setMethodCallHandler(Handler handler) const;

  // Thrown by a `Handler` for "not implemented".
  struct NotImplemented {};

 private:
  MessengerRef messenger_;
  std::string name_;
};

class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(EventSubscription&&) noexcept = default;
  EventSubscription& operator=(EventSubscription&& other) noexcept;
  ~EventSubscription() { cancel(); }

  // Stops delivery and sends "cancel". Idempotent.
  void cancel();
  [[nodiscard]] bool active() const noexcept { return state_ != nullptr; }

 private:
  friend class AppEventChannel;
  struct State;
  std::shared_ptr<State> state_;
};

class AppEventChannel {
 public:
  AppEventChannel(BinaryMessenger& messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}

  struct Callbacks {
    std::function<void(const ChannelValue&)> onEvent;
    // A ChannelException for an error event; a failure of "listen" comes here too.
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
  };
  [[nodiscard]] EventSubscription receiveBroadcastStream(const ChannelValue& arguments, Callbacks callbacks) const;

 private:
  MessengerRef messenger_;
  std::string name_;
};

}  // namespace velmor::ui_engine
