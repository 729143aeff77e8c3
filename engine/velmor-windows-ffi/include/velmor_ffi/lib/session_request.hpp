#pragma once
// The request entry of the C interface: request text in, reply text out.

#include <cstdint>

#include <velmor_ffi/lib/session_registry.hpp>

namespace velmor::ffi {

// {"value": result} or {"error": error object} as compact JSON, NUL-terminated, owned by the
// caller until `free_reply`; null only when the text would hold a zero byte. An internal fault
// anywhere in reading or dispatch answers failed "Native request panicked".
[[nodiscard]] char* session_request(const SessionRegistry& registry, std::uint64_t session_id,
                                    const char* request) noexcept;

// Frees a reply of `session_request`; null does nothing.
void free_reply(char* reply) noexcept;

}  // namespace velmor::ffi
