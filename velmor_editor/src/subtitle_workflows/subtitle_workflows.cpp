// Subtitle jobs: a transcription through the session's commands, a wait for it, the spoken
// language, and a translation of its subtitle document when the requested language differs.

#include <algorithm>
#include <map>

#include "session/long_task.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_editor/workflows/translation_languages.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor {

using project::Json;

// Carries a subtitle job from a saved request through recognition to an optional translation.
// startJob writes a first record, runs the transcription command, lists the job and hands it to
// translate, which sleeps on a signal until the recognition is terminal and then lets
// translationSteps issue the second command. restoreJob rebuilds jobs from their records and links
// them to tasks the transcription service already holds, so that service has to be restored first.
// Coroutines that use the object after a wait copy the shared alive flag beforehand and test it on
// waking, because the object may be destroyed meanwhile.
bool SubtitleBackgroundTask::terminal() const noexcept {
  if (followingUp || !recognition->terminal()) return false;
  return translation == nullptr || translation->terminal();
}

// These keys are read back by restoreJob and are also written by hand in startJob, so a renamed or
// added key has to change in all three places.
Json SubtitleBackgroundTask::record() const {
  Json object = Json::object();
  object["kind"] = "subtitleWorkflow";
  object["id"] = id;
  object["sequence"] = sequence.value();
  object["name"] = name;
  object["targetLanguage"] = targetLanguage;
  object["recognitionId"] = recognition->taskId;
  object["translationId"] = translation ? Json(translation->taskId) : Json(nullptr);
  object["command"] = transcriptionCommandForm(*recognition->command);
  // A saved true means the translation step had not finished; restoreJob uses it to mark the job
  // interrupted.
  object["followingUp"] = followingUp;
  object["cancelled"] = cancelled;
  object["error"] = detail::nullable(error);
  return object;
}

namespace detail {

namespace {

// The comparison is exact, so a language setting that is not a listed code returns false and sends
// translationSteps on to the detected languages.
bool translatable(std::string_view code) {
  return std::ranges::any_of(translationLanguageNames, [&](const TranslationLanguage& l) { return l.code == code; });
}

}  // namespace

// Owns the job list and keeps track of the operations still under way, so that close can wait for
// them. Failures of tracked operations reach their callers or the job's error field, not close.
class SubtitleJobs {
 public:
  explicit SubtitleJobs(EditorSession& session) : session_(session) {}
  // Suspended coroutines hold their own copy of this flag and leave without touching members once
  // it is false.
  ~SubtitleJobs() { *alive_ = false; }

  [[nodiscard]] bool shut() const { return closed_ || session_.disposed() || session_.closing(); }

  // Keeps a swallowing copy of the operation in `running` until it ends.
  template <class T>
  async::Task<T> own(async::Task<T> operation) {
    // A shared future lets two parties await one operation: the caller through this coroutine, and
    // close through running_.
    const async::SharedFuture<T> result = async::SharedFuture<T>::from(std::move(operation));
    track(result);
    // The value or the exception reaches the caller here; the copy in running_ drops both.
    co_return co_await result;
  }
  template <class T>
  void track(async::SharedFuture<T> result) {
    if (result.isCompleted()) return;
    // Keys are not reused, so forget erases just the entry it was started for.
    const std::int64_t key = nextKey_++;
    running_.emplace(key, async::SharedFuture<>::from(settle(result)));
    // Has to follow the emplace, because forget looks its key up with at(), which throws when the
    // entry is absent.
    forget(key, alive_).detach();
  }

  async::Task<std::shared_ptr<SubtitleBackgroundTask>> startJob(std::shared_ptr<const StartTranscription> command,
                                                                std::string name, timeline::SequenceId sequence,
                                                                std::string targetLanguage);
  async::Task<void> cancelJob(std::shared_ptr<SubtitleBackgroundTask> job);
  async::Task<void> translate(std::shared_ptr<SubtitleBackgroundTask> job);
  async::Task<void> restore(std::vector<Json> records);
  async::Task<void> close();
  [[nodiscard]] std::int64_t runningCount() const;

  std::vector<std::shared_ptr<SubtitleBackgroundTask>> jobs;

