/*
 * Works out concrete text styles, colours and button styles for particular widgets from a finished
 * theme. The functions depend only on the theme and their arguments and store nothing, so a caller
 * has to ask again after the theme or the selection changes. The text helpers build on one
 * another, from a body or sidebar style to input text, hints and cursor heights. Several colour
 * helpers prefer a value carried by the theme and fall back to the scheme, and the button helpers
 * set some fields and leave the rest empty.
 */
#include <stdexcept>

#include <velmor_ui/theme.hpp>

namespace velmor::ui {
namespace {

Shape roundedShape(double r) { return Shape{ShapeKind::roundedRectangle, r, std::nullopt}; }

// Empty both when there is no hint style and when that style has no colour, so the caller covers
// both cases with one value_or.
std::optional<Argb> hintColorOf(const ThemeData& t) {
  if (t.input && t.input->hintStyle) return t.input->hintStyle->color;
  return std::nullopt;
}

}  // namespace

// Builds the style from scratch instead of from the text theme, so the font follows the platform
// while size, height and weight come from args. An unset colour falls back to the sidebar's
// primary text.
TextStyle AppSidebarTypography::style(const ThemeData& t, const Args& args) {
  TextStyle s;
  switch (t.platform) {
    case TargetPlatform::windows:
      s.family = "Segoe UI";
      break;
    case TargetPlatform::macOS:
    case TargetPlatform::iOS:
      s.family = ".AppleSystemUIFont";
      break;
    default:
      s.family = "sans-serif";
      break;
  }
  s.fallback = t.platform == TargetPlatform::windows
                   ? cjkFallback()
                   : std::vector<std::string>{"PingFang SC", "Noto Sans CJK SC", "sans-serif"};
  s.size = args.fontSize;
  s.height = args.height;
  s.weight = args.weight;
  s.color = args.color.value_or(sidebarColorsOf(t).primaryText);
  return s;
}

TextStyle AppTheme::toolbarTextStyle(const ThemeData& t) { return t.textTheme.bodyMedium.withSize(13, 18.0 / 13); }

// A caller's style replaces the body style as a whole: fields it leaves empty are not filled from
// the theme. Even leading is applied either way, and since the hint style goes through here too,
// hint and typed text share their line metrics.
TextStyle AppTheme::inputTextStyle(const ThemeData& t, const std::optional<TextStyle>& style) {
  return style.value_or(t.textTheme.bodyMedium).withEvenLeading();
}

TextStyle AppTheme::inputHintStyle(const ThemeData& t, const std::optional<TextStyle>& style) {
  return inputTextStyle(t, style).withColor(hintColorOf(t).value_or(t.scheme.onSurfaceVariantOr()));
}

// Follows the font size, not the line height: size 13 at a text scale of 1.5 gives 19.5. A
// caller's style may lack a size, as it is not merged with the theme's, and then
// std::invalid_argument is thrown.
double AppTheme::inputCursorHeight(const ThemeData& t, double textScale, const std::optional<TextStyle>& style) {
  const TextStyle s = inputTextStyle(t, style);
  if (!s.size) throw std::invalid_argument("inputCursorHeight needs a text style with a size");
  return *s.size * textScale;
}

// The size stays that of labelLarge. The ratio 16.0 / 11 belongs to the 11-point labels of the
// compact inspector theme and gives them a 16-unit line.
TextStyle AppTheme::propertySectionTitleStyle(const ThemeData& t) {
  TextStyle s = t.textTheme.labelLarge.withColor(t.scheme.onSurface);
  s.height = isCompactInspector(t) ? 16.0 / 11 : 1.4;
  return s;
}

TextStyle AppTheme::propertyLabelStyle(const ThemeData& t) {
  TextStyle s = t.textTheme.bodyMedium.withColor(t.scheme.onSurfaceVariantOr()).withEvenLeading();
  if (isCompactInspector(t)) s = s.withSize(11, 16.0 / 11);
  return s;
}

TextStyle AppTheme::resourceProgressTextStyle(const ThemeData& t) {
  return t.textTheme.bodyMedium.withColor(t.scheme.isDark() ? atAlpha(t.scheme.onSurface, 0.55)
                                                            : t.scheme.onSurfaceVariantOr());
}

// Based on the sidebar typography, so changes that panels or dialogs make to textTheme do not
// reach the composer; its colour still follows the scheme.
TextStyle AppTheme::composerTextStyle(const ThemeData& t) {
  return AppSidebarTypography::style(t,
                                     {.fontSize = 13, .height = 20.0 / 13, .weight = 400, .color = t.scheme.onSurface})
      .withEvenLeading();
}

TextStyle AppTheme::composerHintStyle(const ThemeData& t) {
  return composerTextStyle(t).withColor(alphaScaled(sidebarColorsOf(t).mutedText, 0.5));
}

// The size can be dereferenced without a check because composerTextStyle sets it to 13; a text
// scale of 2 gives 26.
double AppTheme::composerCursorHeight(const ThemeData& t, double textScale) {
  return *composerTextStyle(t).size * textScale;
}

TextStyle AppTheme::chatMessageTextStyle(const ThemeData& t) {
  return t.textTheme.bodyMedium.withSize(14, 1.5).withColor(t.scheme.onSurface);
}

Argb AppTheme::timelineTabsBackground(const ThemeData& t) noexcept {
  return isDesktop(t) ? t.scheme.surfaceContainerLowOr() : t.scheme.surface;
}

Argb AppTheme::settingsSidebarBackground(const ThemeData& t) noexcept {
  return t.scheme.isDark() ? AppColors::of(t).settingsSidebar() : t.scheme.surfaceContainerOr();
}

Argb AppTheme::dropOverlayBackground(const ThemeData& t) noexcept {
  return atAlpha(t.scheme.scrim.value_or(kBlack), t.scheme.isDark() ? 0.62 : 0.38);
}

// Selection is tested first, so a selected item gets 0.05 in either brightness, while an
// unselected one gets 0.078 on dark and 0.058 on light.
Argb AppTheme::itemHoverColor(const ThemeData& t, bool selected) noexcept {
  if (selected) return atAlpha(t.scheme.onSurface, 0.05);
  return atAlpha(t.scheme.onSurface, t.scheme.isDark() ? 0.078 : 0.058);
}

// Uses find instead of surfacesOf, which throws when the record is missing; an exception leaving
// this noexcept function would end the program.
Argb AppTheme::popoverBackground(const ThemeData& t) noexcept {
  if (const auto* s = t.find<AppSurfaces>()) return s->popover;
  return t.scheme.surfaceContainerHighOr();
}

// Light themes use the stored divider colour unchanged. Dark ones blend onSurface at 0.16 over the
// composer colour, or over the scheme's surface when there is no AppSurfaces record.
Argb AppTheme::floatingDialogDividerColor(const ThemeData& t) noexcept {
  if (!t.scheme.isDark()) return t.dividerColor;
  const auto* s = t.find<AppSurfaces>();
  return compositeOver(t.scheme.onSurface, 0.16, s != nullptr ? s->composer : t.scheme.surface);
}

// The order of the tests matters: a compact inspector reuses its field fill in both brightnesses,
// so comboboxes match the text inputs beside them. Without a fill it falls through to the general
// rules for light and dark.
Argb AppTheme::comboboxBackground(const ThemeData& t) noexcept {
  if (isCompactInspector(t) && t.input && t.input->fillColor) return *t.input->fillColor;
  if (!t.scheme.isDark()) return kTransparent;
  return atAlpha(t.scheme.surfaceContainerHighestOr(), 0.3);
}

// The switch theme wins where it has an answer. Its list may hold no case for these states, and
// then the scheme supplies the colour, just as when there is no switch theme.
Argb AppTheme::switchThumbColor(const ThemeData& t, States states) noexcept {
  if (t.switchTheme && t.switchTheme->thumb) {
    if (auto c = t.switchTheme->thumb->resolve(states)) return *c;
  }
  if (!t.scheme.isDark()) return t.scheme.surface;
  return states.has(State::selected) ? t.scheme.onPrimary : t.scheme.onSurface;
}

Argb AppTheme::switchTrackColor(const ThemeData& t, States states) noexcept {
  if (t.switchTheme && t.switchTheme->track) {
    if (auto c = t.switchTheme->track->resolve(states)) return *c;
  }
  if (states.has(State::selected)) return t.scheme.primary;
  // The unselected track borrows the colour of the resting input border. If the input theme, that
  // border or its side is absent, the track stays transparent.
  Argb edge = kTransparent;
  if (t.input && t.input->enabledBorder && t.input->enabledBorder->side) edge = t.input->enabledBorder->side->color;
  return t.scheme.isDark() ? alphaScaled(edge, 0.8) : edge;
}

Argb AppTheme::composerUtilityBackground(const ThemeData& t) noexcept {
  if (t.scheme.isDark()) return compositeOver(AppColors::of(t).composerUtilityOverlay(), t.scheme.surface);
  return t.scheme.surfaceContainerLowOr();
}

ButtonStyle AppTheme::toolbarButtonStyle(const ThemeData& t) {
  ButtonStyle s;
  s.textStyle = StateValue<TextStyle>(toolbarTextStyle(t));
  s.padding = Insets::symmetric(8, 0);
  s.minimumSize = Size{0, 28};
  return s;
}

ButtonStyle AppTheme::iconButtonStyle(const ThemeData& t) {
  return iconButtonStyleFor(t.scheme.onSurface, t.scheme.brightness);
}

// The equal sizes pin the box to 24 by 24, and the empty padding leaves all of it to the content.
// Colours are left unset.
ButtonStyle AppTheme::timelineTabActionStyle() {
  ButtonStyle s;
  s.fixedSize = s.minimumSize = s.maximumSize = Size{24, 24};
  s.padding = Insets{};
  s.shrinkWrapTapTarget = true;
  s.shape = roundedShape(5);
  return s;
}

// Selection comes from the argument and not from State::selected, so foreground and background are
// single values and the style has to be rebuilt when the selection changes. Equal minimum and
// maximum heights fix the tab at 24 or 28, while its width stays free to follow the label.
ButtonStyle AppTheme::panelTabStyle(const ThemeData& t, bool selected) {
  const bool p = isCompactInspector(t);
  const double h = p ? 24 : 28;
  const ColorScheme& c = t.scheme;
  ButtonStyle s;
  s.minimumSize = Size{0, h};
  s.maximumSize = Size{Size::unbounded, h};
  if (p) {
    TextStyle text = inputTextStyle(t);
    text.wght = selected ? 550 : 450;
    s.textStyle = StateValue<TextStyle>(text);
  } else {
    s.textStyle = StateValue<TextStyle>(toolbarTextStyle(t));
  }
  s.shape = roundedShape(p ? 5 : 8);
  s.foreground = StateValue<Argb>(selected             ? c.onSurface
                                  : (!p && c.isDark()) ? atAlpha(c.onSurface, 0.498)
                                                       : c.onSurfaceVariantOr());
  s.background = StateValue<Argb>(!selected ? kTransparent : p ? c.surfaceContainerOr() : atAlpha(c.onSurface, 0.05));
  s.overlay = StateValue<Argb>{
      {whenAny(State::hovered | State::focused | State::pressed), atAlpha(c.onSurface, selected ? 0.05 : 0.078)},
      {otherwise, kTransparent}};
  s.padding = Insets::symmetric(8, 0);
  s.shrinkWrapTapTarget = true;
  return s;
}

// Same scheme as panelTabStyle, but it depends on isDesktop. Desktop tabs go from weight 400 to
// 500 when selected; the others stay at 400 and show selection by colour alone, and their shape is
// left unset.
ButtonStyle AppTheme::timelineTabStyle(const ThemeData& t, bool selected) {
  const bool q = isDesktop(t);
  const double h = q ? 24 : 20;
  const ColorScheme& c = t.scheme;
  ButtonStyle s;
  s.minimumSize = Size{0, h};
  s.maximumSize = Size{Size::unbounded, h};
  if (q) s.shape = roundedShape(5);
  TextStyle text = q ? t.textTheme.labelLarge.withSize(11, 16.0 / 11) : t.textTheme.labelLarge.withSize(12, 1.3);
  text = q ? text.withWeight(selected ? 500 : 400, selected ? 500 : 400) : text.withWeight(400, std::nullopt);
  s.textStyle = StateValue<TextStyle>(text);
  s.foreground = StateValue<Argb>(selected ? c.onSurface : c.onSurfaceVariantOr());
  s.background = StateValue<Argb>(!selected ? kTransparent : q ? c.surfaceContainerOr() : atAlpha(c.onSurface, 0.05));
  s.overlay = StateValue<Argb>{{whenAny(State::hovered | State::focused | State::pressed), atAlpha(c.onSurface, 0.078)},
                               {otherwise, kTransparent}};
  s.padding = Insets::symmetric(8, 0);
  s.shrinkWrapTapTarget = true;
  return s;
}

// Selection arrives by two routes: the argument fixes the text weight, while the colours react to
// State::selected. The caller must keep the two in agreement, or a tab shows the weight of one
// state with the colours of the other.
ButtonStyle AppTheme::projectTabStyle(const ThemeData& t, bool selected) {
  const ColorScheme& c = t.scheme;
  ButtonStyle s;
  s.textStyle = StateValue<TextStyle>(
      t.textTheme.labelLarge.withSize(13, 1.3).withWeight(selected ? 500 : 400, selected ? 500 : 400));
  // Pressed stands before selected and hover after it, so pressing a selected tab gives 0.12 while
  // hovering over it leaves 0.08.
  s.background = StateValue<Argb>{{whenAll(State::pressed), atAlpha(c.onSurface, 0.12)},
                                  {whenAll(State::selected), atAlpha(c.onSurface, 0.08)},
                                  {whenAny(State::hovered | State::focused), atAlpha(c.onSurface, 0.05)},
                                  {otherwise, atAlpha(c.onSurface, 0)}};
  s.foreground = StateValue<Argb>{{whenAll(State::disabled), atAlpha(c.onSurface, 0.38)},
                                  {whenAll(State::selected), c.onSurface},
                                  {otherwise, c.onSurfaceVariantOr()}};
  // The background list already answers hover and press; a visible overlay would tint the tab a
  // second time.
  s.overlay = StateValue<Argb>(kTransparent);
  s.padding = Insets::symmetric(8, 0);
  s.minimumSize = Size{0, 28};
  s.maximumSize = Size{Size::unbounded, 28};
  s.shape = roundedShape(6);
  s.standardDensity = true;
  s.shrinkWrapTapTarget = true;
  return s;
}

ButtonStyle AppTheme::projectTabActionStyle(const ThemeData& t, double size) {
  ButtonStyle s;
  s.fixedSize = s.minimumSize = s.maximumSize = Size{size, size};
  s.standardDensity = true;
  s.padding = Insets{};
  s.shrinkWrapTapTarget = true;
  s.foreground = StateValue<Argb>(t.scheme.onSurfaceVariantOr());
  s.background = StateValue<Argb>(kTransparent);
  s.shape = roundedShape(6);
  return s;
}

ButtonStyle AppTheme::primaryIconButtonStyle(const ThemeData& t) {
  const ColorScheme& c = t.scheme;
  ButtonStyle s;
  s.background = StateValue<Argb>{{whenAll(State::disabled), atAlpha(c.onSurface, 0.12)}, {otherwise, c.primary}};
  s.foreground = StateValue<Argb>{{whenAll(State::disabled), atAlpha(c.onSurface, 0.38)}, {otherwise, c.onPrimary}};
  return s;
}

// Circular variant filled with the scheme's outline role, which build takes from the palette's
// ring colour.
ButtonStyle AppTheme::accentIconButtonStyle(const ThemeData& t) {
  const ColorScheme& c = t.scheme;
  ButtonStyle s = primaryIconButtonStyle(t);
  s.shape = Shape{ShapeKind::circle, 0, std::nullopt};
  s.background = StateValue<Argb>{{whenAll(State::disabled), atAlpha(c.onSurface, 0.12)}, {otherwise, c.outline}};
  s.foreground = StateValue<Argb>{{whenAll(State::disabled), atAlpha(c.onSurface, 0.38)},
                                  {otherwise, AppColors::of(t).isPen() ? kWhite : c.onPrimary}};
  return s;
}

}  // namespace velmor::ui
