#pragma once
// A tool call (dotted tool name and JSON arguments) turned into the one editor command it asks
// for, or refused.

#include <memory>
#include <string>

#include <velmor_editor/commands/commands.hpp>

namespace velmor::tools {

// Checks the call against the tool's schema (the tool exists, no stray argument, every required
// one present, a well-formed expected version, then the schema itself for the tools validated in
// full) and builds the command with the argument defaults applied. The checks run in that order
// and the first failure decides: CommandRejected "unknownTool" "Unknown tool", or
// "invalidArguments" with the failing check's message. A text naming no value of an enumeration
// in a tool not validated in full (a caption "format") throws timeline::ArgumentFailure.
// Usable as an editor::EditorCommandDecoder.
[[nodiscard]] std::shared_ptr<const editor::EditorCommand> decodeEditorCommand(const std::string& tool,
                                                                               const editor::Json& arguments);

}  // namespace velmor::tools
