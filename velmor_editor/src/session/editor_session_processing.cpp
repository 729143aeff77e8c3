// The session's processing task services: their configuration, the restore of their tasks from
// the project's records, the lookup of a task by id, and the publication of a generated medium.

#include <algorithm>
#include <utility>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

using project::Json;

// Records without a textual kind are passed over instead of throwing, so one odd record does not
// stop the search.
bool anyOfKind(const std::vector<Json>& records, std::initializer_list<std::string_view> kinds) {
  return std::ranges::any_of(records, [&](const Json& record) {
    const auto kind = record.find("kind");
    if (kind == record.end() || !kind->is_string()) return false;
    const std::string& text = kind->get_ref<const std::string&>();
    return std::ranges::find(kinds, std::string_view(text)) != kinds.end();
  });
}

// Returns a copy of the first task with this id, so the result stays valid when the list, often a
// temporary, is gone.
std::optional<Json> findTask(const std::vector<Json>& tasks, const std::string& taskId) {
  for (const Json& task : tasks) {
    const auto id = task.find("taskId");
    if (id != task.end() && id->is_string() && id->get_ref<const std::string&>() == taskId) return task;
  }
  return std::nullopt;
}

}  // namespace

void EditorSession::configureTranscription(const ProcessingBackendPair& recognition,
                                           const ProcessingBackendPair& translation) {
  // Both pairs are checked before either is used, so a half-filled translation pair cannot leave
  // recognition already changed.
  if (recognition.half())
    throw timeline::ArgumentFailure("Transcription backend and model must be configured together");
  if (translation.half()) throw timeline::ArgumentFailure("Translation backend and model must be configured together");
  if (!transcriptions_) {
    // One backend is enough to create the service. With neither, none is made, and transcriptions_
    // stays null until a later configuration or a restore needs it.
    if (recognition.backend || translation.backend) {
      transcriptions_ = std::make_unique<EditorTranscriptions>(*this, recognition, translation);
    }
    return;
  }
  // An existing service is configured in place even when both pairs are empty; it is not dropped,
  // unlike the vocal separation service.
  transcriptions_->configure(recognition, translation);
}

void EditorSession::configureVocalSeparation(const ProcessingBackendPair& backend) {
  if (backend.half()) throw timeline::ArgumentFailure("Vocal separation backend and model must be configured together");
  // The half check has passed, so a missing backend means the whole pair is empty, and that
  // removes the service.
  if (!backend.backend) {
    vocalSeparations_.reset();
  } else if (vocalSeparations_) {
    vocalSeparations_->configure(backend);
  } else {
    vocalSeparations_ = std::make_unique<EditorVocalSeparations>(*this, backend);
  }
}

void EditorSession::configureInitialProcessing(const EditorProcessingBackends& backends) {
  configureTranscription(backends.recognition, backends.translation);
  configureVocalSeparation(backends.vocalSeparation);
}

void EditorSession::configureProcessing(ProcessingBackendPair recognition, ProcessingBackendPair translation) {
  checkOpen();
  if (recognition.half() || translation.half()) {
    throw timeline::ArgumentFailure("Each processing backend requires its own model");
  }
  // Runs before anything is assigned, so when the running service refuses the new pairs by
  // throwing, its present configuration stays.
  if (transcriptions_) transcriptions_->checkConfiguration(recognition, translation);
  configureTranscription(recognition, translation);
}

// Created on first use, so calling this has an effect. Code that only wants to look, such as
// processingTask, tests the pointer instead.
EditorBackgroundRemovals& EditorSession::backgroundRemovals() {
  if (!backgroundRemovals_) backgroundRemovals_ = std::make_unique<EditorBackgroundRemovals>(*this);
  return *backgroundRemovals_;
}

EditorSubtitleWorkflows& EditorSession::subtitleWorkflows() {
  if (!subtitleWorkflows_) subtitleWorkflows_ = std::make_unique<EditorSubtitleWorkflows>(*this);
  return *subtitleWorkflows_;
}

// Callers that come while a restore runs share its future, and after a success they get the
// finished one, so the records are read once.
async::SharedFuture<> EditorSession::restoreProcessingTasks() {
  // A failed restore is not kept: the next caller reads the records again.
  if (restoring_.valid() && !restoring_.hasFailed()) return restoring_;
  restoring_ = async::SharedFuture<>::from(restoreTasks());
  return restoring_;
}

async::Task<void> EditorSession::restoreTasks() {
  // The flag is shared, so it can still be read after the session is destroyed. It must be tested
  // after each wait, before the next use of a member.
  const std::shared_ptr<const bool> alive = alive_;
  const auto stopIfDestroyed = [&alive] {
    if (!*alive) throw timeline::StateFailure("Editor session was destroyed while restoring its tasks");
  };
  async::Task<std::vector<Json>> reading = saveSession_.readProcessingTasks();
  const std::vector<Json> records = co_await std::move(reading);
  stopIfDestroyed();
  // Stored tasks need a service to hold them even when no backend is configured, or processingTask
  // could not find them. It starts with empty pairs, and configureTranscription can fill them
  // later.
  if (!transcriptions_ && anyOfKind(records, {"transcription", "translation"})) {
    transcriptions_ = std::make_unique<EditorTranscriptions>(*this, ProcessingBackendPair{}, ProcessingBackendPair{});
  }
  if (!vocalSeparations_ && anyOfKind(records, {"vocal"})) {
    vocalSeparations_ = std::make_unique<EditorVocalSeparations>(*this, ProcessingBackendPair{});
  }
  if (transcriptions_) {
    async::Task<void> restoring = transcriptions_->restore(records);
    co_await std::move(restoring);
    stopIfDestroyed();
  }
  if (vocalSeparations_) {
    async::Task<void> restoring = vocalSeparations_->restore(records);
    co_await std::move(restoring);
    stopIfDestroyed();
  }
  // These last two services are created on demand whatever the records hold. The services are
  // restored one after another, and each gets the full list of records.
  async::Task<void> removals = backgroundRemovals().restore(records);
  co_await std::move(removals);
  stopIfDestroyed();
  async::Task<void> workflows = subtitleWorkflows().restore(records);
  co_await std::move(workflows);
  stopIfDestroyed();
  // Listeners hear once, after all services are restored. If one restore throws, the later ones
  // are not started and no notice goes out.
  notifyListeners();
}

