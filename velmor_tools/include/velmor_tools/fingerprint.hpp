#pragma once
// The fingerprint of a tool call: the compact JSON text of [tool name, canonical arguments]. It
// is the durable record of a request (a sequence's host stores it with the operation and decodes
// it back), so its form never changes.

#include <string>
#include <string_view>

#include <velmor_project/json.hpp>

namespace velmor::tools {

// Objects get their members ordered by name, compared in UTF-16 code units (so "\uE000" sorts
// after "\U0001F600", unlike in UTF-8); arrays keep their order; everything else stays as it is.
[[nodiscard]] project::Json canonicalJson(const project::Json& value);

// Integers are written as digits, reals always with a fraction or an exponent, so 1 and 1.0
// differ. project::DocumentException for text project::writeJson refuses (non-UTF-8 strings).
[[nodiscard]] std::string toolFingerprint(std::string_view toolName, const project::Json& arguments);

// Whether a sorts before b in UTF-16 code units; both are UTF-8.
[[nodiscard]] bool utf16Less(std::string_view a, std::string_view b) noexcept;

}  // namespace velmor::tools
