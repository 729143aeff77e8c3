#pragma once
// The building blocks of the input schemas. Keys stand in the order the catalogue publishes them;
// a bound passed as a double is published as a real (1.0), one passed as an integer as an integer.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <velmor_tools/tool_definitions.hpp>

namespace velmor::tools::schema {

using Property = std::pair<std::string, Json>;
using Properties = std::vector<Property>;

[[nodiscard]] Json identifier();
[[nodiscard]] Json index();
[[nodiscard]] Json identifiers(int minItems = 1);
[[nodiscard]] Json time();
[[nodiscard]] Json positiveTime();
[[nodiscard]] Json canvasDimension();
[[nodiscard]] Json choice(std::initializer_list<std::string_view> values);
[[nodiscard]] Json choice(const std::vector<std::string>& values);
[[nodiscard]] Json number(Json minimum, Json maximum);
[[nodiscard]] Json integer(std::int64_t minimum, std::int64_t maximum);
[[nodiscard]] Json boolean();
[[nodiscard]] Json nonEmptyText();
[[nodiscard]] Json object(const Properties& properties);
[[nodiscard]] Properties keyframeFields();

// The required entries, then the optional ones, then "expectedVersion" unless the operation is a
// versionless query or a task operation (kept in place when the required entries hold it).
[[nodiscard]] EditorToolDefinition definition(EditorOperation operation, std::string description,
                                              const Properties& required = {}, const Properties& optional = {});
// "expectedVersion" is appended, optional, unless the operation is an application operation.
[[nodiscard]] EditorToolDefinition property(EditorOperation operation, std::string description,
                                            const std::vector<std::string>& required, const Properties& properties);

// The two halves of the catalogue, in their order.
[[nodiscard]] std::vector<EditorToolDefinition> editingDefinitions();
[[nodiscard]] std::vector<EditorToolDefinition> propertyDefinitions();

}  // namespace velmor::tools::schema
