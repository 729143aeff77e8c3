#pragma once
// The engine's error values, shared by every engine library: the wire codes and domains of an
// error reply and the two error records that travel towards it. Building the reply object itself
// belongs to the request layer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::playback_contract {

// Wire codes of an error reply, in declaration order (the values are part of the wire).
enum class ErrorCode : std::uint8_t {
  invalidArgument = 0,
  unsupported = 1,
  unavailable = 2,
  staleRevision = 3,
  malformedData = 4,
  cancelled = 5,
  closed = 6,
  invalidState = 7,
  resourceMissing = 8,
  resourceExhausted = 9,
  deviceLost = 10,
  failed = 11,
};

// Which part of the engine produced an error.
enum class ErrorDomain : std::uint8_t { playback = 0, media = 1, platform = 2, render = 3 };

// The wire text of a code, e.g. "invalidArgument".
[[nodiscard]] std::string_view error_code_text(ErrorCode code) noexcept;
// The wire text of a domain, e.g. "platform".
[[nodiscard]] std::string_view error_domain_text(ErrorDomain domain) noexcept;

// The engine's error on its way to a reply.
struct EngineError {
  std::string message;
  std::map<std::string, std::string> platform_details;  // ordered by key bytes
  bool retryable = false;
  ErrorDomain domain = ErrorDomain::platform;
  ErrorCode code = ErrorCode::failed;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// The error of the playback runtime: detail is "key=value;key=value" text or none.
struct RuntimeError {
  std::string message;
  std::optional<std::string> detail;
  bool retryable = false;
  ErrorCode code = ErrorCode::failed;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// The error for a capability this engine does not provide: "<capability> is not implemented on
// Windows", detail "reason=notImplemented;capability=<capability>", code unsupported.
[[nodiscard]] RuntimeError not_implemented_error(std::string_view capability);

// The plain runtime error: the message, no detail, not retryable, code invalidArgument.
[[nodiscard]] RuntimeError runtime_error(std::string_view message);

}  // namespace velmor::playback_contract
