/*
 * Carries one JSON request to its handler. The version, the method name and the contract entry are
 * checked first, then the envelope keys, then the parameters against the entry's schema. A global
 * method is called with the registry alone, while a session method runs with its session locked
 * for the whole call. A failure at any step returns an error object and the later steps do not
 * run.
 */
#include <velmor_ffi/lib/request_dispatch.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/lib/session_methods.hpp>
#include <velmor_ffi/parameter_validation.hpp>
#include <velmor_ffi/platform_name.hpp>

namespace velmor::ffi {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kEnvelopeKeys{"contractVersion", "method", "sessionId"};

// Gives null both for a missing key and for a request that is not an object. The pointer leads
// into the request, so it must not be used once that member is erased.
const json* member(const json& request, std::string_view key) {
  if (!request.is_object()) return nullptr;
  auto found = request.find(key);
  return found == request.end() ? nullptr : &*found;
}

// An integer literal equal to 1; 1.0 and "1" are not.
bool is_contract_version(const json* value) {
  return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() == kContractVersion;
}

bool is_nonempty_string(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The envelope keys as members of the request; the first that breaks its rule is named.
DispatchOutcome check_envelope_keys(const json& request) {
  if (!is_contract_version(member(request, "contractVersion"))) {
    return std::unexpected(invalid_parameter_error("contractVersion"));
  }
  // The session ID may be absent, but when present it must be a nonempty string, so an explicit
  // null is refused.
  if (const auto* session = member(request, "sessionId"); session != nullptr && !is_nonempty_string(*session)) {
    return std::unexpected(invalid_parameter_error("sessionId"));
  }
  if (const auto* method = member(request, "method"); method == nullptr || !is_nonempty_string(*method)) {
    return std::unexpected(invalid_parameter_error("method"));
  }
  return json();
}

// Validates the parameters (every non-envelope member) where they lie in the request and puts the
// envelope back in.
DispatchOutcome normalised_request(json&& request, const json& entry, const std::string& method) {
  // An empty slot marks a key the request did not have, so it is not added when the envelope is
  // put back.
  std::array<std::optional<json>, kEnvelopeKeys.size()> envelope;
  for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
    const auto found = request.find(kEnvelopeKeys[i]);
    if (found == request.end()) continue;
    // Moved out first, because erase destroys the element and invalidates the iterator.
    envelope[i] = std::move(*found);
    request.erase(found);
  }
  // Stands in as a null schema when the entry has no parameters; being static, it is built once.
  static const json no_schema;
  const json* schema = entry.is_object() ? member(entry, "parameters") : nullptr;
  if (auto checked = normalise_parameters(request, schema != nullptr ? *schema : no_schema, method); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Indexing by a string key throws on an array or a scalar, hence the test before the envelope
  // returns.
  if (request.is_object()) {
    for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
      if (envelope[i]) request[std::string(kEnvelopeKeys[i])] = std::move(*envelope[i]);
    }
  }
  return std::move(request);
}

// Drops every transform's "distortion"; a non-null one is refused.
DispatchOutcome strip_interactive_distortion(json& request) {
  auto transforms = request.is_object() ? request.find("transforms") : request.end();
  if (transforms == request.end() || !transforms->is_array()) return json();
  bool refused = false;
  for (auto& transform : *transforms) {
    if (!transform.is_object()) continue;
    auto distortion = transform.find("distortion");
    if (distortion == transform.end()) continue;
    // The loop goes on after a refusal, so the key is erased from every transform object even when
    // the request is then rejected.
    refused = refused || !distortion->is_null();
    transform.erase(distortion);
  }
  if (!refused) return json();
  return std::unexpected(
      not_implemented_error_object(fmt::format("Interactive distortion is not implemented on {}", kPlatformName),
                                   "playback.interactiveTransform", json{{"parameter", "distortion"}}));
}

json method_not_implemented(std::string_view method) {
  return not_implemented_error_object("Runtime method is not implemented", method_capability(method));
}

DispatchOutcome dispatch_session(const SessionRegistry& registry, std::uint64_t session_id, const MethodRow& row,
                                 json& request) {
  // Errors have an order: a broken registry or a closed session is reported before a missing
  // handler, so an unimplemented method on a closed session answers "closed".
  auto entry = registry.find(session_id);
  if (!entry) {
    return std::unexpected(entry.error() == LookupFailure::registryBroken
                               ? error_object(ErrorCode::failed, "Native registry unavailable")
                               : error_object(ErrorCode::closed, "Session is closed"));
  }
  // The entry reference outlives the lock guard, so a destroy meanwhile waits for this request.
  const std::shared_ptr<SessionEntry> held = std::move(*entry);
  // Declared after the entry reference, so the lock is released before that reference is dropped.
  auto session = held->session.lock();
  if (!session) return std::unexpected(error_object(ErrorCode::failed, "Native session unavailable"));
  if (row.session == nullptr) return std::unexpected(method_not_implemented(row.method));
  SessionCall call{.entry = *held, .lock = *session, .session_id = session_id};
  return row.session(call, request);
}

}  // namespace

// The session is chosen by the session_id argument; the request's own "sessionId" member is
// checked only for its form. An unknown method is reported before the envelope rules run, so a bad
// sessionId beside it goes unmentioned.
DispatchOutcome dispatch_request(const SessionRegistry& registry, std::uint64_t session_id, json request) {
  if (!is_contract_version(member(request, "contractVersion"))) {
    return std::unexpected(error_object(ErrorCode::invalidArgument, "Expected contract version 1"));
  }
  const auto* method_value = member(request, "method");
  if (method_value == nullptr || !method_value->is_string()) {
    return std::unexpected(error_object(ErrorCode::invalidArgument, "Missing method"));
  }
  // A copy, because the request is moved from below while the name is still needed for the lookup
  // and for error messages.
  const auto method = method_value->get<std::string>();
  const auto* entry = method_entry(method);
  if (entry == nullptr) {
    return std::unexpected(not_implemented_error_object("Runtime method is not implemented", method));
  }
  if (auto envelope = check_envelope_keys(request); !envelope) return envelope;
  auto normalised = normalised_request(std::move(request), *entry, method);
  if (!normalised) return normalised;
  if (method == "updateInteractiveTransform") {
    if (auto stripped = strip_interactive_distortion(*normalised); !stripped) return stripped;
  }
  // Every method of the document has its row (a test holds them equal).
  const MethodRow* row = find_method(method);
  if (row == nullptr) return std::unexpected(method_not_implemented(method));
  if (row->scope == MethodScope::global) {
    // No global method looks a session up or takes its lock.
    if (row->global == nullptr) return std::unexpected(method_not_implemented(method));
    return row->global(GlobalCall{.registry = registry, .session_id = session_id}, *normalised);
  }
  return dispatch_session(registry, session_id, *row, *normalised);
}

}  // namespace velmor::ffi