// Looks only in services that exist and creates none, so before the restore a stored task may not
// be found. The first service that knows the id answers.
std::optional<Json> EditorSession::processingTask(const std::string& taskId) const {
  if (backgroundRemovals_) {
    if (auto task = findTask(backgroundRemovals_->taskForms(), taskId)) return task;
  }
  if (transcriptions_) {
    if (auto task = findTask(transcriptions_->transcriptionTasks(), taskId)) return task;
    if (auto task = findTask(transcriptions_->translationTasks(), taskId)) return task;
  }
  if (vocalSeparations_) {
    if (auto task = findTask(vocalSeparations_->taskForms(), taskId)) return task;
  }
  return std::nullopt;
}

async::Task<void> EditorSession::closeProcessingServices() {
  const std::shared_ptr<const bool> alive = alive_;
  co_await subtitleWorkflows().close();
  // A wait can outlive the session. Closing then ends quietly, where restoreTasks would throw,
  // because nothing is left to close through this session.
  if (!*alive) co_return;
  co_await backgroundRemovals().close();
  if (!*alive) co_return;
  if (transcriptions_) co_await transcriptions_->close();
  if (!*alive) co_return;
  if (vocalSeparations_) co_await vocalSeparations_->close();
}

void EditorSession::startClosingProcessingServices() noexcept {
  // The lambda captures nothing on purpose: its parameters are copied into the coroutine's frame,
  // while captures would vanish with the lambda when this function returns.
  const auto start = [](EditorSubtitleWorkflows* a, EditorBackgroundRemovals* b, EditorTranscriptions* t,
                        EditorVocalSeparations* v) -> async::Task<void> {
    // A null pointer is a service that was never created. It is skipped, whereas
    // closeProcessingServices creates the first two just to close them.
    if (a != nullptr) co_await a->close();
    if (b != nullptr) co_await b->close();
    if (t != nullptr) co_await t->close();
    if (v != nullptr) co_await v->close();
  };
  try {
    start(subtitleWorkflows_.get(), backgroundRemovals_.get(), transcriptions_.get(), vocalSeparations_.get()).detach();
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the process; a failed start
    // is reported instead.
    async::reportUncaughtError(std::current_exception());
  }
}

void EditorSession::publishGeneratedMedia(const std::function<LayoutConnectionEditPreview()>& prepare,
                                          const PreparedEditorMedia& media, project::PayloadDocument payload,
                                          const SequenceId& sequence) {
  std::vector<std::pair<PreparedEditorMedia, project::PayloadDocument>> published;
  published.emplace_back(media, std::move(payload));
  publishGeneratedMedia(prepare, std::move(published), sequence);
}

void EditorSession::publishGeneratedMedia(
    const std::function<LayoutConnectionEditPreview()>& prepare,
    std::vector<std::pair<PreparedEditorMedia, project::PayloadDocument>> published, const SequenceId& sequence) {
  checkOpen(sequence);
  // Lists only the ids this call has reserved, so a failure never releases an id held by another
  // publication.
  std::vector<std::string> held;
  // The documents name their types once they are in; before that, nothing may claim their ids.
  const auto release = [&] {
    for (const std::string& id : held) {
      if (!editedPayloads_.contains(id)) heldPayloadTypes_.erase(id);
    }
  };
  try {
    for (const auto& [media, payload] : published) {
      const std::string& id = payload.id();
      (void)timeline::PayloadRef(id);
      // The check also catches a repeat within the list: for p1, p1 the first round holds p1 and
      // the second throws, after which p1 is released.
      if (editedPayloads_.contains(id) || originalPayloads_.contains(id) || heldPayloadTypes_.contains(id)) {
        throw timeline::ArgumentFailure("Payload already exists");
      }
      heldPayloadTypes_.insert_or_assign(id, payload.type());
      // The id is copied, because the payload it comes from is moved away during the commit while
      // the ids are needed afterwards.
      held.push_back(id);
    }
    // Runs once all types are held, so the edit it prepares can already refer to the new payloads.
    // A throw here still releases the ids.
    LayoutConnectionEditPreview preview = prepare();
    try {
      commit(
          [&] {
            (void)layout(sequence);
            const LayoutApplyResult result = preview.commit();
            // Documents and asset addresses join in the same commit as the layout that uses them,
            // and before didPublishLayout. An asset already known gets the new address.
            for (auto& [media, payload] : published) {
              putPayload(std::move(payload));
              assetUris_.insert_or_assign(media.asset.mediaId, media.sourceUri);
            }
            didPublishLayout(sequence, result);
          },
          sequence);
    } catch (...) {
      // The inner handler cancels the edit first; the rethrow then reaches the outer one, which
      // releases the ids.
      preview.cancel();
      throw;
    }
  } catch (...) {
    release();
    throw;
  }
  // After a success every reservation goes, since the stored documents now carry the types.
  for (const std::string& id : held) heldPayloadTypes_.erase(id);
}

}  // namespace velmor::editor
