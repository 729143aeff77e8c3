/*
 * Answers workspace requests when there are no projects, and names the first timeline of a new
 * one. Without projects, state reads give an empty state, open and create requests give false, and
 * asking for a timeline or a preview throws. The provider hands out that workspace, while
 * WorkspaceCommandDependencies sends project creation to whichever workspace it holds, with a
 * timeline name in the user's language.
 */
#include <velmor/integrations/mcp/application_workspace.hpp>

#include <velmor/l10n/app_localizations.hpp>
#include <velmor/settings/app_language.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp {

namespace {

// Loaded, with nothing open and nothing to open.
class WorkspaceWithoutProjects final : public ApplicationWorkspace {
 public:
  async::Task<ApplicationProjectState> projectState() override { co_return ApplicationProjectState{}; }
  std::optional<ApplicationProjectState> currentProjectState() const override { return ApplicationProjectState{}; }
  // The state here never changes, so the listener is dropped and never called.
  WorkspaceSubscription listenProjectStates(std::function<void(const ApplicationProjectState&)>) override { return {}; }
  async::Task<std::shared_ptr<EditorToolSession>> timeline(std::string, std::string) override {
    throw timeline::StateFailure("No project is open");
  }
  WorkspaceSubscription keepTimeline(const std::string&, const std::string&) override { return {}; }
  void invalidateTimeline(const std::string&, const std::string&) override {}
  std::shared_ptr<ApplicationPreviewTarget> preview(const std::string&, const std::string&) override {
    throw timeline::StateFailure("No project is open");
  }
  async::Task<bool> openTimeline(std::string, std::string) override { co_return false; }
  async::Task<bool> createTimeline(std::string) override { co_return false; }
  async::Task<bool> open(std::string, std::optional<std::string>) override { co_return false; }
  async::Task<bool> createProject(std::string, std::string) override { co_return false; }
};

}  // namespace

std::shared_ptr<ApplicationWorkspace> workspaceWithoutProjects() {
  return std::make_shared<WorkspaceWithoutProjects>();
}

const providers::Provider<std::shared_ptr<ApplicationWorkspace>> applicationWorkspaceProvider{
    "applicationWorkspaceProvider", [](providers::Ref&) { return workspaceWithoutProjects(); }};

// A language counts as chosen only when the setting has a value and no error. Otherwise chosen
// stays empty and effectiveAppLocale picks the locale without it.
std::string WorkspaceCommandDependencies::initialTimelineName() const {
  const providers::AsyncValue<settings::AppLanguage>& language = container_.read(settings::languageSettingsProvider);
  std::optional<settings::AppLanguage> chosen;
  if (!language.hasError() && language.value) chosen = *language.value;
  const l10n::AppLocale locale = settings::effectiveAppLocale(chosen);
  return l10n::lookupAppLocalizations(locale).defaultTimelineName(1).toStdString();
}

// The timeline name is worked out before the workspace is called, so a language change during
// creation does not alter it.
async::Task<bool> WorkspaceCommandDependencies::createProject(std::string name) {
  std::string timelineName = initialTimelineName();
  async::Task<bool> creating = workspace_->createProject(std::move(name), std::move(timelineName));
  co_return co_await std::move(creating);
}

}  // namespace velmor::integrations::mcp
