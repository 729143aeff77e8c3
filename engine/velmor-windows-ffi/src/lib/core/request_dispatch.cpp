#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/lib/request_dispatch.hpp>
#include <velmor_ffi/lib/session_methods.hpp>
#include <velmor_ffi/parameter_validation.hpp>
#include <velmor_ffi/platform_name.hpp>

namespace velmor::ffi {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kEnvelopeKeys{"contractVersion", "method", "sessionId"};

bool is_envelope_key(std::string_view key) noexcept {
  for (auto envelope : kEnvelopeKeys) {
    if (key == envelope) return true;
  }
  return false;
}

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
  if (const auto* session = member(request, "sessionId"); session != nullptr && !is_nonempty_string(*session)) {
    return std::unexpected(invalid_parameter_error("sessionId"));
  }
  if (const auto* method = member(request, "method"); method == nullptr || !is_nonempty_string(*method)) {
    return std::unexpected(invalid_parameter_error("method"));
  }
  return json();
}

// Validates the parameters (every non-envelope member) and puts the envelope back in.
DispatchOutcome normalised_request(const json& request, const json& entry, const std::string& method) {
  auto parameters = json::object();
  for (const auto& [key, value] : request.items()) {
    if (!is_envelope_key(key)) parameters[key] = value;
  }
  const auto schema = entry.is_object() && entry.contains("parameters") ? entry.at("parameters") : json();
  auto normalised = validate_parameters(parameters, schema, method);
  if (!normalised) return normalised;
  if (normalised->is_object()) {
    for (auto key : kEnvelopeKeys) {
      if (const auto* value = member(request, key)) (*normalised)[std::string(key)] = *value;
    }
  }
  return normalised;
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
  auto entry = registry.find(session_id);
  if (!entry) {
    return std::unexpected(entry.error() == LookupFailure::registryBroken
                               ? error_object(ErrorCode::failed, "Native registry unavailable")
                               : error_object(ErrorCode::closed, "Session is closed"));
  }
  // The entry reference outlives the lock guard, so a destroy meanwhile waits for this request.
  const std::shared_ptr<SessionEntry> held = std::move(*entry);
  auto session = held->session.lock();
  if (!session) return std::unexpected(error_object(ErrorCode::failed, "Native session unavailable"));
  if (row.session == nullptr) return std::unexpected(method_not_implemented(row.method));
  SessionCall call{.entry = *held, .lock = *session, .session_id = session_id};
  return row.session(call, request);
}

}  // namespace

DispatchOutcome dispatch_request(const SessionRegistry& registry, std::uint64_t session_id, json request) {
  if (!is_contract_version(member(request, "contractVersion"))) {
    return std::unexpected(error_object(ErrorCode::invalidArgument, "Expected contract version 1"));
  }
  const auto* method_value = member(request, "method");
  if (method_value == nullptr || !method_value->is_string()) {
    return std::unexpected(error_object(ErrorCode::invalidArgument, "Missing method"));
  }
  const auto method = method_value->get<std::string>();
  const auto* entry = method_entry(method);
  if (entry == nullptr) {
    return std::unexpected(not_implemented_error_object("Runtime method is not implemented", method));
  }
  if (auto envelope = check_envelope_keys(request); !envelope) return envelope;
  auto normalised = normalised_request(request, *entry, method);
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
