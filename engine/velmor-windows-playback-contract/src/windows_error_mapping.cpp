#include <fmt/format.h>

#include <velmor_playback_contract/windows_error_mapping.hpp>

namespace velmor::playback_contract {
namespace {

std::string_view trim_trailing_space(std::string_view text) noexcept {
  auto end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

std::string_view error_text(const com::WindowsError& error) noexcept {
  if (error.info != nullptr) {
    const auto& restricted = error.info->GetRestrictedDescription();
    return restricted.empty() ? std::string_view(error.info->GetDescription()) : std::string_view(restricted);
  }
  return com::system_message(error.code).value_or("");
}

}  // namespace

bool is_device_loss(com::HRESULT code) noexcept {
  return code == com::DXGI_ERROR_DEVICE_REMOVED || code == com::DXGI_ERROR_DEVICE_HUNG ||
         code == com::DXGI_ERROR_DEVICE_RESET || code == com::D2DERR_RECREATE_TARGET;
}

RuntimeError runtime_error_from_windows(const com::WindowsError& error) {
  auto digits = fmt::format("0x{:08X}", com::hresult_bits(error.code));
  auto text = trim_trailing_space(error_text(error));
  return RuntimeError{
      .message = text.empty() ? digits : fmt::format("{} ({})", text, digits),
      .detail = fmt::format("HRESULT={}", digits),
      .retryable = true,
      .code = is_device_loss(error.code) ? ErrorCode::deviceLost : ErrorCode::failed,
  };
}

}  // namespace velmor::playback_contract
