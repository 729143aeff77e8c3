#pragma once
// Checking and normalising request parameters against a schema of the contract document.
//
// The normalised value is the input with every absent member that has a "default" filled in, at
// every level. `normalise_parameters` writes those members into the value it checks and copies
// nothing else; `validate_parameters` answers a normalised copy and leaves its input alone. A
// failure is a finished error object (domain "platform", not retryable):
//   invalidArgument "Invalid runtime parameter: <path>" for any schema violation;
//   unsupported "Runtime parameter is not implemented on Windows: <path>", with platformDetails
//   {"capability": <path>, "reason": "notImplemented"}, for a value where the schema lists
//   "windows" under "unsupported".
// A path starts with the given root (the method name) and adds ".member" and "[index]".
// Named types ("ref") resolve through the contract document's definitions.

#include <expected>
#include <string_view>

#include <velmor_base/json.hpp>

namespace velmor::ffi {

// A null schema (a method without "parameters") refuses every value. After a failure the value
// may hold some of its defaults already: it is meant to be dropped with the request.
[[nodiscard]] std::expected<void, nlohmann::json> normalise_parameters(nlohmann::json& value,
                                                                       const nlohmann::json& schema,
                                                                       std::string_view path);

// The same check on a copy, answered normalised.
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> validate_parameters(const nlohmann::json& value,
                                                                                const nlohmann::json& schema,
                                                                                std::string_view path);

// Checks the elements in index order against `items`, each at path[index]; the new array or the
// first element's error.
[[nodiscard]] std::expected<nlohmann::json, nlohmann::json> validate_array_items(const nlohmann::json& elements,
                                                                                 const nlohmann::json& items,
                                                                                 std::string_view path);

// True when the schema has no non-negative integer "minLength" or the UTF-8 text has at least that
// many Unicode scalar values (not bytes).
[[nodiscard]] bool check_min_length(const nlohmann::json& schema, std::string_view text) noexcept;

// invalidArgument "Invalid runtime parameter: <path>".
[[nodiscard]] nlohmann::json invalid_parameter_error(std::string_view path);

}  // namespace velmor::ffi
