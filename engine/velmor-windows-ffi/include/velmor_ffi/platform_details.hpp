#pragma once
// Detail texts of runtime and media errors ("reason=notImplemented;capability=media.probe") read
// into the platformDetails map of an error reply.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::ffi {

// Ordered by key bytes, as the reply writes them.
using PlatformDetails = std::map<std::string, std::string>;

// Splits at every ';'; a part without '=' is skipped; the key is the text before the first '=',
// the value all after it (later '=' included); nothing is trimmed and either side may be empty.
// A key given twice keeps its last value. No text, or an empty one, gives an empty map.
[[nodiscard]] PlatformDetails parse_platform_details(std::optional<std::string_view> detail);

}  // namespace velmor::ffi
