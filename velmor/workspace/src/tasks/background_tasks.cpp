/*
 * Gathers the subtitle and background-removal work of editing sessions into one snapshot of plain
 * entries. A registry holds the sessions and passes their change notices on to its own listeners.
 * The notifier listens to that registry or, without one, to a single session, and recomputes the
 * whole snapshot on each notice. It first copies the task lists out of each session, then turns
 * the lists into entries, wrapping transcriptions that no workflow job covers in jobs of their
 * own. The listener closures hold a raw this, so both sides detach them on disposal and on
 * destruction.
 */
#include <velmor/workspace/background_tasks.hpp>

#include <algorithm>
#include <utility>

#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::workspace {
namespace {

using editor::EditorSubtitleTranslationTask;
using editor::EditorTranscriptionTask;
using editor::SubtitleBackgroundTask;

// A status not named here counts as running in backgroundTasksSnapshot, so a new end state has to
// be added here.
bool terminalRemoval(BackgroundRemovalStatus status) {
  return status == BackgroundRemovalStatus::succeeded || status == BackgroundRemovalStatus::failed ||
         status == BackgroundRemovalStatus::cancelled || status == BackgroundRemovalStatus::interrupted;
}

template <class Cues>
std::vector<std::string> textsOf(const Cues& cues) {
  std::vector<std::string> texts;
  texts.reserve(cues.size());
  for (const auto& cue : cues) texts.push_back(cue.text);
  return texts;
}

// The translation of a stand-alone transcription's subtitle document: the last one listed.
std::shared_ptr<EditorSubtitleTranslationTask> translationOf(
    const EditorTranscriptionTask& transcription,
    const std::vector<std::shared_ptr<EditorSubtitleTranslationTask>>& translations) {
  // The match goes by the path of the finished subtitle document, so before there is a result no
  // translation can be found.
  if (!transcription.result) return nullptr;
  const std::string document = native_bridge::processingPathOf(transcription.result->subtitles());
  // Searched from the back: if two translations read the same document, the one listed later is
  // returned.
  for (auto it = translations.rbegin(); it != translations.rend(); ++it) {
    if ((*it)->command && (*it)->command->source() == document) return *it;
  }
  return nullptr;
}

SubtitleTaskEntry subtitleEntry(const BackgroundTaskSession& owner, std::shared_ptr<const SubtitleBackgroundTask> job) {
  const EditorTranscriptionTask& recognition = *job->recognition;
  const EditorSubtitleTranslationTask* translation = job->translation.get();
  SubtitleTaskEntry entry;
  entry.owner = owner;
  // An error on the job outranks both stages. Otherwise a translation, once there is one, hides
  // the recognition's status; recognitionTerminal below still tells that the first stage has
  // ended.
  entry.status = job->error ? TranscriptionStatus::failed : translation ? translation->status : recognition.status;
  entry.terminal = job->terminal();
  entry.followingUp = job->followingUp;
  entry.name = job->name;
  if (recognition.command) entry.sourceLanguage = recognition.command->language();
  entry.targetLanguage = job->targetLanguage;
  entry.hasTranslation = translation != nullptr;
  entry.recognitionTerminal = recognition.terminal();
  entry.recognitionAvailable = recognition.result.has_value();
  entry.translationAvailable = translation != nullptr && translation->result.has_value();
  // Capping the count at the list's size keeps the unsigned subtraction from wrapping. With 5 cues
  // the loop starts at index 2 and takes three; with 2 cues it starts at 0 and takes both.
  const std::size_t recent = std::min<std::size_t>(3, recognition.cues.size());
  for (std::size_t i = recognition.cues.size() - recent; i < recognition.cues.size(); ++i) {
    entry.recentCues.push_back(recognition.cues[i].text);
  }
  // Translated texts replace the recognized ones as soon as they exist. Cues of a recognition
  // still without a result appear only in recentCues.
  if (entry.translationAvailable) {
    entry.resultCues = textsOf(translation->result->cues);
  } else if (recognition.result) {
    entry.resultCues = textsOf(recognition.result->cues);
  }
  // A translation that has not reported progress yet leaves the recognition's figures showing.
  const auto& progress = translation != nullptr && translation->progress ? translation->progress : recognition.progress;
  if (progress) {
    entry.completed = progress->completed;
    entry.total = progress->total;
  }
  // The first error found wins, in the order job, translation, recognition.
  entry.error = job->error                                     ? job->error
                : translation != nullptr && translation->error ? translation->error
                                                               : recognition.error;
  // Until the result exists, the cues received so far are counted.
  entry.recognizedCues =
      static_cast<std::int64_t>(recognition.result ? recognition.result->cues.size() : recognition.cues.size());
  entry.translatedCues = entry.translationAvailable ? static_cast<std::int64_t>(translation->result->cues.size()) : 0;
  // Moved last, because recognition and translation above are reached through this pointer; the
  // entry then keeps the job alive.
  entry.job = std::move(job);
  return entry;
}

RemovalTaskEntry removalEntry(const BackgroundTaskSession& owner,
                              const std::shared_ptr<editor::BackgroundRemovalTask>& task) {
  RemovalTaskEntry entry;
  entry.owner = owner;
  entry.task = task;
  entry.status = task->status;
  entry.name = task->name;
  entry.terminal = terminalRemoval(task->status);
  if (task->progress) {
    entry.completed = task->progress->completed;
    entry.total = task->progress->total;
  }
  entry.error = task->error;
  return entry;
}

}  // namespace

