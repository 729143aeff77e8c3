// A vocal separation task's run: media preparation, the output directory, recovery of published
// output or the worker's separation, the end of every run, and the restore of a task's record.

#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

#include "vocal_separation/vocal_separation_runs.hpp"

namespace velmor::editor::detail {

using native_bridge::ProcessingException;
using native_bridge::ProcessingTaskSignal;
using project::Json;

namespace {

void checkAlive(const std::shared_ptr<const bool>& alive) {
  if (!*alive) throw ProcessingException("interrupted", "Processing host interrupted the task");
}

// Only the worker's own codes are kept; anything else (a media preparation failure too) is
// "processingFailed".
std::string runErrorCode(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProcessingException& e) {
    return e.code();
  } catch (...) {
    return "processingFailed";
  }
}

std::string directoryPath(const std::string& uri) {
  std::string path = native_bridge::processingPathOf(uri);
  if (!path.ends_with('/')) path += '/';
  return path;
}

}  // namespace

ProcessingTaskSignal VocalSeparationRuns::signalOf(bool cancelRequested) const {
  if (cancelRequested) return ProcessingTaskSignal::cancel;
  if (service_.closed_ || session().disposed() || session().closing()) return ProcessingTaskSignal::interrupt;
  return ProcessingTaskSignal::none;
}

void VocalSeparationRuns::checkSessionOpen() const {
  if (session().disposed() || session().closing()) {
    throw CommandRejected("closed", "Project session is closing or closed");
  }
}

async::Worker& VocalSeparationRuns::artifacts() {
  if (!artifacts_) artifacts_ = std::make_unique<async::Worker>(session().executor(), "vocal artifacts");
  return *artifacts_;
}

void VocalSeparationRuns::launch(std::shared_ptr<EditorVocalSeparationTask> task,
                                 async::Task<PreparedEditorMedia> preparation) {
  const native_bridge::WireMap context{{"taskId", task->taskId}, {"timelineId", session().document().id()}};
  native_bridge::withDiagnosticContext(context, [&] { return run(task, std::move(preparation)); }).detach();
}

