/*
 * Builds the styles of a popup menu from a theme: the panel and its rows. Both row styles share
 * one colour logic, because the taller description row starts from the plain one and replaces only
 * its size, padding and text.
 */
#include <velmor_ui/menu_style.hpp>

namespace velmor::ui {

MenuPanelStyle AppMenuStyle::panel(const ThemeData& t, double minWidth) {
  MenuPanelStyle s;
  s.background = AppTheme::popoverBackground(t);
  s.shadow = atAlpha(t.scheme.shadow, 0.2);
  s.padding = Insets::all(6);
  s.minimumSize = Size{minWidth, 0};
  s.side = BorderSide{t.scheme.outlineVariant, 0.5};
  return s;
}

ButtonStyle AppMenuStyle::item(const ThemeData& t, bool destructive) {
  const ColorScheme& c = t.scheme;
  const Argb base = destructive ? c.error : c.onSurface;
  const Argb hover = destructive ? c.errorContainer.value_or(c.error) : sidebarColorsOf(t).highlight;
  ButtonStyle s;
  // The second argument is a ratio to the font size: 18.0 / 13 of 13 gives an 18 high line. The
  // decimal point matters, since integer division would make it 1.
  s.textStyle = StateValue<TextStyle>(t.textTheme.bodyMedium.withSize(13, 18.0 / 13));
  s.foreground = StateValue<Argb>{{whenAll(State::disabled), atAlpha(base, 0.5)}, {otherwise, base}};
  s.iconSize = 14;
  s.background =
      StateValue<Argb>{{whenAny(State::hovered | State::focused | State::pressed), hover}, {otherwise, kTransparent}};
  s.overlay = StateValue<Argb>(kTransparent);
  s.padding = Insets::symmetric(8, 5);
  s.minimumSize = Size{0, 28};
  s.shape = Shape{ShapeKind::roundedRectangle, 12, std::nullopt};
  s.standardDensity = true;
  s.shrinkWrapTapTarget = true;
  return s;
}

// Anything set in item() and not overwritten here, such as colours and shape, also changes these
// rows.
ButtonStyle AppMenuStyle::descriptionItem(const ThemeData& t, bool destructive) {
  ButtonStyle s = item(t, destructive);
  s.minimumSize = Size{0, 56};
  s.padding = Insets::symmetric(8, 10);
  s.textStyle = StateValue<TextStyle>(t.textTheme.bodyMedium.withSize(14, 20.0 / 14));
  return s;
}

}  // namespace velmor::ui
