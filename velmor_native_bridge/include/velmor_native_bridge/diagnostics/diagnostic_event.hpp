#pragma once
// One diagnostic as the runtime and processing clients hand it to the application's sink.
//
// `reportDiagnostic` merges the running task's diagnostic context under the event's own entries
// (the event's values win) and calls the sink; it never fails its caller, a throwing sink
// included. Without a sink nothing happens.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

enum class DiagnosticSeverity { info, warning, error };

[[nodiscard]] std::string_view diagnosticSeverityName(DiagnosticSeverity severity) noexcept;

struct DiagnosticEvent {
  std::string component{};
  std::string operation{};
  std::exception_ptr error{};
  std::optional<std::string> stackTrace{};
  DiagnosticSeverity severity = DiagnosticSeverity::error;
  // A JSON object; keys in the order they were added.
  WireMap context = WireMap::object();
};

using DiagnosticSink = std::function<void(const DiagnosticEvent&)>;

// An empty function is "no sink".
void reportDiagnostic(const DiagnosticSink& sink, const DiagnosticEvent& event) noexcept;

}  // namespace velmor::native_bridge
