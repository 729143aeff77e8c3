#pragma once
// File URLs of requests and replies, and the local paths they name.
//
// A request's URL text is parsed as an absolute URL (scheme letter first, then letters, digits,
// "+", "-" or "." up to ":"); anything else is `invalidUrl`. Only the "file" scheme with an empty
// host or "localhost" names a local file here: its path segments are percent-decoded, must be
// valid UTF-8 and must not decode to "/", "\" or NUL (an escaped separator could otherwise climb
// out of the named folder), "." and ".." segments are resolved as URL parsing does, and the
// segments are joined under "/". Every other URL is `notLocal`. The file's existence is not
// checked. The Windows form of the same URL is a pure function, kept for the rules it states.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::playback_contract {

enum class FileUrlError : std::uint8_t {
  invalidUrl,  // not an absolute URL
  notLocal,    // a URL, but no local file path
};

// The POSIX path that `url` names.
[[nodiscard]] std::expected<std::string, FileUrlError> local_path_from_file_url(std::string_view url);

// The Windows path: "C:\dir\file" for an empty or "localhost" host whose first segment is a drive
// letter and ":" (or "|"), "\\host\seg\..." for any other host.
[[nodiscard]] std::expected<std::string, FileUrlError> windows_path_from_file_url(std::string_view url);

// "file://" and the absolute path with every byte outside the unreserved set and "/" escaped;
// a relative or empty path, or one holding NUL, gives none.
[[nodiscard]] std::expected<std::string, FileUrlError> file_url_from_local_path(std::string_view path);

// What a media URI names on this machine. A text that begins with "file:" is read as a file URL:
// a URL that cannot be parsed fails with the URL standard's text for it ("invalid domain
// character" for a bad host; code failed, retryable), one that names no local path with "Invalid
// local file URI" (invalidArgument). Any other text is the path as it stands.
[[nodiscard]] std::expected<std::string, RuntimeError> resolve_uri_path(std::string_view uri);

// `resolve_uri_path`, refusing a path that does not begin with "/" with "Invalid local file URI".
[[nodiscard]] std::expected<std::string, RuntimeError> uri_to_local_path(std::string_view uri);

}  // namespace velmor::playback_contract
