/*
 * Carries runtime calls, preview updates and session events between WireMap values and the
 * platform channels. A few operations go out under their own method name with plain channel
 * values; the others are wrapped as JSON text in one "request" method, whose reply is unwrapped
 * from its value or error member. Failures of both kinds of call are mapped, reported to the
 * diagnostic sink and rethrown, while event failures go to the listener's onError.
 */
#include <velmor_native_bridge/platform/runtime_transport.hpp>

#include <utility>

#include <velmor_ui_engine/json_convert.hpp>

namespace velmor::native_bridge {

namespace {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

bool isDirect(const std::string& operation) {
  return operation == "createSession" || operation == "close" || operation == "previewDiagnostics";
}

ChannelValue toChannel(const WireMap& value) {
  auto converted = ui_engine::channelValueFromJson(value);
  if (!converted) throw WireArgumentError("Runtime arguments cannot travel: " + converted.error());
  return std::move(*converted);
}

// Details that can't be converted become an empty object, so a conversion problem doesn't hide the
// error they belong to.
WireMap detailsJson(const ChannelValue& details) {
  auto converted = ui_engine::jsonFromChannelValue(details);
  return converted ? std::move(*converted) : WireMap::object();
}

// An {"error": {...}} object of a reply or event.
RuntimeException errorFromObject(const WireMap& error) {
  // The code is required since nothing could replace it; a missing message is tolerated, as
  // fromPlatform falls back to the code.
  const auto code = error.find("code");
  if (code == error.end() || !code->is_string()) throw RuntimeReplyError("Runtime error reply has no text code");
  std::optional<std::string> message;
  if (const auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
  return RuntimeException::fromPlatform(code->get<std::string>(), message, error);
}

void report(const DiagnosticSink& sink, const std::string& operation, const WireMap& sessionId,
            std::exception_ptr error) {
  reportDiagnostic(sink, DiagnosticEvent{.component = "runtime",
                                         .operation = operation,
                                         .error = std::move(error),
                                         .stackTrace = std::nullopt,
                                         .severity = DiagnosticSeverity::error,
                                         .context = WireMap{{"nativeSessionId", sessionId}}});
}

// Takes its parameters by value because they live in the coroutine frame; references could dangle
// once the caller has moved on during an await.
async::Task<std::optional<WireMap>> invokeOn(ui_engine::AppMethodChannel channel, DiagnosticSink sink,
                                             std::string operation, WireMap arguments) {
  // Read before the try block so that a report can name the session whatever fails later. It stays
  // null if there is no such member, and find on a value that isn't an object just finds nothing.
  WireMap sessionId;
  if (const auto it = arguments.find("sessionId"); it != arguments.end()) sessionId = *it;
  std::exception_ptr failure;
  try {
    if (!arguments.is_object()) throw WireArgumentError("Runtime arguments must be a map");
    if (isDirect(operation)) {
      ChannelMap map;
      map.reserve(arguments.size() + 1);
      map.append("contractVersion", std::int32_t{1});
      for (const auto& [key, value] : arguments.items()) map.append(ChannelValue(key), toChannel(value));
      const ChannelValue reply = co_await channel.invokeMethod(operation, ChannelValue(std::move(map)));
      auto value = ui_engine::jsonFromChannelValue(reply);
      if (!value) throw RuntimeReplyError("Runtime reply cannot be read: " + value.error());
      // A direct call has no envelope, so a null reply itself stands for no value.
      if (value->is_null()) co_return std::nullopt;
      co_return std::move(*value);
    }
    WireMap request = WireMap::object();
    request["contractVersion"] = 1;
    for (const auto& [key, value] : arguments.items()) request[key] = value;
    // Set after the arguments are copied, so an argument named method can't replace the operation.
    request["method"] = operation;
    ChannelMap map;
    map.reserve(4);
    // The session id also travels beside the JSON text, where the receiver can read it without
    // parsing the request.
    if (!sessionId.is_null()) map.append("sessionId", toChannel(sessionId));
    map.append("method", ChannelValue(operation));
    map.append("background", operation == "export");
    map.append("request", ChannelValue(request.dump()));
    const ChannelValue reply = co_await channel.invokeMethod("request", ChannelValue(std::move(map)));
    co_return decodeRuntimeReply(reply);
  } catch (...) {
    failure = mapChannelFailure(std::current_exception(), operation);
  }
  // Reached only after a failure, since the successful paths have returned. The mapped exception
  // is the one both reported and rethrown.
  report(sink, operation, sessionId, failure);
  std::rethrow_exception(failure);
}

async::Task<void> previewOn(ui_engine::AppMethodChannel channel, DiagnosticSink sink, std::string method,
                            ChannelMap message) {
  WireMap sessionId;
  // Must be read before the call below, which moves the message away.
  if (const ChannelValue* id = message.find("sessionId")) sessionId = detailsJson(*id);
  std::exception_ptr failure;
  try {
    (void)co_await channel.invokeMethod(method, ChannelValue(std::move(message)));
    co_return;
  } catch (...) {
    failure = mapChannelFailure(std::current_exception(), method);
  }
  report(sink, method, sessionId, failure);
  std::rethrow_exception(failure);
}

}  // namespace

// A missing handler becomes a not implemented error and a channel error is rebuilt with its code
// and details. Anything else, including a RuntimeException made while decoding, is handed back as
// the same exception.
std::exception_ptr mapChannelFailure(std::exception_ptr failure, const std::string& operation) {
  try {
    std::rethrow_exception(failure);
  } catch (const ui_engine::MissingHandlerException&) {
    return std::make_exception_ptr(RuntimeException::notImplemented(operation));
  } catch (const ui_engine::ChannelException& e) {
    return std::make_exception_ptr(RuntimeException::fromPlatform(e.code(), e.message(), detailsJson(e.details())));
  } catch (...) {
    return failure;
  }
}

// {"value":5} gives 5, {} gives no value, and {"value":null} gives a present JSON null. An error
// member counts only if it is an object, and it wins over a value. Text that isn't JSON makes
// parse throw.
std::optional<WireMap> decodeRuntimeReply(const ChannelValue& reply) {
  const auto* text = reply.as<std::string>();
  if (text == nullptr)
    throw RuntimeReplyError(reply.isNull() ? "Runtime reply is missing" : "Runtime reply is no text");
  WireMap decoded = WireMap::parse(*text);
  if (!decoded.is_object()) throw RuntimeReplyError("Runtime reply is no JSON object");
  if (const auto error = decoded.find("error"); error != decoded.end() && error->is_object()) {
    throw errorFromObject(*error);
  }
  const auto value = decoded.find("value");
  if (value == decoded.end()) return std::nullopt;
  return std::move(*value);
}

async::Task<std::optional<WireMap>> RuntimeTransport::invoke(std::string operation, WireMap arguments) const {
  // The coroutine gets its own copies of the channel and sink, so the task doesn't refer back to
  // this transport.
  return invokeOn(channel_, sink_, std::move(operation), std::move(arguments));
}

async::Task<void> RuntimeTransport::updatePreview(std::string method, ChannelMap message) const {
  return previewOn(channel_, sink_, std::move(method), std::move(message));
}

SessionEventSubscription RuntimeTransport::listenSessionEvents(const std::string& sessionId,
                                                               SessionEventListener listener) const {
  // The three callbacks share one listener, which stays alive as long as any of them does.
  auto shared = std::make_shared<SessionEventListener>(std::move(listener));
  auto fail = [shared](std::exception_ptr error) {
    if (shared->onError) shared->onError(std::move(error));
  };
  ui_engine::AppEventChannel::Callbacks callbacks;
  callbacks.onEvent = [shared, fail](const ChannelValue& event) {
    WireMap data;
    try {
      const auto* text = event.as<std::string>();
      WireMap decoded;
      // Events come in two forms: JSON text wraps its data in a value member, while a channel map
      // is the data itself. An error object is recognised in both.
      if (text != nullptr) {
        decoded = WireMap::parse(*text);
      } else {
        auto converted = ui_engine::jsonFromChannelValue(event);
        if (!converted) throw RuntimeReplyError("Session event cannot be read: " + converted.error());
        decoded = std::move(*converted);
      }
      if (!decoded.is_object()) throw RuntimeReplyError("Session event is no map");
      if (const auto error = decoded.find("error"); error != decoded.end() && error->is_object()) {
        throw errorFromObject(*error);
      }
      if (text != nullptr) {
        const auto value = decoded.find("value");
        if (value == decoded.end() || !value->is_object()) throw RuntimeReplyError("Session event value is no map");
        data = std::move(*value);
      } else {
        data = std::move(decoded);
      }
    } catch (...) {
      // A bad event is passed to onError and dropped; this callback doesn't end the subscription.
      fail(mapChannelFailure(std::current_exception(), "sessionEvents"));
      return;
    }
    // Outside the try block on purpose of scope: an exception thrown by the listener isn't
    // mistaken for an unreadable event and sent to onError.
    if (shared->onData) shared->onData(data);
  };
  callbacks.onError = [fail](std::exception_ptr error) { fail(mapChannelFailure(std::move(error), "sessionEvents")); };
  callbacks.onDone = [shared] {
    if (shared->onDone) shared->onDone();
  };
  // The session id is part of the channel name, so each session has its own event stream.
  ui_engine::AppEventChannel channel(*messenger_.get(), std::string(kRuntimeChannel) + "/sessions/" + sessionId);
  return SessionEventSubscription(channel.receiveBroadcastStream(ChannelValue(), std::move(callbacks)));
}

}  // namespace velmor::native_bridge
