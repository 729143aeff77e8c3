// A vocal separation task's run: media preparation, the output directory, recovery of published
// output or the worker's separation; and the restore of a task's record.

#include "vocal_separation/vocal_separation_runs.hpp"
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::editor::detail {

using native_bridge::ProcessingException;
using native_bridge::ProcessingTaskSignal;
using project::Json;

namespace {

// Only the worker's own codes are kept; anything else (a media preparation failure too) is
// "processingFailed".
std::string runErrorCode(const std::exception_ptr& failure) {
  // Rethrowing is how the type behind an exception_ptr is found, so the pointer must not be null.
  try {
    std::rethrow_exception(failure);
  } catch (const ProcessingException& e) {
    return e.code();
  } catch (...) {
    return "processingFailed";
  }
}

// Gives the path one form, with a trailing slash: "/out" and "/out/" are both recorded as "/out/".
std::string directoryPath(const std::string& uri) {
  std::string path = native_bridge::processingPathOf(uri);
  if (!path.ends_with('/')) path += '/';
  return path;
}

}  // namespace

ProcessingTaskSignal VocalSeparationRuns::signalOf(bool cancelRequested) const {
  return runSignal(cancelRequested, service_.closed_, session());
}

void VocalSeparationRuns::checkSessionOpen() const { detail::checkSessionOpen(session()); }

async::Worker& VocalSeparationRuns::artifacts() { return lazyWorker(artifacts_, session(), "vocal artifacts"); }

void VocalSeparationRuns::launch(std::shared_ptr<EditorVocalSeparationTask> task,
                                 async::Task<PreparedEditorMedia> preparation) {
  // runErrorCode is handed over here so that a failed run gets its code from the exception. The
  // lambda holds references to the parameters and must be called before launch returns.
  launchRun(session(), task, RunEnding{.operation = "vocalSeparation", .alive = alive, .codeOf = runErrorCode},
            [&] { return runSteps(task, std::move(preparation)); });
}

// Carries the task through audio preparation, choice of directory, saving of the request and
// separation. An exception at any step leaves before the task is marked as succeeded.
async::Task<void> VocalSeparationRuns::runSteps(std::shared_ptr<EditorVocalSeparationTask> task,
                                                async::Task<PreparedEditorMedia> preparation) {
  // A shared copy that stays readable after the object is gone. The signal then reports an
  // interrupt without touching `this`.
  const std::shared_ptr<const bool> living = alive;
  const auto signal = [this, living, task] {
    return *living ? signalOf(task->cancelRequested) : ProcessingTaskSignal::interrupt;
  };
  auto preparing =
      preparedAudio(std::move(preparation), task->stopSignal, signal, living, task->command->audioStream());
  const PreparedAudio prepared = co_await std::move(preparing);
  const PreparedEditorMedia& media = prepared.media;
  const std::int64_t durationMs = prepared.durationMs;
  auto choosing = stopRace(outputDirectory(task, media.sourceUri, durationMs), task->stopSignal, signal);
  const std::string destination = co_await std::move(choosing);
  // Liveness comes first, because signal() and the members used from here on need the object. The
  // signal is read again so that a stop requested during the wait is seen before the status
  // becomes running.
  checkServiceAlive(living);
  stopCheck(signal());

  // Set before separate is called, since its progress callback ignores reports for a task that is
  // not running.
  task->status = VocalSeparationStatus::running;
  notify();
  // One copy serves both the request and the record, so the two cannot name different models.
  const std::string model = *service_.backend_.model;
  native_bridge::VocalSeparationRequest request(
      native_bridge::VocalSeparationFields{.source = media.sourceUri,
                                           .destination = destination,
                                           .model = model,
                                           .audioStream = task->command->audioStream(),
                                           .sourceDurationMs = durationMs,
                                           .execution = {.threads = task->command->threads()}});
  task->request = Json{{"source", native_bridge::processingPathOf(media.sourceUri)},
                       {"destination", directoryPath(destination)},
                       {"model", native_bridge::processingPathOf(model)},
                       {"sourceDurationMs", durationMs}};
  // Written before separation starts. A restored record can then lead back to the directory, and
  // restoreTask needs its source, destination and duration to recover the output.
  auto writing = session().saveSession().writeProcessingTask(task->taskId, task->record());
  co_await std::move(writing);
  checkServiceAlive(living);
  auto separating = separate(task, std::move(request));
  native_bridge::VocalSeparationResult result = co_await std::move(separating);
  checkServiceAlive(living);
  task->result = std::move(result);
  task->status = VocalSeparationStatus::succeeded;
}

// A destination already in the task's request wins over the command's, and a keyed directory is
// created only when neither exists. The parameters are values because the coroutine may outlive
// the caller's variables.
async::Task<std::string> VocalSeparationRuns::outputDirectory(std::shared_ptr<EditorVocalSeparationTask> task,
                                                              std::string sourceUri, std::int64_t sourceDurationMs) {
  if (task->request.is_object() && task->request.contains("destination") && task->request["destination"].is_string()) {
    co_return native_bridge::fileUriOf(task->request["destination"].get<std::string>());
  }
  if (task->command->destination()) co_return native_bridge::fileUriOf(*task->command->destination());
  // Another stream, model or duration gives another key, while the thread count is left out and
  // does not affect it.
  Json key = Json::object();
  key["type"] = "vocalSeparation";
  key["source"] = sourceUri;
  key["model"] = *service_.backend_.model;
  key["audioStream"] = task->command->audioStream();
  key["sourceDurationMs"] = sourceDurationMs;
  auto creating = session().saveSession().createRecoverableArtifactDestination(key.dump());
  co_return co_await std::move(creating);
}

// Returns output already published at the destination if it can be recovered for this duration,
// and otherwise has the backend separate the vocals.
async::Task<native_bridge::VocalSeparationResult> VocalSeparationRuns::separate(
    std::shared_ptr<EditorVocalSeparationTask> task, native_bridge::VocalSeparationRequest request) {
  const std::shared_ptr<const bool> living = alive;
  // Points into the request and is therefore used only before the request is moved into the
  // backend call.
  const native_bridge::VocalSeparationFields& fields = request.fields();
  auto recovering = native_bridge::recoverVocalArtifact(artifacts(), fields.destination, fields.sourceDurationMs);
  std::optional<native_bridge::VocalSeparationResult> result = co_await std::move(recovering);
  checkServiceAlive(living);
  if (result) co_return std::move(*result);
  // Holding the backend by shared pointer keeps it in existence until the awaited call ends, even
  // without the service.
  const std::shared_ptr<native_bridge::VelmorProcessing> backend = service_.backend_.backend;
  auto separating = backend->separateVocals(
      std::move(request),
      [this, living, task](const native_bridge::VocalSeparationProgress& progress) {
        // The order matters: the flag is read before anything that belongs to the object. Reports
        // that come after the task has left the running state are dropped.
        if (!*living || task->status != VocalSeparationStatus::running) return;
        task->progress = progress;
        notify();
      },
      [this, living, task] { return *living ? signalOf(task->cancelRequested) : ProcessingTaskSignal::interrupt; });
  co_return co_await std::move(separating);
}

// Rebuilds a finished table entry from its stored record. The task starts as cancelled or
// interrupted, and recoverPublished is then given the chance to bring back its output. No run is
// launched here.
async::Task<void> VocalSeparationRuns::restoreTask(const Json& record) {
  const RecordReader read(record);
  auto task = std::make_shared<EditorVocalSeparationTask>();
  task->taskId = read.text("id");
  const RecordReader command(read.object("command"), "command");
  task->command =
      std::make_shared<const StartVocalSeparation>(command.text("mediaId"), command.optionalText("destination"),
                                                   command.integer("audioStream"), command.integer("threads"));
  const std::optional<Json> request = read.optionalObject("request");
  const std::string status = read.text("status");
  // The parsed value is not kept; the call only refuses names outside the known set, so a damaged
  // record fails with an error and does not pass as interrupted.
  if (!parseName<VocalSeparationStatus>(status)) {
    throw EditorFormatException("Invalid task record: unknown \"status\" " + status);
  }
  // A stored unfinished or even succeeded status is not trusted: only output that reads back is.
  task->status = status == "cancelled" ? VocalSeparationStatus::cancelled : VocalSeparationStatus::interrupted;
  // Without a request no directory is known, so there is nothing to read back and the task keeps
  // the status set above.
  if (request) {
    const std::shared_ptr<const bool> living = alive;
    const auto recover = [this](const RecordReader& fields) {
      // The source plays no part in the recovery itself, but its path is still validated before
      // the output is read.
      native_bridge::validateProcessingPath(native_bridge::fileUriOf(fields.text("source")));
      return native_bridge::recoverVocalArtifact(artifacts(), native_bridge::fileUriOf(fields.text("destination")),
                                                 fields.integer("sourceDurationMs"));
    };
    auto recovering = recoverPublished(task, *request, recover);
    co_await std::move(recovering);
    // The object went away during the wait, so the table can no longer be touched and the restore
    // ends without an error.
    if (!*living) co_return;
  }
  // A restored task has no run that would fire this later, so it is fired before the task becomes
  // visible in the table; otherwise a wait on it would not end.
  task->done.fire();
  table.put(std::move(task));
  // Trimmed after each insertion, so restoring a long list of records keeps the table within the
  // cap at every step.
  table.trimTo(kTaskCap);
}

}  // namespace velmor::editor::detail
