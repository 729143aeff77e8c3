#pragma once
// File steps of the project store that must survive a crash or a power loss: a file written and
// flushed before it counts as written, a directory flushed after a rename into it, and renames
// that never replace what is already there.

#include <filesystem>
#include <string>
#include <string_view>

#include <velmor_project/file_uri.hpp>

namespace velmor::project::detail {

// std::filesystem::filesystem_error carrying errno for `path`.
[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path);
[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int error);

// Writes `text` to a new or truncated file and flushes it to stable storage.
void writeDurableFile(const std::filesystem::path& file, std::string_view text);
// Flushes a directory's entries (after a rename or a creation inside it).
void syncDirectory(const std::filesystem::path& directory);
// Opens the file for appending, flushes it to stable storage, closes it.
void syncFile(const std::filesystem::path& file);
// rename(2) that fails with EEXIST instead of replacing the destination.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// True when the path itself (not what it points at) is a symbolic link.
[[nodiscard]] bool isSymbolicLink(const std::filesystem::path& path);
// The whole file as text; the file system's error when it cannot be read.
[[nodiscard]] std::string readTextFile(const std::filesystem::path& file);
using project::fileUri;

}  // namespace velmor::project::detail
