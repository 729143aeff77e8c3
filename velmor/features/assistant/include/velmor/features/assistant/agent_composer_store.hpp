#pragma once
// Every composer of the application: the text document and the attachments controller of each
// conversation and draft, per project, for the life of the application, so that switching
// conversations, projects or panels never loses what the user typed or attached.
//
// `AgentComposerController` runs one import at a time: while it waits for the picker or the
// import, its conversation may be deleted (the controller disposed); every later step checks that,
// so nothing is attached and no listener is told afterwards. Controllers and documents are shared:
// a running import, or a field still bound, keeps its object alive after the store let it go.
// UI thread only.

#include <any>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor/features/assistant/agent_message_codec.hpp>
#include <velmor/features/assistant/composer_document.hpp>
#include <velmor/features/assistant/composer_project.hpp>
#include <velmor/integrations/platform/external_media_file.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::assistant {

using ComposerFiles = std::vector<integrations::platform::ExternalMediaFile>;

// What an import gave: the selected assets (reused and imported), and the import's own selection,
// kept as it is for the feedback.
struct ComposerImportSelection {
  std::vector<project::AssetDocument> selected;
  std::any selection;
};

// Collects import outcomes for display.
class ComposerImportFeedback {
 public:
  virtual ~ComposerImportFeedback() = default;
  virtual void recordResult(const std::optional<ComposerImportSelection>& selection) = 0;
  virtual void recordFailure(std::exception_ptr error) = 0;
};

// What the composers use of the workspace's projects: the projects state, each project's external
// media import and its feedback. It notifies when the state or an import's loading changes.
class ComposerProjects : public providers::ChangeNotifier {
 public:
  // The projects state's current value, or none while it has none.
  [[nodiscard]] virtual std::optional<AssistantProjectState> state() const = 0;
  // Whether the project's external media import is loading.
  [[nodiscard]] virtual bool importLoading(const std::string& projectId) const = 0;
  // The project's external media import; none when it refuses (loading, no files, not the active
  // project, busy); failures are thrown.
  [[nodiscard]] virtual async::Task<std::optional<ComposerImportSelection>> importFiles(std::string projectId,
                                                                                        ComposerFiles files) = 0;
  [[nodiscard]] virtual std::unique_ptr<ComposerImportFeedback> makeImportFeedback() = 0;
};

class AgentComposerController final : public providers::ChangeNotifier,
                                      public std::enable_shared_from_this<AgentComposerController> {
 public:
  using Selection = std::optional<ComposerImportSelection>;
  struct Functions {
    std::function<bool()> canImport;
    std::function<async::Task<ComposerFiles>()> pickFiles;
    std::function<async::Task<Selection>(ComposerFiles)> importFiles;
    std::unique_ptr<ComposerImportFeedback> importFeedback;
  };
  explicit AgentComposerController(Functions functions);

  [[nodiscard]] const std::vector<AgentMediaAttachment>& attachments() const noexcept { return attachments_; }
  [[nodiscard]] bool importing() const noexcept { return importing_; }
  [[nodiscard]] bool usingDraftModel() const noexcept { return usingDraftModel_; }
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }
  [[nodiscard]] bool hasAttachment(const QString& mediaId) const noexcept;
  // Where this composer's import outcomes are collected for display; null once disposed.
  [[nodiscard]] ComposerImportFeedback* importFeedback() const noexcept { return functions_.importFeedback.get(); }

  // Nothing once disposed or when an attachment of that media id exists.
  void attach(const project::AssetDocument& asset);
  // None at once when disposed, importing, or not allowed to import now.
  [[nodiscard]] async::Task<Selection> importAttachments(ComposerFiles files);
  [[nodiscard]] async::Task<Selection> pickAttachments();
  // Tells the listeners also when nothing matched.
  void remove(const QString& mediaId);
  void clear();
  void useDraftModel();
  void dispose();

 private:
  [[nodiscard]] async::Task<Selection> run(std::optional<ComposerFiles> files);
  void finishRun();

  Functions functions_;
  std::vector<AgentMediaAttachment> attachments_;
  bool importing_ = false;
  bool usingDraftModel_ = false;
  bool disposed_ = false;
};

class AgentComposerStore {
 public:
  using ProjectId = std::optional<std::string>;
  using ControllerFactory = std::function<std::shared_ptr<AgentComposerController>(const ProjectId& projectId)>;

  explicit AgentComposerStore(ControllerFactory factory);
  ~AgentComposerStore();
  AgentComposerStore(const AgentComposerStore&) = delete;
  AgentComposerStore& operator=(const AgentComposerStore&) = delete;

  // The document of the conversation, or without one the project's new-conversation draft (which,
  // made for a project, takes over text typed before any project was open).
  [[nodiscard]] std::shared_ptr<ComposerDocumentController> input(const ProjectId& projectId,
                                                                  const std::optional<std::string>& conversationId);
  [[nodiscard]] std::shared_ptr<AgentComposerController> composer(const ProjectId& projectId, const std::string& key);
  // A conversation was created from the draft: its document and controller move to it.
  void promoteDraft(const ProjectId& projectId, const std::string& draftKey, const std::string& conversationId);
  // The draft's controller goes; the documents stay.
  void removeDraft(const ProjectId& projectId, const std::string& key);
  void removeConversation(const ProjectId& projectId, const std::string& conversationId);
  void dispose();

 private:
  using Key = std::pair<ProjectId, std::string>;
  ControllerFactory factory_;
  std::shared_ptr<ComposerDocumentController> sharedDraft_;
  std::map<ProjectId, std::shared_ptr<ComposerDocumentController>> projectDrafts_;
  std::map<Key, std::shared_ptr<ComposerDocumentController>> conversations_;
  std::map<Key, std::shared_ptr<AgentComposerController>> controllers_;
};

// The file extensions a composer's picker offers: video, audio, then pictures.
[[nodiscard]] std::vector<std::string> composerPickExtensions();

// The composers' view of the workspace's projects; none until the workspace provides it.
extern const providers::Provider<std::shared_ptr<ComposerProjects>> composerProjectsProvider;
// The application's one store, kept alive for the run; its controllers import through
// `composerProjectsProvider` and pick with the application's file picker.
extern const providers::Provider<std::shared_ptr<AgentComposerStore>> agentComposerStoreProvider;

// A controller factory over `projects`: imports are allowed for the active project while it is not
// busy and its import is not loading, and while `alive` answers true.
[[nodiscard]] AgentComposerStore::ControllerFactory composerControllerFactory(
    std::shared_ptr<ComposerProjects> projects, std::function<async::Task<ComposerFiles>()> pickFiles,
    std::function<bool()> alive);

}  // namespace velmor::features::assistant
