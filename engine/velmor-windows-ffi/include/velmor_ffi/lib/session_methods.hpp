#pragma once
// The handlers of the session methods, each run with the session's `NativeSession` under its
// session lock and the normalised request, which it may take parameters out of.

#include <nlohmann/json.hpp>
#include <string_view>
#include <velmor_ffi/lib/request_dispatch.hpp>
#include <velmor_ffi/lib/session_registry.hpp>

namespace velmor::ffi {

using SessionRoute = DispatchOutcome (*)(NativeSession& session, nlohmann::json& request);

// The handler of a session method, or null when this engine has no route for it.
[[nodiscard]] SessionRoute find_session_route(std::string_view method) noexcept;

}  // namespace velmor::ffi
