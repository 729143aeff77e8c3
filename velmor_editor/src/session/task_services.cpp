/*
 * Keeps the task records of vocal separation and background removal and answers commands about
 * them. Restoring picks the stored records of one kind, reads each into a RecordedTask, puts it in
 * a TaskTable, then marks unfinished tasks as interrupted and writes them back through the hooks.
 * Listing and lookup read that same table. Both services share the hooks, backend, table and
 * closed flag through one base; closing sets the flag, and starting tests it before the backend.
 */
#include "session/task_services.hpp"

#include <velmor_timeline/model/failures.hpp>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace velmor::editor {

using detail::TaskServiceHooks;
using project::Json;

// A task being cancelled still counts as unfinished, so one caught in that state when the project
// closed is restored as interrupted.
bool unfinished(TranscriptionStatus status) noexcept {
  return status == TranscriptionStatus::queued || status == TranscriptionStatus::running ||
         status == TranscriptionStatus::cancelling;
}

namespace {

constexpr const char* kInterrupted = "Interrupted when the project closed";

// Every format error leaves through this one exception type, which is what restoreTable catches to
// skip a single record. A reader that threw another type would end the whole restore.
[[noreturn]] void malformed(const std::string& what) { throw EditorFormatException("Invalid task record: " + what); }

// The result refers into the given object, so it must not outlive it.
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

// Missing and null both mean no text, but a value of another type is refused: an "error" of 5
// makes the record malformed.
std::optional<std::string> optionalText(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) malformed(std::string("\"") + key + "\" must be text or null");
  return it->get<std::string>();
}

TranscriptionStatus recordStatus(const Json& record) {
  const std::optional<TranscriptionStatus> parsed = parseName<TranscriptionStatus>(text(record, "status"));
  if (!parsed) malformed("unknown \"status\"");
  return *parsed;
}

// The id is the key in the task table, so empty text is refused here before it can become one.
std::string recordId(const Json& record) {
  std::string id = text(record, "id");
  if (id.empty()) malformed("empty \"id\"");
  return id;
}

Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Does not throw on a missing or non-text "kind"; such a record simply does not match, and
// restoreTable passes over it without calling the skipped hook.
bool hasKind(const Json& record, std::string_view kind) {
  const auto it = record.find("kind");
  return it != record.end() && it->is_string() && it->get<std::string>() == kind;
}

// Tasks by id in the order they became known; a later one of the same id replaces the earlier.
template <class Task>
class TaskTable {
 public:
  // Replacing keeps the first position: putting a, b and then a again leaves two tasks, with the
  // new a still at index 0. The id is copied first because the task itself is moved.
  void put(Task task) {
    const std::string id = task.taskId;
    const auto it = index_.find(id);
    if (it != index_.end()) {
      tasks_[it->second] = std::move(task);
      return;
    }
    // The size is read before the push, so it is the position the new task is about to take.
    index_.emplace(id, tasks_.size());
    tasks_.push_back(std::move(task));
  }
  // The pointer goes into the vector, and a later put of a new id may move the elements, so use it
  // at once and do not store it. Null means the id is unknown.
  [[nodiscard]] const Task* find(const std::string& id) const {
    const auto it = index_.find(id);
    return it != index_.end() ? &tasks_[it->second] : nullptr;
  }
  // Callers may change a task's state through this, but must not add, remove or reorder tasks or
  // alter a taskId, since index_ would no longer match.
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
  // Maps an id to its position in tasks_. Positions stay valid because put only replaces in place
  // or appends.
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
    // The command's members are laid flat beside the task's own: a command {"a": 1} gives taskId,
    // status, a and error. The error is set after this loop, so it replaces a command member of
    // that name.
    for (const auto& [key, value] : command.items()) json[key] = value;
    json["error"] = nullable(error);
    return json;
  }
  // The stored form, which fromRecord reads back: the command stays nested, and the id is under
  // "id", not "taskId". "kind" is what hasKind matches on restore.
  [[nodiscard]] Json record() const {
    return Json{{"kind", kind},
                {"id", taskId},
                {"command", command},
                {"status", std::string(name(status))},
                {"error", nullable(error)}};
  }
  // The kind comes from the caller and is not compared with the record, so records must be
  // filtered first. A throw here happens before the table is touched, leaving no half-read task
  // behind.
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
  // When two records share an id, the later one wins, as put replaces.
  for (const Json& record : records) {
    if (!hasKind(record, kind)) continue;
    try {
      table.put(read(record));
    } catch (const EditorFormatException&) {
      if (hooks.skipped) hooks.skipped(record, std::current_exception());
    }
  }
  // Runs only after all records are in: if an id first reads as running and a later record says it
  // ended, the task is not marked interrupted. The loop covers the whole table, not just the tasks
  // read in this call.
  for (Task& task : table.all()) {
    if (!unfinished(task.status)) continue;
    // Status and error change before record() is called, so the stored record already holds the
    // interrupted state.
    task.status = TranscriptionStatus::interrupted;
    task.error = kInterrupted;
    async::Task<void> writing = hooks.write(task.taskId, task.record());
    // Writes go one at a time. The loop keeps a reference into the table across this wait, so no
    // new id may be put there until the restore has ended.
    co_await std::move(writing);
  }
}

