/*
 * Turns a request's C string into JSON or into a ready error object: invalidArgument for null,
 * malformedData for text that is not UTF-8 or not JSON. The null check must come before strlen,
 * which reads through the pointer.
 */
#include <velmor_ffi/request_text.hpp>

#include <cstring>
#include <string_view>

#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/json_text.hpp>

namespace velmor::ffi {

std::expected<nlohmann::json, nlohmann::json> read_request_text(const char* text) {
  if (text == nullptr) return std::unexpected(error_object(ErrorCode::invalidArgument, "Null request"));
  auto value = parse_json_text(std::string_view(text, std::strlen(text)));
  if (value) return std::move(*value);
  if (value.error() == JsonTextError::notUtf8) {
    return std::unexpected(error_object(ErrorCode::malformedData, "Request is not UTF-8"));
  }
  return std::unexpected(error_object(ErrorCode::malformedData, "Invalid JSON"));
}

}  // namespace velmor::ffi
