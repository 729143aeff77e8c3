// Restoring transcription and translation tasks from their records. A restored task is never
// unfinished: published output that reads back makes it succeeded, else it is cancelled or
// interrupted as its record says.

#include "transcription/transcription_runs.hpp"
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::editor::detail {

using project::Json;

namespace {

// Rebuilds a task from its record in three steps: read the fields, look for published output if a
// request was saved, and store the task through keep. Since storing comes last, a malformed record
// throws without leaving anything in the table. The recorded status is believed only when it is
// "cancelled"; "succeeded", for example, first becomes interrupted and has to be confirmed by
// recoverPublished.
TranscriptionStatus restoredStatus(const RecordReader& read) {
  const auto status = read.json().find("status");
  const bool cancelled = status != read.json().end() && status->is_string() && *status == "cancelled";
  return cancelled ? TranscriptionStatus::cancelled : TranscriptionStatus::interrupted;
}

// A missing or null range means none was used. [1500, 4000] gives that pair, while [1500] or [1.5,
// 2] throws, so the record is skipped instead of losing its range.
std::optional<std::pair<std::int64_t, std::int64_t>> restoredRange(const RecordReader& read) {
  const auto it = read.json().find("range");
  if (it == read.json().end() || it->is_null()) return std::nullopt;
  if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() || !(*it)[1].is_number_integer()) {
    throw EditorFormatException("Invalid task record: \"range\" must be two integers or null");
  }
  return std::pair((*it)[0].get<std::int64_t>(), (*it)[1].get<std::int64_t>());
}

// Fires done before the task becomes visible, so nobody who finds it can wait forever, and trims
// after adding so the cap holds.
template <class Task>
void keep(TaskTable<Task>& table, std::shared_ptr<Task> task) {
  task->done.fire();
  table.put(std::move(task));
  table.trimTo(kTaskCap);
}

}  // namespace

async::Task<void> TranscriptionRuns::restoreTranscription(const Json& record) {
  const RecordReader read(record);
  auto task = std::make_shared<EditorTranscriptionTask>();
  task->taskId = read.text("id");
  task->command = transcriptionCommandFrom(read.object("command"));
  task->range = restoredRange(read);
  const std::optional<Json> request = read.optionalObject("request");
  task->status = restoredStatus(read);
  // Without a saved request there is no destination to look in, and the task keeps the status read
  // above.
  if (request) {
    const std::shared_ptr<const bool> alive = alive_;
    // Holds the task by shared_ptr and fills in its source and start offset as it goes, since the
    // lookup needs both.
    const auto recover = [this, task](const RecordReader& fields) {
      task->source = native_bridge::fileUriOf(fields.text("source"));
      task->sourceStartMs = fields.integer("sourceStartMs");
      return native_bridge::recoverTranscriptionArtifact(
          artifacts(), fields.integer("audioStream"), native_bridge::fileUriOf(fields.text("destination")),
          *task->source, fields.integer("sourceDurationMs"), task->sourceStartMs);
    };
    auto recovering = recoverPublished(task, *request, recover);
    co_await std::move(recovering);
    // The table belongs to the destroyed object, so the task is dropped.
    if (!*alive) co_return;
  }
  keep(transcriptions, std::move(task));
}

async::Task<void> TranscriptionRuns::restoreTranslation(const Json& record) {
  const RecordReader read(record);
  auto task = std::make_shared<EditorSubtitleTranslationTask>();
  task->taskId = read.text("id");
  const RecordReader command(read.object("command"), "command");
  task->command = std::make_shared<const StartSubtitleTranslation>(
      command.text("source"), command.text("sourceLanguage"), command.text("targetLanguage"),
      command.optionalText("destination"), command.integer("threads"));
  const std::optional<Json> request = read.optionalObject("request");
  task->status = restoredStatus(read);
  if (request) {
    const std::shared_ptr<const bool> alive = alive_;
    // Source, destination and both languages together are passed to find the artifact; unlike a
    // transcription, nothing is written to the task here.
    const auto recover = [this](const RecordReader& fields) {
      return native_bridge::recoverTranslationArtifact(artifacts(),
                                                       native_bridge::fileUriOf(fields.text("destination")),
                                                       native_bridge::fileUriOf(fields.text("source")),
                                                       fields.text("sourceLanguage"), fields.text("targetLanguage"));
    };
    auto recovering = recoverPublished(task, *request, recover);
    co_await std::move(recovering);
    if (!*alive) co_return;
  }
  keep(translations, std::move(task));
}

}  // namespace velmor::editor::detail
