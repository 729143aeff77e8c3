#pragma once
// Base64 of bytes: the standard alphabet of RFC 4648 with "=" padding and no line breaks.

#include <cstdint>
#include <span>
#include <string>

namespace velmor::playback_contract {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace velmor::playback_contract
