#pragma once
// The platform this engine stands for, as its wire texts name it ("... is not implemented on
// Windows"). The lower-case key "windows" of the contract's `unsupported` lists is read by
// playback_contract::find_windows_entry.

#include <string_view>

namespace velmor::ffi {

inline constexpr std::string_view kPlatformName = "Windows";

}  // namespace velmor::ffi
