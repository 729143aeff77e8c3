#pragma once
// Message text to JSON without recursion, keeping numbers beyond a double's range as infinite
// values so that the request checks, not the parser, refuse them.

#include <optional>
#include <string_view>

#include <velmor_project/json.hpp>

namespace velmor::mcp::detail {

// Nothing when the text is not one JSON value.
[[nodiscard]] std::optional<project::Json> parseMessage(std::string_view text);

// Whether the value lies at most `limit` levels deep (the value itself is level 0) and holds no
// non-finite number. Walks with its own stack and never looks below the limit.
[[nodiscard]] bool finiteAndShallow(const project::Json& value, int limit);

}  // namespace velmor::mcp::detail
