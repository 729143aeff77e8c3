#include "session/task_services.hpp"

#include <velmor_timeline/model/failures.hpp>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace velmor::editor {

using detail::TaskServiceHooks;
using project::Json;

bool unfinished(TranscriptionStatus status) noexcept {
  return status == TranscriptionStatus::queued || status == TranscriptionStatus::running ||
         status == TranscriptionStatus::cancelling;
}

namespace {

constexpr const char* kInterrupted = "Interrupted when the project closed";

[[noreturn]] void malformed(const std::string& what) { throw EditorFormatException("Invalid task record: " + what); }

const Json& member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) malformed(std::string("missing \"") + key + "\"");
  return *it;
}

std::string text(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) malformed(std::string("\"") + key + "\" must be text");
  return value.get<std::string>();
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) malformed(std::string("\"") + key + "\" must be text or null");
  return it->get<std::string>();
}

std::int64_t integer(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_number_integer()) malformed(std::string("\"") + key + "\" must be an integer");
  return value.get<std::int64_t>();
}

TranscriptionStatus recordStatus(const Json& record) {
  const std::optional<TranscriptionStatus> parsed = parseName<TranscriptionStatus>(text(record, "status"));
  if (!parsed) malformed("unknown \"status\"");
  return *parsed;
}

std::string recordId(const Json& record) {
  std::string id = text(record, "id");
  if (id.empty()) malformed("empty \"id\"");
  return id;
}

Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

bool hasKind(const Json& record, std::string_view kind) {
  const auto it = record.find("kind");
  return it != record.end() && it->is_string() && it->get<std::string>() == kind;
}

// Tasks by id in the order they became known; a later one of the same id replaces the earlier.
template <class Task>
class TaskTable {
 public:
  void put(Task task) {
    const std::string id = task.taskId;
    const auto it = index_.find(id);
    if (it != index_.end()) {
      tasks_[it->second] = std::move(task);
      return;
    }
    index_.emplace(id, tasks_.size());
    tasks_.push_back(std::move(task));
  }
  [[nodiscard]] const Task* find(const std::string& id) const {
    const auto it = index_.find(id);
    return it != index_.end() ? &tasks_[it->second] : nullptr;
  }
  [[nodiscard]] std::vector<Task>& all() noexcept { return tasks_; }
  [[nodiscard]] const std::vector<Task>& all() const noexcept { return tasks_; }
  [[nodiscard]] std::vector<Json> json() const {
    std::vector<Json> list;
    list.reserve(tasks_.size());
    for (const Task& task : tasks_) list.push_back(task.toJson());
    return list;
  }
  [[nodiscard]] bool anyUnfinished() const {
    return std::ranges::any_of(tasks_, [](const Task& t) { return unfinished(t.status); });
  }

 private:
  std::vector<Task> tasks_;
  std::map<std::string, std::size_t> index_;
};

// A task of a kind whose command this side only keeps: translation, vocal separation and
// background removal.
struct RecordedTask {
  std::string kind;
  std::string taskId;
  Json command = Json::object();
  TranscriptionStatus status = TranscriptionStatus::queued;
  std::optional<std::string> error{};

  // "taskId", "status", the command's members, "error".
  [[nodiscard]] Json toJson() const {
    Json json{{"taskId", taskId}, {"status", std::string(name(status))}};
    for (const auto& [key, value] : command.items()) json[key] = value;
    json["error"] = nullable(error);
    return json;
  }
  [[nodiscard]] Json record() const {
    return Json{{"kind", kind},
                {"id", taskId},
                {"command", command},
                {"status", std::string(name(status))},
                {"error", nullable(error)}};
  }
  static RecordedTask fromRecord(const Json& record, std::string kind) {
    RecordedTask task{.kind = std::move(kind), .taskId = recordId(record)};
    const Json& command = member(record, "command");
    if (!command.is_object()) malformed("\"command\" must be an object");
    task.command = command;
    task.status = recordStatus(record);
    task.error = optionalText(record, "error");
    return task;
  }
};

