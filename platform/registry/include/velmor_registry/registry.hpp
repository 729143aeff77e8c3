#pragma once
// The current user's registry hive: REG_DWORD values under keys below "Software\".
//
// The key "Software\<a>\<b>\<c>" is kept as one JSON object of value names to numbers in
// "$XDG_CONFIG_HOME/<a>/<b>/<c>.json" ("~/.config" without XDG_CONFIG_HOME). A key that names no
// file (not under "Software\", an empty, "." or ".." part, a "/" or NUL in a part, text that is not
// UTF-16) has no values and refuses writes.
//
// A read gives none when the file, the value or its type cannot be read (a number outside 0 to
// 2^32 - 1 is not a DWORD). A write keeps the key's other values, writes the whole file under a
// temporary name beside it, syncs it and renames it into place: it counts as done only then, and a
// failed write leaves the file as it was. Writes of one process are serialised.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmor::registry {

[[nodiscard]] std::optional<std::uint32_t> getDword(std::u16string_view subKey, std::u16string_view valueName);
[[nodiscard]] bool setDword(std::u16string_view subKey, std::u16string_view valueName, std::uint32_t value);

// The file of a key, or none (above).
[[nodiscard]] std::optional<std::filesystem::path> keyFile(std::u16string_view subKey);

}  // namespace velmor::registry
