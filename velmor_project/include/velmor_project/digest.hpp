#pragma once
// Names the project store derives from content: random version 4 UUIDs, SHA-256 digests in
// lowercase hexadecimal, and Base64 with the URL-safe alphabet (padding kept).

#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::project {

// 36 characters, lowercase.
[[nodiscard]] std::string randomUuidV4();
// 64 lowercase hexadecimal characters of the digest of `bytes`.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);
// The digest of a file's bytes, read in pieces; std::filesystem::filesystem_error when it cannot
// be read.
[[nodiscard]] std::string sha256FileHex(const std::filesystem::path& file);
// "-" and "_" for "+" and "/", "=" padding kept.
[[nodiscard]] std::string base64Url(std::string_view bytes);

}  // namespace velmor::project
