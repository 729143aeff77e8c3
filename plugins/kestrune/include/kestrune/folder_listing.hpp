#pragma once
// The files of a folder, flat or with its sub-folders (links to folders are not walked into).
// A file is an entry whose status, links followed, is a regular file; broken links are skipped.

#include <expected>
#include <string>
#include <vector>

#include <kestrune/file_entry.hpp>

namespace kestrune {

// A failure names the operation, the system's text and the path: a folder that cannot be opened
// or read, an entry whose status cannot be read, a name that is not UTF-8.
[[nodiscard]] std::expected<std::vector<FileEntry>, std::string> listFolder(const std::string& folder, bool recursive,
                                                                            const std::vector<std::string>& extensions);

}  // namespace kestrune
