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

inline constexpr HRESULT RPC_E_CHANGED_MODE = hresult(0x80010106U);
inline constexpr HRESULT HRESULT_DISK_FULL = hresult(0x80070070U);  // Win32 ERROR_DISK_FULL

inline constexpr HRESULT E_NOTFOUND = hresult(0x80070490U);  // Win32 ERROR_NOT_FOUND
inline constexpr HRESULT CO_E_NOTINITIALIZED = hresult(0x800401F0U);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hresult(0x80040154U);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresult(0x80040110U);

// Core Audio's shared-mode client (facility 0x889).
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hresult(0x88890001U);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hresult(0x88890002U);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hresult(0x88890003U);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hresult(0x88890004U);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hresult(0x88890005U);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hresult(0x88890006U);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hresult(0x88890007U);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hresult(0x88890008U);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hresult(0x88890009U);
inline constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = hresult(0x8889000AU);
inline constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = hresult(0x8889000BU);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = hresult(0x8889000EU);
inline constexpr HRESULT AUDCLNT_E_ENDPOINT_CREATE_FAILED = hresult(0x8889000FU);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = hresult(0x88890010U);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = hresult(0x88890016U);
inline constexpr HRESULT AUDCLNT_E_BUFFER_ERROR = hresult(0x88890018U);
inline constexpr HRESULT AUDCLNT_E_INVALID_DEVICE_PERIOD = hresult(0x88890020U);

// Media Foundation.
inline constexpr HRESULT MF_E_PLATFORM_NOT_INITIALIZED = hresult(0xC00D36B0U);
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = hresult(0xC00D36B1U);
inline constexpr HRESULT MF_E_INVALIDREQUEST = hresult(0xC00D36B2U);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = hresult(0xC00D36B3U);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = hresult(0xC00D36B4U);
inline constexpr HRESULT MF_E_NOTACCEPTING = hresult(0xC00D36B5U);
inline constexpr HRESULT MF_E_NOT_INITIALIZED = hresult(0xC00D36B6U);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = hresult(0xC00D36B9U);
inline constexpr HRESULT MF_E_INVALIDTYPE = hresult(0xC00D36BDU);
inline constexpr HRESULT MF_E_INVALID_FILE_FORMAT = hresult(0xC00D36BEU);
inline constexpr HRESULT MF_E_INVALIDINDEX = hresult(0xC00D36BFU);
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = hresult(0xC00D36C8U);
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = hresult(0xC00D36C9U);
inline constexpr HRESULT MF_E_UNSUPPORTED_TIME_FORMAT = hresult(0xC00D36C5U);
inline constexpr HRESULT MF_E_UNSUPPORTED_BYTESTREAM_TYPE = hresult(0xC00D36C4U);
inline constexpr HRESULT MF_E_BAD_STARTUP_VERSION = hresult(0xC00D36E3U);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = hresult(0xC00D36E6U);
inline constexpr HRESULT MF_E_SESSION_PAUSEWHILESTOPPED = hresult(0xC00D36FCU);
inline constexpr HRESULT MF_E_SHUTDOWN = hresult(0xC00D3E85U);
inline constexpr HRESULT MF_E_TOPO_CODEC_NOT_FOUND = hresult(0xC00D5212U);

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
