#include <velmor_ffi/json_text.hpp>

#include <cstddef>

namespace velmor::ffi {
namespace {

bool starts_with_byte_order_mark(std::string_view text) noexcept { return text.starts_with("\xEF\xBB\xBF"); }

}  // namespace

std::size_t json_nesting_depth(std::string_view text) noexcept {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      if (depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::expected<nlohmann::json, JsonTextError> parse_json_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(JsonTextError::notUtf8);
  // The parser would skip a byte-order mark; only white space may surround the value.
  if (starts_with_byte_order_mark(text)) return std::unexpected(JsonTextError::invalidJson);
  if (json_nesting_depth(text) > kMaximumJsonDepth) return std::unexpected(JsonTextError::invalidJson);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(JsonTextError::invalidJson);
  return value;
}

std::string write_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmor::ffi
