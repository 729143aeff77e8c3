/*
 * Handles the prepare, begin, update and end requests of an interactive transform on a session's
 * canvas. Callers name a transform by their own token, while the canvas knows it by an engine
 * token generated here; the session entry's locked registry maps one to the other. Begin adds the
 * mapping, update looks it up and end removes it. Request values are decoded before the canvas is
 * touched, and a closed session is refused just before the canvas call.
 */
#include <limits>

#include "handler_support.hpp"
#include "session_handlers.hpp"
#include <velmor_playback_contract/time_json.hpp>

namespace velmor::ffi::detail {
namespace {

using nlohmann::json;
using playback_contract::InteractiveTransform;

// An empty string is refused like a missing token, so it can never become a registry key.
std::expected<std::string, json> decode_transform_token(const json& request) {
  const json& token = parameter(request, "token");
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) {
    return refusal(ErrorCode::invalidArgument, "Missing transform token");
  }
  return token.get<std::string>();
}

// Accepts a revision as text or as a JSON number, so "12" and 12 both give 12. A value of the
// right type that does not parse, such as -3 or 1.5, is malformedData; an absent, null or
// otherwise typed one is invalidArgument.
std::expected<std::uint64_t, json> decode_revision(const json& value) {
  const auto invalid = [] { return refusal(ErrorCode::malformedData, "Invalid revision"); };
  if (value.is_string()) {
    auto revision = playback_contract::parse_revision_text(value.get_ref<const std::string&>());
    if (!revision) return invalid();
    return *revision;
  }
  if (value.is_number()) {
    auto revision = nonnegative_integer(value);
    if (!revision) return invalid();
    return *revision;
  }
  return refusal(ErrorCode::invalidArgument, "Missing revision");
}

std::expected<Time, json> decode_time(const json& value) {
  auto time = playback_contract::parse_time_value(value);
  if (!time) return std::unexpected(runtime_error_object(std::move(time.error())));
  return *time;
}

// The reply when locking the registry yields nothing; no handler goes on without the map.
DispatchOutcome registry_unavailable() { return failure(ErrorCode::failed, "Interactive registry unavailable"); }

// Marked as not retryable because the counter only grows, so the same session would fail again.
RuntimeError token_space_exhausted() {
  return RuntimeError{.message = "Interactive transform token space exhausted",
                      .detail = std::nullopt,
                      .retryable = false,
                      .code = ErrorCode::resourceExhausted};
}

}  // namespace

// Needs no token and leaves the registry alone.
DispatchOutcome prepare_interactive_transform(SessionCall& call, json& request) {
  auto revision = decode_revision(parameter(request, "revision"));
  if (!revision) return failure(std::move(revision.error()));
  auto time = decode_time(parameter(request, "time"));
  if (!time) return failure(std::move(time.error()));
  auto& session = call.native();
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->prepare_interactive_transform(*revision, *time));
}

DispatchOutcome begin_interactive_transform(SessionCall& call, json& request) {
  auto token = decode_transform_token(request);
  if (!token) return failure(std::move(token.error()));
  {
    // The lock covers only this duplicate check and is dropped before decoding and the canvas
    // call; the mapping is added under a second lock.
    auto registry = call.entry.interactive_registry.lock();
    if (!registry) return registry_unavailable();
    if ((*registry)->contains(*token)) return failure(ErrorCode::invalidArgument, "Transform token is already active");
  }
  auto revision = decode_revision(parameter(request, "revision"));
  if (!revision) return failure(std::move(revision.error()));
  // An absent time and an explicit null both leave this empty, and the canvas gets no time.
  // Anything else must decode.
  std::optional<Time> time;
  if (const json& value = parameter(request, "time"); !value.is_null()) {
    auto decoded = decode_time(value);
    if (!decoded) return failure(std::move(decoded.error()));
    time = *decoded;
  }
  auto& session = call.native();
  if (is_closed(session)) return closed_reply();
  // Checked before the increment below, which would otherwise wrap to 0 and start repeating engine
  // tokens. With the counter at 4, the next token is interactive-5.
  if (session.interactive_token_counter == std::numeric_limits<std::uint64_t>::max()) {
    return runtime_failure(token_space_exhausted());
  }
  // A refused begin still uses its number: engine tokens are never handed out twice.
  const std::string engine_token = "interactive-" + std::to_string(++session.interactive_token_counter);
  if (auto begun = session.canvas->begin_interactive_transform(engine_token, *revision, time); !begun) {
    return runtime_failure(std::move(begun.error()));
  }
  // The mapping is stored only after the canvas has accepted the transform, so a refused begin
  // leaves the caller's token free for another try.
  auto registry = call.entry.interactive_registry.lock();
  if (!registry) return registry_unavailable();
  (*registry)->emplace(std::move(*token), engine_token);
  return json();
}

DispatchOutcome update_interactive_transform(SessionCall& call, json& request) {
  auto token = decode_transform_token(request);
  if (!token) return failure(std::move(token.error()));
  auto registry = call.entry.interactive_registry.lock();
  if (!registry) return registry_unavailable();
  auto found = (*registry)->find(*token);
  if (found == (*registry)->end()) return failure(ErrorCode::invalidArgument, "Unknown transform token");
  // Decoded after the lookup, so an unknown token is reported even when the transforms are bad
  // too.
  auto transforms = playback_contract::deserialize_interactive_transform(json(parameter(request, "transforms")));
  if (!transforms) return engine_failure(std::move(transforms.error()));
  const std::string engine_token = found->second;
  auto& session = call.native();
  if (is_closed(session)) return closed_reply();
  // The registry stays locked through the canvas command.
  return null_reply(session.canvas->update_interactive_transform(engine_token, std::move(*transforms)));
}

// Ending an unknown or already ended token succeeds with null, so a repeated end does no harm. The
// mapping is erased before the canvas is called, so the token is gone even if the session is
// closed or the canvas reports an error.
DispatchOutcome end_interactive_transform(SessionCall& call, json& request) {
  auto token = decode_transform_token(request);
  if (!token) return failure(std::move(token.error()));
  std::optional<std::string> engine_token;
  {
    auto registry = call.entry.interactive_registry.lock();
    if (!registry) return registry_unavailable();
    if (auto found = (*registry)->find(*token); found != (*registry)->end()) {
      // Moved out before the erase, which destroys the map's string. The lock ends with this
      // block, so the canvas call runs without it.
      engine_token = std::move(found->second);
      (*registry)->erase(found);
    }
  }
  if (!engine_token) return json();
  auto& session = call.native();
  if (is_closed(session)) return closed_reply();
  return null_reply(session.canvas->end_interactive_transform(*engine_token));
}

}  // namespace velmor::ffi::detail
