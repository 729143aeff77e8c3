/*
 * Shared steps for background processing tasks: turning stop requests into exceptions, writing the
 * first record of a task, preparing its source audio and reading stored records back. A stop is
 * expressed as a signal, either cancel or interrupt, which the check functions throw as a
 * ProcessingException with a matching code. Coroutines here test a shared alive flag after a wait,
 * because the service that started them may be gone by then. Stored records are read strictly, so
 * a malformed field raises an error that names its path.
 */
#include "session/long_task.hpp"

namespace velmor::editor {

// A task being cancelled still counts as unfinished until it reaches a final status.
bool unfinished(TranscriptionStatus status) noexcept {
  return status == TranscriptionStatus::queued || status == TranscriptionStatus::running ||
         status == TranscriptionStatus::cancelling;
}

}  // namespace velmor::editor

namespace velmor::editor::detail {

using native_bridge::ProcessingException;
using native_bridge::ProcessingTaskSignal;
using project::Json;

// Anything other than cancel maps to interrupted, so callers must rule out the none signal first,
// as stopCheck does.
ProcessingException stopFailure(ProcessingTaskSignal signal) {
  if (signal == ProcessingTaskSignal::cancel) return ProcessingException("cancelled", "Processing cancelled");
  return ProcessingException("interrupted", "Processing host interrupted the task");
}

void stopCheck(ProcessingTaskSignal signal) {
  if (signal != ProcessingTaskSignal::none) throw stopFailure(signal);
}

// Rethrows the stored exception to sort it by type. Both known types carry their own code;
// everything else becomes processingFailed. The pointer must not be null.
std::string errorCodeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProcessingException& e) {
    return e.code();
  } catch (const CommandRejected& e) {
    return e.code();
  } catch (...) {
    return "processingFailed";
  }
}

// A failed write is reported and the failed callback run only while the owner is alive, but the
// error is rethrown in either case, so the caller never goes on as if the record were stored.
async::Task<void> writeStartRecord(EditorSession& session, std::string taskId, Json record, std::string operation,
                                   std::shared_ptr<const bool> alive, std::function<void()> failed) {
  std::exception_ptr failure;
  try {
    auto writing = session.saveSession().writeProcessingTask(taskId, std::move(record));
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (*alive) {
    session.reportFailure(operation, failure, {}, Json{{"taskId", taskId}});
    if (failed) failed();
  }
  std::rethrow_exception(failure);
}

async::Task<PreparedEditorMedia> preparedMedia(EditorSession& session, std::string mediaId) {
  EditorMediaService* media = session.mediaService();
  if (media == nullptr) throw CommandRejected("mediaNoLongerExists", "Media is unavailable");
  auto preparing = media->prepare(std::move(mediaId));
  co_return co_await std::move(preparing);
}

// Cancel is tested first: a task the user cancelled while the session closes ends as cancelled,
// not as interrupted.
ProcessingTaskSignal runSignal(bool cancelRequested, bool serviceClosed, const EditorSession& session) {
  if (cancelRequested) return ProcessingTaskSignal::cancel;
  if (serviceClosed || session.disposed() || session.closing()) return ProcessingTaskSignal::interrupt;
  return ProcessingTaskSignal::none;
}

void checkSessionOpen(const EditorSession& session) {
  if (session.disposed() || session.closing()) throw CommandRejected("closed", "Project session is closing or closed");
}

// The worker is created on first use and then kept in the slot, so the name matters only in the
// first call. The reference is valid as long as the slot holds that worker.
async::Worker& lazyWorker(std::unique_ptr<async::Worker>& slot, EditorSession& session, const char* name) {
  if (!slot) slot = std::make_unique<async::Worker>(session.executor(), name);
  return *slot;
}

// The record may be damaged in any way, so its id is added to the report only if the record is an
// object and the id is text. The session is held by reference and must outlive the returned
// function.
std::function<void(const Json&, std::exception_ptr)> skippedRecordReporter(EditorSession& session,
                                                                           std::string operation) {
  return [&session, operation = std::move(operation)](const Json& record, std::exception_ptr error) {
    Json context = Json::object();
    if (record.is_object()) {
      const auto id = record.find("id");
      if (id != record.end() && id->is_string()) context["taskId"] = *id;
    }
    session.reportFailure(operation, error, {}, context);
  };
}

void checkServiceAlive(const std::shared_ptr<const bool>& alive) {
  if (!*alive) throw ProcessingException("interrupted", "Processing host interrupted the task");
}

// Preparation races against the stop signal, so a stop need not wait for slow media work.
async::Task<PreparedAudio> preparedAudio(async::Task<PreparedEditorMedia> preparation, const TaskSignal& stop,
                                         std::function<ProcessingTaskSignal()> signal,
                                         std::shared_ptr<const bool> alive, std::int64_t stream) {
  auto preparing = stopRace(std::move(preparation), stop, signal);
  PreparedEditorMedia media = co_await std::move(preparing);
  // The alive test comes before signal is called, since that callback may depend on the service.
  checkServiceAlive(alive);
  stopCheck(signal());
  if (!media.hasAudio || media.kind == EditorMediaKind::image) {
    throw ProcessingException("noAudio", "Source has no audio");
  }
  // No duration for the stream means it is missing or empty, and the task fails before any
  // processing starts.
  const std::optional<std::int64_t> durationMs = media.audioTrackDurationMs(stream);
  if (!durationMs) throw ProcessingException("noAudio", "Selected audio stream is unavailable or empty");
  co_return PreparedAudio{std::move(media), *durationMs};
}

RecordReader::RecordReader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
  if (!object_.is_object()) throw EditorFormatException("Invalid task record: " + where_ + " must be an object");
}

