// The transcription service's own operations: configuration, starting and reusing a task, the
// lookups, cancel, close and the task forms.

#include <algorithm>

#include "transcription/transcription_runs.hpp"
#include <velmor_editor/session/processing_services.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

using detail::nullable;
using native_bridge::TranscriptionCue;
using project::Json;

namespace {

// Accepts, refuses and looks up transcription requests, while TranscriptionRuns keeps the task
// tables and launches the runs. start waits for restored tasks, checks the service state and the
// arguments, returns a succeeded task of the same request if there is one, and otherwise records a
// new task before launching it. The command form and record written here are what restore reads
// back later, so both sides have to agree on the keys. close sets closed_, after which starts and
// configuration changes are refused.
constexpr const char* kRetryInstruction =
    "Repeat the original start request to retry an interrupted task; completed artifacts are reused.";
// Limits the cues in a reply, not those kept: with 250 cues the list holds the first 200 and the
// truncated flag is true, with exactly 200 it is false.
constexpr std::size_t kCuePreview = 200;

Json cueList(const std::vector<TranscriptionCue>& cues) {
  Json list = Json::array();
  const std::size_t count = std::min(cues.size(), kCuePreview);
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(Json{{"startMs", cues[i].startMs}, {"endMs", cues[i].endMs}, {"text", cues[i].text}});
  }
  return list;
}

Json progressJson(const native_bridge::ProcessingProgress& progress) {
  return Json{{"stage", progress.stage}, {"completed", progress.completed}, {"total", progress.total}};
}

// Cancelled and succeeded tasks are left out, so toJson offers a retry just for work that stopped
// against the user's wish.
bool retryable(TranscriptionStatus status) {
  return status == TranscriptionStatus::interrupted || status == TranscriptionStatus::failed;
}

using native_bridge::processingPathOf;

// Both or neither of backend and model may be set; half a pair is an error of the configuring
// code, hence an argument failure and not a rejected command.
void checkPair(const ProcessingBackendPair& pair) {
  if (pair.half()) throw timeline::ArgumentFailure("Each processing backend requires its own model");
}

// A throw-away request: its constructor holds the argument rules.
void checkTranscriptionArguments(const StartTranscription& command, const std::string& model) {
  // The source, the duration of 1 and the fallback destination merely satisfy the constructor, so
  // a failure here points at the caller's destination, language, stream or threads, or at the
  // model.
  try {
    (void)native_bridge::AudioTranscriptionRequest(native_bridge::AudioTranscriptionFields{
        .source = "file:///validation",
        .destination = native_bridge::fileUriOf(command.destination().value_or("/validation-output")),
        .model = model,
        .language = command.language(),
        .audioStream = command.audioStream(),
        .sourceDurationMs = 1,
        .execution = {.threads = command.threads()}});
  } catch (const std::invalid_argument&) {
    throw CommandRejected("invalidArguments", "Invalid transcription request");
  }
}

}  // namespace

// Serves as the saved command and also as the comparison key in sameRequest, so a field added here
// changes which requests count as equal. Absent options are written as null, not left out.
Json transcriptionCommandForm(const StartTranscription& command) {
  Json form = Json::object();
  form["mediaId"] = command.mediaId();
  form["clipId"] = nullable(command.clipId());
  form["destination"] = nullable(command.destination());
  form["language"] = command.language();
  form["audioStream"] = command.audioStream();
  form["threads"] = command.threads();
  return form;
}

// The inverse of transcriptionCommandForm; a key changed in one has to change in the other, or
// saved tasks stop loading.
std::shared_ptr<const StartTranscription> transcriptionCommandFrom(const Json& form) {
  const detail::RecordReader read(form, "command");
  return std::make_shared<const StartTranscription>(
      read.text("mediaId"), StartTranscriptionOptions{.language = read.text("language"),
                                                      .clipId = read.optionalText("clipId"),
                                                      .destination = read.optionalText("destination"),
                                                      .audioStream = read.integer("audioStream"),
                                                      .threads = read.integer("threads")});
}

// The view given to callers; it is not what gets saved, which is record(). Progress, error and
// result appear as keys only when they are set.
Json EditorTranscriptionTask::toJson() const {
  Json json = Json::object();
  json["taskId"] = taskId;
  json["mediaId"] = command->mediaId();
  json["status"] = std::string(name(status));
  json["retryAvailable"] = retryable(status);
  json["retryInstruction"] = kRetryInstruction;
  json["provider"] = "whisperTurbo";
  json["language"] = command->language();
  json["audioStream"] = command->audioStream();
  json["sourceStartMs"] = sourceStartMs;
  json["timestampOrigin"] = "recognitionWindow";
  if (progress) json["progress"] = progressJson(*progress);
  // Counts every cue held, even when the list below is cut short.
  json["timelineCueCount"] = cues.size();
  // Cues gathered so far are listed only until a result exists; after that the result carries its
  // own list, so a reply holds one preview and not two.
  if (!result) {
    json["timelineCues"] = cueList(cues);
    json["timelineCuesTruncated"] = cues.size() > kCuePreview;
  }
  if (error) json["error"] = *error;
  if (result) {
    // Artifacts are given as file paths instead of the URIs used internally, and cueCount is the
    // full number.
    json["result"] = Json{{"durationMs", result->durationMs},
                          {"detectedLanguages", result->detectedLanguages},
                          {"cueCount", result->cues.size()},
                          {"transcript", processingPathOf(result->transcript())},
                          {"subtitles", processingPathOf(result->subtitles())},
                          {"srt", processingPathOf(result->srt())},
                          {"vtt", processingPathOf(result->vtt())},
                          {"cues", cueList(result->cues)},
                          {"cuesTruncated", result->cues.size() > kCuePreview}};
  }
  return json;
}

