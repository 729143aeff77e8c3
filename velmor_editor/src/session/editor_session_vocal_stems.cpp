// The stems of a separated audio stream as project media and, when asked, as audio clips connected
// below the separated clip. The target is checked before any import; after the imports the version
// check and the commit run without a wait, so no other edit can come between.

#include <algorithm>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using project::Json;

// Runs before the first import and again after the last one, because the session can close or lose
// the sequence while the command is suspended.
void checkStemsOpen(const EditorSession& session, const timeline::SequenceId& sequence) {
  if (session.disposed() || session.closing()) throw CommandRejected("closed", "Project session is closing or closed");
  if (!session.hasSequence(sequence)) throw CommandRejected("missingSequence", "Sequence does not exist");
}

// The stem names stay the same in every locale.
const char* mediaName(VocalStem stem) { return stem == VocalStem::vocals ? "人声.wav" : "伴奏.wav"; }
const char* clipName(VocalStem stem) { return stem == VocalStem::vocals ? "人声" : "伴奏"; }

std::string stemFile(const native_bridge::VocalSeparationResult& result, VocalStem stem) {
  return native_bridge::processingPathOf(stem == VocalStem::vocals ? result.vocals() : result.instrumental());
}

// A session without a separation service and a task that has not succeeded are rejected alike.
// Later code relies on this check when it dereferences the task's result.
std::shared_ptr<EditorVocalSeparationTask> readyTask(const EditorSession& session, const std::string& taskId) {
  EditorVocalSeparations* separations = session.vocalSeparations();
  if (separations == nullptr) throw CommandRejected("taskNotReady", "Separation must succeed first");
  std::shared_ptr<EditorVocalSeparationTask> task = separations->task(taskId);
  if (task->status != VocalSeparationStatus::succeeded || !task->result) {
    throw CommandRejected("taskNotReady", "Separation must succeed first");
  }
  return task;
}

// The clip the stems go under: live, and showing the separated audio stream of the task's media.
timeline::ElementHandle targetClip(EditorSession& session, const timeline::SequenceId& sequence,
                                   const std::optional<std::string>& clipId, const EditorVocalSeparationTask& task) {
  if (!clipId) throw CommandRejected("invalidArguments", "Timeline insertion requires clipId");
  const timeline::TimelineVersionRef version = session.saveSession().timeline(sequence).current();
  const timeline::TimelineQuery& query = version->sharedQuery();
  std::optional<timeline::ElementHandle> handle;
  // An id that is refused as an argument leaves the handle empty, so the caller gets missingClip
  // instead of a timeline failure.
  try {
    handle = query.elementById(timeline::ElementId(*clipId));
  } catch (const timeline::ArgumentFailure&) {}
  if (!handle) throw CommandRejected("missingClip", "Target clip does not exist");
  const timeline::ElementRecord& record = query.element(*handle);
  // An element without a payload has no binding and ends as a sourceMismatch, as does one bound to
  // other media.
  std::optional<execution::EditorMediaBinding> binding;
  if (record.payloadRef()) binding = session.mediaBinding(record.payloadRef()->value());
  // Both the medium and the audio stream must match: a clip of the same file that plays stream 1
  // is no target for a separation of stream 0.
  if (!binding || binding->media.id() != task.command->mediaId() ||
      binding->audioTrackIndex != task.command->audioStream()) {
    throw CommandRejected("sourceMismatch", "Target does not match the separated source");
  }
  return *handle;
}

// The ids follow the order of the requested stems. Each stem must already be imported, since its
// managed entry is dereferenced without a test.
Json mediaIds(const EditorVocalSeparationTask& task, const std::vector<VocalStem>& stems) {
  Json ids = Json::array();
  for (const VocalStem stem : stems) ids.push_back(task.managed(stem)->asset.mediaId);
  return ids;
}

// The stem clip: the target's source interval, length and retiming, the stem's whole media.
timeline::ElementDto stemClip(const timeline::ElementDto& target, VocalStem stem, const std::string& payloadId,
                              const PreparedEditorMedia& media) {
  // The copied source range keeps the stem in step with the target: if the target shows seconds 5
  // to 8 of its source, the stem clip also shows 5 to 8, while its media range runs from zero to
  // the stem's full duration. The retime segments are copied too, so a sped-up target gets equally
  // sped-up stems.
  return timeline::ElementDto(timeline::ElementId(project::randomUuidV4()), timeline::ElementStructure::content,
                              target.sourceRange(), target.duration(),
                              {.retimeSegments = target.retimeSegments(),
                               .payloadRef = timeline::PayloadRef(payloadId),
                               .mediaRange = timeline::TimeRange(timeline::RationalTime::zero(), media.duration),
                               .name = std::string(clipName(stem))});
}

