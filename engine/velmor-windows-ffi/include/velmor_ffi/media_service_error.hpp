#pragma once
// The error value of the media services, on its way to an engine error reply.

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::ffi {

// Kinds in declaration order; each maps to one ErrorCode (engine_error_from_media_error).
enum class MediaServiceErrorKind : std::uint8_t {
  invalidArgument,
  unsupported,
  missingResource,
  unavailable,
  exhausted,
  cancelled,
  failed,
};

struct MediaServiceError {
  std::string message;
  std::optional<std::string> detail;  // "key=value;key=value" text, or none
  bool retryable = false;
  MediaServiceErrorKind kind = MediaServiceErrorKind::failed;

  friend bool operator==(const MediaServiceError&, const MediaServiceError&) = default;
};

}  // namespace velmor::ffi
