// What the services below the workspace read of the projects: the media browser's media access
// and the update installation's projects.
#include <velmor/errors/app_failure.hpp>
#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/workspace/projects.hpp>

namespace velmor::workspace {

namespace {

// Runs media actions against the projects notifier on behalf of one resolved access. The token
// ties a resolver to the provider build that made it, so a resolver kept past that build is
// refused instead of reaching whatever project is active by then.
class ProjectsMediaResolver final : public integrations::runtime::AssetMediaResolver {
 public:
  ProjectsMediaResolver(providers::ProviderContainer& container, providers::AliveToken alive)
      : container_(container), alive_(std::move(alive)) {}
  async::Task<void> withAssetMedia(std::optional<std::string> projectId, const project::AssetDocument& asset,
                                   integrations::runtime::AssetMediaAction action) override {
    // A resolution queued behind its access's end (another active project, or the container gone)
    // reads no projects.
    if (!alive_) throw errors::AppException(errors::AppFailure(errors::AppErrorCode::openProjectFirst));
    // The token is tested once, before the notifier is reached. A token that ends while the action
    // runs does not stop it here.
    auto resolving =
        container_.notifier(projectsProvider).withAssetMedia<void>(std::move(projectId), asset, std::move(action));
    co_await std::move(resolving);
  }

 private:
  providers::ProviderContainer& container_;
  providers::AliveToken alive_;
};

// Looks the notifier up in the container on each call and keeps no state of its own, so a call
// made after invalidate does not work with a notifier remembered from before.
class ProjectsForUpdates final : public integrations::platform::UpdateProjects {
 public:
  explicit ProjectsForUpdates(providers::ProviderContainer& container) : container_(container) {}

  async::Task<integrations::platform::UpdateProjectSnapshot> state() override {
    // Waits for the first load, so the snapshot is not taken from a half-built state.
    auto loading = container_.notifier(projectsProvider).loadedState();
    const ProjectState state = co_await std::move(loading);
    integrations::platform::UpdateProjectSnapshot snapshot;
    // With no active project or no shown timeline the matching snapshot field keeps its default.
    if (state.activeProject) snapshot.activeProject = {state.activeProject->id, state.activeProject->path};
    if (state.timeline) snapshot.timelineId = state.timeline->id();
    co_return snapshot;
  }
  async::Task<void> prepareToQuit() override {
    auto quitting = container_.notifier(projectsProvider).prepareToQuit();
    co_await std::move(quitting);
  }
  void invalidate() override { container_.invalidate(projectsProvider); }
  async::Task<bool> open(std::string path, std::string expectedId, std::optional<std::string> timelineId) override {
    auto opening =
        container_.notifier(projectsProvider)
            .open(std::move(path), {.expectedId = std::move(expectedId), .timelineId = std::move(timelineId)});
    co_return co_await std::move(opening);
  }

 private:
  providers::ProviderContainer& container_;
};

}  // namespace

std::vector<providers::Override> projectsOverrides() {
  return {integrations::platform::updateProjectsProvider.overrideWith(
              [](providers::Ref& ref) -> std::shared_ptr<integrations::platform::UpdateProjects> {
                return std::make_shared<ProjectsForUpdates>(ref.container());
              }),
          integrations::runtime::projectMediaAccessProvider.overrideWith([](providers::Ref& ref) {
            // Narrows the projects state to the active project's id, the one part of it the access
            // is built from. A state without a value yet and a state without an active project
            // both give nullopt.
            const std::optional<std::string> active =
                ref.select(projectsProvider, [](const Projects::Value& value) -> std::optional<std::string> {
                  if (!value.value || !value.value->activeProject) return std::nullopt;
                  return value.value->activeProject->id;
                });
            // Each build hands its own token to a new resolver, so the id and the resolver in one
            // access belong together.
            return integrations::runtime::ProjectMediaAccess{
                active, std::make_shared<ProjectsMediaResolver>(ref.container(), ref.token())};
          })};
}

}  // namespace velmor::workspace
