/*
 * Puts method calls and event streams on top of a BinaryMessenger, using the standard method codec
 * for the bytes. A method call goes out through InvokeMethod, is decoded by the handler wrapper on
 * the other side, and is answered through a MethodResult; empty reply bytes stand for not
 * implemented. An event channel answers "listen" and "cancel" calls and gives its StreamHandler an
 * EventSink, which sends each event as a separate message on the same channel.
 */
#include <velmor_ui_engine/method_channel.hpp>

namespace velmor::ui_engine {

void MethodResult::Success(const ChannelValue& value) {
  // A second answer would be ignored by the reply anyway; returning here also saves the encoding.
  if (answered()) return;
  reply_(StandardMethodCodec::encodeSuccessEnvelope(value));
}

void MethodResult::Error(const std::string& code, const std::string& message, const ChannelValue& details) {
  if (answered()) return;
  reply_(StandardMethodCodec::encodeErrorEnvelope(ChannelError{code, message, details, std::nullopt}));
}

void MethodResult::NotImplemented() { reply_({}); }

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_->SetMessageHandler(name_, {});
    return;
  }
  // The wrapper captures the handler and not the channel object, so it doesn't depend on how long
  // this object lives.
  messenger_->SetMessageHandler(
      name_, [handler = std::move(handler)](std::span<const std::uint8_t> message, BinaryReply reply) {
        auto call = StandardMethodCodec::decodeMethodCall(message);
        if (!call) {
          reply(StandardMethodCodec::encodeErrorEnvelope(
              ChannelError{"invalidMessage", call.error().message, ChannelValue(), std::nullopt}));
          return;
        }
        // The handler takes ownership of the result, so it can keep it and answer after this call
        // has returned.
        auto result = std::make_unique<MethodResult>(call->method, std::move(reply));
        handler(*call, std::move(result));
      });
}

void MethodChannel::InvokeMethod(const std::string& method, const ChannelValue& arguments,
                                 std::function<void(std::optional<Envelope>)> reply) {
  BinaryReplyHandler onReply;
  if (reply) {
    // Separates three outcomes: empty bytes give nullopt, undecodable bytes give an "invalidReply"
    // error, and the rest gives the decoded envelope. The two bytes 0, 0 are a success carrying
    // null, which is not the same as an empty reply.
    onReply = [reply = std::move(reply)](std::span<const std::uint8_t> bytes) {
      if (bytes.empty()) {
        reply(std::nullopt);
        return;
      }
      auto envelope = StandardMethodCodec::decodeEnvelope(bytes);
      if (!envelope) {
        reply(Envelope(std::unexpect, ChannelError{"invalidReply", envelope.error().message, {}, std::nullopt}));
        return;
      }
      reply(std::move(*envelope));
    };
  }
  messenger_->Send(name_, StandardMethodCodec::encodeMethodCall({method, arguments}), std::move(onReply));
}

EventSink::EventSink(BinaryMessenger& messenger, std::string channel)
    : messenger_(&messenger), channel_(std::move(channel)) {
  // Holds the messenger for as long as the sink exists, since a stream handler may keep the sink
  // for later events. It can still become unavailable, hence the check before each send.
  messenger_->AddRef();
}

EventSink::~EventSink() { messenger_->Release(); }

void EventSink::Success(const ChannelValue& event) {
  if (ended_ || !messenger_->IsAvailable()) return;
  messenger_->Send(channel_, StandardMethodCodec::encodeSuccessEnvelope(event));
}

void EventSink::Error(const std::string& code, const std::string& message, const ChannelValue& details) {
  if (ended_ || !messenger_->IsAvailable()) return;
  messenger_->Send(channel_,
                   StandardMethodCodec::encodeErrorEnvelope(ChannelError{code, message, details, std::nullopt}));
}

void EventSink::EndOfStream() {
  if (ended_ || !messenger_->IsAvailable()) return;
  ended_ = true;
  // An empty message marks the end of the stream. ended_ is already set, so no event can follow
  // it.
  messenger_->Send(channel_, {});
}

// Owned by the channel, while the message handler has only a weak pointer. Dropping or replacing
// it cuts off the old handler even if the messenger still calls it.
struct EventChannel::State {
  std::unique_ptr<StreamHandler> handler;
  bool listening = false;
};

EventChannel::~EventChannel() {
  if (state_ && messenger_->IsAvailable()) messenger_->SetMessageHandler(name_, {});
}

void EventChannel::SetStreamHandler(std::unique_ptr<StreamHandler> handler) {
  if (!handler) {
    state_.reset();
    if (messenger_->IsAvailable()) messenger_->SetMessageHandler(name_, {});
    return;
  }
  state_ = std::make_shared<State>();
  state_->handler = std::move(handler);
  BinaryMessenger* messenger = messenger_;
  std::weak_ptr<State> weak = state_;
  messenger_->SetMessageHandler(
      name_, [weak, messenger, name = name_](std::span<const std::uint8_t> message, BinaryReply reply) {
        // The strong pointer lasts for the whole call, so a stream handler that replaces itself on
        // the channel isn't destroyed while it runs.
        const auto state = weak.lock();
        auto call = StandardMethodCodec::decodeMethodCall(message);
        if (!state || !call) {
          reply({});
          return;
        }
        auto answer = [&reply](std::unique_ptr<StreamHandlerError> error) {
          if (error) {
            reply(StandardMethodCodec::encodeErrorEnvelope(
                ChannelError{error->code, error->message, error->details, std::nullopt}));
          } else {
            reply(StandardMethodCodec::encodeSuccessEnvelope(ChannelValue()));
          }
        };
        if (call->method == "listen") {
          // A repeated listen first cancels the running stream, so the handler sees OnCancel
          // before the next OnListen. The result of that cancel is dropped.
          if (state->listening) {
            state->listening = false;
            state->handler->OnCancel(ChannelValue());
          }
          state->listening = true;
          auto error = state->handler->OnListen(call->arguments, std::make_unique<EventSink>(*messenger, name));
          // After a failed listen no stream is open, and a following "cancel" gets the "No active
          // stream" error.
          if (error) state->listening = false;
          answer(std::move(error));
        } else if (call->method == "cancel") {
          if (!state->listening) {
            reply(StandardMethodCodec::encodeErrorEnvelope(
                ChannelError{"error", "No active stream to cancel", ChannelValue(), std::nullopt}));
            return;
          }
          state->listening = false;
          answer(state->handler->OnCancel(call->arguments));
        } else {
          reply({});
        }
      });
}

}  // namespace velmor::ui_engine
