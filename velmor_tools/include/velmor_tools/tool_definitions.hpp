#pragma once
// The tool catalogue: one immutable definition per editor operation (its description and JSON
// input schema), and the two indexes by operation and by tool name.
//
// The catalogue and its indexes are built once, on first use, and never change; every reader
// shares them without locking. Definitions live for the whole process, so the indexes hold plain
// pointers into the catalogue. Lookups are O(1) (by operation, an array slot; by name, a hash).

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <velmor_editor/commands/result.hpp>
#include <velmor_tools/tool_names.hpp>

namespace velmor::tools {

using editor::Json;

class EditorToolDefinition {
 public:
  // Freezes the schema: no reader can change it.
  EditorToolDefinition(EditorOperation operation, std::string description, const Json& inputSchema);

  [[nodiscard]] EditorOperation operation() const noexcept { return operation_; }
  [[nodiscard]] const std::string& description() const noexcept { return description_; }
  [[nodiscard]] const Json& inputSchema() const noexcept { return *inputSchema_; }
  [[nodiscard]] std::string_view name() const noexcept { return toolName(operation_); }
  [[nodiscard]] bool readOnly() const noexcept { return isReadOnlyOperation(operation_); }
  // {"name", "description", "inputSchema", "readOnly"}, in this order.
  [[nodiscard]] Json toJson() const;

 private:
  EditorOperation operation_;
  std::string description_;
  editor::FrozenJsonValue inputSchema_;
};

// Definitions by operation, iterated in the order of the list they were indexed from.
class EditorToolsByOperation {
 public:
  [[nodiscard]] const EditorToolDefinition* find(EditorOperation operation) const noexcept {
    return slots_[static_cast<std::size_t>(operation)];
  }
  [[nodiscard]] const std::vector<const EditorToolDefinition*>& entries() const noexcept { return ordered_; }
  [[nodiscard]] std::size_t size() const noexcept { return ordered_.size(); }

 private:
  friend EditorToolsByOperation indexEditorToolDefinitions(std::span<const EditorToolDefinition> definitions);
  std::array<const EditorToolDefinition*, editor::enumSize<EditorOperation>()> slots_{};
  std::vector<const EditorToolDefinition*> ordered_;
};

// Definitions by tool name, iterated in catalogue order.
class EditorToolsByName {
 public:
  explicit EditorToolsByName(const EditorToolsByOperation& byOperation);
  [[nodiscard]] const EditorToolDefinition* find(std::string_view name) const noexcept;
  [[nodiscard]] const std::vector<const EditorToolDefinition*>& entries() const noexcept { return ordered_; }
  [[nodiscard]] std::size_t size() const noexcept { return ordered_.size(); }

 private:
  std::unordered_map<std::string_view, const EditorToolDefinition*> byName_;
  std::vector<const EditorToolDefinition*> ordered_;
};

// The 75 definitions in catalogue order.
[[nodiscard]] const std::vector<EditorToolDefinition>& editorToolDefinitions();
// Index of the catalogue; its first use fails as indexEditorToolDefinitions would.
[[nodiscard]] const EditorToolsByOperation& editorToolDefinitionsByOperation();
[[nodiscard]] const EditorToolsByName& editorToolDefinitionsByName();

// Indexes a list of definitions (which must outlive the index). timeline::StateFailure
// "Duplicate tool definition for <operation>", "Duplicate tool name <name>", or
// "Missing tool definitions: <operations, declaration order, joined by ", ">".
[[nodiscard]] EditorToolsByOperation indexEditorToolDefinitions(std::span<const EditorToolDefinition> definitions);

}  // namespace velmor::tools
