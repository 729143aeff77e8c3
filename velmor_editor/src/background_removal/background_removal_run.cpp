// A background removal task: the start steps, the run (media, output location, the worker, the
// replacement of the clip's media and the save), cancel and the restore of a record.

#include <filesystem>

#include "background_removal/background_removal_runs.hpp"
#include <velmor_editor/workflows/generated_media_replacement.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor::detail {

using native_bridge::ProcessingException;
using native_bridge::ProcessingTaskSignal;
using project::Json;

namespace {

// Called by runSteps between its awaits, so that a stop request ends the run at the next check.
// The exception's code separates a user's cancel from any other stop.
void throwIfStopped(ProcessingTaskSignal signal) {
  if (signal == ProcessingTaskSignal::none) return;
  throw ProcessingException(signal == ProcessingTaskSignal::cancel ? "cancelled" : "interrupted",
                            "Background removal stopped");
}

// Backend and model are not compared: repeating a start under the same ID with another model still
// returns the held task.
bool sameRequest(const BackgroundRemovalTask& a, const BackgroundRemovalTask& b) {
  return a.sequence == b.sequence && a.clipId == b.clipId && a.mediaId == b.mediaId && a.name == b.name;
}

// A restored task has no run behind it, so an unfinished status cannot be kept: a stored "running"
// becomes interrupted. A name that does not parse gives nullopt, which restoreTask turns into an
// exception.
std::optional<BackgroundRemovalStatus> restoredStatus(const std::string& name) {
  const std::optional<BackgroundRemovalStatus> status = parseName<BackgroundRemovalStatus>(name);
  if (!status) return std::nullopt;
  switch (*status) {
    case BackgroundRemovalStatus::succeeded:
    case BackgroundRemovalStatus::failed:
    case BackgroundRemovalStatus::cancelled:
      return status;
    default:
      return BackgroundRemovalStatus::interrupted;
  }
}

}  // namespace

bool BackgroundRemovalRuns::stopping() const { return service_.closed_ || session().disposed() || session().closing(); }

ProcessingTaskSignal BackgroundRemovalRuns::signalOf(const BackgroundRemovalTask& task) const {
  return runSignal(task.cancelRequested, service_.closed_, session());
}

// The task is taken by reference, so the caller must keep it alive until the await ends; runSteps
// and cancelSteps do so through their shared pointers. Nothing of this object is touched after the
// await, so it may be gone by then.
async::Task<void> BackgroundRemovalRuns::save(const BackgroundRemovalTask& task) {
  auto writing = session().saveSession().writeProcessingTask(task.taskId, task.record());
  co_await std::move(writing);
}

std::int64_t BackgroundRemovalRuns::beginWork() {
  const std::int64_t id = nextWork_++;
  pending_.emplace(id, std::make_shared<TaskSignal>());
  return id;
}

// The entry is erased before the signal fires, so a waiter resumed by it no longer finds this work
// pending. The local pointer keeps the signal alive past the erase, and a second call with the
// same number does nothing.
void BackgroundRemovalRuns::finished(std::int64_t work) {
  const auto it = pending_.find(work);
  if (it == pending_.end()) return;
  const std::shared_ptr<TaskSignal> done = it->second;
  pending_.erase(it);
  done->fire();
}

// Waits on a copy of the futures because finished() erases map entries meanwhile. The outer loop
// then looks again, since a start being waited for may have launched a run. The liveness flag
// comes first in the condition, as the object can be destroyed during an await.
async::Task<void> BackgroundRemovalRuns::drain() {
  const std::shared_ptr<const bool> living = alive;
  while (*living && !pending_.empty()) {
    std::vector<async::SharedFuture<>> current;
    for (const auto& [id, done] : pending_) current.push_back(done->future());
    for (const async::SharedFuture<>& done : current) co_await done;
  }
}