// ---- Registry ----------------------------------------------------------------------------------------

BackgroundTaskRegistry::~BackgroundTaskRegistry() { dispose(); }

void BackgroundTaskRegistry::registerSession(std::string projectId, std::string projectName,
                                             std::shared_ptr<EditorTimelineSession> session) {
  if (disposed_ || session == nullptr) return;
  // A second listener for the same session would notify twice for each change, so registering it
  // again does nothing.
  if (std::ranges::any_of(sessions_, [&](const Registration& r) { return r.entry.session == session; })) return;
  const project::TimelineDocument& document = session->document();
  Registration registration{{std::move(projectId), std::move(projectName), document.id(), document.name(), session},
                            std::make_shared<const std::function<void()>>([this] {
                              if (!disposed_) notifyListeners();
                            })};
  // The registration keeps the same shared pointer, because removeListener needs it to find this
  // listener again.
  session->addListener(registration.listener);
  sessions_.push_back(std::move(registration));
  notifyListeners();
}

// Finds the session by address, since callers pass a reference. A session that was never
// registered is ignored without a notice.
void BackgroundTaskRegistry::unregisterSession(const EditorTimelineSession& session) {
  const auto found =
      std::ranges::find_if(sessions_, [&](const Registration& r) { return r.entry.session.get() == &session; });
  if (found == sessions_.end()) return;
  // Detached before the erase, which drops the registry's hold on both the session and the
  // listener.
  found->entry.session->removeListener(found->listener);
  sessions_.erase(found);
  if (!disposed_) notifyListeners();
}

std::vector<BackgroundTaskSession> BackgroundTaskRegistry::entries() const {
  std::vector<BackgroundTaskSession> list;
  list.reserve(sessions_.size());
  for (const Registration& registration : sessions_) list.push_back(registration.entry);
  return list;
}

// Asks the sessions afresh on each call, so there is no stored total to keep in step with them.
std::int64_t BackgroundTaskRegistry::runningCount() const {
  std::int64_t count = 0;
  for (const Registration& registration : sessions_) {
    EditorTimelineSession& session = *registration.entry.session;
    count += session.subtitleWorkflows().runningCount() + session.backgroundRemovals().runningCount();
  }
  return count;
}

void BackgroundTaskRegistry::dispose() {
  if (disposed_) return;
  // Set before anything is detached, so a listener called from here on stays silent. It also makes
  // a second call harmless, as when the destructor follows the provider's disposal.
  disposed_ = true;
  for (const Registration& registration : sessions_) registration.entry.session->removeListener(registration.listener);
  sessions_.clear();
}

