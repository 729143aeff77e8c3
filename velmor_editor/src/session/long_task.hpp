#pragma once
// What every long processing task service shares: the one-shot signals of a task (its stop and its
// done), the stop check and the stop race over a reading step, the error code a failed run keeps,
// the 32-task table in insertion order, the compact command form two requests are compared by, and
// the restore of records that skips (and reports) the ones that do not read.
//
// Everything runs on the session's loop; nothing is locked. The task code holds each awaited call in
// a named task before awaiting it: g++ 12 can destroy a temporary with a destructor (a callback, a
// record) inside a co_await expression twice.

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/processing_services.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/model/processing/processing_values.hpp>
#include <velmor_project/json.hpp>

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

// What a task whose first record could not be written becomes: failed "persistenceFailed", done.
template <class Task>
void markPersistenceFailed(Task& task) {
  task.status = decltype(task.status)::failed;
  task.error = "persistenceFailed";
  task.done.fire();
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
