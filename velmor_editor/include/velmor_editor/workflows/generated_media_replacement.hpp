#pragma once
// A file a processing task generated from a clip's media, put in place of that media on the clip:
// the file is imported as a project medium, a new payload document is made for it and the clip is
// repointed to that document in one edit (one undo step). The clip keeps its id, timing, source
// range, retiming, parameters, connections and name; the previous document and asset stay, so
// undo shows the old media again.

#include <functional>
#include <string>

#include <velmor_async/task.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class EditorSession;

class EditorGeneratedMediaReplacement {
 public:
  // The imported medium. CommandRejected "closed", "missingSequence", "sourceMismatch" (the clip
  // is gone or no longer shows `sourceMediaId`), "invalidClip" (audio-only) before anything is
  // imported; after the import "cancelled", "staleVersion" (any edit meanwhile), "invalidMedia" (the
  // file is audio), "sourceMismatch". Import and publication failures pass through; a failure
  // after the import leaves the asset in the project and the clip unchanged.
  static async::Task<PreparedEditorMedia> replaceClipWithGeneratedMedia(
      EditorSession& session, timeline::SequenceId sequence, std::string clipId, std::string sourceMediaId,
      std::string generatedPath, std::string displayName, std::function<bool()> isCancelled);
};

}  // namespace velmor::editor