const providers::Provider<std::shared_ptr<BackgroundTaskRegistry>> backgroundTaskRegistryProvider(
    "backgroundTaskRegistryProvider", [](providers::Ref& ref) {
      auto registry = std::make_shared<BackgroundTaskRegistry>();
      // The closure shares ownership, so the registry still exists when disposal detaches it from
      // its sessions, even if nobody else holds it.
      ref.onDispose([registry] { registry->dispose(); });
      return registry;
    });

// ---- Snapshots -----------------------------------------------------------------------------------------

SessionTaskLists SessionTaskLists::of(BackgroundTaskSession owner) {
  EditorTimelineSession& session = *owner.session;
  SessionTaskLists lists;
  lists.activeSequence = session.activeSequenceId();
  lists.jobs = session.subtitleWorkflows().tasks();
  lists.subtitleRunningCount = session.subtitleWorkflows().runningCount();
  // Without a transcriptions object both lists stay empty, and only workflow jobs yield subtitle
  // entries.
  if (const editor::EditorTranscriptions* transcriptions = session.transcriptions()) {
    lists.transcriptions = transcriptions->transcriptionTaskList();
    lists.translations = transcriptions->translationTaskList();
  }
  lists.removals = session.backgroundRemovals().tasks();
  // Moved only after the last use of session; the session object itself stays put, as only the
  // pointer to it changes hands.
  lists.owner = std::move(owner);
  return lists;
}

// Returns the same job object for as long as sequence and translation stay the same, so its
// pointer is stable across snapshots. If a transcription first has no translation, repeated calls
// give one job; when a translation appears, the next call builds a new one.
std::shared_ptr<const SubtitleBackgroundTask> StandaloneSubtitleJobs::jobFor(
    const std::shared_ptr<EditorTranscriptionTask>& transcription, const timeline::SequenceId& sequence,
    const std::shared_ptr<EditorSubtitleTranslationTask>& translation) {
  // Keyed by raw address. The kept job owns its transcription, so that address cannot be reused
  // while the job is held.
  Kept& kept = jobs_[transcription.get()];
  kept.used = true;
  if (kept.job && kept.job->sequence == sequence && kept.job->translation == translation) return kept.job;
  auto job = std::make_shared<SubtitleBackgroundTask>(SubtitleBackgroundTask{
      .id = transcription->taskId,
      .sequence = sequence,
      .name = transcription->command ? transcription->command->mediaId() : std::string(),
      .recognition = transcription,
      .targetLanguage = translation && translation->command ? translation->command->targetLanguage() : "none",
      .translation = translation});
  kept.job = std::move(job);
  return kept.job;
}

void StandaloneSubtitleJobs::sweep() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // Reads the mark and clears it in one step: a job stays only if jobFor asked for it since the
    // previous sweep.
    if (!std::exchange(it->second.used, false)) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

BackgroundTasksSnapshot backgroundTasksSnapshot(const std::vector<SessionTaskLists>& sessions,
                                                StandaloneSubtitleJobs& standalone) {
  BackgroundTasksSnapshot snapshot;
  for (const SessionTaskLists& lists : sessions) {
    // A wrapped transcription needs a sequence to belong to, so without an active one only the
    // workflow jobs are listed.
    if (lists.activeSequence) {
      for (const auto& transcription : lists.transcriptions) {
        // A transcription that is already part of a workflow job would otherwise show up twice.
        const bool wrapped = std::ranges::any_of(lists.jobs, [&](const auto& job) {
          return job->recognition && job->recognition->taskId == transcription->taskId;
        });
        if (wrapped) continue;
        snapshot.subtitles.push_back(
            subtitleEntry(lists.owner, standalone.jobFor(transcription, *lists.activeSequence,
                                                         translationOf(*transcription, lists.translations))));
      }
    }
    for (const auto& job : lists.jobs) snapshot.subtitles.push_back(subtitleEntry(lists.owner, job));
    // Walked backwards, so the removal listed last comes first in the snapshot.
    for (auto it = lists.removals.rbegin(); it != lists.removals.rend(); ++it) {
      snapshot.removals.push_back(removalEntry(lists.owner, *it));
      // Removals are counted as they are listed, while the subtitle count comes ready-made from
      // the session's workflows.
      if (!snapshot.removals.back().terminal) ++snapshot.runningCount;
    }
    snapshot.runningCount += lists.subtitleRunningCount;
  }
  // Runs once, after the last session. Sweeping inside the loop would drop kept jobs of sessions
  // not yet visited.
  standalone.sweep();
  return snapshot;
}

