/*
 * Maps the engine's media errors to the service contract and resolves source paths to the
 * canonical form in which they are looked up. A path that cannot be resolved is reported as an
 * unavailable source with the system's reason as detail.
 */
#include <velmor_media/media_service_error.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmor::media {

using playback_contract::MediaError;

MediaServiceError service_error_from_media_error(const MediaError& error) {
  auto kind = MediaServiceErrorKind::failed;
  bool retryable = false;
  // Kinds that only break keep the defaults set above, `failed` and not retryable. `Startup` is
  // the one kind that invites a retry.
  switch (error.kind()) {
    case MediaError::Kind::Interrupted:
      kind = MediaServiceErrorKind::cancelled;
      break;
    case MediaError::Kind::UnsupportedPlatform:
    case MediaError::Kind::UnsupportedVideoConfiguration:
      kind = MediaServiceErrorKind::unsupported;
      break;
    case MediaError::Kind::SourceUnavailable:
      kind = MediaServiceErrorKind::unavailable;
      break;
    case MediaError::Kind::Startup:
      kind = MediaServiceErrorKind::unavailable;
      retryable = true;
      break;
    case MediaError::Kind::MissingAudioTrack:
    case MediaError::Kind::MissingVideoTrack:
      kind = MediaServiceErrorKind::missingTrack;
      break;
    case MediaError::Kind::BackendAssessment:
    case MediaError::Kind::Software:
    case MediaError::Kind::ProbeFallback:
    case MediaError::Kind::InvalidDecodedMedia:
    case MediaError::Kind::Native:
      break;
  }
  auto text = error.message();
  // Initializers run in order, so `message` copies the text before `detail` takes it.
  return MediaServiceError{.message = text, .detail = std::move(text), .retryable = retryable, .kind = kind};
}

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view unc = "\\\\?\\UNC\\";
  constexpr std::string_view verbatim = "\\\\?\\";
  // The longer prefix is tested first because it also begins with the shorter one.
  // `\\?\UNC\srv\share` becomes `\\srv\share`, and `\\?\C:\a` becomes `C:\a`.
  if (path.starts_with(unc)) return "\\\\" + std::string(path.substr(unc.size()));
  if (path.starts_with(verbatim)) return std::string(path.substr(verbatim.size()));
  return std::string(path);
}

MediaResult<std::filesystem::path> resolve_media_source(const std::filesystem::path& path) {
  // With a null buffer `realpath` allocates the result by `malloc`, so it must be released with
  // `std::free`.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    // Saved at once, since building the message may overwrite `errno`.
    const int code = errno;
    return std::unexpected(MediaServiceError{.message = "media source is unavailable: " + path.string(),
                                             .detail = std::strerror(code),
                                             .retryable = false,
                                             .kind = MediaServiceErrorKind::unavailable});
  }
  return std::filesystem::path(strip_verbatim_prefix(resolved.get()));
}

}  // namespace velmor::media