// What vocal separation and background removal share: a backend, and tasks of one record kind.
class RecordedTaskService {
 protected:
  RecordedTaskService(TaskServiceHooks hooks, ProcessingBackendPair backend, const char* kind)
      : hooks_(std::move(hooks)), backend_(std::move(backend)), kind_(kind) {}

  [[nodiscard]] std::vector<Json> json() const { return tasks_.json(); }
  [[nodiscard]] const RecordedTask* find(const std::string& taskId) const { return tasks_.find(taskId); }
  // Owns the records and a copy of the kind in its own frame, because restoreTable takes the
  // records by reference and the kind as a view. Awaiting it here keeps both alive until it is
  // done.
  async::Task<void> restoreKind(std::vector<Json> records) {
    const std::string kind = kind_;
    const auto read = [kind](const Json& r) { return RecordedTask::fromRecord(r, kind); };
    async::Task<void> restoring = restoreTable(hooks_, tasks_, records, kind, read);
    co_await std::move(restoring);
  }
  // The closed test comes first, so a closed service without a backend answers "closed", not
  // "unavailable".
  void checkStart(const char* closedMessage, const char* notConfigured) const {
    if (closed_) throw CommandRejected("closed", closedMessage);
    if (!backend_.complete()) throw CommandRejected("unavailable", notConfigured);
    throw CommandRejected("unavailable", "No processing worker is available");
  }

  TaskServiceHooks hooks_;
  ProcessingBackendPair backend_;
  // Held as a bare pointer, so the text must outlive the service; both derived classes pass a
  // string literal.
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
  // Calls task for its check alone: an unknown id is rejected, and the Json built for a known one
  // is dropped.
  void cancel(const std::string& taskId) override { (void)task(taskId); }
  void configure(ProcessingBackendPair backend) override { backend_ = std::move(backend); }
  async::Task<void> restore(std::vector<Json> records) override { return restoreKind(std::move(records)); }
  // Only sets the flag; the tasks stay in the table and can still be listed and looked up
  // afterwards.
  async::Task<void> close() override {
    closed_ = true;
    co_return;
  }
};

class SessionBackgroundRemovals final : public EditorBackgroundRemovals, private RecordedTaskService {
 public:
  // Starts with a default-built backend pair and gets another only through configure, while the
  // vocal service receives one at construction.
  explicit SessionBackgroundRemovals(TaskServiceHooks hooks)
      : RecordedTaskService(std::move(hooks), {}, "backgroundRemoval") {}

  [[nodiscard]] bool hasBackend() const override { return backend_.complete(); }
  [[nodiscard]] std::vector<Json> tasks() const override { return json(); }
  async::Task<Json> start(std::string, std::string, std::string, timeline::SequenceId,
                          std::optional<std::string>) override {
    checkStart("Task service is closed", "Background removal is not configured");
    co_return Json::object();
  }
  // A closed service rejects even a known id, since the flag is tested before the lookup. The
  // co_return makes this a coroutine, so a rejection travels through the returned task, whereas
  // the vocal cancel throws straight from the call.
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

}  // namespace

namespace detail {

// Returns the interface type, so the concrete class can stay in the unnamed namespace; the caller
// owns the service.
std::unique_ptr<EditorVocalSeparations> makeVocalSeparations(TaskServiceHooks hooks, ProcessingBackendPair backend) {
  return std::make_unique<SessionVocalSeparations>(std::move(hooks), std::move(backend));
}

std::unique_ptr<EditorBackgroundRemovals> makeBackgroundRemovals(TaskServiceHooks hooks) {
  return std::make_unique<SessionBackgroundRemovals>(std::move(hooks));
}

}  // namespace detail

}  // namespace velmor::editor