async::Task<std::shared_ptr<BackgroundRemovalTask>> BackgroundRemovalRuns::startSteps(
    std::shared_ptr<BackgroundRemovalTask> request, BackgroundRemovalBackend backend, std::string model) {
  const std::shared_ptr<const bool> living = alive;
  // Restoring comes before the table lookups, so an operation ID is also compared with tasks from
  // stored records. Closing can begin during this await, hence the check after it.
  auto restored = session().restoreProcessingTasks();
  co_await std::move(restored);
  if (!*living || stopping()) throw CommandRejected("closed", "Project session is closed");
  if (!backend || model.empty()) throw CommandRejected("unavailable", "Background removal is not configured");
  if (!request->taskId.empty()) {
    // Looked up before the busy test, so repeating the start of the running task returns that task
    // instead of "busy".
    if (const std::shared_ptr<BackgroundRemovalTask> held = table.find(request->taskId)) {
      if (sameRequest(*held, *request)) co_return held;
      throw CommandRejected("operationIdConflict", "Task ID belongs to a different request");
    }
  }
  // No await lies between this test and table.put, so a second start on the same thread cannot
  // pass it in between.
  if (table.anyUnfinished()) throw CommandRejected("busy", "A background removal task is already running");
  if (request->taskId.empty()) request->taskId = project::randomUuidV4();
  const std::shared_ptr<BackgroundRemovalTask> task = request;
  table.put(task);
  // A task whose first record is not written never becomes visible.
  auto writing = writeStartRecord(session(), task->taskId, task->record(), "backgroundRemoval.start", living,
                                  [this, task] { table.remove(task); });
  co_await std::move(writing);
  if (!*living) throw CommandRejected("closed", "Project session is closed");
  table.trimTo(kTaskCap);
  notify();
  launch(task, std::move(backend), std::move(model));
  co_return task;
}

void BackgroundRemovalRuns::launch(std::shared_ptr<BackgroundRemovalTask> task, BackgroundRemovalBackend backend,
                                   std::string model) {
  // Registered while the start that led here still has its own entry pending, so drain() never
  // finds the map empty between a start and its run.
  const std::int64_t work = beginWork();
  // Whatever ends a run the host is leaving counts as its interruption, unless it was cancelled.
  const auto codeOf = [this, task](const std::exception_ptr& failure) {
    return !stopping() || task->cancelRequested ? errorCodeOf(failure) : std::string("interrupted");
  };
  launchRun(session(), task,
            RunEnding{.operation = "backgroundRemoval",
                      .alive = alive,
                      .codeOf = codeOf,
                      .after = [this, work] { finished(work); }},
            [&] { return runSteps(task, std::move(backend), std::move(model)); });
}

