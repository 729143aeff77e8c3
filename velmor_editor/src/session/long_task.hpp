#pragma once
// What every long processing task service shares: the one-shot signals of a task (its stop and its
// done), the stop check and the stop race over a reading step, the error code a failed run keeps,
// the 32-task table in insertion order, the compact command form two requests are compared by,
// cancel and the closing stop, the launch of a run in its diagnostic context and the end of every
// run, and the restore of records that skips (and reports) the ones that do not read.
//
// Everything runs on the session's loop; nothing is locked. The task code holds each awaited call in
// a named task before awaiting it: g++ 12 can destroy a temporary with a destructor (a callback, a
// record) inside a co_await expression twice.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/processing_services.hpp>
#include <velmor_native_bridge/diagnostics/diagnostic_context.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/model/processing/processing_values.hpp>
#include <velmor_project/json.hpp>

namespace velmor::editor::detail {

inline constexpr std::size_t kTaskCap = 32;

// The ProcessingException a stop of this kind ends a run with: cancel gives "cancelled", anything
// else "interrupted".
[[nodiscard]] native_bridge::ProcessingException stopFailure(native_bridge::ProcessingTaskSignal signal);

// Throws the stop's failure unless the signal is none.
void stopCheck(native_bridge::ProcessingTaskSignal signal);

// The reading value, or the stop's failure when `stop` fires first. The reading step runs on
// either way; its late outcome is dropped.
template <class T>
async::Task<T> stopRace(async::Task<T> reading, const TaskSignal& stop,
                        std::function<native_bridge::ProcessingTaskSignal()> signal) {
  auto winner = std::make_shared<async::Completer<std::optional<T>>>();
  const auto deliver = [](async::Task<T> step,
                          std::shared_ptr<async::Completer<std::optional<T>>> out) -> async::Task<void> {
    try {
      T value = co_await std::move(step);
      if (!out->isCompleted()) out->complete(std::optional<T>(std::move(value)));
    } catch (...) {
      if (!out->isCompleted()) out->fail(std::current_exception());
    }
  };
  const auto watch = [](async::SharedFuture<> stopped,
                        std::shared_ptr<async::Completer<std::optional<T>>> out) -> async::Task<void> {
    try {
      co_await stopped;
    } catch (...) {
      co_return;  // the task is gone without a stop
    }
    if (!out->isCompleted()) out->complete(std::optional<T>());
  };
  deliver(std::move(reading), winner).detach();
  if (!winner->isCompleted()) watch(stop.future(), winner).detach();
  const async::SharedFuture<std::optional<T>> outcome = winner->future();
  std::optional<T> value = co_await outcome;
  if (!value) {
    const native_bridge::ProcessingTaskSignal now = signal();
    throw stopFailure(
        now == native_bridge::ProcessingTaskSignal::cancel ? now : native_bridge::ProcessingTaskSignal::interrupt);
  }
  co_return std::move(*value);
}

// The code a failed run keeps: a ProcessingException's or a CommandRejected's, else
// "processingFailed".
[[nodiscard]] std::string errorCodeOf(const std::exception_ptr& error);

// The compact JSON text two commands are compared by.
[[nodiscard]] inline std::string commandKey(const project::Json& form) { return form.dump(); }

[[nodiscard]] inline project::Json nullable(const std::optional<std::string>& value) {
  return value ? project::Json(*value) : project::Json(nullptr);
}

// Tasks by id in insertion order, oldest first. A task put under a held id replaces it in place.
template <class Task>
class TaskTable {
 public:
  void put(std::shared_ptr<Task> task) {
    const auto it = std::ranges::find_if(tasks_, [&](const auto& t) { return t->taskId == task->taskId; });
    if (it != tasks_.end()) {
      *it = std::move(task);
    } else {
      tasks_.push_back(std::move(task));
    }
  }
  [[nodiscard]] std::shared_ptr<Task> find(std::string_view id) const {
    const auto it = std::ranges::find_if(tasks_, [&](const auto& t) { return t->taskId == id; });
    return it != tasks_.end() ? *it : nullptr;
  }
  void remove(const std::shared_ptr<Task>& task) { std::erase(tasks_, task); }
  // Drops the oldest while `size() > limit`.
  void trimTo(std::size_t limit) {
    while (tasks_.size() > limit) tasks_.erase(tasks_.begin());
  }
  [[nodiscard]] bool anyUnfinished() const {
    return std::ranges::any_of(tasks_, [](const auto& t) { return !t->terminal(); });
  }
  [[nodiscard]] const std::vector<std::shared_ptr<Task>>& all() const noexcept { return tasks_; }
  [[nodiscard]] std::size_t size() const noexcept { return tasks_.size(); }

