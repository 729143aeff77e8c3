#pragma once
// The engine's JSON text: what it reads and how it writes.
//
// Reading accepts one JSON value with only space, tab, line feed or carriage return around it,
// in valid UTF-8, with arrays and objects nested at most kMaximumJsonDepth levels. A number keeps
// the kind in which it was written: unsigned 64-bit, signed 64-bit (negative), or double (written
// with a fraction or an exponent, or outside the 64-bit range). Objects hold their members in
// ascending byte order of the keys; a key repeated in one object keeps its last value.
// Writing is compact (no insignificant white space), keys in that same order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <velmor_base/json.hpp>
#include <velmor_playback_contract/utf8.hpp>

namespace velmor::ffi {

// Deepest nesting of arrays and objects a text may have; one more level is refused.
inline constexpr std::size_t kMaximumJsonDepth = 127;

enum class JsonTextError : std::uint8_t {
  notUtf8,      // the bytes are not valid UTF-8
  invalidJson,  // not exactly one JSON value, or nested too deep
};

using playback_contract::is_valid_utf8;

// The deepest nesting of arrays and objects outside strings; meaningful for well-formed JSON.
[[nodiscard]] std::size_t json_nesting_depth(std::string_view text) noexcept;

// Parses one JSON value under the rules above; the parser's own error text is not kept.
[[nodiscard]] std::expected<nlohmann::json, JsonTextError> parse_json_text(std::string_view text);

// Compact text of the value. A string that is not valid UTF-8 (one the engine built from outside
// bytes) has each bad sequence written as U+FFFD rather than failing the reply.
[[nodiscard]] std::string write_json_text(const nlohmann::json& value);

// The same text, NUL-terminated, in a buffer of its own (a reply handed across the C interface).
// Long strings that need no escaping, such as the Base64 of a frame, are copied once into place
// instead of being escaped character by character.
[[nodiscard]] std::unique_ptr<char[]> write_json_buffer(const nlohmann::json& value);
// The same, written into storage from `allocate`, asked once for the text's length plus the NUL.
using TextAllocator = std::function<char*(std::size_t bytes)>;
[[nodiscard]] char* write_json_buffer(const nlohmann::json& value, const TextAllocator& allocate);

}  // namespace velmor::ffi
