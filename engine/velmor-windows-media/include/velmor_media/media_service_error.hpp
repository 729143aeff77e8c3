#pragma once
// The error value of the media services, on its way to an engine error reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::media {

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

template <class T>
using MediaResult = std::expected<T, MediaServiceError>;

// The error for a media capability this engine does not carry out yet: unsupported,
// "<capability> is not implemented on Windows", detail "reason=notImplemented;capability=<capability>".
[[nodiscard]] MediaServiceError media_not_implemented_error(std::string_view capability);

}  // namespace velmor::media
