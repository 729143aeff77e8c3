#pragma once
// Error replies: the JSON error object {"code", "domain", "message", "platformDetails",
// "retryable"} and the conversions of the engine's error values into it.

#include <string_view>

#include <velmor_base/json.hpp>
#include <velmor_media/media_service_error.hpp>
#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::ffi {

using media::MediaServiceError;
using media::MediaServiceErrorKind;
using playback_contract::EngineError;
using playback_contract::ErrorCode;
using playback_contract::ErrorDomain;
using playback_contract::RuntimeError;

// Domain "platform", not retryable, empty platformDetails: the envelope, dispatch and parameter
// failures, and the handlers' own argument checks.
[[nodiscard]] nlohmann::json error_object(ErrorCode code, std::string_view message);

// What a request for something this engine does not provide answers: code unsupported, domain
// "platform", not retryable, platformDetails {"capability": capability, "reason": "notImplemented"}
// with extra_details' fields added.
[[nodiscard]] nlohmann::json not_implemented_error_object(
    std::string_view message, std::string_view capability,
    const nlohmann::json& extra_details = nlohmann::json::object());

// What a render request for something this engine does not provide answers: the runtime's
// "<capability> is not implemented on Windows" in domain "render".
[[nodiscard]] EngineError render_not_implemented_error(std::string_view capability);

// The same with domain "media" (caption files).
[[nodiscard]] nlohmann::json media_error_object(ErrorCode code, std::string_view message);

// The reply object of an engine error (consumed); every field is carried over as it stands.
[[nodiscard]] nlohmann::json runtime_error_object(EngineError error);

// Domain playback; the detail text becomes platformDetails.
[[nodiscard]] EngineError engine_error_from_runtime(RuntimeError error);

// Domain media; the kind picks the code, the detail text becomes platformDetails.
[[nodiscard]] EngineError engine_error_from_media_error(MediaServiceError error);

// How a media query answers a failed media service: the two steps above in one.
[[nodiscard]] nlohmann::json media_error_reply(MediaServiceError error);

}  // namespace velmor::ffi
