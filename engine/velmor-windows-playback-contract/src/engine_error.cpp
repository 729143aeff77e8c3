/*
 * Gives error codes and domains their fixed text and builds two kinds of runtime error, one for
 * features that are not implemented and one for invalid arguments. Both are marked as not
 * retryable.
 */
#include <velmor_playback_contract/engine_error.hpp>

#include <fmt/format.h>

namespace velmor::playback_contract {

std::string_view error_code_text(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::invalidArgument:
      return "invalidArgument";
    case ErrorCode::unsupported:
      return "unsupported";
    case ErrorCode::unavailable:
      return "unavailable";
    case ErrorCode::staleRevision:
      return "staleRevision";
    case ErrorCode::malformedData:
      return "malformedData";
    case ErrorCode::cancelled:
      return "cancelled";
    case ErrorCode::closed:
      return "closed";
    case ErrorCode::invalidState:
      return "invalidState";
    case ErrorCode::resourceMissing:
      return "resourceMissing";
    case ErrorCode::resourceExhausted:
      return "resourceExhausted";
    case ErrorCode::deviceLost:
      return "deviceLost";
    case ErrorCode::failed:
      return "failed";
  }
  // Reached only by a value that matches no enumerator. With no default in the switch, compilers
  // can warn when a new code lacks its text.
  return "failed";
}

std::string_view error_domain_text(ErrorDomain domain) noexcept {
  switch (domain) {
    case ErrorDomain::playback:
      return "playback";
    case ErrorDomain::media:
      return "media";
    case ErrorDomain::platform:
      return "platform";
    case ErrorDomain::render:
      return "render";
  }
  return "platform";
}

// The detail is a list of key=value pairs split by semicolons. For "preview.distortion" it reads
// "reason=notImplemented;capability=preview.distortion".
RuntimeError not_implemented_error(std::string_view capability) {
  return RuntimeError{
      .message = fmt::format("{} is not implemented on Windows", capability),
      .detail = fmt::format("reason=notImplemented;capability={}", capability),
      .retryable = false,
      .code = ErrorCode::unsupported,
  };
}

RuntimeError runtime_error(std::string_view message) {
  return RuntimeError{
      .message = std::string(message), .detail = std::nullopt, .retryable = false, .code = ErrorCode::invalidArgument};
}

}  // namespace velmor::playback_contract