async::Task<void> VocalSeparationRuns::run(std::shared_ptr<EditorVocalSeparationTask> task,
                                           async::Task<PreparedEditorMedia> preparation) {
  std::exception_ptr failure;
  try {
    auto steps = runSteps(task, std::move(preparation));
    co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  auto ending = finish(task, failure);
  co_await std::move(ending);
}

async::Task<void> VocalSeparationRuns::finish(std::shared_ptr<EditorVocalSeparationTask> task,
                                              std::exception_ptr failure) {
  const std::shared_ptr<const bool> living = alive;
  if (!*living) co_return;
  const Json context{{"taskId", task->taskId}};
  if (failure) {
    session().reportFailure("vocalSeparation", failure, {}, context);
    const std::string code = runErrorCode(failure);
    task->error = code;
    task->status = code == "cancelled"     ? VocalSeparationStatus::cancelled
                   : code == "interrupted" ? VocalSeparationStatus::interrupted
                                           : VocalSeparationStatus::failed;
  }
  std::exception_ptr writeFailure;
  try {
    auto writing = session().saveSession().writeProcessingTask(task->taskId, task->record());
    co_await std::move(writing);
  } catch (...) {
    writeFailure = std::current_exception();
  }
  if (!*living) co_return;
  if (writeFailure) {
    session().reportFailure("vocalSeparation.persist", writeFailure, {}, context);
    task->status = VocalSeparationStatus::failed;
    task->error = "persistenceFailed";
  }
  task->done.fire();
  notify();
}

async::Task<void> VocalSeparationRuns::runSteps(std::shared_ptr<EditorVocalSeparationTask> task,
                                                async::Task<PreparedEditorMedia> preparation) {
  const std::shared_ptr<const bool> living = alive;
  const auto signal = [this, living, task] {
    return *living ? signalOf(task->cancelRequested) : ProcessingTaskSignal::interrupt;
  };
  auto preparing = stopRace(std::move(preparation), task->stopSignal, signal);
  const PreparedEditorMedia media = co_await std::move(preparing);
  checkAlive(living);
  stopCheck(signal());
  if (!media.hasAudio || media.kind == EditorMediaKind::image) {
    throw ProcessingException("noAudio", "Source has no audio");
  }
  const std::optional<std::int64_t> durationMs = media.audioTrackDurationMs(task->command->audioStream());
  if (!durationMs) throw ProcessingException("noAudio", "Selected audio stream is unavailable or empty");
  auto choosing = stopRace(outputDirectory(task, media.sourceUri, *durationMs), task->stopSignal, signal);
  const std::string destination = co_await std::move(choosing);
  checkAlive(living);
  stopCheck(signal());

  task->status = VocalSeparationStatus::running;
  notify();
  const std::string model = *service_.backend_.model;
  native_bridge::VocalSeparationRequest request(
      native_bridge::VocalSeparationFields{.source = media.sourceUri,
                                           .destination = destination,
                                           .model = model,
                                           .audioStream = task->command->audioStream(),
                                           .sourceDurationMs = *durationMs,
                                           .execution = {.threads = task->command->threads()}});
  task->request = Json{{"source", native_bridge::processingPathOf(media.sourceUri)},
                       {"destination", directoryPath(destination)},
                       {"model", native_bridge::processingPathOf(model)},
                       {"sourceDurationMs", *durationMs}};
  auto writing = session().saveSession().writeProcessingTask(task->taskId, task->record());
  co_await std::move(writing);
  checkAlive(living);
  auto separating = separate(task, std::move(request));
  native_bridge::VocalSeparationResult result = co_await std::move(separating);
  checkAlive(living);
  task->result = std::move(result);
  task->status = VocalSeparationStatus::succeeded;
}

async::Task<std::string> VocalSeparationRuns::outputDirectory(std::shared_ptr<EditorVocalSeparationTask> task,
                                                              std::string sourceUri, std::int64_t sourceDurationMs) {
  if (task->request.is_object() && task->request.contains("destination") && task->request["destination"].is_string()) {
    co_return native_bridge::fileUriOf(task->request["destination"].get<std::string>());
  }
  if (task->command->destination()) co_return native_bridge::fileUriOf(*task->command->destination());
  Json key = Json::object();
  key["type"] = "vocalSeparation";
  key["source"] = sourceUri;
  key["model"] = *service_.backend_.model;
  key["audioStream"] = task->command->audioStream();
  key["sourceDurationMs"] = sourceDurationMs;
  auto creating = session().saveSession().createRecoverableArtifactDestination(key.dump());
  co_return co_await std::move(creating);
}

async::Task<native_bridge::VocalSeparationResult> VocalSeparationRuns::separate(
    std::shared_ptr<EditorVocalSeparationTask> task, native_bridge::VocalSeparationRequest request) {
  const std::shared_ptr<const bool> living = alive;
  const native_bridge::VocalSeparationFields& fields = request.fields();
  auto recovering = native_bridge::recoverVocalArtifact(artifacts(), fields.destination, fields.sourceDurationMs);
  std::optional<native_bridge::VocalSeparationResult> result = co_await std::move(recovering);
  checkAlive(living);
  if (result) co_return std::move(*result);
  const std::shared_ptr<native_bridge::VelmorProcessing> backend = service_.backend_.backend;
  auto separating = backend->separateVocals(
      std::move(request),
      [this, living, task](const native_bridge::VocalSeparationProgress& progress) {
        if (!*living || task->status != VocalSeparationStatus::running) return;
        task->progress = progress;
        notify();
      },
      [this, living, task] { return *living ? signalOf(task->cancelRequested) : ProcessingTaskSignal::interrupt; });
  co_return co_await std::move(separating);
}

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
  if (!parseName<VocalSeparationStatus>(status)) {
    throw EditorFormatException("Invalid task record: unknown \"status\" " + status);
  }
  // A stored unfinished or even succeeded status is not trusted: only output that reads back is.
  task->status = status == "cancelled" ? VocalSeparationStatus::cancelled : VocalSeparationStatus::interrupted;
  if (request) {
    const std::shared_ptr<const bool> living = alive;
    const auto recover = [this](const RecordReader& fields) {
      native_bridge::validateProcessingPath(native_bridge::fileUriOf(fields.text("source")));
      return native_bridge::recoverVocalArtifact(artifacts(), native_bridge::fileUriOf(fields.text("destination")),
                                                 fields.integer("sourceDurationMs"));
    };
    auto recovering = recoverPublished(task, *request, recover);
    co_await std::move(recovering);
    if (!*living) co_return;
  }
  task->done.fire();
  table.put(std::move(task));
  table.trimTo(kTaskCap);
}

}  // namespace velmor::editor::detail
