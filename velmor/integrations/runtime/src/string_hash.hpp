#pragma once
// A transparent string hash, so maps keyed by std::string are searched with a string_view
// without making a string.

#include <cstddef>
#include <functional>
#include <string_view>

namespace velmor::integrations::runtime::detail {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace velmor::integrations::runtime::detail
