#pragma once
// The error value of the media services, on its way to an engine error reply.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <velmor_playback_contract/media_error.hpp>

namespace velmor::media {

// Kinds in declaration order; each maps to one ErrorCode (engine_error_from_media_error).
enum class MediaServiceErrorKind : std::uint8_t {
  invalidArgument,
  unsupported,
  missingTrack,
  unavailable,
  resourceExhausted,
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

// Message and detail are both the error's display text; kind and retryable follow its variant.
[[nodiscard]] MediaServiceError service_error_from_media_error(const playback_contract::MediaError& error);

// The canonical path (absolute, links resolved) every media service works on; unavailable
// "media source is unavailable: <path as given>" with the system's text as detail when the file
// system cannot resolve it.
[[nodiscard]] MediaResult<std::filesystem::path> resolve_media_source(const std::filesystem::path& path);

// "\\?\UNC\server\share" becomes "\\server\share", "\\?\C:\x" becomes "C:\x"; anything else
// is returned unchanged.
[[nodiscard]] std::string strip_verbatim_prefix(std::string_view path);

}  // namespace velmor::media
