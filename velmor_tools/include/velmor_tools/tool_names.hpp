#pragma once
// The public name of every editor operation as a tool, and the fixed groups of operations that
// decide which tools are read-only and which carry an expected version.

#include <string_view>

#include <velmor_editor/commands/result.hpp>

namespace velmor::tools {

using editor::EditorOperation;

// The dotted tool name, such as "timeline.split"; never changes at run time.
[[nodiscard]] std::string_view toolName(EditorOperation operation) noexcept;

// The 18 operations whose tools change nothing authored ("caption.export" writes only a sidecar).
[[nodiscard]] bool isReadOnlyOperation(EditorOperation operation) noexcept;
// The 13 operations the application host serves rather than a sequence's host.
[[nodiscard]] bool isApplicationOperation(EditorOperation operation) noexcept;
// The 9 start, query and cancel operations of the processing tasks.
[[nodiscard]] bool isTaskOperation(EditorOperation operation) noexcept;
// The 9 read-only queries that take no expected version.
[[nodiscard]] bool isVersionlessQuery(EditorOperation operation) noexcept;

}  // namespace velmor::tools
