#pragma once

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics {

// A failed Direct3D or Direct2D call's code, with the system's text for it.
inline WindowsError windows_error(HRESULT code) noexcept { return com::capture_windows_error(code); }

}  // namespace velmor::graphics
