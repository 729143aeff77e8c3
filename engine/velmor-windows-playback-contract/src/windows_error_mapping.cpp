/*
 * Converts a Windows error into a RuntimeError that is marked retryable for every code, with lost
 * graphics devices told apart from other failures.
 */
#include <velmor_playback_contract/windows_error_mapping.hpp>

#include <fmt/format.h>

#include <velmor_playback_contract/media_error.hpp>

namespace velmor::playback_contract {

bool is_device_loss(com::HRESULT code) noexcept {
  return code == com::DXGI_ERROR_DEVICE_REMOVED || code == com::DXGI_ERROR_DEVICE_HUNG ||
         code == com::DXGI_ERROR_DEVICE_RESET || code == com::D2DERR_RECREATE_TARGET;
}

RuntimeError runtime_error_from_windows(const com::WindowsError& error) {
  // Eight uppercase hex digits with leading zeros, so DXGI_ERROR_DEVICE_REMOVED gives the detail
  // HRESULT=0x887A0005.
  auto digits = fmt::format("0x{:08X}", com::hresult_bits(error.code));
  return RuntimeError{
      .message = windows_error_text(error),
      .detail = fmt::format("HRESULT={}", digits),
      .retryable = true,
      .code = is_device_loss(error.code) ? ErrorCode::deviceLost : ErrorCode::failed,
  };
}

}  // namespace velmor::playback_contract
