/*
 * Ties each enumeration to a compile-time table of names and converts both ways: name indexes the
 * table by the value's number, fromName searches it and turns the index back into a value, and
 * text adds the type's name in front. This works only while enumerators and names stand in the
 * same order.
 */
#pragma once
// The enumerations the whole runtime shares. Every value is stored and emitted by its name,
// never by its position; text() gives "<Enumeration>.<value>".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::agent {

enum class MessageRole : std::uint8_t { user, assistant, tool };
enum class RunStatus : std::uint8_t { running, waiting, paused, completed, cancelled, failed };
enum class RunFailure : std::uint8_t { contextBudget, authentication, connection, protocol, request };
enum class CallStatus : std::uint8_t { planned, started, finished };
enum class RecoveryStatus : std::uint8_t { completed, notStarted, running, unknown };
enum class AgentRunPhase : std::uint8_t { responding, compacting };
enum class AgentEventKind : std::uint8_t { state, phase, textDelta, message, toolStarted, toolFinished };

// Declared without a body, so using these templates with an enumeration that has no table fails to
// compile.
template <class E>
struct EnumNames;

#define VELMOR_AGENT_ENUM_NAMES(Type, ...)                                        \
  template <>                                                                     \
  struct EnumNames<Type> {                                                        \
    static constexpr std::string_view type = #Type;                               \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

// The array takes its size from the list, so a new enumerator needs its name added here at the
// same position.
VELMOR_AGENT_ENUM_NAMES(MessageRole, "user", "assistant", "tool")
VELMOR_AGENT_ENUM_NAMES(RunStatus, "running", "waiting", "paused", "completed", "cancelled", "failed")
VELMOR_AGENT_ENUM_NAMES(RunFailure, "contextBudget", "authentication", "connection", "protocol", "request")
VELMOR_AGENT_ENUM_NAMES(CallStatus, "planned", "started", "finished")
VELMOR_AGENT_ENUM_NAMES(RecoveryStatus, "completed", "notStarted", "running", "unknown")
VELMOR_AGENT_ENUM_NAMES(AgentRunPhase, "responding", "compacting")
VELMOR_AGENT_ENUM_NAMES(AgentEventKind, "state", "phase", "textDelta", "message", "toolStarted", "toolFinished")
#undef VELMOR_AGENT_ENUM_NAMES

// The stored name of a value.
template <class E>
[[nodiscard]] constexpr std::string_view name(E value) noexcept {
  // The index is not checked, so the value must be a declared enumerator: RunStatus::paused is 2
  // and gives "paused".
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// "<Enumeration>.<value>", as a value prints.
template <class E>
[[nodiscard]] std::string text(E value) {
  // For example, RunStatus::waiting gives "RunStatus.waiting".
  return std::string(EnumNames<E>::type) + "." + std::string(name(value));
}

// The value of a stored name; none for a name the enumeration lacks.
template <class E>
[[nodiscard]] constexpr std::optional<E> fromName(std::string_view stored) noexcept {
  for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
    // The match is exact, including case: for CallStatus "started" matches at 1, while "Started"
    // finds nothing.
    if (EnumNames<E>::names[i] == stored) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace velmor::agent
