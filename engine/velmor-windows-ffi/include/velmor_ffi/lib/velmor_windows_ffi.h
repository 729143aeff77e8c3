#ifndef VELMOR_FFI_LIB_VELMOR_WINDOWS_FFI_H
#define VELMOR_FFI_LIB_VELMOR_WINDOWS_FFI_H
/* The media engine's C interface: sessions, JSON requests and replies, frame leases.
 *
 * Every function may be called from any thread and never throws. A reply string belongs to the
 * caller until it is passed to velmor_string_free; a lease until velmor_frame_release. Both go
 * back through these functions, never to the caller's own allocator, from any thread. */

#include <stdint.h>

#if defined(__cplusplus)
#define VELMOR_FFI_NOEXCEPT noexcept
extern "C" {
#else
#define VELMOR_FFI_NOEXCEPT
#endif

#define VELMOR_FFI_EXPORT __attribute__((visibility("default")))

/* The newest composited frame of a session, 24 bytes. shared_handle names the frame's B8G8R8A8
 * texture for as long as the lease lives (a pooled frame keeps its handle, so pixels must not be
 * cached by handle across leases); packed_size holds the width in its low 32 bits and the height
 * in its high 32 bits; frame is the engine's reference and is only read by the engine. */
typedef struct VelmorFrameLease {
  uint64_t shared_handle;
  uint64_t packed_size;
  const void* frame;
} VelmorFrameLease;

/* The new session's id; 0 on failure. */
VELMOR_FFI_EXPORT uint64_t velmor_session_create(void) VELMOR_FFI_NOEXCEPT;

/* Closes and removes the session; an unknown id, 0 or a second call does nothing. */
VELMOR_FFI_EXPORT void velmor_session_destroy(uint64_t session_id) VELMOR_FFI_NOEXCEPT;

/* Answers one NUL-terminated JSON request (may be null) with {"value": ...} or {"error": ...}.
 * The reply is owned by the caller until velmor_string_free; null only when it would hold a
 * zero byte. Methods that need no session ignore session_id. */
VELMOR_FFI_EXPORT char* velmor_session_request(uint64_t session_id, const char* request) VELMOR_FFI_NOEXCEPT;

/* Frees a reply of velmor_session_request; null does nothing. */
VELMOR_FFI_EXPORT void velmor_string_free(char* reply) VELMOR_FFI_NOEXCEPT;

/* A new lease on the session's newest frame, or null (unknown session, nothing presented yet).
 * The lease stays valid after its session was destroyed. */
VELMOR_FFI_EXPORT VelmorFrameLease* velmor_frame_acquire(uint64_t session_id) VELMOR_FFI_NOEXCEPT;

/* Frees a lease; null does nothing. */
VELMOR_FFI_EXPORT void velmor_frame_release(VelmorFrameLease* lease) VELMOR_FFI_NOEXCEPT;

/* Waits at most timeout_ms (1000 or more counts as 1 s; 0 polls) for a generation other than
 * last_generation. 1: a new frame, 0: none in time (both store the generation), -1: no such
 * session, closed (also while waiting), a null out-pointer or a failure (nothing stored). */
VELMOR_FFI_EXPORT int32_t velmor_frame_wait(uint64_t session_id, uint64_t last_generation, uint32_t timeout_ms,
                                            uint64_t* generation) VELMOR_FFI_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* VELMOR_FFI_LIB_VELMOR_WINDOWS_FFI_H */
