// What the services below the workspace read of the projects: the media browser's media access.
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/workspace/projects.hpp>

namespace velmor::workspace {

namespace {

class ProjectsMediaResolver final : public integrations::runtime::AssetMediaResolver {
 public:
  explicit ProjectsMediaResolver(providers::ProviderContainer& container) : container_(container) {}
  async::Task<void> withAssetMedia(std::optional<std::string> projectId, const project::AssetDocument& asset,
                                   integrations::runtime::AssetMediaAction action) override {
    auto resolving =
        container_.notifier(projectsProvider).withAssetMedia<void>(std::move(projectId), asset, std::move(action));
    co_await std::move(resolving);
  }

 private:
  providers::ProviderContainer& container_;
};

}  // namespace

std::vector<providers::Override> projectsOverrides() {
  return {integrations::runtime::projectMediaAccessProvider.overrideWith([](providers::Ref& ref) {
    const std::optional<std::string> active =
        ref.select(projectsProvider, [](const Projects::Value& value) -> std::optional<std::string> {
          if (!value.value || !value.value->activeProject) return std::nullopt;
          return value.value->activeProject->id;
        });
    return integrations::runtime::ProjectMediaAccess{active, std::make_shared<ProjectsMediaResolver>(ref.container())};
  })};
}

}  // namespace velmor::workspace