// The reference points into the record itself. A key holding null counts as present, so
// optionalText accepts null but still rejects a missing key, whereas optionalObject accepts both.
const Json& RecordReader::member(const char* key) const {
  const auto it = object_.find(key);
  if (it == object_.end()) malformed(key, "is missing");
  return *it;
}

// Always throws, which lets callers use the value right after their check. With where_ "source"
// and key "id" the message names "source.id"; an empty where_ gives just "id".
void RecordReader::malformed(const char* key, const char* rule) const {
  throw EditorFormatException("Invalid task record: \"" + where_ + (where_.empty() ? "" : ".") + key + "\" " + rule);
}

std::string RecordReader::text(const char* key) const {
  const Json& value = member(key);
  if (!value.is_string()) malformed(key, "must be text");
  return value.get<std::string>();
}

std::optional<std::string> RecordReader::optionalText(const char* key) const {
  const Json& value = member(key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) malformed(key, "must be text or null");
  return value.get<std::string>();
}

// A number written as 3.0 is stored as floating point and is refused, not rounded.
std::int64_t RecordReader::integer(const char* key) const {
  const Json& value = member(key);
  if (!value.is_number_integer()) malformed(key, "must be an integer");
  return value.get<std::int64_t>();
}

bool RecordReader::boolean(const char* key) const {
  const Json& value = member(key);
  if (!value.is_boolean()) malformed(key, "must be true or false");
  return value.get<bool>();
}

const Json& RecordReader::object(const char* key) const {
  const Json& value = member(key);
  if (!value.is_object()) malformed(key, "must be an object");
  return value;
}

std::optional<Json> RecordReader::optionalObject(const char* key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) malformed(key, "must be an object or null");
  return *it;
}

// A record that is no object, or whose kind is missing or not text, simply does not match, so
// mixed or damaged records can be filtered without exceptions.
bool hasKind(const Json& record, std::string_view kind) {
  if (!record.is_object()) return false;
  const auto it = record.find("kind");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

}  // namespace velmor::editor::detail