 private:
  // Ends normally whether the operation succeeded or threw, which lets close and forget await it
  // without handling errors.
  template <class T>
  static async::Task<void> settle(async::SharedFuture<T> result) {
    try {
      co_await result;
    } catch (...) {}
  }
  // Takes the flag by value because the wait can outlast the object; reading alive_ afterwards
  // would touch freed memory.
  async::Task<void> forget(std::int64_t key, std::shared_ptr<bool> alive) {
    const async::SharedFuture<> done = running_.at(key);
    co_await done;
    if (*alive) running_.erase(key);
  }
  // The job is taken by reference across a wait, so the caller has to keep it alive; the callers
  // here hold a shared_ptr in their own frame. No member is used after the write, hence no alive
  // test.
  async::Task<void> save(const SubtitleBackgroundTask& job) {
    auto writing = session_.saveSession().writeProcessingTask(job.id, job.record());
    co_await std::move(writing);
  }
  // Listeners hear nothing more from this object once close has begun.
  void updated() {
    if (!closed_) session_.notifyListeners();
  }
  async::Task<void> translationSteps(std::shared_ptr<SubtitleBackgroundTask> job, std::shared_ptr<TaskSignal> waiter);
  void restoreJob(const Json& record);

  EditorSession& session_;
  std::map<std::int64_t, async::SharedFuture<>> running_;
  // One signal for each translate that has not finished, so close can wake those whose recognition
  // is still running.
  std::vector<std::shared_ptr<TaskSignal>> waiters_;
  std::int64_t nextKey_ = 0;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  friend class velmor::editor::EditorSubtitleWorkflows;
};

// Throws "closed" if the session or this object ends during the early waits. Once the job is
// listed it is returned, even if the object goes away during the last save.
async::Task<std::shared_ptr<SubtitleBackgroundTask>> SubtitleJobs::startJob(
    std::shared_ptr<const StartTranscription> command, std::string name, timeline::SequenceId sequence,
    std::string targetLanguage) {
  const std::shared_ptr<bool> alive = alive_;
  // Earlier jobs have to be in the list before a new one is added, otherwise they would be
  // appended behind it and the cap would drop the wrong ones.
  auto restored = session_.restoreProcessingTasks();
  co_await std::move(restored);
  if (!*alive || shut()) throw CommandRejected("closed", "Session is closed");
  const std::string id = project::randomUuidV4();
  // Derived from the job id so the first record can name the recognition before it exists: job "a"
  // gets "a:recognition", and later "a:translation".
  const std::string recognitionId = id + ":recognition";
  // Built by hand because record() needs a recognition task, which does not exist yet.
  // translationId and error are absent here, and restoreJob accepts that.
  Json first = Json::object();
  first["kind"] = "subtitleWorkflow";
  first["id"] = id;
  first["sequence"] = sequence.value();
  first["name"] = name;
  first["targetLanguage"] = targetLanguage;
  first["recognitionId"] = recognitionId;
  first["command"] = transcriptionCommandForm(*command);
  first["followingUp"] = targetLanguage != "none";
  first["cancelled"] = false;
  auto writing = session_.saveSession().writeProcessingTask(id, first);
  co_await std::move(writing);
  if (!*alive || shut()) throw CommandRejected("closed", "Session is closed");
  // The reply's taskId is used below instead of recognitionId, since the transcription service may
  // return an earlier succeeded task that has its own id.
  auto executing = EditorSessionCommands(session_).executeCommand(sequence, command, {}, recognitionId);
  const EditorSessionCommandResult started = co_await std::move(executing);
  if (!*alive) throw CommandRejected("closed", "Session is closed");
  EditorTranscriptions* transcriptions = session_.transcriptions();
  if (transcriptions == nullptr) throw CommandRejected("unsupported", "Operation is not available");
  auto job = std::make_shared<SubtitleBackgroundTask>(
      SubtitleBackgroundTask{.id = id,
                             .sequence = sequence,
                             .name = std::move(name),
                             .recognition = transcriptions->task(started.data->at("taskId").get<std::string>()),
                             .targetLanguage = targetLanguage,
                             .followingUp = targetLanguage != "none"});
  // Makes room by dropping the finished job nearest the front. If every job is unfinished the loop
  // stops and the list grows past the cap, so running work is not lost from view.
  while (jobs.size() >= kTaskCap) {
    const auto terminal = std::ranges::find_if(jobs, [](const auto& j) { return j->terminal(); });
    if (terminal == jobs.end()) break;
    jobs.erase(terminal);
  }
  jobs.push_back(job);
  // Replaces the first record, now with the id of the task actually in use.
  auto recorded = save(*job);
  co_await std::move(recorded);
  if (!*alive) co_return job;
  updated();
  // Not awaited: the caller gets the job as soon as recognition has started, while track makes
  // close wait for the rest.
  if (job->followingUp && !shut()) track(async::SharedFuture<>::from(translate(job)));
  co_return job;
}

// Waits for the recognition, runs the translation steps and settles the job. Errors end up in
// job->error and the session's failure report instead of being thrown, as no caller awaits this
// for a result.
async::Task<void> SubtitleJobs::translate(std::shared_ptr<SubtitleBackgroundTask> job) {
  const std::shared_ptr<bool> alive = alive_;
  auto waiter = std::make_shared<TaskSignal>();
  waiters_.push_back(waiter);
  const EditorListener check = std::make_shared<const std::function<void()>>([job, waiter] {
    if (job->recognition->terminal()) waiter->fire();
  });
  // The check also runs once by hand, because a reused recognition may already be terminal and no
  // further notification need come.
  session_.addListener(check);
  (*check)();
  try {
    auto steps = translationSteps(job, waiter);
    co_await std::move(steps);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // session_ is reached through the destroyed object, so nothing can be reported or unregistered
    // here.
    if (!*alive) co_return;
    session_.reportFailure("subtitleFollowUp", failure, {}, Json{{"taskId", job->id}});
    job->error = errorCodeOf(failure);
  }
  if (!*alive) co_return;
  session_.removeListener(check);
  std::erase(waiters_, waiter);
  // After close the flag stays true on purpose of the record: closing during recognition wakes the
  // waiter, the steps return early, the saved record says followingUp, and the next restore sets
  // the error "interrupted".
  if (!closed_) job->followingUp = false;
  try {
    auto writing = save(*job);
    co_await std::move(writing);
  } catch (...) {
    if (!*alive) co_return;
    session_.reportFailure("subtitleFollowUp.persist", std::current_exception(), {}, Json{{"taskId", job->id}});
    job->error = "persistenceFailed";
  }
  if (*alive) updated();
}

// Picks the source language and starts the translation. An early return leaves job->translation
// null, which terminal() accepts as finished once followingUp is cleared.
async::Task<void> SubtitleJobs::translationSteps(std::shared_ptr<SubtitleBackgroundTask> job,
                                                 std::shared_ptr<TaskSignal> waiter) {
  const std::shared_ptr<bool> alive = alive_;
  auto recognised = waiter->future();
  co_await std::move(recognised);
  // The signal is fired by close as well as by a terminal recognition, so waking does not prove
  // there is a result.
  if (!*alive || closed_ || job->cancelled || session_.disposed() || session_.closing()) co_return;
  const EditorTranscriptionTask& recognition = *job->recognition;
  if (recognition.status != TranscriptionStatus::succeeded || !recognition.result) co_return;
  std::optional<std::string> language;
  // The requested language wins if it is listed; otherwise the first listed one among the detected
  // languages is taken. With detected codes "xx" and "en", where only "en" is listed, the source
  // is "en".
  if (translatable(recognition.command->language())) {
    language = recognition.command->language();
  } else {
    const auto found = std::ranges::find_if(recognition.result->detectedLanguages, translatable);
    if (found != recognition.result->detectedLanguages.end()) language = *found;
  }
  if (!language) {
    job->error = "sourceLanguageUnknown";
    co_return;
  }
  // The subtitles are already in the wanted language, so the job ends without a translation and
  // without an error.
  if (*language == job->targetLanguage) co_return;
  auto writing = save(*job);
  co_await std::move(writing);
  if (!*alive) co_return;
  const std::string subtitles = native_bridge::processingPathOf(recognition.result->subtitles());
  // No destination is given, and the last argument is the thread count.
  const auto command =
      std::make_shared<const StartSubtitleTranslation>(subtitles, *language, job->targetLanguage, std::nullopt, 6);
  // The fixed id lets restoreJob find this translation even when the last saved record still holds
  // a null translationId.
  auto executing = EditorSessionCommands(session_).executeCommand(job->sequence, command, {}, job->id + ":translation");
  const EditorSessionCommandResult started = co_await std::move(executing);
  if (!*alive) co_return;
  job->translation = session_.transcriptions()->translationTask(started.data->at("taskId").get<std::string>());
}

// Cancels whichever half of the job is running; a job that is already terminal is left alone.
async::Task<void> SubtitleJobs::cancelJob(std::shared_ptr<SubtitleBackgroundTask> job) {
  const std::shared_ptr<bool> alive = alive_;
  if (job->terminal()) co_return;
  // Set and saved before the command is sent, so translationSteps stops if recognition ends
  // meanwhile, and a later restore does not report the job as interrupted.
  job->cancelled = true;
  auto writing = save(*job);
  co_await std::move(writing);
  if (!*alive) co_return;
  std::shared_ptr<const EditorCommand> command;
  if (job->translation == nullptr || job->translation->terminal()) {
    // Neither half is running, so there is no task to cancel and the flag alone has to stop the
    // follow-up.
    if (job->recognition->terminal()) {
      updated();
      co_return;
    }
    command = std::make_shared<const CancelTranscription>(job->recognition->taskId);
  } else {
    command = std::make_shared<const CancelSubtitleTranslation>(job->translation->taskId);
  }
  auto executing = EditorSessionCommands(session_).executeCommand(job->sequence, command);
  co_await std::move(executing);
  if (*alive) updated();
}

// Counts unfinished jobs plus unfinished transcriptions that no job owns. One job in recognition
// beside one directly started transcription gives 1 + 1 = 2, not 3.
std::int64_t SubtitleJobs::runningCount() const {
  std::int64_t count = std::ranges::count_if(jobs, [](const auto& job) { return !job->terminal(); });
  if (const EditorTranscriptions* transcriptions = session_.transcriptions()) {
    for (const auto& task : transcriptions->transcriptionTaskList()) {
      if (task->terminal()) continue;
      const bool owned =
          std::ranges::any_of(jobs, [&](const auto& job) { return job->recognition->taskId == task->taskId; });
      if (!owned) ++count;
    }
  }
  return count;
}

// The record is read in full before the list is touched, so a malformed one throws without leaving
// a partial job.
void SubtitleJobs::restoreJob(const Json& record) {
  const RecordReader read(record);
  std::shared_ptr<const StartTranscription> command = transcriptionCommandFrom(read.object("command"));
  const std::string recognitionId = read.text("recognitionId");
  const std::string id = read.text("id");
  timeline::SequenceId sequence(read.text("sequence"));
  std::string name = read.text("name");
  std::string targetLanguage = read.text("targetLanguage");
  const std::optional<std::string> translationId =
      record.contains("translationId") ? read.optionalText("translationId") : std::nullopt;
  const bool cancelled = record.contains("cancelled") && read.boolean("cancelled");
  const std::optional<std::string> error = record.contains("error") ? read.optionalText("error") : std::nullopt;
  const bool followingUp = record.contains("followingUp") && read.boolean("followingUp");

  EditorTranscriptions* transcriptions = session_.transcriptions();
  std::shared_ptr<EditorTranscriptionTask> recognition;
  std::shared_ptr<EditorSubtitleTranslationTask> translation;
  if (transcriptions != nullptr) {
    for (const auto& task : transcriptions->transcriptionTaskList()) {
      if (task->taskId == recognitionId) {
        recognition = task;
        break;
      }
    }
    // The derived id is tried first, then the recorded one; an empty string stands for "none
    // recorded" and is skipped.
    for (const std::string& candidate : {id + ":translation", translationId.value_or("")}) {
      if (translation || candidate.empty()) continue;
      // A missing task is reported by a throw, which here just means trying the next candidate.
      try {
        translation = transcriptions->translationTask(candidate);
      } catch (const CommandRejected&) {}
    }
  }
  // Without a matching task the job still needs a recognition, so an interrupted one is made. Its
  // done signal is fired so that nobody waits on work that will not run.
  if (!recognition) {
    recognition = std::make_shared<EditorTranscriptionTask>();
    recognition->taskId = recognitionId;
    recognition->command = command;
    recognition->status = TranscriptionStatus::interrupted;
    recognition->done.fire();
  }
  auto job =
      std::make_shared<SubtitleBackgroundTask>(SubtitleBackgroundTask{.id = id,
                                                                      .sequence = std::move(sequence),
                                                                      .name = std::move(name),
                                                                      .recognition = recognition,
                                                                      .targetLanguage = std::move(targetLanguage),
                                                                      .translation = translation,
                                                                      .error = error,
                                                                      .cancelled = cancelled});
  // Replaces any recorded error: the follow-up was pending, no translation was found and the user
  // had not cancelled, so nothing will resume it.
  if (followingUp && !translation && !cancelled) job->error = "interrupted";
  jobs.push_back(job);
  if (jobs.size() > kTaskCap) jobs.erase(jobs.begin());
}

// Each record is restored on its own, so a bad one is reported and the following ones still load.
async::Task<void> SubtitleJobs::restore(std::vector<Json> records) {
  for (const Json& record : records) {
    if (!hasKind(record, "subtitleWorkflow")) continue;
    try {
      restoreJob(record);
    } catch (...) {
      Json context = Json::object();
      // The record may be malformed in any way, so its id is only reported if it is really a
      // string.
      const auto id = record.find("id");
      if (id != record.end() && id->is_string()) context["taskId"] = *id;
      session_.reportFailure("restore", std::current_exception(), {}, context);
    }
  }
  co_return;
}

// Refuses new work first, then wakes the sleeping jobs, then waits until running_ is empty.
// Operations added during the wait are waited for too.
async::Task<void> SubtitleJobs::close() {
  const std::shared_ptr<bool> alive = alive_;
  closed_ = true;
  // Iterates over a copy, because firing can resume translate, which erases its waiter from
  // waiters_.
  for (const std::shared_ptr<TaskSignal>& waiter : std::vector(waiters_)) waiter->fire();
  while (*alive && !running_.empty()) {
    // Copied out of the map, since forget erases the entry when the operation ends.
    const async::SharedFuture<> next = running_.begin()->second;
    co_await next;
  }
}

}  // namespace detail

