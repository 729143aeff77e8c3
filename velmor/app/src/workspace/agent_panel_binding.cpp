// What the assistant panels open of the application: the settings page at a tab.
#include <velmor/app/app_router.hpp>
#include <velmor/app/application_workspace_binding.hpp>

#include <velmor/features/assistant/agent_panel_services.hpp>

namespace velmor::app {

providers::Override agentSettingsPageOverride() {
  return features::assistant::agentSettingsPageProvider.overrideWith(
      [](providers::Ref& ref) -> std::shared_ptr<const features::assistant::AgentSettingsPageOpener> {
        providers::ProviderContainer* container = &ref.container();
        return std::make_shared<const features::assistant::AgentSettingsPageOpener>(
            [container](int tab) { showSettingsPage(*container, tab); });
      });
}

}  // namespace velmor::app
