#pragma once
// The project store's JSON: nlohmann's insertion-ordered form, because stored objects keep their
// keys in the order they were written, and its one canonical text form.
//
// writeJson gives compact text (no white space between tokens), keys in insertion order, reals in
// the shortest form that reads back to the same 64-bit value (a real always shows a decimal point
// or an exponent, so 2.0 stays a real), strings as UTF-8 with the quotation mark, the backslash and
// control characters escaped. The same value always gives the same text, so stored bodies can be
// compared byte for byte.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace velmor::project {

using Json = nlohmann::ordered_json;

// DocumentException(invalidArgument) for a number that is not finite, a binary or discarded value,
// or a string that is not UTF-8: text that would not read back as the same value.
[[nodiscard]] std::string writeJson(const Json& value);

// DocumentException(format, "Invalid JSON text: ...") for text that is not one JSON value.
[[nodiscard]] Json readJson(std::string_view text);

// Throws as writeJson would for a value that JSON text cannot hold; walks without recursion.
void checkWritableJson(const Json& value);

}  // namespace velmor::project
