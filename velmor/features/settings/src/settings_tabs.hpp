#pragma once
// The content of each settings tab, built once by `SettingsContent`.

#include <QtWidgets/QWidget>

#include <velmor_providers/providers.hpp>

namespace velmor::features::settings::detail {

// Tab 0 General, 1 Agent, 2 MCP, 3 Appearance.
[[nodiscard]] QWidget* buildSettingsTab(int tab, providers::ProviderContainer& container, QWidget* parent);

// A vertical scroll view around `child`, on a transparent background.
[[nodiscard]] QWidget* scrollingTab(QWidget* child, QWidget* parent);

}  // namespace velmor::features::settings::detail
