#pragma once
// The long processing tasks of every open timeline session, gathered for the user.
//
// `BackgroundTaskRegistry` knows the sessions tasks can run in (the project workspace registers
// each session it opens and unregisters it when it closes it) and passes every change of any of
// them on to its own listeners. `BackgroundTasks` turns the registry, or one session, into a
// `BackgroundTasksSnapshot`: every subtitle job (stand-alone transcriptions first) and every
// background removal (newest first) with its state, progress and recent output, and the number of
// running tasks. Snapshots and their entries are values with equality, so a watcher that selects
// a part of one rebuilds only when that part changed. UI thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_editor/session/editor_listener.hpp>
#include <velmor_editor/session/processing_services.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::workspace {

class EditorTimelineSession;

using editor::BackgroundRemovalStatus;
using editor::TranscriptionStatus;

// One registered session; the session is compared by identity.
struct BackgroundTaskSession {
  std::string projectId;
  std::string projectName;
  std::string timelineId;
  std::string timelineName;
  std::shared_ptr<EditorTimelineSession> session;

  friend bool operator==(const BackgroundTaskSession&, const BackgroundTaskSession&) = default;
};

class BackgroundTaskRegistry final : public providers::ChangeNotifier {
 public:
  BackgroundTaskRegistry() = default;
  ~BackgroundTaskRegistry() override;

  // Ignored after disposal and for a session already registered; the timeline's id and name are
  // the session document's. Notifies.
  void registerSession(std::string projectId, std::string projectName, std::shared_ptr<EditorTimelineSession> session);
  // Notifies when the session was registered (and the registry is not disposed).
  void unregisterSession(const EditorTimelineSession& session);
  // In registration order.
  [[nodiscard]] std::vector<BackgroundTaskSession> entries() const;
  // The subtitle and background-removal running counts of every registered session.
  [[nodiscard]] std::int64_t runningCount() const;
  // Effective once: forgets every session and stays silent afterwards.
  void dispose();
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }

 private:
  struct Registration {
    BackgroundTaskSession entry;
    editor::EditorListener listener;
  };
  std::vector<Registration> sessions_;
  bool disposed_ = false;
};

// Kept alive; disposing the provider disposes the registry.
extern const providers::Provider<std::shared_ptr<BackgroundTaskRegistry>> backgroundTaskRegistryProvider;

// A registry's sessions, or one session without a registry; each watcher of a pair shares one.
struct BackgroundTasksKey {
  BackgroundTaskRegistry* registry = nullptr;
  EditorTimelineSession* session = nullptr;
  // With a session and no registry: the session the snapshot follows directly (the family keeps
  // its keys, so it holds the session weakly; a session gone gives the empty snapshot).
  std::weak_ptr<EditorTimelineSession> heldSession;

  friend bool operator==(const BackgroundTasksKey& a, const BackgroundTasksKey& b) {
    return a.registry == b.registry && a.session == b.session;
  }
};

}  // namespace velmor::workspace

template <>
struct std::hash<velmor::workspace::BackgroundTasksKey> {
  std::size_t operator()(const velmor::workspace::BackgroundTasksKey& key) const noexcept {
    return std::hash<const void*>{}(key.registry) * 31 + std::hash<const void*>{}(key.session);
  }
};

namespace velmor::workspace {

struct SubtitleTaskEntry {
  BackgroundTaskSession owner;
  // The job itself, by identity.
  std::shared_ptr<const editor::SubtitleBackgroundTask> job;
  TranscriptionStatus status = TranscriptionStatus::queued;
  bool terminal = false;
  bool followingUp = false;
  std::string name;
  std::optional<std::string> sourceLanguage;
  std::string targetLanguage;
  bool hasTranslation = false;
  bool recognitionTerminal = false;
  bool recognitionAvailable = false;
  bool translationAvailable = false;
  // The last three cues recognised so far, oldest first.
  std::vector<std::string> recentCues;
  std::vector<std::string> resultCues;
  std::optional<std::int64_t> completed;
  std::optional<std::int64_t> total;
  std::optional<std::string> error;
  std::int64_t recognizedCues = 0;
  std::int64_t translatedCues = 0;

