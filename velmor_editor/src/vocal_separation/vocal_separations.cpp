// The vocal separation service's own operations: configuration, starting and reusing a task, the
// lookups, cancel, restore, close and the task forms.

#include <algorithm>

#include "vocal_separation/vocal_separation_runs.hpp"
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor {

using detail::nullable;
using project::Json;

namespace {

// Goes into each task form whatever the status, so the text alone does not mean that a retry is
// possible; retryAvailable says that.
constexpr const char* kVocalRetryInstruction =
    "Repeat the original start request to retry; completed artifacts are reused.";

using native_bridge::processingPathOf;

// A throw-away request: its constructor holds the argument rules.
void checkArguments(const StartVocalSeparation& command, const std::string& model) {
  // The destination, model, audio stream and thread count come from the caller or the configured
  // backend; the source and the duration are constants. An absent destination is replaced by a
  // fixed path, so that leaving it out passes the same rules.
  try {
    (void)native_bridge::VocalSeparationRequest(native_bridge::VocalSeparationFields{
        .source = "file:///validation",
        .destination = native_bridge::fileUriOf(command.destination().value_or("/validation-output")),
        .model = model,
        .audioStream = command.audioStream(),
        .sourceDurationMs = 1,
        .execution = {.threads = command.threads()}});
  } catch (const std::invalid_argument&) {
    // The constructor's own message is dropped: callers get one code and one text whichever
    // argument was refused.
    throw CommandRejected("invalidArguments", "Invalid separation request");
  }
}

// The last kept task of the same command whose request, if any, used this model.
std::shared_ptr<EditorVocalSeparationTask> sameRequest(const detail::TaskTable<EditorVocalSeparationTask>& table,
                                                       const StartVocalSeparation& command,
                                                       const std::string& modelPath) {
  // The command form has no model in it, so the key alone would match a task made with another
  // model; the request's model is compared separately below.
  const std::string key = detail::commandKey(vocalCommandForm(command));
  std::shared_ptr<EditorVocalSeparationTask> found;
  for (const auto& task : table.all()) {
    if (detail::commandKey(vocalCommandForm(*task->command)) != key) continue;
    // A task whose request is not an object yet matches on the command alone. An object without a
    // "model" gives null here, which differs from the path, so that task is passed over.
    if (task->request.is_object() && task->request.value("model", Json()) != modelPath) continue;
    // The loop goes on after a match, so a later task in table order replaces an earlier one.
    found = task;
  }
  return found;
}

}  // namespace

// The form serves twice: record() stores it and sameRequest() builds its key from it. A field
// added here therefore also decides which tasks count as the same request.
Json vocalCommandForm(const StartVocalSeparation& command) {
  Json form = Json::object();
  form["mediaId"] = command.mediaId();
  form["destination"] = nullable(command.destination());
  form["audioStream"] = command.audioStream();
  form["threads"] = command.threads();
  return form;
}

// The pointer leads into managedMedia itself and must not be kept across a change of that
// container. A stem without managed media gives null.
const PreparedEditorMedia* EditorVocalSeparationTask::managed(VocalStem stem) const noexcept {
  const auto it = std::ranges::find_if(managedMedia, [stem](const auto& entry) { return entry.first == stem; });
  return it != managedMedia.end() ? &it->second : nullptr;
}

// Progress, error and result appear as keys just when they are set, whereas record() writes an
// absent error as null.
Json EditorVocalSeparationTask::toJson() const {
  Json json = Json::object();
  json["taskId"] = taskId;
  json["mediaId"] = command->mediaId();
  json["status"] = std::string(name(status));
  json["retryAvailable"] = status == VocalSeparationStatus::interrupted || status == VocalSeparationStatus::failed;
  json["retryInstruction"] = kVocalRetryInstruction;
  json["provider"] = "melBand";
  json["audioStream"] = command->audioStream();
  if (progress) {
    json["progress"] = Json{{"stage", progress->stage}, {"completed", progress->completed}, {"total", progress->total}};
  }
  if (error) json["error"] = *error;
  if (result) {
    Json managedIds = Json::object();
    for (const auto& [stem, media] : managedMedia) managedIds[std::string(name(stem))] = media.asset.mediaId;
    json["result"] = Json{{"durationMs", result->durationMs},
                          {"vocals", processingPathOf(result->vocals())},
                          {"instrumental", processingPathOf(result->instrumental())},
                          {"manifest", processingPathOf(result->manifest())},
                          {"managedMedia", managedIds}};
  }
  return json;
}

// The "kind" written here is the one restore() asks for, so the two strings must stay equal or
// stored tasks are no longer picked up.
Json EditorVocalSeparationTask::record() const {
  Json object = Json::object();
  object["kind"] = "vocal";
  object["id"] = taskId;
  object["command"] = vocalCommandForm(*command);
  object["status"] = std::string(name(status));
  object["error"] = nullable(error);
  object["request"] = request;
  return object;
}

// The runs get *this before the service is fully built; their constructor stores the reference and
// does nothing else with it.
EditorVocalSeparations::EditorVocalSeparations(EditorSession& session, ProcessingBackendPair backend)
    : session_(session), backend_(std::move(backend)), runs_(std::make_unique<detail::VocalSeparationRuns>(*this)) {}

// Defined here, where VocalSeparationRuns is a complete type. Its destructor sets the liveness
// flag to false, which a start() still suspended then reads.
EditorVocalSeparations::~EditorVocalSeparations() = default;

const std::vector<std::shared_ptr<EditorVocalSeparationTask>>& EditorVocalSeparations::tasks() const noexcept {
  return runs_->table.all();
}

std::vector<Json> EditorVocalSeparations::taskForms() const {
  std::vector<Json> list;
  for (const auto& task : runs_->table.all()) list.push_back(task->toJson());
  return list;
}

// An unchanged backend passes even while a task runs; a different one is refused until no task is
// unfinished.
void EditorVocalSeparations::checkConfiguration(const ProcessingBackendPair& backend) const {
  runs_->checkSessionOpen();
  if (closed_) throw CommandRejected("closed", "Vocal separation service is closed");
  if (backend == backend_) return;
  if (runs_->table.anyUnfinished()) throw CommandRejected("busy", "Wait for vocal tasks before changing models");
}

void EditorVocalSeparations::configure(ProcessingBackendPair backend) {
  checkConfiguration(backend);
  backend_ = std::move(backend);
}

async::Task<std::shared_ptr<EditorVocalSeparationTask>> EditorVocalSeparations::start(
    std::shared_ptr<const StartVocalSeparation> command, std::optional<std::string> taskId) {
  // The coroutine keeps its own share of the flag, so it can still read it after the service is
  // gone. After each await the flag has to be tested before any member is touched.
  const std::shared_ptr<const bool> alive = runs_->alive;
  auto restored = session_.restoreProcessingTasks();
  co_await std::move(restored);
  if (!*alive) throw CommandRejected("closed", "Vocal separation service is closed");
  // These checks follow the await because the session, the service and the table may have changed
  // meanwhile. No further suspension comes before recordNewTask is called.
  runs_->checkSessionOpen();
  if (!available()) throw CommandRejected("unavailable", "Vocal separation model is unavailable");
  if (closed_) throw CommandRejected("closed", "Vocal separation service is closed");
  if (runs_->table.anyUnfinished()) throw CommandRejected("busy", "A vocal separation is already running");
  // Leaves one place for the new task. Trimming comes before the search below, so a task dropped
  // here can no longer be reused.
  runs_->table.trimTo(detail::kTaskCap - 1);
  checkArguments(*command, *backend_.model);

  const std::shared_ptr<EditorVocalSeparationTask> earlier =
      sameRequest(runs_->table, *command, processingPathOf(*backend_.model));
  // A finished result is handed back as it is: no new task is recorded, and a taskId given by the
  // caller goes unused.
  if (earlier && earlier->status == VocalSeparationStatus::succeeded) co_return earlier;

  auto task = std::make_shared<EditorVocalSeparationTask>();
  task->taskId = taskId.value_or(project::randomUuidV4());
  task->command = command;
  // An earlier task that did not succeed passes its request on, while the new task still gets an
  // id of its own.
  if (earlier) task->request = earlier->request;
  auto recording = detail::recordNewTask(session_, runs_->table, task, "vocalSeparation.start", alive);
  co_await std::move(recording);
  if (!*alive) throw CommandRejected("closed", "Vocal separation service is closed");
  // The run is launched after the task has been recorded, and it is not awaited: the caller gets
  // the task back without waiting for the separation.
  runs_->launch(task, detail::preparedMedia(session_, command->mediaId()));
  runs_->notify();
  co_return task;
}

std::shared_ptr<EditorVocalSeparationTask> EditorVocalSeparations::task(const std::string& taskId) const {
  std::shared_ptr<EditorVocalSeparationTask> task = runs_->table.find(taskId);
  if (!task) throw CommandRejected("missingTask", "Vocal separation task does not exist");
  return task;
}

void EditorVocalSeparations::cancel(const std::string& taskId) { detail::requestCancel(*task(taskId), session_); }

// The closed flag is set before anything is awaited, so a start() suspended in its restore step is
// refused when it resumes. Then close waits for each future that stopForClose collected.
async::Task<void> EditorVocalSeparations::close() {
  closed_ = true;
  std::vector<async::SharedFuture<>> waiting;
  detail::stopForClose(runs_->table.all(), waiting);
  for (const async::SharedFuture<>& done : waiting) co_await done;
}

async::Task<void> EditorVocalSeparations::restore(std::vector<Json> records) {
  const auto skipped = detail::skippedRecordReporter(session_, "restoreProcessingTasks");
  detail::VocalSeparationRuns& runs = *runs_;
  auto restoring =
      detail::restoreRecords(records, "vocal", [&runs](const Json& r) { return runs.restoreTask(r); }, skipped);
  co_await std::move(restoring);
}

}  // namespace velmor::editor