// ---- The notifier ----------------------------------------------------------------------------------------

BackgroundTasks::~BackgroundTasks() { release(); }

BackgroundTasksSnapshot BackgroundTasks::build(providers::Ref& ref) {
  // A rebuild starts with no listeners, so the ones from the previous build cannot pile up.
  release();
  if (key_.registry != nullptr) {
    registryListener_ = key_.registry->addListener([this, alive = std::weak_ptr<bool>(alive_)] {
      // Checked before this is touched: once alive_ is gone, so is the notifier.
      if (alive.expired()) return;
      setState(compute());
    });
  }
  ref.onDispose([this] { release(); });
  return compute();
}

BackgroundTasksSnapshot BackgroundTasks::compute() {
  std::vector<BackgroundTaskSession> entries;
  if (key_.registry != nullptr) {
    entries = key_.registry->entries();
  } else if (auto session = key_.heldSession.lock()) {
    // Braced initializers are evaluated left to right, so id and name are read before the pointer
    // is moved away.
    entries.push_back({"", "", session->document().id(), session->document().name(), std::move(session)});
  }
  // With a registry the list passed is empty, because the registry already relays its sessions;
  // listening directly as well would compute each change twice. The call must precede the loop
  // below, which moves the entries out.
  observe(key_.registry != nullptr ? std::vector<BackgroundTaskSession>{} : entries);
  std::vector<SessionTaskLists> lists;
  lists.reserve(entries.size());
  for (BackgroundTaskSession& entry : entries) lists.push_back(SessionTaskLists::of(std::move(entry)));
  return backgroundTasksSnapshot(lists, standalone_);
}

// Brings the attached listeners in line with the given sessions: drops those no longer wanted,
// then adds the missing ones. As compute() calls this each time, an unchanged list must change
// nothing.
void BackgroundTasks::observe(const std::vector<BackgroundTaskSession>& sessions) {
  std::erase_if(observed_, [&](const auto& held) {
    const bool kept = std::ranges::any_of(sessions, [&](const auto& s) { return s.session == held.first; });
    if (!kept) held.first->removeListener(held.second);
    return !kept;
  });
  for (const BackgroundTaskSession& entry : sessions) {
    if (std::ranges::any_of(observed_, [&](const auto& held) { return held.first == entry.session; })) continue;
    auto listener = std::make_shared<const std::function<void()>>([this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.expired()) return;
      setState(compute());
    });
    entry.session->addListener(listener);
    observed_.emplace_back(entry.session, std::move(listener));
  }
}

// Can be called repeatedly: a registry listener id of 0 means none is attached, and the observed
// list ends up empty. build(), disposal and the destructor all rely on that.
void BackgroundTasks::release() noexcept {
  if (registryListener_ != 0 && key_.registry != nullptr) key_.registry->removeListener(registryListener_);
  registryListener_ = 0;
  for (const auto& [session, listener] : observed_) session->removeListener(listener);
  observed_.clear();
}

const providers::Family<BackgroundTasksKey, providers::NotifierProvider<BackgroundTasks>> backgroundTasksProvider(
    "backgroundTasksProvider", [](const BackgroundTasksKey& key) {
      return std::make_unique<providers::NotifierProvider<BackgroundTasks>>(
          "backgroundTasksProvider", [key] { return std::make_unique<BackgroundTasks>(key); }, true);
    });

}  // namespace velmor::workspace
