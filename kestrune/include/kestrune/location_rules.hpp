#pragma once
// What a path text that the plug-in returned names: a plain local path, a file URI, a content URI
// or another URI, and the local path it gives. A Windows drive path ("C:\x", "C:/x") is a path,
// never a URI with the scheme "c". A file URI whose path begins with a drive letter, or that has a
// host other than "localhost" (a UNC share), is decoded with Windows rules; any other with POSIX
// rules. A URI that cannot be turned into a path gives none.

#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QUrl>

namespace kestrune {

enum class KestruneLocationKind { platformPath, fileUri, contentUri, otherUri };

[[nodiscard]] KestruneLocationKind locationKindFor(std::string_view text);
// The local path, or none for a URI that names no local file.
[[nodiscard]] std::optional<std::string> fileSystemPathFor(std::string_view text);

namespace detail {

// The text as a URI: none when it is empty, a drive path, or has no scheme.
[[nodiscard]] std::optional<QUrl> uriFor(std::string_view text);
[[nodiscard]] bool shouldDecodeAsWindowsFileUri(const QUrl& uri);
// A file URI's path by Windows rules ("C:\a\b", "\\host\share\a") or POSIX rules; none when the
// URI has a query or fragment or a segment holds a character the path cannot carry.
[[nodiscard]] std::optional<std::string> windowsFilePath(const QUrl& uri);
[[nodiscard]] std::optional<std::string> posixFilePath(const QUrl& uri);

}  // namespace detail
}  // namespace kestrune
