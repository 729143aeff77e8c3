// Subtitle translation tasks: their forms, start with reuse, and the run.

#include "transcription/transcription_runs.hpp"
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor {

using detail::nullable;
using native_bridge::ProcessingTaskSignal;
using project::Json;

namespace {

// Serves both as the stored command and, through commandKey, as the identity by which
// startTranslation finds an earlier task. Each field added here therefore narrows reuse: the same
// subtitles with another thread count already count as a different command.
Json translationCommandForm(const StartSubtitleTranslation& command) {
  Json form = Json::object();
  form["source"] = command.source();
  form["sourceLanguage"] = command.sourceLanguage();
  form["targetLanguage"] = command.targetLanguage();
  form["destination"] = nullable(command.destination());
  form["threads"] = command.threads();
  return form;
}

// The source as a file location; a relative or otherwise unusable path is an argument failure.
std::string sourceUri(const StartSubtitleTranslation& command) {
  // The empty case is tested first because front() on an empty string is undefined. A relative
  // path such as "clip.json" stops here too.
  if (command.source().empty() || command.source().front() != '/') {
    throw native_bridge::WireArgumentError("source", "Processing requires an absolute local file URI",
                                           command.source());
  }
  return native_bridge::fileUriOf(command.source());
}

native_bridge::SubtitleTranslationRequest translationRequest(const StartSubtitleTranslation& command,
                                                             const std::string& destination, const std::string& model) {
  return native_bridge::SubtitleTranslationRequest(
      native_bridge::SubtitleTranslationFields{.source = sourceUri(command),
                                               .destination = destination,
                                               .model = model,
                                               .sourceLanguage = command.sourceLanguage(),
                                               .targetLanguage = command.targetLanguage(),
                                               .execution = {.threads = command.threads()}});
}

void checkTranslationArguments(const StartSubtitleTranslation& command, const std::string& model) {
  try {
    (void)translationRequest(command, native_bridge::fileUriOf(command.destination().value_or("/validation-output")),
                             model);
  } catch (const std::invalid_argument&) {
    throw CommandRejected("invalidArguments", "Invalid translation request");
  }
}

using native_bridge::processingPathOf;

}  // namespace

Json EditorSubtitleTranslationTask::toJson() const {
  Json json = Json::object();
  json["taskId"] = taskId;
  json["source"] = command->source();
  json["status"] = std::string(name(status));
  // A cancelled task is not offered for retry, though a repeated start request still creates a new
  // task from it.
  json["retryAvailable"] = status == TranscriptionStatus::interrupted || status == TranscriptionStatus::failed;
  json["retryInstruction"] =
      "Repeat the original start request to retry an interrupted task; completed artifacts are reused.";
  json["provider"] = "m2m100418m";
  json["sourceLanguage"] = command->sourceLanguage();
  json["targetLanguage"] = command->targetLanguage();
  if (progress) json["progress"] = progress->toJson();
  if (error) json["error"] = *error;
  if (result) {
    // Avoids a doubled separator: "/out" and "/out/" both lead to "/out/subtitles.srt".
    const std::string directory = result->directory.ends_with('/') ? result->directory : result->directory + "/";
    json["result"] = Json{{"cueCount", result->cues.size()},
                          {"translation", processingPathOf(result->json())},
                          {"subtitles", processingPathOf(directory + "subtitles.json")},
                          {"srt", processingPathOf(directory + "subtitles.srt")},
                          {"vtt", processingPathOf(directory + "subtitles.vtt")}};
  }
  return json;
}

// The stored form of the task. Unlike toJson it leaves out progress and result, and keeps the
// request with the destination, which is what a later attempt needs to find the output.
Json EditorSubtitleTranslationTask::record() const {
  Json object = Json::object();
  object["kind"] = "translation";
  object["id"] = taskId;
  object["command"] = translationCommandForm(*command);
  object["status"] = std::string(name(status));
  object["error"] = nullable(error);
  object["request"] = request;
  return object;
}

// Waits for stored tasks to be restored, checks that work may begin, then returns a matching
// succeeded task or records and launches a new one. The new task is returned without waiting for
// its run to finish.
async::Task<std::shared_ptr<EditorSubtitleTranslationTask>> EditorTranscriptions::startTranslation(
    std::shared_ptr<const StartSubtitleTranslation> command, std::optional<std::string> taskId) {
  // Copied before the first wait, because the service may be gone when the coroutine resumes and
  // its members can be used only after this flag has been tested.
  const std::shared_ptr<const bool> alive = runs_->alive_;
  auto restored = session_.restoreProcessingTasks();
  co_await std::move(restored);
  if (!*alive) throw CommandRejected("unavailable", "Subtitle translation is unavailable");
  runs_->checkSessionOpen();
  // Tested after the restore and not before it, since the service may have closed during that
  // wait.
  if (closed_ || !translationAvailable()) {
    throw CommandRejected("unavailable", "Subtitle translation is unavailable");
  }
  // Covers both tables, so a running transcription blocks a translation as well.
  if (runs_->anyUnfinished()) throw CommandRejected("busy", "Another processing task is running");
  checkTranslationArguments(*command, *translation_.model);
  while (runs_->translations.size() >= detail::kTaskCap) runs_->translations.trimTo(detail::kTaskCap - 1);

  const std::string key = detail::commandKey(translationCommandForm(*command));
  const std::string modelPath = processingPathOf(*translation_.model);
  std::shared_ptr<EditorSubtitleTranslationTask> earlier;
  // There is no early exit, so the last match in table order wins over those before it.
  for (const auto& task : runs_->translations.all()) {
    if (detail::commandKey(translationCommandForm(*task->command)) != key) continue;
    // A task whose request was never filled in has no model to compare and matches on its command
    // alone. One that has a request must have used the current model.
    if (task->request.is_object() && task->request.value("model", Json()) != modelPath) continue;
    earlier = task;
  }
  // No unfinished task can get this far, as the "busy" check has already refused, so any other
  // match is a task that ended without success.
  if (earlier && earlier->status == TranscriptionStatus::succeeded) co_return earlier;

  auto task = std::make_shared<EditorSubtitleTranslationTask>();
  task->taskId = taskId.value_or(project::randomUuidV4());
  task->command = command;
  // Carries over the earlier destination. translationDestination then returns the same directory,
  // and the run can pick up output that was published there.
  if (earlier) task->request = earlier->request;
  auto recording = detail::recordNewTask(session_, runs_->translations, task, "translation.start", alive);
  co_await std::move(recording);
  // The recording was another wait, so the flag is tested again before runs_ is used.
  if (!*alive) throw CommandRejected("unavailable", "Subtitle translation is unavailable");
  runs_->launch(task);
  runs_->notify();
  co_return task;
}

namespace detail {

void TranscriptionRuns::launch(std::shared_ptr<EditorSubtitleTranslationTask> task) {
  // As the lambda refers to a parameter, it is valid only until launch returns; translationSteps
  // receives its own copy of the task pointer.
  launchRun(session(), task, RunEnding{.operation = "translation", .alive = alive_},
            [&] { return translationSteps(task); });
}

namespace {

// The task and the model are taken by value so that they live in the coroutine's frame. The
// session is a plain reference and has to outlive the wait.
async::Task<std::string> translationDestination(EditorSession& session,
                                                std::shared_ptr<const EditorSubtitleTranslationTask> owned,
                                                std::string model) {
  const EditorSubtitleTranslationTask& task = *owned;
  // A missing "destination" reads as null, which is not a string, so the choice falls through to
  // the command and then to the key.
  if (task.request.is_object() && task.request.value("destination", Json()).is_string()) {
    co_return native_bridge::fileUriOf(task.request["destination"].get<std::string>());
  }
  if (task.command->destination()) co_return native_bridge::fileUriOf(*task.command->destination());
  // Equal source, model and language pair give an equal key, whatever the thread count.
  Json key = Json::object();
  key["type"] = "subtitleTranslation";
  key["source"] = task.command->source();
  key["model"] = model;
  key["sourceLanguage"] = task.command->sourceLanguage();
  key["targetLanguage"] = task.command->targetLanguage();
  auto creating = session.saveSession().createRecoverableArtifactDestination(key.dump());
  co_return co_await std::move(creating);
}

}  // namespace

// Runs without media preparation, since the source is a subtitle file named by the command. It
// chooses the directory, saves the request, tries published output and calls the backend only if
// none was recovered.
async::Task<void> TranscriptionRuns::translationSteps(std::shared_ptr<EditorSubtitleTranslationTask> task) {
  const std::shared_ptr<const bool> alive = alive_;
  const auto signal = [this, alive, task] {
    return *alive ? signalOf(task->cancelRequested) : ProcessingTaskSignal::interrupt;
  };
  // Copied out of the service at the start, so the directory key, the request and the record all
  // name the same model, also after a wait.
  const std::string model = *service_.translation_.model;
  auto choosing = stopRace(translationDestination(session(), task, model), task->stopSignal, signal);
  const std::string destination = co_await std::move(choosing);
  checkServiceAlive(alive);
  stopCheck(signal());
  task->status = TranscriptionStatus::running;
  notify();
  native_bridge::SubtitleTranslationRequest request = translationRequest(*task->command, destination, model);
  // The model is stored as a path because startTranslation compares it with processingPathOf of
  // the current model.
  task->request = Json{{"source", processingPathOf(request.fields().source)},
                       {"destination", processingPathOf(destination)},
                       {"model", processingPathOf(model)},
                       {"sourceLanguage", task->command->sourceLanguage()},
                       {"targetLanguage", task->command->targetLanguage()}};
  // Saved before any output is looked for or made, so the record names the directory even if the
  // run is cut short.
  auto writing = save(task->taskId, task->record());
  co_await std::move(writing);
  checkServiceAlive(alive);
  auto recovering =
      native_bridge::recoverTranslationArtifact(artifacts(), destination, request.fields().source,
                                                task->command->sourceLanguage(), task->command->targetLanguage());
  std::optional<native_bridge::SubtitleTranslationResult> result = co_await std::move(recovering);
  checkServiceAlive(alive);
  if (!result) {
    const std::shared_ptr<native_bridge::VelmorProcessing> backend = service_.translation_.backend;
    // The request is moved away here; nothing after this call may read its fields.
    auto translating = backend->translateSubtitles(
        std::move(request),
        [this, alive, task](const native_bridge::ProcessingProgress& progress) {
          // Tested before `this` is used, as the backend may report progress after the service has
          // been destroyed.
          if (!*alive) return;
          task->progress = progress;
          notify();
        },
        signal);
    result = co_await std::move(translating);
    checkServiceAlive(alive);
  }
  // Both the recovered and the newly made result arrive here. The result is set before the status,
  // with no wait between them.
  task->result = std::move(result);
  task->status = TranscriptionStatus::succeeded;
}

}  // namespace detail

}  // namespace velmor::editor
