/*
 * Derives the themes of individual panels and dialogs from a finished application theme. Each
 * public function edits a copy and returns it, so the argument stays unchanged and one result can
 * be passed to another function. Button styles are adjusted only where the incoming theme has
 * them, while a missing input decoration, divider or switch theme is created where it is needed.
 * The settings theme is layered on the dialog theme, and the properties panel sends desktop themes
 * through a separate compact recipe.
 */
#include <velmor_ui/theme.hpp>

namespace velmor::ui {
namespace {

BorderSide side(Argb c, double w = 1) { return BorderSide{c, w}; }
Shape rounded(double r) { return Shape{ShapeKind::roundedRectangle, r, std::nullopt}; }

// Passes f a reference into t, so edits land in the theme itself. An absent style is skipped, not
// created: a theme without an outlined style still has none afterwards.
template <typename F>
void forButtons(ThemeData& t, F&& f) {
  for (auto* style : {&t.textButton, &t.filledButton, &t.outlinedButton}) {
    if (*style) f(**style);
  }
}

// Creates an empty decoration when there is none, so callers can assign fields without a check.
// The reference points inside t and must not outlive it.
InputDecorationTheme& inputOf(ThemeData& t) {
  if (!t.input) t.input = InputDecorationTheme{};
  return *t.input;
}

// Compact recipe for desktop themes: 24-high controls, 11-point text and fixed greys in place of
// the scheme's neutral roles. The primary and error colours are kept, so focus and error borders
// still follow the palette.
ThemeData compactInspectorTheme(const ThemeData& theme) {
  ThemeData t = theme;
  const bool dark = t.scheme.isDark();
  const Argb s = t.scheme.surfaceContainerLowOr();
  t.scheme.surface = s;
  t.canvasColor = s;
  const Argb fill = dark ? 0xFF383838 : 0xFFF5F5F5;
  const Argb n = dark ? kWhite : atAlpha(kBlack, 0.9);
  const Argb v = dark ? atAlpha(kWhite, 0.7) : atAlpha(kBlack, 0.5);
  const Argb line = dark ? 0xFF444444 : 0xFFE6E6E6;
  t.scheme.surfaceContainer = fill;
  t.scheme.surfaceContainerHighest = fill;
  t.scheme.onSurface = n;
  t.scheme.onSurfaceVariant = v;
  t.scheme.outlineVariant = line;

  TextStyle i = t.textTheme.bodyMedium;
  i.family = "packages/velmor_ui/Inter";
  i.size = 11;
  i.height = 16.0 / 11;
  i.weight = 400;
  i.wght = 450;
  i.letterSpacing = 0.055;
  i.color = n;
  i.evenLeading = true;
  TextStyle strong = i.withWeight(600, 550);
  TextStyle muted = i.withColor(v);
  TextTheme& text = t.textTheme;
  text.bodyMedium = text.bodyLarge = text.labelLarge = text.labelMedium = i;
  text.bodySmall = text.labelSmall = muted;
  text.titleSmall = strong.withSize(13, 22.0 / 13);
  text.titleSmall.letterSpacing = -0.0325;
  t.primaryTextTheme = text;
  // This record travels with the theme as its density marker; dialogContentTheme removes it again,
  // so a dialog themed from this panel does not inherit it.
  t.addOns.push_back(std::make_shared<InspectorControlDensity>());

  t.dividerColor = line;
  t.divider = DividerTheme{line, 1, 1};
  t.icon = IconTheme{16, v};

  InputDecorationTheme& in = inputOf(t);
  in.minHeight = 24;
  in.contentPadding = Insets::symmetric(8, 4);
  in.hintStyle = i.withColor(v);
  in.filled = true;
  in.fillColor = fill;
  in.border = in.enabledBorder = in.disabledBorder = InputBorder{5, std::nullopt};
  in.focusedBorder = InputBorder{5, side(t.scheme.primary)};
  in.errorBorder = in.focusedErrorBorder = InputBorder{5, side(t.scheme.error)};

  if (t.iconButton) {
    t.iconButton->minimumSize = t.iconButton->maximumSize = t.iconButton->fixedSize = Size{24, 24};
    t.iconButton->shape = rounded(5);
    t.iconButton->foreground = StateValue<Argb>{
        {whenAll(State::disabled), atAlpha(v, 0.38)}, {whenAll(State::selected), t.scheme.primary}, {otherwise, v}};
  }
  forButtons(t, [&](ButtonStyle& b) {
    b.textStyle = StateValue<TextStyle>(i);
    b.minimumSize = Size{0, 24};
    b.padding = Insets::symmetric(8, 0);
    b.shape = rounded(5);
    b.shrinkWrapTapTarget = true;
    b.standardDensity = true;
  });
  return t;
}

}  // namespace

// Outside the desktop case, fields and icon buttons are 28 high and filled with the composer
// surface. That path needs an AppSurfaces record in the theme, because surfacesOf throws
// std::logic_error without one; the desktop path does not ask for it.
ThemeData AppTheme::propertiesPanelTheme(const ThemeData& theme) {
  if (isDesktop(theme)) return compactInspectorTheme(theme);
  ThemeData t = theme;
  const AppColors c = AppColors::of(theme);
  const Argb s = t.scheme.surfaceContainerLowOr();
  t.scheme.surface = s;
  t.canvasColor = s;
  const Argb hint =
      t.scheme.isDark() ? atAlpha(t.scheme.onSurface, 0.249) : atAlpha(t.scheme.onSurfaceVariantOr(), 0.5);
  InputDecorationTheme& in = inputOf(t);
  in.minHeight = 28;
  in.contentPadding = Insets{8, 4, 8, 4};
  in.hintStyle = t.textTheme.bodyMedium.withColor(hint).withEvenLeading();
  in.filled = true;
  in.fillColor = surfacesOf(theme).composer;
  in.border = in.enabledBorder = in.disabledBorder = in.errorBorder = in.focusedErrorBorder =
      InputBorder{6, std::nullopt};
  in.focusedBorder = InputBorder{6, c.isPen() ? std::nullopt : std::optional(side(t.scheme.primary))};
  if (t.iconButton) t.iconButton->minimumSize = t.iconButton->maximumSize = t.iconButton->fixedSize = Size{28, 28};
  forButtons(t, [&](ButtonStyle& b) { b.textStyle = StateValue<TextStyle>(t.textTheme.labelLarge); });
  // Has to follow the hint and button styles above, which are taken from the incoming textTheme
  // before the primary one replaces it.
  t.textTheme = t.primaryTextTheme;
  return t;
}

ThemeData AppTheme::dialogContentTheme(const ThemeData& theme) {
  ThemeData t = theme;
  const bool dark = t.scheme.isDark();
  const AppColors c = AppColors::of(theme);
  const TextStyle b14 = t.textTheme.bodyMedium.withSize(14, 20.0 / 14).withEvenLeading();
  t.textTheme.bodyMedium = b14;
  const TextStyle buttonText = t.textTheme.labelLarge.withSize(14, 20.0 / 14);
  const InputBorder outline{6, side(dark ? c.dialogBorder() : t.scheme.outlineVariant)};
  t.removeAddOn<InspectorControlDensity>();
  // A light pen palette is the one combination that uses the plain surface; dark themes and the
  // other palettes take the dialog input background.
  const Argb fill = (dark || !c.isPen()) ? c.dialogInputBackground() : t.scheme.surface;
  // Read from the argument, before inputOf can add an empty decoration to t. Only the colour is
  // kept, since size and leading come from b14.
  std::optional<Argb> hintColor = theme.input && theme.input->hintStyle ? theme.input->hintStyle->color : std::nullopt;
  const TextStyle hint = b14.withColor(hintColor.value_or(t.scheme.onSurfaceVariantOr()));
  InputDecorationTheme& in = inputOf(t);
  in.minHeight = 36;
  in.contentPadding = Insets::symmetric(10, 8);
  in.hintStyle = hint;
  in.filled = true;
  in.fillColor = fill;
  in.border = in.enabledBorder = outline;
  // Copying the resting border keeps radius and width equal, so focus changes nothing but the
  // colour. The dereference is valid because outline is built with a side.
  InputBorder focused = outline;
  focused.side->color = dark ? c.dialogFocusBorder() : t.scheme.outline;
  in.focusedBorder = focused;
  forButtons(t, [&](ButtonStyle& b) {
    b.minimumSize = Size{0, 32};
    b.padding = Insets::symmetric(16, 6);
    b.textStyle = StateValue<TextStyle>(buttonText);
  });
  return t;
}

ThemeData AppTheme::dialogActionTheme(const ThemeData& theme) {
  ThemeData t = theme;
  const AppColors c = AppColors::of(theme);
  if (t.textButton) {
    t.textButton->background = StateValue<Argb>(c.dialogActionBackground());
    t.textButton->side = side(t.scheme.isDark() ? c.dialogBorder() : t.scheme.outlineVariant);
    t.textButton->foreground = StateValue<Argb>(t.scheme.onSurface);
  }
  if (t.filledButton) {
    t.filledButton->background = StateValue<Argb>(c.isPen() ? t.scheme.onSurface : t.scheme.primary);
    t.filledButton->foreground = StateValue<Argb>(c.isPen() ? t.scheme.surface : t.scheme.onPrimary);
    // A zero-width transparent side still counts as set. An empty optional would be filled from
    // the base in ButtonStyle::completedWith, which could bring an outline back.
    t.filledButton->side = BorderSide{kTransparent, 0};
  }
  return t;
}

ThemeData AppTheme::settingsContentTheme(const ThemeData& theme) {
  ThemeData t = dialogContentTheme(theme);
  const bool dark = t.scheme.isDark();
  const bool desktop = isDesktop(theme);
  const AppColors c = AppColors::of(theme);
  const Argb k = dark ? c.settingsBorder() : t.scheme.outlineVariant;
  const TextStyle s13 = [&] {
    TextStyle s = t.textTheme.bodyMedium.withSize(13, 18.0 / 13).withWeight(400, 400);
    s.letterSpacing = 0;
    return s;
  }();
  // Returns early for an absent style, which is why the colour blocks below test the optional
  // again before dereferencing it.
  auto restyle = [&](std::optional<ButtonStyle>& style) {
    if (!style) return;
    style->minimumSize = Size{0, desktop ? 32.0 : 28.0};
    style->padding = Insets::symmetric(10, 5);
    style->textStyle = StateValue<TextStyle>(s13);
    style->iconSize = 16;
    style->shape = rounded(desktop ? 6 : 10);
  };
  const Argb surface = t.scheme.surface;
  // Must come before the button blocks, which read this surface for the pen foreground and the
  // light outlined background.
  t.scheme.surface = dark ? c.background() : surface;
  t.scheme.surfaceContainer = dark ? c.settingsContainer() : t.scheme.surfaceContainerOr();
  t.scheme.outlineVariant = k;
  t.divider = DividerTheme{t.dividerColor, t.divider ? t.divider->space : 1, t.divider ? t.divider->thickness : 1};
  TextTheme& text = t.textTheme;
  text.bodyMedium = text.labelLarge = text.labelMedium = s13;
  text.bodySmall = text.bodySmall.withSize(12, 16.0 / 12);
  text.titleLarge = text.headlineSmall.withSize(28, 36.0 / 28).withWeight(600, std::nullopt);
  restyle(t.textButton);
  restyle(t.filledButton);
  if (t.filledButton) {
    const Argb bg = c.isPen() ? t.scheme.onSurface : t.scheme.primary;
    t.filledButton->background = StateValue<Argb>{{whenAll(State::disabled), atAlpha(bg, 0.3)}, {otherwise, bg}};
    t.filledButton->foreground = StateValue<Argb>(c.isPen() ? t.scheme.surface : t.scheme.onPrimary);
    t.filledButton->side = BorderSide{kTransparent, 0};
  }
  restyle(t.outlinedButton);
  if (t.outlinedButton) {
    t.outlinedButton->background = StateValue<Argb>(dark ? c.dialogInputBackground() : t.scheme.surface);
    t.outlinedButton->side = side(k);
  }
  ToggleTheme sw = t.switchTheme.value_or(ToggleTheme{});
  StateValue<Argb> thumb;
  // Selected is added first and the empty set, which becomes the catch-all, last; the other way
  // round the catch-all would cover both states.
  for (const States s : {States(State::selected), States()}) {
    thumb.cases.emplace_back(s.empty() ? otherwise : whenAll(s), c.settingsSwitchThumb(s));
  }
  sw.thumb = thumb;
  sw.track =
      StateValue<Argb>{{whenAll(State::selected), c.settingsSwitchColor()}, {otherwise, c.settingsSwitchTrack()}};
  t.switchTheme = sw;
  return t;
}

ThemeData AppTheme::timelinePanelTheme(const ThemeData& theme) {
  ThemeData t = theme;
  DividerTheme d = t.divider.value_or(DividerTheme{});
  d.color = t.dividerColor;
  d.space = 1;
  t.divider = d;
  return t;
}

}  // namespace velmor::ui