// Takes the records of one kind into the table, skipping (and reporting) those that do not read,
// then marks what was left unfinished as interrupted and stores that.
template <class Task, class Read>
async::Task<void> restoreTable(const TaskServiceHooks& hooks, TaskTable<Task>& table, const std::vector<Json>& records,
                               std::string_view kind, Read read) {
  for (const Json& record : records) {
    if (!hasKind(record, kind)) continue;
    try {
      table.put(read(record));
    } catch (const EditorFormatException&) {
      if (hooks.skipped) hooks.skipped(record, std::current_exception());
    }
  }
  for (Task& task : table.all()) {
    if (!unfinished(task.status)) continue;
    task.status = TranscriptionStatus::interrupted;
    task.error = kInterrupted;
    async::Task<void> writing = hooks.write(task.taskId, task.record());
    co_await std::move(writing);
  }
}

void checkPair(const ProcessingBackendPair& pair) {
  if (pair.half()) throw timeline::ArgumentFailure("Each processing backend requires its own model");
}

class SessionTranscriptions final : public EditorTranscriptions {
 public:
  SessionTranscriptions(TaskServiceHooks hooks, ProcessingBackendPair recognition, ProcessingBackendPair translation)
      : hooks_(std::move(hooks)), recognition_(std::move(recognition)), translation_(std::move(translation)) {}

  [[nodiscard]] bool recognitionAvailable() const override { return recognition_.complete(); }
  [[nodiscard]] bool translationAvailable() const override { return translation_.complete(); }
  [[nodiscard]] std::vector<Json> transcriptionTasks() const override { return transcriptions_.json(); }
  [[nodiscard]] std::vector<Json> translationTasks() const override { return translations_.json(); }

  async::Task<Json> start(std::shared_ptr<const StartTranscription>, std::optional<std::string>,
                          timeline::SequenceId) override {
    checkStart(recognitionAvailable(), "Speech recognition is not configured");
    co_return Json::object();
  }
  [[nodiscard]] Json task(const std::string& taskId) const override {
    const EditorTranscriptionTask* task = transcriptions_.find(taskId);
    if (task == nullptr) throw CommandRejected("missingTask", "Transcription task does not exist");
    return task->toJson();
  }
  // Only a running task can be cancelled, and none runs here.
  void cancel(const std::string& taskId) override { (void)task(taskId); }

  async::Task<Json> startTranslation(std::shared_ptr<const StartSubtitleTranslation>,
                                     std::optional<std::string>) override {
    checkStart(translationAvailable(), "Subtitle translation is not configured");
    co_return Json::object();
  }
  [[nodiscard]] Json translationTask(const std::string& taskId) const override {
    const RecordedTask* task = translations_.find(taskId);
    if (task == nullptr) throw CommandRejected("missingTask", "Subtitle translation task does not exist");
    return task->toJson();
  }
  void cancelTranslation(const std::string& taskId) override { (void)translationTask(taskId); }

  void configure(ProcessingBackendPair recognition, ProcessingBackendPair translation) override {
    recognition_ = std::move(recognition);
    translation_ = std::move(translation);
  }
  void checkConfiguration(const ProcessingBackendPair& recognition,
                          const ProcessingBackendPair& translation) const override {
    if (closed_) throw CommandRejected("closed", "Processing service is closed");
    checkPair(recognition);
    checkPair(translation);
    if (recognition == recognition_ && translation == translation_) return;
    if (transcriptions_.anyUnfinished() || translations_.anyUnfinished()) {
      throw CommandRejected("busy", "Wait for subtitle tasks before changing models");
    }
  }
  async::Task<void> restore(std::vector<Json> records) override {
    const auto transcription = [](const Json& r) { return EditorTranscriptionTask::fromRecord(r); };
    async::Task<void> transcriptions = restoreTable(hooks_, transcriptions_, records, "transcription", transcription);
    co_await std::move(transcriptions);
    const auto translation = [](const Json& r) { return RecordedTask::fromRecord(r, "translation"); };
    async::Task<void> translations = restoreTable(hooks_, translations_, records, "translation", translation);
    co_await std::move(translations);
  }
  async::Task<void> close() override {
    closed_ = true;
    co_return;
  }

