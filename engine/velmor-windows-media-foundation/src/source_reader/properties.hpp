#pragma once
// Property values converted as the platform's variant conversions do.

#include <string>

#include <velmor_media_foundation/core.hpp>

namespace velmor::windows_media_foundation::detail {

// A failed read passes its code on; a value of another type is E_INVALIDARG.
[[nodiscard]] mf::Result<std::uint64_t> prop_to_uint64(const mf::Result<mf::PropValue>& value);
[[nodiscard]] mf::Result<std::string> prop_to_string(const mf::Result<mf::PropValue>& value);
[[nodiscard]] mf::Result<bool> prop_to_bool(const mf::Result<mf::PropValue>& value);

}  // namespace velmor::windows_media_foundation::detail
