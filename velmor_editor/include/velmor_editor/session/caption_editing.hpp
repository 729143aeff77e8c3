#pragma once
// EditorCaptionEditing: the session's caption operations.
//
// A caption track is a container element whose payload is a "caption-role" document {name,
// language}; its container storyline (the cue storyline) is parallel and holds the extent gap at
// offset 0 (the track's length) and the caption cues behind it, each a content element placed by
// its own parallel offset, in insertion order. A cue's absolute start is the track's absolute
// start plus its offset. A cue's payload is a "caption" document holding the EditorCaption JSON.
//
// Documents are never changed: every edit makes new ones under fresh version-4 UUIDs and points
// the elements at them, as one session commit (one undo step). A new document's type is held by
// the session while its edit is prepared, since the layout must already see the cue as a caption.
//
// Refusals are CommandRejected and come before any change. The operations run on the session's
// thread; the object holds only the session and may be made whenever needed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/captions.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/processing/processing_values.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/layout/layout_types.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::timeline {
class ElementRecord;
}
namespace velmor::timeline::layout {
class LayoutConnectionEditPreview;
}

namespace velmor::editor {

class EditorSession;

namespace detail {
[[nodiscard]] bool hasPayloadType(const EditorSession& session, const timeline::ElementRecord& record,
                                  std::string_view type);
}  // namespace detail

// One cue to place, in absolute sequence ticks; end > start.
struct MappedCaptionCue {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string text;
};

// The cues, timed in ms of the audio track, carried through the clip's trim and retime segments
// to clip-relative ticks (0 = the clip's first frame) and cut to what the clip shows; a cue over
// several segments gives one caption per segment, a held frame none. Sorted by start.
[[nodiscard]] std::vector<MappedCaptionCue> mapCaptionCues(const timeline::ElementRecord& clip,
                                                           const std::vector<native_bridge::TranscriptionCue>& cues,
                                                           const native_bridge::MediaTrackTiming& timing);

class EditorCaptionEditing {
 public:
  explicit EditorCaptionEditing(EditorSession& session) noexcept : session_(session) {}

  // Reads. The element's caption; CommandRejected "missingCaption" "Caption clip does not exist".
  [[nodiscard]] EditorCaption caption(const timeline::SequenceId& sequence, const std::string& captionId) const;
  // The first caption track of the published layout (of that language when one is given).
  [[nodiscard]] std::optional<timeline::ElementHandle> captionRole(const timeline::SequenceId& sequence,
                                                                   const std::optional<std::string>& language) const;
  // The cue a "caption-cue" body shows: its ordinal counts only the captions of the track.
  [[nodiscard]] std::optional<timeline::ElementHandle> resolveCaptionComponent(
      const timeline::SequenceId& sequence, const timeline::layout::LayoutBodyId& body) const;
  [[nodiscard]] std::optional<timeline::layout::LayoutBodyId> captionComponentFor(
      const timeline::SequenceId& sequence, timeline::ElementHandle element) const;
  // {"captionId", the six caption fields, "start", "duration" (reduced), "timeDomain"}.
  [[nodiscard]] Json queryCaption(const timeline::SequenceId& sequence, const std::string& captionId) const;
  // Without roleId the tracks with their cue counts; with it one page of the track's cues in start
  // order (equal starts by id), times over the tick rate.
  [[nodiscard]] Json listCaptions(const timeline::SequenceId& sequence, const ListCaptions& command) const;

  // Edits: each one commit, or nothing when it changes nothing.
  void setCaption(const timeline::SequenceId& sequence, const SetCaption& command);
  // A timeline-view drag of a cue body to an absolute start and length.
  void setCaptionComponentInterval(const timeline::SequenceId& sequence, const timeline::layout::LayoutBodyId& body,
                                   std::int64_t startTick, std::int64_t durationTicks);
  void splitCaption(const timeline::SequenceId& sequence, const SplitCaption& command);
  void mergeCaptions(const timeline::SequenceId& sequence, const MergeCaptions& command);
  // {"roleId", "captionIds", "cueCount"}.
  Json createCaptionTrack(const timeline::SequenceId& sequence, const CreateCaptionTrack& command);
  Json addCaptions(const timeline::SequenceId& sequence, const AddCaptions& command);

  // Caption files through the session's runtime; CommandRejected "unsupported" "Operation is not
  // available" without one. Import answers as addCaptions does; export {"destination", "format",
  // "cueCount", "changes"}.
  async::Task<Json> importCaptions(timeline::SequenceId sequence, std::shared_ptr<const ImportCaptions> command);
  async::Task<Json> exportCaptions(timeline::SequenceId sequence, std::shared_ptr<const ExportCaptions> command);

  // A finished task's cues placed under the clip as captions of the task's language, as one
  // commit: {"roleId", "captionIds", "cueCount"}. Compares the session version around the media
  // preparation and reads the cancellation once after it.
  async::Task<Json> applyTranscription(timeline::SequenceId sequence, std::shared_ptr<const ApplyTranscription> command,
                                       std::function<bool()> isCancelled);
  async::Task<Json> applySubtitleTranslation(timeline::SequenceId sequence,
                                             std::shared_ptr<const ApplySubtitleTranslation> command,
                                             std::function<bool()> isCancelled);

 private:
  struct AppendTarget {
    std::optional<std::string> name{};
    bool newRole = false;
    std::optional<std::string> roleId{};
  };
  // Every caption-adding operation ends here: the cues (sorted by start) go into the target track,
  // the track of the language, or a new track connected above the primary storyline's first
  // element, which grows to hold them.
  Json appendCaptionCues(const timeline::SequenceId& sequence, const std::vector<MappedCaptionCue>& cues,
                         const std::string& language, const AppendTarget& target);
  // Commits the prepared edit and puts the documents, as one commit of the sequence.
  void publishCaptionPayloads(const timeline::SequenceId& sequence,
                              timeline::layout::LayoutConnectionEditPreview& preview,
                              const std::vector<project::PayloadDocument>& documents);
  // Prepares and publishes an edit that introduces `documents`; the held types go whatever happens.
  template <class Prepare>
  void publishWithDocuments(const timeline::SequenceId& sequence,
                            const std::vector<project::PayloadDocument>& documents, Prepare&& prepare);
  void splitCaptionNow(const timeline::SequenceId& sequence, const SplitCaption& command);
  friend bool detail::hasPayloadType(const EditorSession&, const timeline::ElementRecord&, std::string_view);
  // The session's payload type of the id equals `type` (held types first, then the documents).
  [[nodiscard]] static bool payloadTypeIs(const EditorSession& session, const std::string& payloadId,
                                          std::string_view type);
  void setCaptionNow(const timeline::SequenceId& sequence, const SetCaption& command);
  // The clip's cues, moved to sequence time and appended (the last steps of both applies).
  Json appendClipCues(const timeline::SequenceId& sequence, const std::string& clipId,
                      const std::vector<native_bridge::TranscriptionCue>& cues,
                      const native_bridge::MediaTrackTiming& timing, const std::string& language,
                      const char* emptyMessage);

  EditorSession& session_;
};

}  // namespace velmor::editor
