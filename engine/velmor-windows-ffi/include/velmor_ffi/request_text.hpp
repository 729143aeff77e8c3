#pragma once
// Reading the caller's request text into a JSON value, with the error replies of that step.

#include <expected>

#include <velmor_base/json.hpp>

namespace velmor::ffi {

// `text` is NUL-terminated or null. Fails with a finished error object (domain "platform"):
// invalidArgument "Null request", malformedData "Request is not UTF-8" or malformedData
// "Invalid JSON".
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> read_request_text(const char* text);

}  // namespace velmor::ffi