// Holds what restoreTranscription needs: the command, the range and the request that leads to
// published output. Cues and progress are not saved.
Json EditorTranscriptionTask::record() const {
  Json object = Json::object();
  object["kind"] = "transcription";
  object["id"] = taskId;
  object["command"] = transcriptionCommandForm(*command);
  // A range from 1500 to 4000 is saved as [1500, 4000]; restoredRange accepts that shape or null.
  object["range"] = range ? Json::array({range->first, range->second}) : Json(nullptr);
  object["status"] = std::string(name(status));
  object["error"] = nullable(error);
  object["request"] = request;
  return object;
}

EditorTranscriptions::EditorTranscriptions(EditorSession& session, ProcessingBackendPair recognition,
                                           ProcessingBackendPair translation)
    : session_(session),
      recognition_(std::move(recognition)),
      translation_(std::move(translation)),
      runs_(std::make_unique<detail::TranscriptionRuns>(*this)) {}

// Needs TranscriptionRuns as a complete type, so it is defined in this file, which includes it.
EditorTranscriptions::~EditorTranscriptions() = default;

// Returns a snapshot, so later changes to the tasks do not show in it.
std::vector<Json> EditorTranscriptions::transcriptionTasks() const {
  std::vector<Json> list;
  for (const auto& task : runs_->transcriptions.all()) list.push_back(task->toJson());
  return list;
}

std::vector<Json> EditorTranscriptions::translationTasks() const {
  std::vector<Json> list;
  for (const auto& task : runs_->translations.all()) list.push_back(task->toJson());
  return list;
}

// Returns the live table, which start and restore change; do not iterate over it across a wait.
const std::vector<std::shared_ptr<EditorTranscriptionTask>>& EditorTranscriptions::transcriptionTaskList()
    const noexcept {
  return runs_->transcriptions.all();
}

const std::vector<std::shared_ptr<EditorSubtitleTranslationTask>>& EditorTranscriptions::translationTaskList()
    const noexcept {
  return runs_->translations.all();
}

// Kept apart from configure so the same rules can be tested without changing anything. It throws
// on refusal and returns nothing on success.
void EditorTranscriptions::checkConfiguration(const ProcessingBackendPair& recognition,
                                              const ProcessingBackendPair& translation) const {
  runs_->checkSessionOpen();
  if (closed_) throw CommandRejected("closed", "Processing service is closed");
  checkPair(recognition);
  checkPair(translation);
  // Setting the same pairs again is allowed even while a task runs, because nothing would change
  // under it.
  if (recognition == recognition_ && translation == translation_) return;
  if (runs_->anyUnfinished()) throw CommandRejected("busy", "Wait for subtitle tasks before changing models");
}

// The check throws before either pair is assigned, so a refusal leaves both as they were.
void EditorTranscriptions::configure(ProcessingBackendPair recognition, ProcessingBackendPair translation) {
  checkConfiguration(recognition, translation);
  recognition_ = std::move(recognition);
  translation_ = std::move(translation);
}

namespace {

// The last kept task of the same request (command form, range and model), if any.
std::shared_ptr<EditorTranscriptionTask> sameRequest(const detail::TaskTable<EditorTranscriptionTask>& table,
                                                     const StartTranscription& command,
                                                     const std::optional<std::pair<std::int64_t, std::int64_t>>& range,
                                                     const std::string& modelPath) {
  // Comparing forms by key covers every field of the command, including destination and threads.
  const std::string key = detail::commandKey(transcriptionCommandForm(command));
  std::shared_ptr<EditorTranscriptionTask> found;
  for (const auto& task : table.all()) {
    // The range is compared separately because the command names only the clip: a clip trimmed
    // since then has the same form but another range.
    if (detail::commandKey(transcriptionCommandForm(*task->command)) != key || task->range != range) continue;
    // A task without a request object has no model to compare, so it matches on command and range
    // alone.
    if (task->request.is_object()) {
      const auto model = task->request.find("model");
      if (model == task->request.end() || *model != modelPath) continue;
    }
    // No break here, so a later match replaces an earlier one.
    found = task;
  }
  return found;
}

}  // namespace