// One edit: a clip per stem connected below the target at its start, in the command's order.
Json insertStems(EditorSession& session, const timeline::SequenceId& sequence, timeline::ElementHandle target,
                 const EditorVocalSeparationTask& task, const std::vector<VocalStem>& stems) {
  // The two lists are filled in step: each clip refers to the payload document at the same index
  // by its id.
  std::vector<std::pair<PreparedEditorMedia, project::PayloadDocument>> published;
  std::vector<timeline::ElementDto> clips;
  EditorTimelineAccess access = session.timeline(sequence);
  const timeline::ElementDto targetDto = access.kernel.exportElementDto(target);
  for (const VocalStem stem : stems) {
    const PreparedEditorMedia& media = *task.managed(stem);
    // Each stem gets a payload of its own with a fresh id, pointing at track 0 of the imported
    // file and not at the stream index of the original source.
    project::PayloadDocument payload(project::randomUuidV4(), "audio", Json{{"audioTrackIndex", 0}},
                                     {media.asset.mediaId}, 1);
    // The clip has to be built before the next line moves the payload away, because it takes the
    // payload's id.
    clips.push_back(stemClip(targetDto, stem, payload.id(), media));
    published.emplace_back(media, std::move(payload));
  }
  // This only describes the edit; it is handed to the publishing call below. All clips are
  // connected in one transaction, so two stems make one edit and not two. It captures locals by
  // reference and therefore must not outlive this function.
  const auto prepare = [&] {
    return timeline::layout::detail::prepareConnectionEdit(
        [&](timeline::TimelineTransaction& transaction) {
          for (const timeline::ElementDto& clip : clips) {
            (void)transaction.connectEdit(target, timeline::RationalTime::zero(),
                                          timeline::ConnectionId(project::randomUuidV4()), clip,
                                          timeline::ConnectionSide::below, timeline::RationalTime::zero());
          }
        },
        access.layout, access.kernel, access.layout.currentComponents()->sceneProjection());
  };
  // The media, the payloads and the prepared edit go in together. The clips list is not moved, so
  // the new ids can still be read from it afterwards.
  session.publishGeneratedMedia(prepare, std::move(published), sequence);
  Json clipIds = Json::array();
  for (const timeline::ElementDto& clip : clips) clipIds.push_back(clip.id().value());
  return Json{{"inserted", true}, {"clipIds", clipIds}, {"mediaIds", mediaIds(task, stems)}};
}

}  // namespace

async::Task<Json> EditorVocalSeparationEditing::applyVocalSeparation(
    EditorSession& session, timeline::SequenceId sequence, std::shared_ptr<const ApplyVocalSeparation> command,
    std::function<bool()> isCancelled) {
  checkStemsOpen(session, sequence);
  // Taken before anything is awaited and compared again after the imports, so it stands for the
  // state in which the target was checked.
  const std::string before = session.version();
  if (command->expectedVersion() && *command->expectedVersion() != before) {
    throw CommandRejected("staleVersion", "Edit context changed");
  }
  const std::vector<VocalStem>& stems = command->stems();
  // An empty list, a repeated stem such as vocals twice, and more than two entries are refused.
  // The size is tested before the elements are compared, so a one-entry list never reads index 1.
  if (stems.empty() || (stems.size() == 2 && stems[0] == stems[1]) || stems.size() > 2) {
    throw CommandRejected("invalidArguments", "Select one or two unique stems");
  }
  const std::shared_ptr<EditorVocalSeparationTask> task = readyTask(session, command->taskId());
  std::optional<timeline::ElementHandle> target;
  // Resolved ahead of the imports so that a wrong clip rejects the command before any media is
  // added to the project.
  if (command->insertIntoTimeline()) target = targetClip(session, sequence, command->clipId(), *task);

  for (const VocalStem stem : stems) {
    // Imported stems stay on the task, so applying the same task again, or retrying after a
    // failure on the second stem, reuses them and does not import the file twice.
    if (task->managed(stem) != nullptr) continue;
    // Cancellation is looked at between imports, not during one. If it arrives while the first of
    // two stems is importing, that stem is kept and the second is not started.
    if (isCancelled && isCancelled()) throw CommandRejected("cancelled", "Cancelled before importing stems");
    // Fetched anew for each stem, because the session may have lost its media service during the
    // previous wait.
    EditorMediaService* media = session.mediaService();
    if (media == nullptr) throw CommandRejected("closed", "Media project has changed");
    auto importing = media->importGenerated(stemFile(*task->result, stem), mediaName(stem));
    PreparedEditorMedia imported = co_await std::move(importing);
    // Added only after the import has finished, so a managed entry always stands for a completed
    // import.
    task->managedMedia.emplace_back(stem, std::move(imported));
    session.notifyListeners();
  }
  // A command that only imports ends here. It places nothing on the timeline, so edits made during
  // the imports do not matter to it.
  if (!target) co_return Json{{"inserted", false}, {"mediaIds", mediaIds(*task, stems)}};

  checkStemsOpen(session, sequence);
  // The target handle belongs to the version noted at the start. If the version has moved on, the
  // handle may no longer mean the same clip, so nothing is inserted, though the imported stems
  // remain on the task.
  if (session.version() != before || (isCancelled && isCancelled())) {
    throw CommandRejected("staleVersion", "Timeline changed while importing stems");
  }
  co_return insertStems(session, sequence, *target, *task, stems);
}

}  // namespace velmor::editor
