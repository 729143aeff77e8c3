#pragma once
// The frame path of the C interface: leases on the newest frame and the wait for a new one.
// Both hold the registry lock only for the lookup and a reference-count increment, allocate at
// most the 24-byte lease and copy no pixels.

#include <cstdint>

#include <velmor_ffi/lib/session_registry.hpp>
#include <velmor_ffi/lib/velmor_windows_ffi.h>

namespace velmor::ffi {

using FrameLease = VelmorFrameLease;
static_assert(sizeof(FrameLease) == 24, "the lease is three 8-byte words");

// A new lease on the session's newest frame; null when there is none.
[[nodiscard]] FrameLease* acquire_frame(const SessionRegistry& registry, std::uint64_t session_id);
// Drops the lease's frame reference and frees it; null does nothing.
void release_frame(FrameLease* lease) noexcept;

// 1 new frame, 0 none within the timeout (the generation stored either way), -1 failure.
[[nodiscard]] std::int32_t wait_for_frame(const SessionRegistry& registry, std::uint64_t session_id,
                                          std::uint64_t last_generation, std::uint32_t timeout_ms,
                                          std::uint64_t* generation);

}  // namespace velmor::ffi
