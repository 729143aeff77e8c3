#pragma once
// How a failed platform call becomes the runtime's error: every library that calls a Windows
// facility reports through here, so a lost graphics device always reads as deviceLost.

#include <velmor_com/windows_error.hpp>
#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::playback_contract {

// Message "<text> (0xHHHHHHHH)", or "0xHHHHHHHH" alone when there is no text; detail
// "HRESULT=0xHHHHHHHH"; retryable; deviceLost for the four device-loss codes, failed otherwise.
// The text is the attached restricted description, else the attached description (an attached
// but empty description gives no text), else the system message; trailing white space removed.
[[nodiscard]] RuntimeError runtime_error_from_windows(const com::WindowsError& error);

// Whether an HRESULT means the graphics device is gone.
[[nodiscard]] bool is_device_loss(com::HRESULT code) noexcept;

}  // namespace velmor::playback_contract
