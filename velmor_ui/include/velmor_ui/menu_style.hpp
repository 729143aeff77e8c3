#pragma once
// The shared styles of the kit's menus: the panel every menu opens in and the button style of its
// entries. Stateless; every value reads the theme in effect.

#include <optional>

#include <velmor_ui/theme.hpp>

namespace velmor::ui {

struct MenuPanelStyle {
  Argb background = 0;
  Argb shadow = 0;
  Argb surfaceTint = kTransparent;
  double elevation = 4;
  Insets padding;
  Size minimumSize;
  std::optional<Size> maximumSize;
  BorderSide side;
  double radius = 20;
  bool operator==(const MenuPanelStyle&) const = default;
};

struct AppMenuStyle {
  static constexpr double kDefaultMinWidth = 160;
  // The check mark glyph of the kit's icon font.
  static constexpr char32_t kCheckGlyph = 0xE182;

  [[nodiscard]] static MenuPanelStyle panel(const ThemeData& t, double minWidth = kDefaultMinWidth);
  [[nodiscard]] static ButtonStyle item(const ThemeData& t, bool destructive = false);
  [[nodiscard]] static ButtonStyle descriptionItem(const ThemeData& t, bool destructive);
};

}  // namespace velmor::ui
