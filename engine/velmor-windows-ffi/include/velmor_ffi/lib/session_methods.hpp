#pragma once
// The handlers of the session methods, each run with its call context and the normalised
// request, which it may take parameters out of.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <velmor_ffi/lib/request_dispatch.hpp>
#include <velmor_ffi/lib/session_registry.hpp>

namespace velmor::ffi {

// What a session route works with: the session's shared entry, its session lock (held when the
// route starts; `export` and the render handlers release it before their long step, after which
// `native()` must not be used) and the session id given to the export.
struct SessionCall {
  SessionEntry& entry;
  PoisoningLock<NativeSession>::Guard& lock;
  std::uint64_t session_id;

  [[nodiscard]] NativeSession& native() const noexcept { return *lock; }
};

using SessionRoute = DispatchOutcome (*)(SessionCall& call, nlohmann::json& request);

// The handler of a session method, or null when this engine has no route for it.
[[nodiscard]] SessionRoute find_session_route(std::string_view method) noexcept;

}  // namespace velmor::ffi
