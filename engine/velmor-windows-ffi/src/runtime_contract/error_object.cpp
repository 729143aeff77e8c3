/*
 * Builds error replies as JSON objects with the same five keys, by two routes. A bare code and
 * message go straight to an object with empty platformDetails and retryable false. Runtime and
 * media service errors first become an EngineError, with their detail text parsed into
 * platform_details, and runtime_error_object then renders that.
 */
#include <velmor_ffi/error_object.hpp>

#include <string>
#include <utility>

#include <velmor_ffi/platform_details.hpp>

namespace velmor::ffi {
namespace {

using playback_contract::error_code_text;
using playback_contract::error_domain_text;

nlohmann::json plain_error_object(ErrorCode code, ErrorDomain domain, std::string_view message) {
  return nlohmann::json{
      {"code", error_code_text(code)},
      {"domain", error_domain_text(domain)},
      {"message", message},
      {"platformDetails", nlohmann::json::object()},
      {"retryable", false},
  };
}

constexpr ErrorCode code_of(MediaServiceErrorKind kind) noexcept {
  switch (kind) {
    case MediaServiceErrorKind::invalidArgument:
      return ErrorCode::invalidArgument;
    case MediaServiceErrorKind::unsupported:
      return ErrorCode::unsupported;
    case MediaServiceErrorKind::missingTrack:
      return ErrorCode::resourceMissing;
    case MediaServiceErrorKind::unavailable:
      return ErrorCode::unavailable;
    case MediaServiceErrorKind::resourceExhausted:
      return ErrorCode::resourceExhausted;
    case MediaServiceErrorKind::cancelled:
      return ErrorCode::cancelled;
    case MediaServiceErrorKind::failed:
      return ErrorCode::failed;
  }
  // Reached only when kind holds a value outside the listed enumerators; a cast integer then still
  // gets a valid code.
  return ErrorCode::failed;
}

}  // namespace

nlohmann::json error_object(ErrorCode code, std::string_view message) {
  return plain_error_object(code, ErrorDomain::platform, message);
}

nlohmann::json not_implemented_error_object(std::string_view message, std::string_view capability,
                                            const nlohmann::json& extra_details) {
  EngineError error = engine_error_from_runtime(playback_contract::not_implemented_error(capability));
  error.message = std::string(message);
  // The conversion above sets the playback domain, so this has to come after it. Code, retryable
  // flag and details stay those of the contract's error.
  error.domain = ErrorDomain::platform;
  auto reply = runtime_error_object(std::move(error));
  auto& details = reply["platformDetails"];
  for (const auto& [key, value] : extra_details.items()) {
    // Details from the contract's error win: an extra entry whose key is already present is
    // dropped.
    if (!details.contains(key)) details[key] = value;
  }
  return reply;
}

EngineError render_not_implemented_error(std::string_view capability) {
  auto error = engine_error_from_runtime(playback_contract::not_implemented_error(capability));
  // Only the domain changes here; unlike not_implemented_error_object, the contract's own message
  // is kept.
  error.domain = ErrorDomain::render;
  return error;
}

nlohmann::json media_error_object(ErrorCode code, std::string_view message) {
  return plain_error_object(code, ErrorDomain::media, message);
}

nlohmann::json runtime_error_object(EngineError error) {
  // Starting from an explicit object makes an error without details render as {} and not null.
  nlohmann::json details = nlohmann::json::object();
  for (auto& [key, value] : error.platform_details) details.emplace(key, std::move(value));
  return nlohmann::json{
      {"code", error_code_text(error.code)}, {"domain", error_domain_text(error.domain)},
      {"message", std::move(error.message)}, {"platformDetails", std::move(details)},
      {"retryable", error.retryable},
  };
}

EngineError engine_error_from_runtime(RuntimeError error) {
  // Moving out the message leaves the other members of error intact, so detail and retryable can
  // still be read below. Designated initialisers must keep the order in which EngineError declares
  // its members.
  return EngineError{
      .message = std::move(error.message),
      .platform_details = parse_platform_details(error.detail),
      .retryable = error.retryable,
      .domain = ErrorDomain::playback,
      .code = error.code,
  };
}

EngineError engine_error_from_media_error(MediaServiceError error) {
  return EngineError{
      .message = std::move(error.message),
      .platform_details = parse_platform_details(error.detail),
      .retryable = error.retryable,
      .domain = ErrorDomain::media,
      .code = code_of(error.kind),
  };
}

// A missingTrack error, for example, comes out with the code text of resourceMissing and the media
// domain.
nlohmann::json media_error_reply(MediaServiceError error) {
  return runtime_error_object(engine_error_from_media_error(std::move(error)));
}

}  // namespace velmor::ffi
