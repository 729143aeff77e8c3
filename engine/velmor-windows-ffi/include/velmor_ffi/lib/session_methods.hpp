#pragma once
// The handlers of the session methods, each run with its call context and the normalised
// request, which it may take parameters out of.

#include <cstdint>
#include <span>
#include <string_view>

#include <velmor_base/json.hpp>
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

// What a global method works with: no session lock is taken; `session_id` (0 for none) only picks
// the media services of a living session.
struct GlobalCall {
  const SessionRegistry& registry;
  std::uint64_t session_id;
};

using GlobalRoute = DispatchOutcome (*)(const GlobalCall& call, const nlohmann::json& request);

enum class MethodScope : std::uint8_t { global, session };

// One row per method of the contract document, with the document's scope. A row without a route
// is a method this engine does not carry out (or, for "createSession" and "close", one the
// exported calls answer themselves).
struct MethodRow {
  std::string_view method;
  MethodScope scope;
  GlobalRoute global = nullptr;
  SessionRoute session = nullptr;
};

[[nodiscard]] std::span<const MethodRow> method_table() noexcept;
[[nodiscard]] const MethodRow* find_method(std::string_view method) noexcept;

// The handler of a session method, or null when this engine has no route for it.
[[nodiscard]] SessionRoute find_session_route(std::string_view method) noexcept;

}  // namespace velmor::ffi
