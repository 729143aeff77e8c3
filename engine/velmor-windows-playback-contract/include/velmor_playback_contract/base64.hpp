#pragma once
// Base64 of bytes: the standard alphabet of RFC 4648 with "=" padding and no line breaks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velmor::playback_contract {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// Characters of the Base64 of `size` bytes.
[[nodiscard]] constexpr std::size_t base64_length(std::size_t size) noexcept { return (size + 2) / 3 * 4; }

// Writes the Base64 of `bytes` at `out`, base64_length(bytes.size()) characters, and returns the
// end. Pieces whose sizes are multiples of 3 written one after another read as one text.
char* base64_encode_into(std::span<const std::uint8_t> bytes, char* out) noexcept;

}  // namespace velmor::playback_contract
