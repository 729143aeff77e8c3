// The background removal service's own operations: configuration, start with its operation id,
// cancel, the lookups, restore, close and the task forms.

#include <algorithm>

#include "background_removal/background_removal_runs.hpp"
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

using detail::nullable;
using project::Json;

// The returned function shares ownership of the processing object, which therefore lives at least
// as long as any copy of the backend.
BackgroundRemovalBackend backgroundRemovalBackendOf(std::shared_ptr<native_bridge::VelmorProcessing> processing) {
  return [processing](const native_bridge::NativeProcessingRequest& request,
                      native_bridge::ProcessingProgressCallback onProgress,
                      native_bridge::ProcessingTaskSignalCallback taskSignal) {
    return processing->execute(request, std::move(onProgress), std::move(taskSignal));
  };
}

// Every status not listed here, cancelling and applying included, counts as unfinished, so
// runningCount still includes the task and configure is refused.
bool BackgroundRemovalTask::terminal() const noexcept {
  return status == BackgroundRemovalStatus::succeeded || status == BackgroundRemovalStatus::failed ||
         status == BackgroundRemovalStatus::cancelled || status == BackgroundRemovalStatus::interrupted;
}

// The progress key appears only once a report has arrived, so readers must accept its absence.
Json BackgroundRemovalTask::toJson() const {
  Json json = Json::object();
  json["taskId"] = taskId;
  json["sequenceId"] = sequence.value();
  json["clipId"] = clipId;
  json["mediaId"] = mediaId;
  json["name"] = name;
  json["status"] = std::string(editor::name(status));
  json["error"] = nullable(error);
  if (progress) {
    json["progress"] = Json{{"stage", progress->stage}, {"completed", progress->completed}, {"total", progress->total}};
  }
  return json;
}

// The stored form, with different ID keys from toJson. restoreTask reads these keys back, and the
// kind is the string restore() passes to restoreRecords, so a rename has to be made on both sides.
Json BackgroundRemovalTask::record() const {
  Json object = Json::object();
  object["kind"] = "backgroundRemoval";
  object["id"] = taskId;
  object["sequence"] = sequence.value();
  object["clipId"] = clipId;
  object["mediaId"] = mediaId;
  object["name"] = name;
  object["status"] = std::string(editor::name(status));
  object["error"] = nullable(error);
  return object;
}

std::string foregroundName(const std::string& name, bool still) {
  std::string stem = name;
  // The last extension: a final "." followed by at least one character other than ".".
  const std::size_t dot = stem.rfind('.');
  // "shot.take2.mp4" as a video becomes "shot.take2-foreground.mov". A name ending in a dot is not
  // cut: "clip." as a still becomes "clip.-foreground.png".
  if (dot != std::string::npos && dot + 1 < stem.size()) stem.erase(dot);
  return stem + "-foreground" + (still ? ".png" : ".mov");
}

EditorBackgroundRemovals::EditorBackgroundRemovals(EditorSession& session)
    : session_(session), runs_(std::make_unique<detail::BackgroundRemovalRuns>(*this)) {}

EditorBackgroundRemovals::~EditorBackgroundRemovals() = default;

// Passing no model leaves the service unconfigured: a later start that brings no model of its own
// is refused as unavailable.
void EditorBackgroundRemovals::configure(BackgroundRemovalBackend backend, std::optional<std::string> model) {
  if (runs_->stopping()) throw CommandRejected("closed", "Session is closed");
  if (runningCount() > 0) throw CommandRejected("busy", "Wait for background removal before changing its backend");
  backend_ = std::move(backend);
  model_ = std::move(model);
}

