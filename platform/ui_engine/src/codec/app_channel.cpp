/*
 * Implements the application's end of method and event channels on top of a binary messenger.
 * Method calls go out encoded and come back as futures, and incoming calls are decoded, handed to
 * a handler and answered with an envelope. Replies to calls, stream events and the answer to
 * "listen" all pass through one decoding helper, so failures look the same everywhere. Event
 * subscriptions share a per-messenger, per-channel owner table, which decides whether cancelling
 * one may still touch the channel.
 */
#include <velmor_ui_engine/app_channel.hpp>

#include <map>
#include <utility>

namespace velmor::ui_engine {
namespace {

// Code "busy" alone gives "ChannelException(busy)"; with the message "later" it gives
// "ChannelException(busy, later)". Details and stack trace are left out.
std::string describe(const ChannelError& error) {
  std::string text = "ChannelException(" + error.code;
  if (error.message) text += ", " + *error.message;
  return text + ")";
}

// Returns null on success and only then writes `*value`. Empty bytes mean nobody handled the call,
// which differs from a success envelope holding null.
std::exception_ptr failureOf(std::span<const std::uint8_t> bytes, const std::string& channel, const std::string& method,
                             ChannelValue* value) {
  if (bytes.empty()) return std::make_exception_ptr(MissingHandlerException(channel, method));
  auto envelope = StandardMethodCodec::decodeEnvelope(bytes);
  if (!envelope) {
    return std::make_exception_ptr(
        ChannelException(ChannelError{"invalidReply", envelope.error().message, ChannelValue(), std::nullopt}));
  }
  // Two layers: the outer expected says whether the bytes decoded, the inner one whether the other
  // end answered with a value or an error.
  if (!*envelope) return std::make_exception_ptr(ChannelException(std::move(envelope->error())));
  *value = std::move(**envelope);
  return nullptr;
}

}  // namespace

// The base is initialized before `error_`, so `describe` reads the error before it is moved from.
ChannelException::ChannelException(ChannelError error) : ChannelFailure(describe(error)), error_(std::move(error)) {}

MissingHandlerException::MissingHandlerException(std::string channel, std::string method)
    : ChannelFailure("No handler for method " + method + " on channel " + channel),
      channel_(std::move(channel)),
      method_(std::move(method)) {}

async::SharedFuture<ChannelValue> AppMethodChannel::invokeMethod(const std::string& method,
                                                                 const ChannelValue& arguments) const {
  auto completer = std::make_shared<async::Completer<ChannelValue>>();
  auto future = completer->future();
  if (!messenger_->IsAvailable()) {
    completer->fail(std::make_exception_ptr(MissingHandlerException(name_, method)));
    return future;
  }
  // The callback owns copies of the name and method and shares the completer, so it does not
  // depend on this channel object when the answer arrives.
  messenger_->Send(name_, StandardMethodCodec::encodeMethodCall({method, arguments}),
                   [completer, channel = name_, method](std::span<const std::uint8_t> bytes) {
                     ChannelValue value;
                     if (auto failure = failureOf(bytes, channel, method, &value)) {
                       completer->fail(failure);
                     } else {
                       completer->complete(std::move(value));
                     }
                   });
  return future;
}

void AppMethodChannel::setMethodCallHandler(Handler handler) const {
  if (!handler) {
    messenger_->SetMessageHandler(name_, {});
    return;
  }
  messenger_->SetMessageHandler(name_, [handler = std::move(handler)](std::span<const std::uint8_t> message,
                                                                      BinaryReply reply) {
    auto call = StandardMethodCodec::decodeMethodCall(message);
    if (!call) {
      reply(StandardMethodCodec::encodeErrorEnvelope(
          ChannelError{"invalidMessage", call.error().message, ChannelValue(), std::nullopt}));
      return;
    }
    try {
      reply(StandardMethodCodec::encodeSuccessEnvelope(handler(*call)));
    } catch (const ChannelException& e) {
      // Keeps the handler's own code, message and details; the general catch below reduces an
      // exception to code "error" and its text.
      reply(StandardMethodCodec::encodeErrorEnvelope(e.error()));
    } catch (const NotImplemented&) {
      // An empty reply is what `failureOf` reads as a missing handler.
      reply({});
    } catch (const std::exception& e) {
      reply(StandardMethodCodec::encodeErrorEnvelope(ChannelError{"error", e.what(), ChannelValue(), std::nullopt}));
    }
  });
}

struct EventSubscription::State {
  MessengerRef messenger;
  std::string channel;
  AppEventChannel::Callbacks callbacks;
  // Set on cancel, end of stream or replacement by a newer subscription, and never cleared; events
  // arriving afterwards are dropped.
  bool done = false;
};

namespace {

// The subscription that owns each channel of a messenger: a new one supersedes the old one, whose
// cancel then leaves the channel alone. UI thread only.
std::map<std::pair<BinaryMessenger*, std::string>, std::weak_ptr<void>>& owners() {
  static std::map<std::pair<BinaryMessenger*, std::string>, std::weak_ptr<void>> map;
  return map;
}

}  // namespace

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    // When the new subscription is for the same channel, it has already marked this one done, so
    // this cancel sends nothing and leaves the new handler in place.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void EventSubscription::cancel() {
  if (!state_) return;
  const auto state = std::move(state_);
  state_.reset();
  if (state->done) return;
  state->done = true;
  const auto owner = owners().find({state->messenger.get(), state->channel});
  // A subscription made while the messenger was unavailable was never entered in the table, so it
  // stops here.
  if (owner == owners().end() || owner->second.lock() != state) return;
  owners().erase(owner);
  if (!state->messenger->IsAvailable()) return;
  state->messenger->SetMessageHandler(state->channel, {});
  state->messenger->Send(state->channel, StandardMethodCodec::encodeMethodCall({"cancel", ChannelValue()}));
}

