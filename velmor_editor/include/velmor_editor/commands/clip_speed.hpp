#pragma once
// Constant-speed editing of clips: a clip's retime map as speed segments, a uniform speed, a
// segment's duration (a speed warp) and the split of a segment at the playhead.

#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class EditorSession;

class EditorClipSpeed {
 public:
  explicit EditorClipSpeed(EditorSession& session) : session_(session) {}
  // Observed as "setSpeed"; publishes one edit when the speed changes the clip.
  // CommandRejected "invalidSpeed", "missingClip", "invalidClip".
  void setClipSpeed(const timeline::SequenceId& sequence, const timeline::ElementId& clip, double speed);

 private:
  EditorSession& session_;
};

}  // namespace velmor::editor