EditorSubtitleWorkflows::EditorSubtitleWorkflows(EditorSession& session)
    : jobs_(std::make_unique<detail::SubtitleJobs>(session)) {}

// Defined here, where SubtitleJobs is complete, as unique_ptr needs in order to delete it.
EditorSubtitleWorkflows::~EditorSubtitleWorkflows() = default;

// Not a coroutine itself, so a closed session throws at the call instead of through the returned
// task.
async::Task<std::shared_ptr<SubtitleBackgroundTask>> EditorSubtitleWorkflows::start(
    std::shared_ptr<const StartTranscription> command, std::string name, timeline::SequenceId sequence,
    std::string targetLanguage) {
  if (jobs_->shut()) throw CommandRejected("closed", "Session is closed");
  return jobs_->own(
      jobs_->startJob(std::move(command), std::move(name), std::move(sequence), std::move(targetLanguage)));
}

// Starts a separate job with new ids from the old one's settings; the old job is not changed.
async::Task<void> EditorSubtitleWorkflows::retry(std::shared_ptr<SubtitleBackgroundTask> job) {
  auto starting = start(job->recognition->command, job->name, job->sequence, job->targetLanguage);
  co_await std::move(starting);
}

async::Task<void> EditorSubtitleWorkflows::cancel(std::shared_ptr<SubtitleBackgroundTask> job) {
  if (jobs_->shut()) throw CommandRejected("closed", "Task service is closed");
  return jobs_->own(jobs_->cancelJob(std::move(job)));
}

std::int64_t EditorSubtitleWorkflows::runningCount() const { return jobs_->runningCount(); }

const std::vector<std::shared_ptr<SubtitleBackgroundTask>>& EditorSubtitleWorkflows::tasks() const noexcept {
  return jobs_->jobs;
}

async::Task<void> EditorSubtitleWorkflows::restore(std::vector<Json> records) {
  return jobs_->restore(std::move(records));
}

async::Task<void> EditorSubtitleWorkflows::close() { return jobs_->close(); }

}  // namespace velmor::editor
