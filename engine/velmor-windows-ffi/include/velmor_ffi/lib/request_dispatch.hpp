#pragma once
// From a parsed request to its answer: the envelope checks in their order, parameter validation
// against the contract, then routing by method name to the global methods or, under the session
// lock, to the session's handler.

#include <cstdint>
#include <expected>

#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/session_registry.hpp>

namespace velmor::ffi {

// The method's result value (null for methods without one), or a finished error object.
using DispatchOutcome = std::expected<nlohmann::json, nlohmann::json>;

// `session_id` is the one given to the export; the request's own "sessionId" plays no part.
// An internal fault inside a handler propagates (the session lock it held is then broken).
[[nodiscard]] DispatchOutcome dispatch_request(const SessionRegistry& registry, std::uint64_t session_id,
                                               nlohmann::json request);

}  // namespace velmor::ffi