async::Task<void> BackgroundRemovalRuns::runSteps(std::shared_ptr<BackgroundRemovalTask> task,
                                                  BackgroundRemovalBackend backend, std::string model) {
  const std::shared_ptr<const bool> living = alive;
  // The flag is read first because signalOf uses this object, which may be gone; a destroyed owner
  // counts as an interrupt. The same function goes to the backend and to the replacement's stop
  // callback.
  const auto signal = [this, living, task] { return *living ? signalOf(*task) : ProcessingTaskSignal::interrupt; };
  throwIfStopped(signal());
  auto preparing = preparedMedia(session(), task->mediaId);
  const PreparedEditorMedia media = co_await std::move(preparing);
  throwIfStopped(signal());
  if (media.kind == EditorMediaKind::audio) throw ProcessingException("invalidMedia", "Source is audio");
  const bool still = media.kind == EditorMediaKind::image;
  // The key is made from type, source, model and clip but not the task ID, so a later run with the
  // same inputs asks for its destination with an identical key.
  Json key = Json::object();
  key["type"] = "backgroundRemoval";
  key["source"] = media.sourceUri;
  key["model"] = model;
  key["clipId"] = task->clipId;
  auto choosing = session().saveSession().createRecoverableArtifactDestination(key.dump());
  const std::string directory = co_await std::move(choosing);
  throwIfStopped(signal());
  std::filesystem::path output = native_bridge::processingPathOf(directory);
  std::filesystem::create_directories(output);
  output /= still ? "foreground.png" : "foreground.mov";

  // Set before the save, so the record written next already says running. The progress callback
  // also depends on it.
  task->status = BackgroundRemovalStatus::running;
  notify();
  const std::string destination = native_bridge::fileUriOf(output.string());
  std::unique_ptr<native_bridge::NativeProcessingRequest> request;
  if (still) {
    request = std::make_unique<native_bridge::RemoveBackgroundRequest>(media.sourceUri, destination, model);
  } else {
    request = std::make_unique<native_bridge::RemoveVideoBackgroundRequest>(media.sourceUri, destination, model);
  }
  auto writing = save(*task);
  co_await std::move(writing);
  throwIfStopped(signal());
  auto executing = backend(
      *request,
      [this, living, task](const native_bridge::ProcessingProgress& progress) {
        // Drops late progress: once a cancel has set cancelling, or the run has moved on to
        // applying, a report no longer changes the task.
        if (!*living || task->status != BackgroundRemovalStatus::running) return;
        task->progress = progress;
        notify();
      },
      signal);
  const native_bridge::ProcessingResult result = co_await std::move(executing);
  // Any other kind of result leaves this pointer null and fails the run, since there would be no
  // file to put into the clip.
  const auto* artifact = std::get_if<native_bridge::ProcessingArtifactResult>(&result);
  if (artifact == nullptr) throw ProcessingException("invalidResult", "Background removal did not publish an artifact");
  // A cancel that arrived while the backend was finishing must be caught here, or the next line
  // would overwrite its cancelling status with applying.
  throwIfStopped(signal());

  task->status = BackgroundRemovalStatus::applying;
  notify();
  auto applying = save(*task);
  co_await std::move(applying);
  // No throwIfStopped follows the save above, so a stop requested from then on reaches the
  // replacement through this callback. The new name gets the same extension as the output file.
  auto replacing = EditorGeneratedMediaReplacement::replaceClipWithGeneratedMedia(
      session(), task->sequence, task->clipId, task->mediaId, native_bridge::processingPathOf(artifact->uri),
      foregroundName(task->name, still), [signal] { return signal() != ProcessingTaskSignal::none; });
  (void)co_await std::move(replacing);
  // Success is set only after the flush returns; if it throws, the task never gets that status. A
  // record still saying applying would be restored as interrupted.
  auto flushing = session().flush();
  co_await std::move(flushing);
  task->status = BackgroundRemovalStatus::succeeded;
}

// Only marks the task; the run stops when it next reads signalOf. The flag is set before the save,
// so the run can see it while the record is being written. An unknown or already ended task is
// left as it is.
async::Task<void> BackgroundRemovalRuns::cancelSteps(std::string taskId) {
  const std::shared_ptr<const bool> living = alive;
  const std::shared_ptr<BackgroundRemovalTask> task = table.find(taskId);
  if (!task || task->terminal()) co_return;
  task->cancelRequested = true;
  task->status = BackgroundRemovalStatus::cancelling;
  auto writing = save(*task);
  co_await std::move(writing);
  if (*living) notify();
}

// Reads the keys that BackgroundRemovalTask::record writes. Progress is not among them, so a
// restored task has none.
void BackgroundRemovalRuns::restoreTask(const Json& record) {
  const RecordReader read(record);
  auto task = std::make_shared<BackgroundRemovalTask>(
      BackgroundRemovalTask{.taskId = read.text("id"),
                            .sequence = timeline::SequenceId(read.text("sequence")),
                            .clipId = read.text("clipId"),
                            .mediaId = read.text("mediaId"),
                            .name = read.text("name")});
  const std::string status = read.text("status");
  const std::optional<BackgroundRemovalStatus> restored = restoredStatus(status);
  if (!restored) throw EditorFormatException("Invalid task record: unknown \"status\" " + status);
  task->status = *restored;
  task->error = read.optionalText("error");
  table.put(std::move(task));
  table.trimTo(kTaskCap);
}

}  // namespace velmor::editor::detail
