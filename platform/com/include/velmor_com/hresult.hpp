#pragma once
// HRESULT values as the platform defines them, the system message table that names them, and the
// thread's last Win32 error.
//
// An HRESULT is a signed 32-bit value: negative is a failure. The constants keep the platform's own
// names so that stand-in code reads like the calls it replaces. `system_message` is the lookup a
// message-table formatter does: the text with the platform's trailing line break, or none when the
// table has no entry (bit 0x10000000 marks an NT status and looks it up in the NT table, bit cleared).

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::com {

using HRESULT = std::int32_t;

[[nodiscard]] constexpr HRESULT hresult(std::uint32_t bits) noexcept { return static_cast<HRESULT>(bits); }
[[nodiscard]] constexpr std::uint32_t hresult_bits(HRESULT hr) noexcept { return static_cast<std::uint32_t>(hr); }
[[nodiscard]] constexpr bool succeeded(HRESULT hr) noexcept { return hr >= 0; }
[[nodiscard]] constexpr bool failed(HRESULT hr) noexcept { return hr < 0; }

// A Win32 error code as an HRESULT (facility 7); 0 stays 0.
[[nodiscard]] constexpr HRESULT hresult_from_win32(std::uint32_t code) noexcept {
  return code == 0 || static_cast<std::int32_t>(code) < 0 ? static_cast<HRESULT>(code)
                                                          : hresult((code & 0xFFFFU) | 0x80070000U);
}
// An NT status as an HRESULT: the status with bit 0x10000000 set.
[[nodiscard]] constexpr HRESULT hresult_from_nt(std::uint32_t status) noexcept { return hresult(status | 0x10000000U); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001U);
inline constexpr HRESULT E_NOINTERFACE = hresult(0x80004002U);
inline constexpr HRESULT E_POINTER = hresult(0x80004003U);
inline constexpr HRESULT E_ABORT = hresult(0x80004004U);
inline constexpr HRESULT E_FAIL = hresult(0x80004005U);
inline constexpr HRESULT E_UNEXPECTED = hresult(0x8000FFFFU);
inline constexpr HRESULT E_ACCESSDENIED = hresult(0x80070005U);
inline constexpr HRESULT E_HANDLE = hresult(0x80070006U);
inline constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000EU);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057U);

inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = hresult(0x887A0001U);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = hresult(0x887A0002U);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = hresult(0x887A0004U);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = hresult(0x887A0005U);
inline constexpr HRESULT DXGI_ERROR_DEVICE_HUNG = hresult(0x887A0006U);
inline constexpr HRESULT DXGI_ERROR_DEVICE_RESET = hresult(0x887A0007U);
inline constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = hresult(0x887A000AU);
inline constexpr HRESULT D2DERR_WRONG_STATE = hresult(0x88990001U);
inline constexpr HRESULT D2DERR_NOT_INITIALIZED = hresult(0x88990002U);
inline constexpr HRESULT D2DERR_UNSUPPORTED_PIXEL_FORMAT = hresult(0x88982F80U);
inline constexpr HRESULT D2DERR_RECREATE_TARGET = hresult(0x8899000CU);
inline constexpr HRESULT D2DERR_BITMAP_CANNOT_DRAW = hresult(0x88990021U);
inline constexpr HRESULT D2DERR_BITMAP_BOUND_AS_TARGET = hresult(0x88990025U);

// The message-table text of an HRESULT, ending in "\r\n" as the table stores it; none when the
// table has no entry for it.
[[nodiscard]] std::optional<std::string_view> system_message(HRESULT hr) noexcept;

// The calling thread's last Win32 error code (0 at thread start).
[[nodiscard]] std::uint32_t GetLastError() noexcept;
void SetLastError(std::uint32_t code) noexcept;

}  // namespace velmor::com
