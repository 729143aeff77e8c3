#pragma once
// Small pieces every request handler uses: reading members of the normalised request and turning
// canvas and engine errors into replies.

#include <string>
#include <string_view>
#include <utility>

#include <velmor_base/json.hpp>
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/lib/canvas_session.hpp>
#include <velmor_ffi/lib/request_dispatch.hpp>
#include <velmor_ffi/lib/session_registry.hpp>

namespace velmor::ffi::detail {

// The member by name; an absent one (or a value that is not an object) reads as null.
inline const nlohmann::json& parameter(const nlohmann::json& object, std::string_view name) {
  static const nlohmann::json null_value;
  if (!object.is_object()) return null_value;
  auto found = object.find(name);
  return found == object.end() ? null_value : *found;
}

// Whether the object has the member at all (null counts as present).
inline bool has_parameter(const nlohmann::json& object, std::string_view name) {
  return object.is_object() && object.find(name) != object.end();
}

// Takes the member out, leaving null behind.
inline nlohmann::json take_parameter(nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nlohmann::json();
  auto found = object.find(name);
  return found == object.end() ? nlohmann::json() : std::exchange(*found, nlohmann::json());
}

inline bool string_is(const nlohmann::json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A decoder's refusal: the error object of `code` and `message` (domain platform).
inline std::unexpected<nlohmann::json> refusal(ErrorCode code, std::string_view message) {
  return std::unexpected(error_object(code, message));
}
inline std::unexpected<nlohmann::json> invalid_argument(std::string_view message) {
  return refusal(ErrorCode::invalidArgument, message);
}

inline DispatchOutcome failure(nlohmann::json error) { return std::unexpected(std::move(error)); }
inline DispatchOutcome failure(ErrorCode code, std::string_view message) {
  return std::unexpected(error_object(code, message));
}
inline DispatchOutcome engine_failure(EngineError error) {
  return std::unexpected(runtime_error_object(std::move(error)));
}
inline DispatchOutcome runtime_failure(RuntimeError&& error) {
  return engine_failure(engine_error_from_runtime(std::move(error)));
}
inline DispatchOutcome media_failure(MediaServiceError&& error) {
  return std::unexpected(media_error_reply(std::move(error)));
}

// A canvas answer with no value becomes null.
inline DispatchOutcome null_reply(CanvasResult<void>&& result) {
  if (!result) return runtime_failure(std::move(result.error()));
  return nlohmann::json();
}

// Refuses a destroyed session before anything reaches its canvas.
inline bool is_closed(const NativeSession& session) { return session.closed || !session.canvas; }
inline DispatchOutcome closed_reply() { return runtime_failure(session_closed_error()); }

// A JSON integer literal without sign, as an unsigned 64-bit value.
inline std::optional<std::uint64_t> nonnegative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// A JSON integer literal as a signed 64-bit value, when it fits.
inline std::optional<std::int64_t> signed_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace velmor::ffi::detail
