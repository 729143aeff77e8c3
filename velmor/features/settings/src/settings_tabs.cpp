/*
 * Makes the page for a tab id. General and Appearance collect their fields into a
 * `SettingsPageSection` inside a scroll area, while MCP and Agent return their own panels
 * directly. Fields are first created under the given parent, because theme and texts are looked up
 * through the widget's ancestors, and are then moved into the section's rows.
 */
#include "settings_tabs.hpp"

#include <QtWidgets/QFrame>
#include <QtWidgets/QScrollArea>

#include "settings_widgets.hpp"
#include <velmor/features/settings/agent_settings_panel.hpp>
#include <velmor/features/settings/diagnostic_settings.hpp>
#include <velmor/features/settings/location_fields.hpp>
#include <velmor/features/settings/mcp_settings_panel.hpp>
#include <velmor/features/settings/setting_fields.hpp>
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/features/settings/update_settings.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::settings::detail {

// Takes ownership of `child`. The child is resized with the viewport and there is no horizontal
// scroll bar, so content has to fit the width by wrapping or eliding; only height scrolls.
QWidget* scrollingTab(QWidget* child, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setAutoFillBackground(false);
  child->setAutoFillBackground(false);
  scroll->setWidget(child);
  return scroll;
}

namespace {

QWidget* generalTab(providers::ProviderContainer& container, QWidget* parent) {
  // Built under the stack so that they read the settings theme; the section takes them over.
  std::vector<QWidget*> rows{languageField(container, parent), new ProjectLocationField(container, parent),
                             new ResourceLocationField(container, parent), new UpdateSettings(container, parent),
                             new DiagnosticSettings(container, parent)};
  // `rows` is moved into the section, which reparents the fields. The section in turn starts under
  // `parent`, where it reads its theme, and is then moved into the scroll area.
  return scrollingTab(new SettingsPageSection({textsOf(parent).general(), std::move(rows), nullptr}, parent), parent);
}

QWidget* appearanceTab(providers::ProviderContainer& container, QWidget* parent) {
  std::vector<QWidget*> rows{colorPaletteField(container, parent), themeModeField(container, parent)};
  // The timeline ruler row exists on desktop themes alone. This is decided once, when the tab is
  // built, and a later theme change does not add or remove it.
  if (ui::AppTheme::isDesktop(ui::AppTheme::of(parent))) rows.push_back(timelineRulerSettingsField(container, parent));
  return scrollingTab(new SettingsPageSection({textsOf(parent).appearance(), std::move(rows), nullptr}, parent),
                      parent);
}

}  // namespace

QWidget* buildSettingsTab(int tab, providers::ProviderContainer& container, QWidget* parent) {
  switch (tab) {
    case kGeneralTab:
      return generalTab(container, parent);
    case kAppearanceTab:
      return appearanceTab(container, parent);
    case kMcpTab:
      // The two panels are returned without `scrollingTab`, so nothing here scrolls them.
      return new McpSettingsPanel(container, parent);
    case kAgentTab:
      return new AgentSettingsPanel(container, parent);
    default:
      return scrollingTab(
          new SettingsPageSection(
              {tab == kAgentTab ? textsOf(parent).agentSettings() : QStringLiteral("MCP"), {}, nullptr}),
          parent);
  }
}

}  // namespace velmor::features::settings::detail