EventSubscription AppEventChannel::receiveBroadcastStream(const ChannelValue& arguments, Callbacks callbacks) const {
  EventSubscription subscription;
  auto state = std::make_shared<EventSubscription::State>(
      EventSubscription::State{messenger_, name_, std::move(callbacks), false});
  subscription.state_ = state;
  if (!messenger_->IsAvailable()) return subscription;
  auto& owner = owners()[{messenger_.get(), name_}];
  // The replaced subscription gets no `onDone`; its later `cancel` returns early.
  if (const auto previous = std::static_pointer_cast<EventSubscription::State>(owner.lock())) previous->done = true;
  owner = state;
  std::weak_ptr<EventSubscription::State> weak = state;
  // The handler is installed before "listen" is sent, so events sent while the stream starts are
  // not missed. It holds the state weakly, so an installed handler does not keep the callbacks
  // alive.
  messenger_->SetMessageHandler(name_, [weak](std::span<const std::uint8_t> message, BinaryReply reply) {
    reply({});
    const auto state = weak.lock();
    if (!state || state->done) return;
    // An empty message ends the stream. Marking the state done first keeps a later `cancel` from
    // sending "cancel" for a finished stream.
    if (message.empty()) {
      state->done = true;
      owners().erase({state->messenger.get(), state->channel});
      state->messenger->SetMessageHandler(state->channel, {});
      if (state->callbacks.onDone) state->callbacks.onDone();
      return;
    }
    ChannelValue value;
    // An error event reaches `onError` without ending the subscription; later events are still
    // delivered.
    if (auto failure = failureOf(message, state->channel, "listen", &value)) {
      if (state->callbacks.onError) state->callbacks.onError(failure);
      return;
    }
    if (state->callbacks.onEvent) state->callbacks.onEvent(value);
  });
  messenger_->Send(name_, StandardMethodCodec::encodeMethodCall({"listen", arguments}),
                   [weak, channel = name_](std::span<const std::uint8_t> bytes) {
                     ChannelValue ignored;
                     auto failure = failureOf(bytes, channel, "listen", &ignored);
                     const auto state = weak.lock();
                     if (failure && state && !state->done && state->callbacks.onError)
                       state->callbacks.onError(failure);
                   });
  return subscription;
}

}  // namespace velmor::ui_engine
