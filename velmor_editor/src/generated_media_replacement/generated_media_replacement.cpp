// The generated file in place of a clip's media: checked before the import that the clip still
// shows the processed media, and after it that nothing was edited meanwhile (so the clip found
// first is still the one); from the second check to the commit nothing waits, so no other edit can
// come between.

#include <velmor_editor/workflows/generated_media_replacement.hpp>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

void checkOpen(const EditorSession& session, const timeline::SequenceId& sequence) {
  if (session.disposed() || session.closing()) throw CommandRejected("closed", "Project session is closing or closed");
  if (!session.hasSequence(sequence)) throw CommandRejected("missingSequence", "Sequence does not exist");
}

struct ShownMedia {
  timeline::ElementHandle handle;
  execution::EditorMediaBinding binding;
};

// The live clip with that id and its media binding, when it still shows the source media.
ShownMedia shownMedia(EditorSession& session, const timeline::SequenceId& sequence, const std::string& clipId,
                      const std::string& sourceMediaId) {
  const auto mismatch = [] {
    return CommandRejected("sourceMismatch", "Target clip no longer references the processed media");
  };
  const timeline::TimelineVersionRef version = session.saveSession().timeline(sequence).current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  std::optional<timeline::ElementHandle> handle;
  try {
    handle = query.elementById(timeline::ElementId(clipId));
  } catch (const timeline::ArgumentFailure&) {}
  if (!handle) throw mismatch();
  const timeline::ElementRecord& record = query.element(*handle);
  std::optional<execution::EditorMediaBinding> binding;
  if (record.payloadRef()) binding = session.mediaBinding(record.payloadRef()->value());
  if (!binding || binding->media.id() != sourceMediaId) throw mismatch();
  return ShownMedia{*handle, *binding};
}

project::PayloadDocument payloadOf(const PreparedEditorMedia& media) {
  const bool image = media.kind == EditorMediaKind::image;
  project::Json data = project::Json::object();
  if (!image) {
    data["videoTrackIndex"] = 0;
    if (media.hasAudio) data["audioTrackIndex"] = 0;
  }
  return project::PayloadDocument(project::randomUuidV4(), image ? "image" : "video", std::move(data),
                                  {media.asset.mediaId}, 1);
}

}  // namespace

async::Task<PreparedEditorMedia> EditorGeneratedMediaReplacement::replaceClipWithGeneratedMedia(
    EditorSession& session, timeline::SequenceId sequence, std::string clipId, std::string sourceMediaId,
    std::string generatedPath, std::string displayName, std::function<bool()> isCancelled) {
  checkOpen(session, sequence);
  const std::string before = session.version();
  const ShownMedia shown = shownMedia(session, sequence, clipId, sourceMediaId);
  if (!shown.binding.videoTrackIndex) throw CommandRejected("invalidClip", "Target clip is not visual");
  EditorMediaService* media = session.mediaService();
  if (media == nullptr) throw CommandRejected("closed", "Media project has changed");
  auto importing = media->importGenerated(std::move(generatedPath), std::move(displayName));
  const PreparedEditorMedia imported = co_await std::move(importing);

  checkOpen(session, sequence);
  if (isCancelled && isCancelled()) throw CommandRejected("cancelled", "Generated media publication cancelled");
  if (session.version() != before) {
    throw CommandRejected("staleVersion", "Timeline changed while importing generated media");
  }
  if (imported.kind == EditorMediaKind::audio) throw CommandRejected("invalidMedia", "Generated media is audio");
  // The same version: the clip found before the import is still there and still shows the source.
  const timeline::ElementHandle clip = shown.handle;
  project::PayloadDocument payload = payloadOf(imported);
  const timeline::PayloadRef reference(payload.id());
  const auto prepare = [&] {
    EditorTimelineAccess access = session.timeline(sequence);
    return timeline::layout::detail::prepareConnectionEdit(
        [&](timeline::TimelineTransaction& transaction) { transaction.setPayloadRef(clip, reference); }, access.layout,
        access.kernel, access.layout.currentComponents()->sceneProjection());
  };
  session.publishGeneratedMedia(prepare, imported, std::move(payload), sequence);
  co_return imported;
}

}  // namespace velmor::editor