 private:
  void checkStart(bool configured, const char* notConfigured) const {
    if (closed_) throw CommandRejected("closed", "Processing service is closed");
    if (!configured) throw CommandRejected("unavailable", notConfigured);
    throw CommandRejected("unavailable", "No processing worker is available");
  }

  TaskServiceHooks hooks_;
  ProcessingBackendPair recognition_;
  ProcessingBackendPair translation_;
  TaskTable<EditorTranscriptionTask> transcriptions_;
  TaskTable<RecordedTask> translations_;
  bool closed_ = false;
};

// What vocal separation and background removal share: a backend, and tasks of one record kind.
class RecordedTaskService {
 protected:
  RecordedTaskService(TaskServiceHooks hooks, ProcessingBackendPair backend, const char* kind)
      : hooks_(std::move(hooks)), backend_(std::move(backend)), kind_(kind) {}

  [[nodiscard]] std::vector<Json> json() const { return tasks_.json(); }
  [[nodiscard]] const RecordedTask* find(const std::string& taskId) const { return tasks_.find(taskId); }
  async::Task<void> restoreKind(std::vector<Json> records) {
    const std::string kind = kind_;
    const auto read = [kind](const Json& r) { return RecordedTask::fromRecord(r, kind); };
    async::Task<void> restoring = restoreTable(hooks_, tasks_, records, kind, read);
    co_await std::move(restoring);
  }
  void checkStart(const char* closedMessage, const char* notConfigured) const {
    if (closed_) throw CommandRejected("closed", closedMessage);
    if (!backend_.complete()) throw CommandRejected("unavailable", notConfigured);
    throw CommandRejected("unavailable", "No processing worker is available");
  }

  TaskServiceHooks hooks_;
  ProcessingBackendPair backend_;
  const char* kind_;
  TaskTable<RecordedTask> tasks_;
  bool closed_ = false;
};

class SessionVocalSeparations final : public EditorVocalSeparations, private RecordedTaskService {
 public:
  SessionVocalSeparations(TaskServiceHooks hooks, ProcessingBackendPair backend)
      : RecordedTaskService(std::move(hooks), std::move(backend), "vocal") {}

  [[nodiscard]] bool available() const override { return backend_.complete(); }
  [[nodiscard]] std::vector<Json> tasks() const override { return json(); }
  async::Task<Json> start(std::shared_ptr<const StartVocalSeparation>, std::optional<std::string>) override {
    checkStart("Processing service is closed", "Vocal separation is not configured");
    co_return Json::object();
  }
  [[nodiscard]] Json task(const std::string& taskId) const override {
    const RecordedTask* task = find(taskId);
    if (task == nullptr) throw CommandRejected("missingTask", "Vocal separation task does not exist");
    return task->toJson();
  }
  void cancel(const std::string& taskId) override { (void)task(taskId); }
  void configure(ProcessingBackendPair backend) override { backend_ = std::move(backend); }
  async::Task<void> restore(std::vector<Json> records) override { return restoreKind(std::move(records)); }
  async::Task<void> close() override {
    closed_ = true;
    co_return;
  }
};

class SessionBackgroundRemovals final : public EditorBackgroundRemovals, private RecordedTaskService {
 public:
  explicit SessionBackgroundRemovals(TaskServiceHooks hooks)
      : RecordedTaskService(std::move(hooks), {}, "backgroundRemoval") {}

  [[nodiscard]] bool hasBackend() const override { return backend_.complete(); }
  [[nodiscard]] std::vector<Json> tasks() const override { return json(); }
  async::Task<Json> start(std::string, std::string, std::string, timeline::SequenceId,
                          std::optional<std::string>) override {
    checkStart("Task service is closed", "Background removal is not configured");
    co_return Json::object();
  }
  async::Task<void> cancel(std::string taskId) override {
    if (closed_) throw CommandRejected("closed", "Task service is closed");
    if (find(taskId) == nullptr) throw CommandRejected("missingTask", "Background removal task does not exist");
    co_return;
  }
  void configure(ProcessingBackendPair backend) override { backend_ = std::move(backend); }
  async::Task<void> restore(std::vector<Json> records) override { return restoreKind(std::move(records)); }
  async::Task<void> close() override {
    closed_ = true;
    co_return;
  }
};