  friend bool operator==(const SubtitleTaskEntry&, const SubtitleTaskEntry&) = default;
};

struct RemovalTaskEntry {
  BackgroundTaskSession owner;
  std::shared_ptr<const editor::BackgroundRemovalTask> task;
  BackgroundRemovalStatus status = BackgroundRemovalStatus::queued;
  std::string name;
  bool terminal = false;
  std::optional<std::int64_t> completed;
  std::optional<std::int64_t> total;
  std::optional<std::string> error;

  friend bool operator==(const RemovalTaskEntry&, const RemovalTaskEntry&) = default;
};

struct BackgroundTasksSnapshot {
  std::vector<SubtitleTaskEntry> subtitles;
  std::vector<RemovalTaskEntry> removals;
  std::int64_t runningCount = 0;

  friend bool operator==(const BackgroundTasksSnapshot&, const BackgroundTasksSnapshot&) = default;
};

// What a snapshot reads of one session's tasks, in the services' own orders.
struct SessionTaskLists {
  BackgroundTaskSession owner;
  std::optional<timeline::SequenceId> activeSequence;
  std::vector<std::shared_ptr<editor::SubtitleBackgroundTask>> jobs;
  std::vector<std::shared_ptr<editor::EditorTranscriptionTask>> transcriptions;
  std::vector<std::shared_ptr<editor::EditorSubtitleTranslationTask>> translations;
  std::vector<std::shared_ptr<editor::BackgroundRemovalTask>> removals;
  std::int64_t subtitleRunningCount = 0;

  // The lists of a live session (its task services made on first use).
  [[nodiscard]] static SessionTaskLists of(BackgroundTaskSession owner);
};

// The jobs made for transcriptions that no subtitle job wraps, kept while they stay the same, so
// that their entries compare equal from one snapshot to the next.
class StandaloneSubtitleJobs {
 public:
  [[nodiscard]] std::shared_ptr<const editor::SubtitleBackgroundTask> jobFor(
      const std::shared_ptr<editor::EditorTranscriptionTask>& transcription, const timeline::SequenceId& sequence,
      const std::shared_ptr<editor::EditorSubtitleTranslationTask>& translation);
  // Forgets the jobs of transcriptions not asked for since the last call.
  void sweep();

 private:
  struct Kept {
    std::shared_ptr<const editor::SubtitleBackgroundTask> job;
    bool used = false;
  };
  std::map<const editor::EditorTranscriptionTask*, Kept> jobs_;
};

// The snapshot of these sessions' tasks, in their order.
[[nodiscard]] BackgroundTasksSnapshot backgroundTasksSnapshot(const std::vector<SessionTaskLists>& sessions,
                                                              StandaloneSubtitleJobs& standalone);

class BackgroundTasks final : public providers::Notifier<BackgroundTasksSnapshot> {
 public:
  explicit BackgroundTasks(BackgroundTasksKey key) : key_(std::move(key)) {}
  ~BackgroundTasks() override;
  BackgroundTasksSnapshot build(providers::Ref& ref) override;

 private:
  [[nodiscard]] BackgroundTasksSnapshot compute();
  void observe(const std::vector<BackgroundTaskSession>& sessions);
  void release() noexcept;

  BackgroundTasksKey key_;
  StandaloneSubtitleJobs standalone_;
  providers::ChangeNotifier::ListenerId registryListener_ = 0;
  std::vector<std::pair<std::shared_ptr<EditorTimelineSession>, editor::EditorListener>> observed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

extern const providers::Family<BackgroundTasksKey, providers::NotifierProvider<BackgroundTasks>>
    backgroundTasksProvider;

}  // namespace velmor::workspace