// Throws "closed", "unavailable" or "busy" before any task is made. The returned task may be an
// earlier one, so callers have to use its taskId and not the id they passed in.
async::Task<std::shared_ptr<EditorTranscriptionTask>> EditorTranscriptions::start(
    std::shared_ptr<const StartTranscription> command, std::optional<std::string> taskId,
    timeline::SequenceId sequence) {
  // Copied before the first wait, as runs_ cannot be reached once the service is destroyed.
  const std::shared_ptr<const bool> alive = runs_->alive_;
  // Saved tasks have to be in the table before the lookup below, or a request finished in an
  // earlier session would be run again.
  auto restored = session_.restoreProcessingTasks();
  co_await std::move(restored);
  // Has to come before the other checks, which all read members.
  if (!*alive) throw CommandRejected("closed", "Transcription service is closed");
  runs_->checkSessionOpen();
  if (closed_) throw CommandRejected("closed", "Transcription service is closed");
  if (!recognitionAvailable()) throw CommandRejected("unavailable", "Speech recognition is unavailable");
  if (runs_->anyUnfinished()) throw CommandRejected("busy", "A transcription is already running");
  // Follows the availability check because it dereferences the model.
  checkTranscriptionArguments(*command, *recognition_.model);
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  // Without a clip the range stays empty, and sameRequest then matches only tasks that have none
  // either.
  if (command->clipId()) range = detail::clipSourceRange(session_, sequence, *command);

  while (runs_->transcriptions.size() >= detail::kTaskCap) runs_->transcriptions.trimTo(detail::kTaskCap - 1);
  // The table was trimmed to one below the cap to make room for the new task, so a match dropped
  // by that trim is not found here.
  const std::shared_ptr<EditorTranscriptionTask> earlier =
      sameRequest(runs_->transcriptions, *command, range, processingPathOf(*recognition_.model));
  // Only success is reused as it stands; a failed, interrupted or cancelled match goes on to a new
  // task.
  if (earlier && earlier->status == TranscriptionStatus::succeeded) co_return earlier;

  auto task = std::make_shared<EditorTranscriptionTask>();
  task->taskId = taskId.value_or(project::randomUuidV4());
  task->command = command;
  task->range = range;
  // Hands the earlier request to the new task, so the repeated run begins with the same request
  // data.
  if (earlier) task->request = earlier->request;
  // Awaited before launch, so the run does not begin until recording has ended.
  auto recording = detail::recordNewTask(session_, runs_->transcriptions, task, "transcription.start", alive);
  co_await std::move(recording);
  if (!*alive) throw CommandRejected("closed", "Transcription service is closed");
  runs_->launch(task, detail::preparedMedia(session_, command->mediaId()));
  runs_->notify();
  co_return task;
}

// Throws instead of returning null, which lets cancel dereference the result directly.
std::shared_ptr<EditorTranscriptionTask> EditorTranscriptions::task(const std::string& taskId) const {
  std::shared_ptr<EditorTranscriptionTask> task = runs_->transcriptions.find(taskId);
  if (!task) throw CommandRejected("missingTask", "Transcription task does not exist");
  return task;
}

void EditorTranscriptions::cancel(const std::string& taskId) { detail::requestCancel(*task(taskId), session_); }

// SubtitleJobs::restoreJob relies on this throw to learn that no such translation is kept.
std::shared_ptr<EditorSubtitleTranslationTask> EditorTranscriptions::translationTask(const std::string& taskId) const {
  std::shared_ptr<EditorSubtitleTranslationTask> task = runs_->translations.find(taskId);
  if (!task) throw CommandRejected("missingTask", "Subtitle translation task does not exist");
  return task;
}

void EditorTranscriptions::cancelTranslation(const std::string& taskId) {
  detail::requestCancel(*translationTask(taskId), session_);
}

// closed_ is set before the first wait, so starts that reach their check during the wait are
// refused.
async::Task<void> EditorTranscriptions::close() {
  closed_ = true;
  // Both tables are told to stop before anything is awaited, so tasks wind down together and the
  // wait does not walk a table that may change.
  std::vector<async::SharedFuture<>> waiting;
  detail::stopForClose(runs_->transcriptions.all(), waiting);
  detail::stopForClose(runs_->translations.all(), waiting);
  for (const async::SharedFuture<>& done : waiting) co_await done;
}

// Transcriptions are loaded before translations. Records that cannot be read go to the skipped
// reporter, and the vector stays in this frame through both waits.
async::Task<void> EditorTranscriptions::restore(std::vector<Json> records) {
  const auto skipped = detail::skippedRecordReporter(session_, "restore");
  detail::TranscriptionRuns& runs = *runs_;
  auto transcriptions = detail::restoreRecords(
      records, "transcription", [&runs](const Json& r) { return runs.restoreTranscription(r); }, skipped);
  co_await std::move(transcriptions);
  auto translations = detail::restoreRecords(
      records, "translation", [&runs](const Json& r) { return runs.restoreTranslation(r); }, skipped);
  co_await std::move(translations);
}

}  // namespace velmor::editor
