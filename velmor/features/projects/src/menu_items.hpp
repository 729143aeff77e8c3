#pragma once
// Menu items of the kit made from the few fields this feature sets.

#include <functional>
#include <optional>
#include <string>

#include <velmor_ui/menu.hpp>

namespace velmor::features::projects {

struct MenuItemSpec {
  std::string label{};
  std::function<void()> onPressed{};  // none: disabled
  std::optional<bool> selected{};
  std::optional<char32_t> icon{};
  bool destructive = false;
};

[[nodiscard]] inline ui::AppMenuItem::Config menuItemConfig(MenuItemSpec spec) {
  ui::AppMenuItem::Config config;
  config.label = std::move(spec.label);
  config.onPressed = std::move(spec.onPressed);
  config.selected = spec.selected;
  config.icon = spec.icon;
  config.destructive = spec.destructive;
  return config;
}

}  // namespace velmor::features::projects
