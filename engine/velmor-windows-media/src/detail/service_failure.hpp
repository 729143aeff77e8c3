/*
 * Builds service errors in one call, either as a plain value or already wrapped for returning.
 * `fail` delegates to `service_failure`, so both forms carry the same defaults.
 */
#pragma once
// Short forms of the services' error values: not retryable unless the caller says so.

#include <optional>
#include <string>

#include <velmor_media/media_service_error.hpp>

namespace velmor::media::detail {

[[nodiscard]] inline MediaServiceError service_failure(MediaServiceErrorKind kind, std::string message,
                                                       std::optional<std::string> detail = std::nullopt) {
  return MediaServiceError{
      .message = std::move(message), .detail = std::move(detail), .retryable = false, .kind = kind};
}

// The result converts to a `MediaResult` of any value type, so callers can write `return
// fail(...)` directly.
[[nodiscard]] inline std::unexpected<MediaServiceError> fail(MediaServiceErrorKind kind, std::string message,
                                                             std::optional<std::string> detail = std::nullopt) {
  return std::unexpected(service_failure(kind, std::move(message), std::move(detail)));
}

}  // namespace velmor::media::detail
