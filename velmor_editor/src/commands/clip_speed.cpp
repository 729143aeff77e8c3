// Constant-speed editing of clips.

#include <velmor_editor/commands/clip_speed.hpp>
#include <velmor_editor/commands/result.hpp>

namespace velmor::editor {

// Rejects each call as unsupported and changes nothing; the parameters are unnamed because nothing
// reads them.
void EditorClipSpeed::setClipSpeed(const timeline::SequenceId&, const timeline::ElementId&, double) {
  throw CommandRejected("unsupported", "Operation is not available");
}

}  // namespace velmor::editor