 private:
  std::vector<std::shared_ptr<Task>> tasks_;
};

// Writes a new task's first record. A write that fails is reported under `operation` with the task
// id, `failed` marks the task unless the service went away meanwhile (`alive` false), and the
// write's failure is raised again.
async::Task<void> writeStartRecord(EditorSession& session, std::string taskId, project::Json record,
                                   std::string operation, std::shared_ptr<const bool> alive,
                                   std::function<void()> failed);

// The media service's preparation of a project medium, started at once; without a media service
// CommandRejected "mediaNoLongerExists" "Media is unavailable".
async::Task<PreparedEditorMedia> preparedMedia(EditorSession& session, std::string mediaId);

// ProcessingException "interrupted" once the service is gone (`alive` false).
void checkServiceAlive(const std::shared_ptr<const bool>& alive);

struct PreparedAudio {
  PreparedEditorMedia media;
  // ceil of the stream's length in ms.
  std::int64_t durationMs = 0;
};

// A run's media preparation raced against its stop, then its audio stream checked: the stop's
// failure, or ProcessingException "noAudio" "Source has no audio" (an image, or no audio) or
// "Selected audio stream is unavailable or empty".
async::Task<PreparedAudio> preparedAudio(async::Task<PreparedEditorMedia> preparation, const TaskSignal& stop,
                                         std::function<native_bridge::ProcessingTaskSignal()> signal,
                                         std::shared_ptr<const bool> alive, std::int64_t stream);

// Cancel when asked, interrupt once the service or the session closes, else none.
[[nodiscard]] native_bridge::ProcessingTaskSignal runSignal(bool cancelRequested, bool serviceClosed,
                                                            const EditorSession& session);

// CommandRejected "closed" "Project session is closing or closed" once the session is closing.
void checkSessionOpen(const EditorSession& session);

// A cancel of an unfinished task: marked cancelling first (the stop may end the run at once, on
// this loop), then its stop fired and listeners told.
template <class Task>
void requestCancel(Task& task, EditorSession& session) {
  if (task.terminal()) return;
  task.cancelRequested = true;
  task.status = decltype(task.status)::cancelling;
  task.stopSignal.fire();
  session.notifyListeners();
}

// The stop a closing service gives every unfinished task (marked cancelling, its stop fired); the
// done signals of all of them go into `waiting`.
template <class Task>
void stopForClose(const std::vector<std::shared_ptr<Task>>& tasks, std::vector<async::SharedFuture<>>& waiting) {
  for (const auto& task : tasks) {
    if (!task->terminal()) {
      task->status = decltype(task->status)::cancelling;
      task->stopSignal.fire();
    }
    waiting.push_back(task->done.future());
  }
}

// How a run ends (finishRun).
struct RunEnding {
  // A failure is reported under it, a failed record write under "<operation>.persist".
  std::string operation;
  // False once the service is gone: the run then ends without a word.
  std::shared_ptr<const bool> alive;
  // The code a failure keeps.
  std::function<std::string(const std::exception_ptr&)> codeOf = errorCodeOf;
  // Called last, while the service is there.
  std::function<void()> after{};
};

// The end of every run: a failure reported and its code kept (cancelled, interrupted, else
// failed), the task's record written (a write that fails is reported and marks the task failed
// "persistenceFailed"), its done signal fired where it has one, listeners told.
template <class Task>
async::Task<void> finishRun(EditorSession& session, std::shared_ptr<Task> task, std::exception_ptr failure,
                            RunEnding ending) {
  if (!*ending.alive) co_return;
  using Status = decltype(task->status);
  const project::Json context{{"taskId", task->taskId}};
  if (failure) {
    session.reportFailure(ending.operation, failure, {}, context);
    const std::string code = ending.codeOf(failure);
    task->error = code;
    task->status = code == "cancelled"     ? Status::cancelled
                   : code == "interrupted" ? Status::interrupted
                                           : Status::failed;
  }
  std::exception_ptr writeFailure;
  try {
    auto writing = session.saveSession().writeProcessingTask(task->taskId, task->record());
    co_await std::move(writing);
  } catch (...) {
    writeFailure = std::current_exception();
  }
  if (!*ending.alive) co_return;
  if (writeFailure) {
    session.reportFailure(ending.operation + ".persist", writeFailure, {}, context);
    task->status = Status::failed;
    task->error = "persistenceFailed";
  }
  if constexpr (requires { task->done.fire(); }) task->done.fire();
  session.notifyListeners();
  if (ending.after) ending.after();
}

template <class Task>
async::Task<void> runToEnd(EditorSession& session, std::shared_ptr<Task> task, async::Task<void> steps,
                           RunEnding ending) {
  std::exception_ptr failure;
  try {
    co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  auto finishing = finishRun(session, std::move(task), failure, std::move(ending));
  co_await std::move(finishing);
}

// A task's run, detached inside its diagnostic context ({"taskId", "timelineId"}): the steps that
// `makeSteps` starts there, then finishRun.
template <class Task, class MakeSteps>
void launchRun(EditorSession& session, std::shared_ptr<Task> task, RunEnding ending, MakeSteps&& makeSteps) {
  const native_bridge::WireMap context{{"taskId", task->taskId}, {"timelineId", session.document().id()}};
  native_bridge::withDiagnosticContext(context, [&] {
    async::Task<void> steps = std::forward<MakeSteps>(makeSteps)();
    return runToEnd(session, std::move(task), std::move(steps), std::move(ending));
  }).detach();
}

// The reader of a service's published output, made on first use.
async::Worker& lazyWorker(std::unique_ptr<async::Worker>& slot, EditorSession& session, const char* name);

// What a restore reports of a record it skipped: the failure under `operation`, with the record's
// id as "taskId" when it has one.
[[nodiscard]] std::function<void(const project::Json&, std::exception_ptr)> skippedRecordReporter(
    EditorSession& session, std::string operation);

// What a task whose first record could not be written becomes: failed "persistenceFailed", done.
template <class Task>
void markPersistenceFailed(Task& task) {
  task.status = decltype(task.status)::failed;
  task.error = "persistenceFailed";
  task.done.fire();
}

// A new task put in its table and its first record written (writeStartRecord); a failed write marks
// it failed "persistenceFailed" and is raised again.
template <class Task>
async::Task<void> recordNewTask(EditorSession& session, TaskTable<Task>& table, std::shared_ptr<Task> task,
                                std::string operation, std::shared_ptr<const bool> alive) {
  table.put(task);
  auto writing = writeStartRecord(session, task->taskId, task->record(), std::move(operation), std::move(alive),
                                  [task] { markPersistenceFailed(*task); });
  co_await std::move(writing);
}

// A record field read for restore; a missing or mistyped one throws EditorFormatException naming it.
class RecordReader {
 public:
  explicit RecordReader(const project::Json& object, std::string where = {});
  [[nodiscard]] std::string text(const char* key) const;
  [[nodiscard]] std::optional<std::string> optionalText(const char* key) const;
  [[nodiscard]] std::int64_t integer(const char* key) const;
  [[nodiscard]] bool boolean(const char* key) const;
  [[nodiscard]] const project::Json& object(const char* key) const;
  // An object, or none for null or a missing key.
  [[nodiscard]] std::optional<project::Json> optionalObject(const char* key) const;
  [[nodiscard]] const project::Json& json() const noexcept { return object_; }

 private:
  [[nodiscard]] const project::Json& member(const char* key) const;
  [[noreturn]] void malformed(const char* key, const char* rule) const;

  const project::Json& object_;
  std::string where_;
};

[[nodiscard]] bool hasKind(const project::Json& record, std::string_view kind);

// A restored task's stored request and the output it had published: `recover` reads the request's
// fields and gives the result, or none when nothing was published; the result makes the task
// succeeded. A request that does not read, or output that does not, makes it failed
// "invalidResult".
template <class Task, class Recover>
async::Task<void> recoverPublished(std::shared_ptr<Task> task, project::Json request, Recover recover) {
  task->request = std::move(request);
  try {
    const RecordReader fields(task->request, "request");
    auto recovering = recover(fields);
    auto result = co_await std::move(recovering);
    if (result) {
      task->result = std::move(result);
      task->status = decltype(task->status)::succeeded;
    }
  } catch (...) {
    task->status = decltype(task->status)::failed;
    task->error = "invalidResult";
  }
}

// Reads each record of the kind with `read`; one that throws is handed to `skipped` and the others
// go on. Everything but the records is taken by value: the restore outlives its caller's statement.
template <class Read>
async::Task<void> restoreRecords(const std::vector<project::Json>& records, std::string_view kind, Read read,
                                 std::function<void(const project::Json&, std::exception_ptr)> skipped) {
  for (const project::Json& record : records) {
    if (!hasKind(record, kind)) continue;
    std::exception_ptr failure;
    try {
      auto reading = read(record);
      co_await std::move(reading);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && skipped) skipped(record, failure);
  }
}

}  // namespace velmor::editor::detail
