#pragma once
// The UI application's road to the media engine: calls on the method channel "velmor_runtime"
// and the per-session event channels "velmor_runtime/sessions/<id>".
//
// `invoke` wraps an engine operation in the contract envelope ("contractVersion" 1, the
// arguments in their order, "method") and sends it as one compact JSON text under "request";
// "createSession", "close" and "previewDiagnostics" go as their own channel methods with the
// envelope's entries as the channel map. The reply text {"value"} gives the value (none when
// absent), {"error": {...}} a RuntimeException. Every failure is mapped (a missing plug-in is the
// unsupported "Runtime method <name> is not implemented", a channel-level error goes through
// RuntimeException::fromPlatform), reported once to the sink with component "runtime" and the
// context key "nativeSessionId", and rethrown.
//
// Calls are independent and may overlap; replies resume on the messenger's executor. The
// transport holds a messenger reference and may outlive the engine: calls then fail as missing.

#include <functional>
#include <optional>
#include <string>

#include <velmor_async/task.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_event.hpp>
#include <velmor_native_bridge/model/wire_error.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::native_bridge {

inline constexpr const char* kRuntimeChannel = "velmor_runtime";

// A malformed reply or event (not a text, not JSON, not an object, a non-text error code).
class RuntimeReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SessionEventListener {
  std::function<void(const WireMap&)> onData;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onDone;
};

// The listening end of one session's event channel. Destroying it (or `cancel`) stops delivery
// and ends the native stream.
class SessionEventSubscription {
 public:
  SessionEventSubscription() = default;
  explicit SessionEventSubscription(ui_engine::EventSubscription subscription)
      : subscription_(std::move(subscription)) {}
  void cancel() { subscription_.cancel(); }
  [[nodiscard]] bool active() const noexcept { return subscription_.active(); }

 private:
  ui_engine::EventSubscription subscription_;
};

class RuntimeTransport {
 public:
  explicit RuntimeTransport(ui_engine::BinaryMessenger& messenger, DiagnosticSink sink = {})
      : channel_(messenger, kRuntimeChannel), messenger_(messenger), sink_(std::move(sink)) {}

  // `arguments` must be an object; a session's calls put "sessionId" first.
  [[nodiscard]] async::Task<std::optional<WireMap>> invoke(std::string operation,
                                                           WireMap arguments = WireMap::object()) const;

  // Sends a preview-window message ("previewBounds", "previewOverlay") unchanged; the reply is
  // ignored. Failures are reported with the message's "sessionId" and rethrown.
  [[nodiscard]] async::Task<void> updatePreview(std::string method, ui_engine::ChannelMap message) const;

  // Starts the session's native event stream. Data events are maps (a text event's "value", or
  // the map event itself); error events, malformed events and the channel's own errors arrive at
  // `onError` (RuntimeException for error events and channel-level errors). Nothing is reported.
  [[nodiscard]] SessionEventSubscription listenSessionEvents(const std::string& sessionId,
                                                             SessionEventListener listener) const;

  [[nodiscard]] const DiagnosticSink& diagnosticsSink() const noexcept { return sink_; }

 private:
  ui_engine::AppMethodChannel channel_;
  ui_engine::MessengerRef messenger_;
  DiagnosticSink sink_;
};

// The failure of a channel call as the runtime client sees it: a missing handler becomes the
// unsupported exception for `operation`, a channel error goes through fromPlatform, everything
// else passes unchanged.
[[nodiscard]] std::exception_ptr mapChannelFailure(std::exception_ptr failure, const std::string& operation);

// The value of an engine reply text, or its RuntimeException / RuntimeReplyError.
[[nodiscard]] std::optional<WireMap> decodeRuntimeReply(const ui_engine::ChannelValue& reply);

}  // namespace velmor::native_bridge
