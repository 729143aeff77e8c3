/*
 * Holds one pending error per thread: RoOriginateErrorW or SetErrorInfo fills the slot, and
 * GetErrorInfo, which capture_windows_error uses, empties it as it reads. A new error replaces an
 * unread one.
 */
#include <velmor_com/error_info.hpp>

#include <velmor_com/windows_error.hpp>

namespace velmor::com {
namespace {

thread_local std::shared_ptr<const ErrorInfo> thread_error_info;

}  // namespace

void SetErrorInfo(std::shared_ptr<const ErrorInfo> info) noexcept { thread_error_info = std::move(info); }

std::shared_ptr<const ErrorInfo> GetErrorInfo() noexcept { return std::exchange(thread_error_info, nullptr); }

bool RoOriginateErrorW(HRESULT error, std::string_view message) {
  // A success code leaves an error already pending in place.
  if (succeeded(error)) return false;
  auto text = system_message(error);
  // A code without a table text gets an empty description.
  thread_error_info = std::make_shared<const ErrorInfo>(std::string(text.value_or("")), std::string(message), error);
  return true;
}

WindowsError capture_windows_error(HRESULT code) noexcept { return WindowsError{code, GetErrorInfo()}; }

HRESULT last_error_or(HRESULT otherwise) noexcept {
  auto code = GetLastError();
  return code == 0 ? otherwise : hresult_from_win32(code);
}

}  // namespace velmor::com
