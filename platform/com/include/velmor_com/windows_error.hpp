#pragma once
// A failed platform call as its caller sees it: the HRESULT and the error information the call
// left on the thread. This is the value the stand-ins' users carry towards the engine's error
// mapping.

#include <expected>
#include <memory>

#include <velmor_com/error_info.hpp>
#include <velmor_com/hresult.hpp>

namespace velmor::com {

struct WindowsError {
  HRESULT code = E_FAIL;
  std::shared_ptr<const ErrorInfo> info;  // null when the call attached none

  friend bool operator==(const WindowsError& a, const WindowsError& b) noexcept { return a.code == b.code; }
};

template <class T>
using WindowsResult = std::expected<T, WindowsError>;

// The failure `code` together with the thread's error information, which is taken (GetErrorInfo).
[[nodiscard]] WindowsError capture_windows_error(HRESULT code) noexcept;
// The thread's last Win32 error as an HRESULT, or `otherwise` when it is 0: how a creation call
// that reports success without an object is reported.
[[nodiscard]] HRESULT last_error_or(HRESULT otherwise) noexcept;

}  // namespace velmor::com
