// The assistant composers' view of the workspace's projects: the projects state, each project's
// external media import and its feedback.
#include <any>

#include <velmor/app/application_workspace_binding.hpp>
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/workspace/external_media_import.hpp>
#include <velmor/workspace/projects.hpp>

namespace velmor::app {

namespace {

using features::assistant::ComposerImportFeedback;
using features::assistant::ComposerImportSelection;

// Gives one composer a feedback controller of its own. The composer records through the interface,
// while composerFeedbackController() reaches the controller behind it for the widget that shows
// the feedback.
class ComposerFeedback final : public ComposerImportFeedback {
 public:
  void recordResult(const std::optional<ComposerImportSelection>& selection) override {
    // The pointer form of any_cast yields null on another type instead of throwing, so a selection
    // made elsewhere is recorded like no selection.
    const auto* own = selection ? std::any_cast<workspace::ExternalMediaSelection>(&selection->selection) : nullptr;
    controller_->recordResult(own != nullptr ? std::optional(*own) : std::nullopt);
  }
  // The controller learns only that the import failed; the exception goes no further.
  void recordFailure(std::exception_ptr) override { controller_->recordFailure(); }
  [[nodiscard]] const std::shared_ptr<workspace::MediaImportFeedbackController>& controller() const noexcept {
    return controller_;
  }

 private:
  std::shared_ptr<workspace::MediaImportFeedbackController> controller_ =
      std::make_shared<workspace::MediaImportFeedbackController>();
};

// Relays each change of the projects provider to the composers, which then ask state() for a fresh
// copy. Imports add notifications of their own, since their progress is kept in a separate entry
// for each project.
class WorkspaceComposerProjects final : public features::assistant::ComposerProjects {
 public:
  explicit WorkspaceComposerProjects(providers::ProviderContainer& container) : container_(container) {
    watching_ = container_.listen(workspace::projectsProvider, [this](const auto*, const auto&) { notifyListeners(); });
  }

  std::optional<features::assistant::AssistantProjectState> state() const override {
    const workspace::ProjectState* state = container_.notifier(workspace::projectsProvider).current();
    if (state == nullptr) return std::nullopt;
    return assistantProjectState(*state);
  }
  bool importLoading(const std::string& projectId) const override {
    const auto& provider = workspace::externalMediaImportProvider(projectId);
    // exists() comes first, so the question alone reads nothing for a project without an import
    // entry; the answer is then false.
    return container_.exists(provider) && container_.read(provider).isLoading;
  }
  // Listeners are notified twice for each import, after it has been called and after it has ended,
  // so that they can ask importLoading() again both times.
  async::Task<std::optional<ComposerImportSelection>> importFiles(std::string projectId,
                                                                  features::assistant::ComposerFiles files) override {
    auto& import = container_.notifier(workspace::externalMediaImportProvider(projectId));
    auto importing = import.importFiles(std::move(files));
    notifyListeners();  // the import is loading now
    std::optional<workspace::ExternalMediaSelection> selection;
    try {
      selection = co_await std::move(importing);
    } catch (...) {
      // A failed import has also stopped loading; without this the listeners would still show it
      // as running.
      notifyListeners();
      throw;
    }
    notifyListeners();
    if (!selection) co_return std::nullopt;
    // The selected part is readable by the composer, while the whole selection travels inside the
    // std::any until recordResult() unpacks it.
    co_return ComposerImportSelection{selection->selected, std::any(*selection)};
  }
  std::unique_ptr<ComposerImportFeedback> makeImportFeedback() override { return std::make_unique<ComposerFeedback>(); }

 private:
  providers::ProviderContainer& container_;
  providers::Subscription watching_;
};

}  // namespace

// Null when the composer has no import feedback or has one of another class; the cast gives null
// in both cases.
std::shared_ptr<workspace::MediaImportFeedbackController> composerFeedbackController(
    const features::assistant::AgentComposerController& composer) {
  const auto* own = dynamic_cast<const ComposerFeedback*>(composer.importFeedback());
  return own != nullptr ? own->controller() : nullptr;
}

// Carries only the ids of the active project and the open timeline, each left unset when there is
// none; the lists are copied.
features::assistant::AssistantProjectState assistantProjectState(const workspace::ProjectState& state) {
  features::assistant::AssistantProjectState out;
  if (state.activeProject) out.activeProjectId = state.activeProject->id;
  out.timelines = state.timelines;
  out.assets = state.assets;
  out.projectBusy = state.projectBusy;
  if (state.timeline) out.openTimelineId = state.timeline->id();
  return out;
}

providers::Override composerProjectsOverride() {
  return features::assistant::composerProjectsProvider.overrideWith(
      [](providers::Ref& ref) -> std::shared_ptr<features::assistant::ComposerProjects> {
        return std::make_shared<WorkspaceComposerProjects>(ref.container());
      });
}

}  // namespace velmor::app
