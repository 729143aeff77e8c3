#pragma once
// Method and event channels on the plug-in (platform) end, over the standard method codec.
//
// A `MethodChannel` handler receives each call with a `MethodResult` to answer once with
// `Success`, `Error` or `NotImplemented`; it may keep the result and answer later (on the UI
// thread). A result destroyed without an answer answers the error "unanswered",
// "Platform handler did not answer <method>".
//
// An `EventChannel` serves the app's "listen" and "cancel" calls with a `StreamHandler`: `OnListen`
// gets an `EventSink` that sends events to the app until `OnCancel`. A second "listen" while a
// stream runs cancels it first.
//
// Lifetimes: a `MethodChannel` is a name on a messenger; its handler stays installed after the
// channel object goes, until replaced or removed. Destroying an `EventChannel` removes its
// handler (while the messenger is available). An `EventSink` holds a messenger reference and may
// outlive both; after teardown it sends nothing.

#include <memory>
#include <optional>
#include <string>

#include <velmor_ui_engine/binary_messenger.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::ui_engine {

class MethodResult {
 public:
  MethodResult(std::string method, BinaryReply reply) : method_(std::move(method)), reply_(std::move(reply)) {}

  void Success(const ChannelValue& value = ChannelValue());
  void Error(const std::string& code, const std::string& message = {}, const ChannelValue& details = ChannelValue());
  void NotImplemented();
  [[nodiscard]] bool answered() const noexcept { return reply_.answered(); }
  [[nodiscard]] const std::string& method() const noexcept { return method_; }

 private:
  std::string method_;
  BinaryReply reply_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name) : messenger_(&messenger), name_(std::move(name)) {}

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // Installs the handler (an empty one removes it). A call that does not decode is answered
  // with the error "invalidMessage".
  void SetMethodCallHandler(MethodCallHandler handler);
  // Calls an app method; `reply` (may be empty) gets the decoded envelope, or none when the app
  // has no handler or did not implement it.
  void InvokeMethod(const std::string& method, const ChannelValue& arguments,
                    std::function<void(std::optional<Envelope>)> reply = {});

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

// Sends events to the app's listener of an event channel.
class EventSink {
 public:
  EventSink(BinaryMessenger& messenger, std::string channel);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  void Success(const ChannelValue& event = ChannelValue());
  void Error(const std::string& code, const std::string& message = {}, const ChannelValue& details = ChannelValue());
  // Ends the stream; nothing is sent after it.
  void EndOfStream();

 private:
  BinaryMessenger* messenger_;
  std::string channel_;
  bool ended_ = false;
};

// A failure to start or stop a stream, answered to the app's "listen" or "cancel".
struct StreamHandlerError {
  std::string code;
  std::string message;
  ChannelValue details;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual std::unique_ptr<StreamHandlerError> OnListen(const ChannelValue& arguments,
                                                       std::unique_ptr<EventSink> sink) = 0;
  virtual std::unique_ptr<StreamHandlerError> OnCancel(const ChannelValue& arguments) = 0;
};

// A stream handler made of two functions.
class StreamHandlerFunctions final : public StreamHandler {
 public:
  using Listen = std::function<std::unique_ptr<StreamHandlerError>(const ChannelValue&, std::unique_ptr<EventSink>)>;
  using Cancel = std::function<std::unique_ptr<StreamHandlerError>(const ChannelValue&)>;
  StreamHandlerFunctions(Listen listen, Cancel cancel) : listen_(std::move(listen)), cancel_(std::move(cancel)) {}

  std::unique_ptr<StreamHandlerError> OnListen(const ChannelValue& arguments,
                                               std::unique_ptr<EventSink> sink) override {
    return listen_ ? listen_(arguments, std::move(sink)) : nullptr;
  }
  std::unique_ptr<StreamHandlerError> OnCancel(const ChannelValue& arguments) override {
    return cancel_ ? cancel_(arguments) : nullptr;
  }

 private:
  Listen listen_;
  Cancel cancel_;
};

class EventChannel {
 public:
  EventChannel(BinaryMessenger& messenger, std::string name) : messenger_(&messenger), name_(std::move(name)) {}
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // Installs the handler (null removes it; the messenger must then still be available or the
  // removal is skipped, as the engine dropped every handler at teardown).
  void SetStreamHandler(std::unique_ptr<StreamHandler> handler);

 private:
  struct State;
  BinaryMessenger* messenger_;
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace velmor::ui_engine
