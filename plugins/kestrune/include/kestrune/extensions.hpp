#pragma once
// The extension filter of the pickers and listings.

#include <string>
#include <string_view>
#include <vector>

#include <velmor_shell/file_dialog.hpp>
#include <velmor_ui_engine/channel_value.hpp>

namespace kestrune {

// The texts of an "allowedExtensions" list, trimmed, without leading dots, ASCII lower-cased,
// without empty ones and repeats, in the order of first occurrence; other items are skipped.
[[nodiscard]] std::vector<std::string> normalizedExtensions(const velmor::ui_engine::ChannelValue* allowed);

// Whether the path's name has one of the extensions (ASCII letters without regard to case); every
// path matches an empty list. The extension runs from the name's last "."; "." and "..", and a
// name whose only "." is its first character, have none.
[[nodiscard]] bool matchesExtensions(std::string_view path, const std::vector<std::string>& extensions);

// "Allowed files" with "*.mp4;*.mov" and "All files"; none for an empty list.
[[nodiscard]] std::vector<velmor::shell::FileType> fileTypesFor(const std::vector<std::string>& extensions);

}  // namespace kestrune