async::Task<std::shared_ptr<BackgroundRemovalTask>> EditorBackgroundRemovals::start(std::string clipId,
                                                                                    std::string mediaId,
                                                                                    std::string name,
                                                                                    timeline::SequenceId sequence,
                                                                                    BackgroundRemovalStart options) {
  // Refuses at once when already closed; startSteps tests again after its first await, because
  // closing can begin in between.
  if (runs_->stopping()) throw CommandRejected("closed", "Session is closed");
  auto request =
      std::make_shared<BackgroundRemovalTask>(BackgroundRemovalTask{.taskId = options.operationId.value_or(""),
                                                                    .sequence = std::move(sequence),
                                                                    .clipId = std::move(clipId),
                                                                    .mediaId = std::move(mediaId),
                                                                    .name = std::move(name)});
  // A backend or model given with the call takes precedence over the configured one, each
  // independently of the other.
  BackgroundRemovalBackend backend = options.backend ? std::move(options.backend) : backend_;
  std::string model = options.model ? *options.model : model_.value_or("");
  // With no model from either place, the cleared backend makes startSteps answer "unavailable".
  if (!options.model && !model_) backend = nullptr;
  // The flag is copied because the service can be destroyed during the await; afterwards the runs
  // reference may be used only while the flag is true.
  const std::shared_ptr<const bool> alive = runs_->alive;
  detail::BackgroundRemovalRuns& runs = *runs_;
  // Registered before the first await, so a close() that begins during the start waits for it.
  const std::int64_t work = runs.beginWork();
  std::exception_ptr failure;
  std::shared_ptr<BackgroundRemovalTask> task;
  try {
    auto steps = runs.startSteps(request, std::move(backend), std::move(model));
    task = co_await std::move(steps);
  } catch (...) {
    // The exception is held so that finished() runs on the failing path too; otherwise the entry
    // would stay pending and drain() would wait on it without end.
    failure = std::current_exception();
  }
  if (*alive) runs.finished(work);
  if (failure) std::rethrow_exception(failure);
  co_return task;
}

async::Task<void> EditorBackgroundRemovals::cancel(std::string taskId) {
  // Tests only this service's own flag, so unlike start, a cancel is still accepted while the
  // session is closing. The lookup after it is made for its exception on an unknown ID.
  if (closed_) throw CommandRejected("closed", "Task service is closed");
  (void)task(taskId);
  const std::shared_ptr<const bool> alive = runs_->alive;
  detail::BackgroundRemovalRuns& runs = *runs_;
  const std::int64_t work = runs.beginWork();
  std::exception_ptr failure;
  try {
    auto steps = runs.cancelSteps(std::move(taskId));
    co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) runs.finished(work);
  if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<BackgroundRemovalTask> EditorBackgroundRemovals::task(const std::string& taskId) const {
  std::shared_ptr<BackgroundRemovalTask> task = runs_->table.find(taskId);
  if (!task) throw CommandRejected("missingTask", "Background removal task does not exist");
  return task;
}

// Returns the live table rather than a copy, so later starts, restores and trims show through the
// reference.
const std::vector<std::shared_ptr<BackgroundRemovalTask>>& EditorBackgroundRemovals::tasks() const noexcept {
  return runs_->table.all();
}

std::vector<Json> EditorBackgroundRemovals::taskForms() const {
  std::vector<Json> list;
  for (const auto& task : runs_->table.all()) list.push_back(task->toJson());
  return list;
}

std::int64_t EditorBackgroundRemovals::runningCount() const {
  return std::ranges::count_if(runs_->table.all(), [](const auto& task) { return !task->terminal(); });
}

// The reader refers to the local runs reference, and the records are held by value, so both last
// in this coroutine until the await below ends.
async::Task<void> EditorBackgroundRemovals::restore(std::vector<Json> records) {
  const auto skipped = detail::skippedRecordReporter(session_, "restoreProcessingTasks");
  detail::BackgroundRemovalRuns& runs = *runs_;
  const auto read = [&runs](const Json& record) -> async::Task<void> {
    runs.restoreTask(record);
    co_return;
  };
  auto restoring = detail::restoreRecords(records, "backgroundRemoval", read, skipped);
  co_await std::move(restoring);
}

async::Task<void> EditorBackgroundRemovals::close() {
  // Set before draining, so new starts and cancels are refused and signalOf passes the closed
  // state on to active runs. In the other order, work could still be added while close waits.
  closed_ = true;
  auto draining = runs_->drain();
  co_await std::move(draining);
}

}  // namespace velmor::editor