class SessionSubtitleWorkflows final : public EditorSubtitleWorkflows {
 public:
  async::Task<void> restore(std::vector<Json>) override { co_return; }
  async::Task<void> close() override { co_return; }
};

}  // namespace

Json EditorTranscriptionTask::toJson() const {
  Json json{{"taskId", taskId},
            {"status", std::string(name(status))},
            {"mediaId", command->mediaId()},
            {"clipId", nullable(command->clipId())},
            {"destination", nullable(command->destination())},
            {"language", command->language()},
            {"audioStream", command->audioStream()},
            {"threads", command->threads()}};
  json["range"] = range ? Json::array({range->first, range->second}) : Json(nullptr);
  json["error"] = nullable(error);
  return json;
}

Json EditorTranscriptionTask::record() const {
  Json object = Json::object();
  object["kind"] = "transcription";
  object["id"] = taskId;
  object["command"] = Json{{"mediaId", command->mediaId()},
                           {"clipId", nullable(command->clipId())},
                           {"destination", nullable(command->destination())},
                           {"language", command->language()},
                           {"audioStream", command->audioStream()},
                           {"threads", command->threads()}};
  object["range"] = range ? Json::array({range->first, range->second}) : Json(nullptr);
  object["status"] = std::string(name(status));
  object["error"] = nullable(error);
  object["request"] = request;
  return object;
}

EditorTranscriptionTask EditorTranscriptionTask::fromRecord(const Json& record) {
  if (!record.is_object()) malformed("not an object");
  EditorTranscriptionTask task;
  task.taskId = recordId(record);
  const Json& command = member(record, "command");
  if (!command.is_object()) malformed("\"command\" must be an object");
  task.command = std::make_shared<const StartTranscription>(
      text(command, "mediaId"), StartTranscriptionOptions{.language = text(command, "language"),
                                                          .clipId = optionalText(command, "clipId"),
                                                          .destination = optionalText(command, "destination"),
                                                          .audioStream = integer(command, "audioStream"),
                                                          .threads = integer(command, "threads")});
  if (const auto it = record.find("range"); it != record.end() && !it->is_null()) {
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() || !(*it)[1].is_number_integer()) {
      malformed("\"range\" must be two integers or null");
    }
    task.range = std::pair((*it)[0].get<std::int64_t>(), (*it)[1].get<std::int64_t>());
  }
  task.status = recordStatus(record);
  task.error = optionalText(record, "error");
  if (const auto it = record.find("request"); it != record.end() && !it->is_null()) {
    if (!it->is_object()) malformed("\"request\" must be an object or null");
    task.request = *it;
  }
  return task;
}

namespace detail {

std::unique_ptr<EditorTranscriptions> makeTranscriptions(TaskServiceHooks hooks, ProcessingBackendPair recognition,
                                                         ProcessingBackendPair translation) {
  return std::make_unique<SessionTranscriptions>(std::move(hooks), std::move(recognition), std::move(translation));
}

std::unique_ptr<EditorVocalSeparations> makeVocalSeparations(TaskServiceHooks hooks, ProcessingBackendPair backend) {
  return std::make_unique<SessionVocalSeparations>(std::move(hooks), std::move(backend));
}

std::unique_ptr<EditorBackgroundRemovals> makeBackgroundRemovals(TaskServiceHooks hooks) {
  return std::make_unique<SessionBackgroundRemovals>(std::move(hooks));
}

std::unique_ptr<EditorSubtitleWorkflows> makeSubtitleWorkflows() {
  return std::make_unique<SessionSubtitleWorkflows>();
}

}  // namespace detail

}  // namespace velmor::editor
