/*
 * Turns a palette into a complete ThemeData and provides the operations that compare, merge and
 * blend themes. AppTheme::build is the centre: it maps palette colours to scheme roles, prepares
 * one shared button style, specialises it for the components and finally attaches the palette and
 * surface records. The palette choosers end in build, and desktopWorkspaceTheme adjusts a finished
 * theme afterwards. lerpTheme mixes a few colours, lets each add-on blend itself and takes the
 * other values whole from the nearer theme. Copies of a theme share their add-on records, which
 * are therefore held as pointers to const.
 */
#include <algorithm>
#include <stdexcept>

#include <velmor_ui/theme.hpp>

namespace velmor::ui {
namespace {

// Takes the line height in absolute units and stores it as a multiple of the size: size 13 with a
// line of 20 gives a height of about 1.54. The size must not be zero.
TextStyle styleOf(double size, int weight, double lineHeight, Argb color) {
  TextStyle s;
  s.family = "Segoe UI";
  s.fallback = cjkFallback();
  s.size = size;
  s.weight = weight;
  s.height = lineHeight / size;
  s.color = color;
  return s;
}

BorderSide buildSide(Argb c, double w = 1) { return BorderSide{c, w}; }
Shape buildRounded(double r, std::optional<BorderSide> s = std::nullopt) {
  return Shape{ShapeKind::roundedRectangle, r, s};
}

// Compares position by position, so the same records in a different order count as unequal.
// Identical pointers skip the equals call, which keeps comparing two copies of one theme cheap;
// differing pointers are both dereferenced and must not be null.
bool sameAddOns(const std::vector<std::shared_ptr<const ThemeAddOn>>& a,
                const std::vector<std::shared_ptr<const ThemeAddOn>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !a[i]->equals(*b[i])) return false;
  }
  return true;
}

}  // namespace

// Starts as a copy of the nearer style, so fields that cannot be blended, such as the family,
// switch at 0.5, and then overwrites the numeric ones. Going from size 11 to 13, t = 0.25 gives
// 11.5. t is not clamped here, so a value outside 0 to 1 extrapolates.
TextStyle TextStyle::lerp(const TextStyle& o, double t) const {
  TextStyle out = t < 0.5 ? *this : o;
  // A value present on one side only cannot be mixed, so it follows the midpoint switch: below 0.5
  // the result is this style's value even if that is empty.
  auto mix = [t](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
    if (a && b) return *a + (*b - *a) * t;
    return t < 0.5 ? a : b;
  };
  out.size = mix(size, o.size);
  out.height = mix(height, o.height);
  out.wght = mix(wght, o.wght);
  out.letterSpacing = letterSpacing + (o.letterSpacing - letterSpacing) * t;
  // If either colour is missing, out keeps what it copied from the nearer style.
  if (color && o.color) out.color = lerpColor(*color, *o.color, t);
  return out;
}

// Values of this style win and base fills only the empty ones, so swapping the two changes the
// result. A field is taken whole: a StateValue with few cases is not extended by those of base. A
// new ButtonStyle field needs its own fill call, or the value in base never reaches the result.
ButtonStyle ButtonStyle::completedWith(const ButtonStyle& base) const {
  ButtonStyle out = *this;
  auto fill = [](auto& mine, const auto& theirs) {
    if (!mine) mine = theirs;
  };
  fill(out.textStyle, base.textStyle);
  fill(out.foreground, base.foreground);
  fill(out.background, base.background);
  fill(out.overlay, base.overlay);
  fill(out.side, base.side);
  fill(out.padding, base.padding);
  fill(out.minimumSize, base.minimumSize);
  fill(out.maximumSize, base.maximumSize);
  fill(out.fixedSize, base.fixedSize);
  fill(out.iconSize, base.iconSize);
  fill(out.shape, base.shape);
  fill(out.shrinkWrapTapTarget, base.shrinkWrapTapTarget);
  fill(out.standardDensity, base.standardDensity);
  fill(out.noRipple, base.noRipple);
  return out;
}

// Palettes are not blended; the record switches to the other one at t = 0.5. Below that, or when
// other is null or of another type, self comes back and the existing record is shared instead of
// copied. The caller must therefore pass the pointer that owns this object.
std::shared_ptr<const ThemeAddOn> AppPaletteData::lerp(const ThemeAddOn* other, double t,
                                                       std::shared_ptr<const ThemeAddOn> self) const {
  const auto* o = dynamic_cast<const AppPaletteData*>(other);
  if (o != nullptr && t >= 0.5) return std::make_shared<AppPaletteData>(*o);
  return self;
}

// Blends into a new record whenever other has the same type, whatever t is; a null or differently
// typed other leaves self in place. The arguments keep the order used in build: backdrop,
// composer, popover, error text.
std::shared_ptr<const ThemeAddOn> AppSurfaces::lerp(const ThemeAddOn* other, double t,
                                                    std::shared_ptr<const ThemeAddOn> self) const {
  const auto* o = dynamic_cast<const AppSurfaces*>(other);
  if (o == nullptr) return self;
  return std::make_shared<AppSurfaces>(lerpColor(mediaBackdrop, o->mediaBackdrop, t),
                                       lerpColor(composer, o->composer, t), lerpColor(popover, o->popover, t),
                                       errorText.lerp(o->errorText, t));
}

ThemeData::ThemeData() = default;
ThemeData::ThemeData(const ThemeData&) = default;
// Being noexcept lets a std::vector of themes move its elements when it grows, instead of copying
// them.
ThemeData::ThemeData(ThemeData&&) noexcept = default;
ThemeData& ThemeData::operator=(const ThemeData&) = default;
ThemeData& ThemeData::operator=(ThemeData&&) noexcept = default;
ThemeData::~ThemeData() = default;

// Written out because the add-ons are shared pointers: a defaulted comparison would compare
// addresses, and two themes built separately from one palette would differ. A new ThemeData field
// has to be added here, or a change in it goes unnoticed.
bool ThemeData::operator==(const ThemeData& o) const {
  return platform == o.platform && scheme == o.scheme && textTheme == o.textTheme &&
         primaryTextTheme == o.primaryTextTheme && fontFamily == o.fontFamily && fontFallback == o.fontFallback &&
         pageBackground == o.pageBackground && canvasColor == o.canvasColor && disabledColor == o.disabledColor &&
         hoverColor == o.hoverColor && focusColor == o.focusColor && dividerColor == o.dividerColor &&
         inkSplash == o.inkSplash && standardDensity == o.standardDensity &&
         shrinkWrapTapTargets == o.shrinkWrapTapTargets && appBar == o.appBar && divider == o.divider &&
         icon == o.icon && navigationGlyphs == o.navigationGlyphs && iconButton == o.iconButton &&
         filledButton == o.filledButton && outlinedButton == o.outlinedButton && textButton == o.textButton &&
         menuItem == o.menuItem && card == o.card && popupMenu == o.popupMenu && menu == o.menu &&
         snackBar == o.snackBar && tooltip == o.tooltip && dialog == o.dialog && input == o.input &&
         textSelection == o.textSelection && listRow == o.listRow && progressColor == o.progressColor &&
         progressMinHeight == o.progressMinHeight && checkbox == o.checkbox && switchTheme == o.switchTheme &&
         scrollbar == o.scrollbar && sameAddOns(addOns, o.addOns);
}

// The entries are positional and follow the declaration order of TextTheme, so inserting or moving
// one changes the role of those after it. Each call gives size, weight, line height and colour;
// only the twelfth and the last entry use the muted colour.
TextTheme AppTheme::typography(AppColors c) {
  const Argb f = c.foreground();
  const Argb m = c.mutedForeground();
  return TextTheme{
      styleOf(48, 600, 56, f), styleOf(36, 600, 44, f), styleOf(30, 600, 38, f), styleOf(28, 600, 36, f),
      styleOf(24, 600, 32, f), styleOf(20, 600, 28, f), styleOf(18, 600, 24, f), styleOf(14, 500, 21, f),
      styleOf(14, 500, 20, f), styleOf(16, 400, 24, f), styleOf(13, 400, 20, f), styleOf(12, 400, 18, m),
      styleOf(13, 500, 20, f), styleOf(12, 500, 18, f), styleOf(12, 400, 18, m),
  };
}

// Takes a colour and a brightness instead of a theme, so build can call it while its own theme is
// still being put together. Only the three colour lists are set; build adds the remaining fields
// through completedWith.
ButtonStyle AppTheme::iconButtonStyleFor(Argb x, Brightness brightness) {
  const bool dark = brightness == Brightness::dark;
  const Argb m = atAlpha(x, dark ? 0.498 : 0.51);
  const Argb h = atAlpha(x, dark ? 0.078 : 0.058);
  ButtonStyle s;
  // The combined case has to stand before the single ones. A button that is both selected and
  // disabled also matches the disabled case, and would otherwise get the muted colour at half
  // strength instead of x at half strength.
  s.foreground = StateValue<Argb>{{whenAll(State::selected | State::disabled), alphaScaled(x, 0.5)},
                                  {whenAll(State::disabled), alphaScaled(m, 0.5)},
                                  {whenAll(State::selected), x},
                                  {otherwise, m}};
  // The first case disposes of unselected buttons, so the later ones describe selected buttons
  // only: 0.05 at rest or disabled, 0.1 when hovered, focused or pressed.
  s.background = StateValue<Argb>{{whenNot(State::selected), kTransparent},
                                  {whenAll(State::disabled), atAlpha(x, 0.05)},
                                  {whenAny(State::hovered | State::focused | State::pressed), atAlpha(x, 0.1)},
                                  {otherwise, atAlpha(x, 0.05)}};
  // Counterpart of the background list: selected buttons get no overlay because their background
  // already reacts, and unselected ones get the tint here, so the two do not add up.
  s.overlay = StateValue<Argb>{{whenAll(State::disabled), kTransparent},
                               {whenAll(State::selected), kTransparent},
                               {whenAny(State::hovered | State::focused | State::pressed), h},
                               {otherwise, kTransparent}};
  return s;
}

// The order of the steps matters. The scheme and text come first, then the shared button style b,
// which must be complete before the component styles are made from it, and the add-ons last. A
// change to b reaches the icon, filled, outlined, text and menu item styles except where they
// override it.
ThemeData AppTheme::build(AppColors c) {
  ThemeData t;
  const TextTheme text = typography(c);
  ColorScheme& s = t.scheme;
  s.brightness = c.brightness();
  s.primary = s.primaryFixed = s.secondaryFixed = s.tertiaryFixed = c.primary();
  s.onPrimary = s.onSecondary = s.onTertiary = c.primaryForeground();
  s.secondary = s.tertiary = s.onSurface = s.onPrimaryContainer = s.onSecondaryContainer = s.onTertiaryContainer =
      s.inverseSurface = c.foreground();
  s.primaryContainer = s.secondaryContainer = s.tertiaryContainer = s.onPrimaryFixedVariant =
      s.onSecondaryFixedVariant = s.onTertiaryFixedVariant = s.surfaceBright = s.inversePrimary = c.accent();
  s.primaryFixedDim = s.secondaryFixedDim = s.tertiaryFixedDim = c.mutedForeground();
  s.onSurfaceVariant = c.mutedForeground();
  s.onPrimaryFixed = s.onSecondaryFixed = s.onTertiaryFixed = s.onInverseSurface = c.card();
  s.surfaceContainer = c.card();
  s.surface = s.surfaceDim = s.surfaceContainerLowest = s.onError = c.background();
  s.surfaceContainerLow = c.sidebar();
  // Pen palettes raise the two upper container roles to the accent colour. In the others both
  // equal surfaceContainer, so these layers cannot be told apart by colour alone.
  s.surfaceContainerHigh = s.surfaceContainerHighest = c.isPen() ? c.accent() : c.card();
  s.error = s.onErrorContainer = c.destructive();
  s.errorContainer = c.destructiveBackground();
  s.outline = c.ring();
  s.outlineVariant = c.border();
  s.shadow = kBlack;
  s.scrim = kBlack;
  s.surfaceTint = kTransparent;

  t.textTheme = text;
  t.primaryTextTheme = text;
  t.fontFamily = "Segoe UI";
  t.fontFallback = cjkFallback();

  t.pageBackground = t.canvasColor = c.background();
  t.disabledColor = atAlpha(c.foreground(), 0.5);
  t.hoverColor = c.accent();
  t.focusColor = atAlpha(c.ring(), 0.3);
  t.dividerColor = c.divider();
  t.inkSplash = false;
  t.standardDensity = true;
  t.shrinkWrapTapTargets = true;

  // Common base of the button styles below. It leaves foreground, background and side empty for
  // them to fill in. The overlay has no catch-all, so it gives no colour at rest, and focus is
  // listed before hover so that a focused button keeps the ring tint under the pointer.
  ButtonStyle b;
  b.textStyle = StateValue<TextStyle>(text.labelLarge);
  b.overlay = StateValue<Argb>{{whenAll(State::focused), atAlpha(c.ring(), 0.3)},
                               {whenAny(State::hovered | State::pressed), atAlpha(c.foreground(), 0.05)}};
  b.padding = Insets::symmetric(8, 4);
  b.minimumSize = Size{0, 24};
  b.iconSize = 16;
  b.shape = buildRounded(8);
  b.shrinkWrapTapTarget = true;

  t.appBar = AppBarTheme{c.background(), c.foreground(), 46, text.titleLarge};
  t.divider = DividerTheme{c.divider(), 1, c.isDark() ? 0.5 : 1.0};
  t.icon = IconTheme{16, c.mutedForeground()};

  // The icon colours take precedence, and b supplies what they lack, such as the icon size and the
  // corner radius. Minimum size and padding are set after the merge because they replace values
  // that came from b.
  ButtonStyle icon = iconButtonStyleFor(c.foreground(), c.brightness()).completedWith(b);
  icon.minimumSize = Size{24, 24};
  icon.padding = Insets::all(4);
  t.iconButton = icon;

  t.card = SurfaceTheme{c.card(), buildRounded(20, buildSide(c.border())), Insets{}, std::nullopt};
  TextStyle content = text.bodyMedium.withSize(14, 20.0 / 14);
  t.dialog = DialogTheme{c.popover(), buildRounded(20), text.headlineSmall.withWeight(600, std::nullopt),
                         content,     Insets::all(20),  atAlpha(kBlack, 0.5)};

  InputDecorationTheme in;
  in.labelStyle = text.bodyMedium.withColor(c.mutedForeground());
  in.hintStyle = text.bodyMedium.withColor(c.mutedForeground()).withEvenLeading();
  in.errorStyle = text.bodySmall.withColor(c.destructive());
  in.dense = true;
  in.contentPadding = Insets::symmetric(8, 3);
  in.filled = true;
  in.fillColor = c.inputFill();
  in.border = in.enabledBorder = in.disabledBorder = InputBorder{6, buildSide(c.input())};
  // Focused borders are 2 wide against 1 in the other states, so focus stays visible on a field
  // whose colour already signals an error.
  in.focusedBorder = InputBorder{6, buildSide(c.ring(), 2)};
  in.errorBorder = InputBorder{6, buildSide(c.destructive())};
  in.focusedErrorBorder = InputBorder{6, buildSide(c.destructive(), 2)};
  in.minHeight = 24;
  t.input = in;

  t.textSelection = TextSelectionTheme{c.foreground(), atAlpha(c.ring(), 0.5), c.foreground()};

  const StateValue<Argb> plainForeground{{whenAll(State::disabled), atAlpha(c.foreground(), 0.5)},
                                         {otherwise, c.foreground()}};
  ButtonStyle filled = b;
  filled.background = StateValue<Argb>{{whenAll(State::disabled), atAlpha(c.filledButtonBackground(), 0.5)},
                                       {otherwise, c.filledButtonBackground()}};
  filled.foreground = StateValue<Argb>(c.filledButtonForeground());
  filled.side = buildSide(c.isPen() ? c.buttonBorder() : c.primary());
  t.filledButton = filled;
  ButtonStyle outlined = b;
  outlined.side = buildSide(c.buttonBorder());
  outlined.foreground = plainForeground;
  t.outlinedButton = outlined;
  ButtonStyle textButton = b;
  textButton.foreground = plainForeground;
  t.textButton = textButton;

  t.popupMenu =
      SurfaceTheme{c.popover(), buildRounded(20, buildSide(c.border(), 0.5)), Insets::all(6), text.bodyMedium};
  t.menu = SurfaceTheme{c.popover(), buildRounded(20, buildSide(c.border(), 0.5)), Insets::all(6), std::nullopt};
  ButtonStyle item = b;
  item.textStyle = StateValue<TextStyle>(text.bodyMedium.withSize(13, 18.0 / 13));
  item.minimumSize = Size{0, 28};
  item.iconSize = 14;
  item.padding = Insets::symmetric(8, 5);
  item.shape = buildRounded(12);
  t.menuItem = item;

  // Positional values in the order of ListRowTheme's fields. Neighbours often share a type, so a
  // swapped pair still compiles and shows up only on screen.
  t.listRow = ListRowTheme{c.foreground(),
                           c.mutedForeground(),
                           c.foreground(),
                           c.accent(),
                           text.bodyMedium,
                           text.bodySmall,
                           Insets::symmetric(12, 0),
                           8,
                           4,
                           16,
                           24};
  t.snackBar = SurfaceTheme{c.card(), buildRounded(20, buildSide(c.border())), Insets{}, text.bodyMedium};
  t.tooltip =
      SurfaceTheme{c.foreground(), buildRounded(8), Insets::symmetric(8, 4), text.bodySmall.withColor(c.card())};
  t.progressColor = c.primary();
  t.progressMinHeight = 2;

  ToggleTheme check;
  check.fill = StateValue<Argb>{{whenAll(State::selected), c.primary()}, {otherwise, c.inputFill()}};
  check.check = StateValue<Argb>(c.primaryForeground());
  check.shape = buildRounded(4, buildSide(c.input()));
  t.checkbox = check;
  ToggleTheme sw;
  sw.thumb = StateValue<Argb>{{whenAll(State::selected), c.primaryForeground()}, {otherwise, c.foreground()}};
  sw.track = StateValue<Argb>{{whenAll(State::selected), c.primary()}, {otherwise, c.input()}};
  sw.trackOutline = StateValue<Argb>(kTransparent);
  t.switchTheme = sw;
  t.scrollbar = ScrollbarTheme{6, 3,
                               StateValue<Argb>{{whenAny(State::hovered | State::dragged | State::pressed),
                                                 atAlpha(c.foreground(), c.isDark() ? 0.156 : 0.126)},
                                                {otherwise, atAlpha(c.foreground(), 0.084)}},
                               kTransparent, kTransparent};

  // These records let later code get back from a plain ThemeData to its palette and surfaces.
  // surfacesOf throws when the second is missing, so a theme put together by other means has to
  // add it too.
  t.addOns.push_back(std::make_shared<AppPaletteData>(c));
  t.addOns.push_back(
      std::make_shared<AppSurfaces>(kBlack, c.composer(), c.popover(), text.bodyMedium.withColor(c.destructive())));
  return t;
}

ThemeData AppTheme::forPalette(AppPalette palette, Brightness brightness) {
  const bool dark = brightness == Brightness::dark;
  switch (palette) {
    case AppPalette::violet:
      return build(dark ? AppColors::violetDark : AppColors::violetLight);
    case AppPalette::teal:
      return build(dark ? AppColors::tealDark : AppColors::tealLight);
    // Leaves the switch for the final return, which also catches a value outside the enumeration,
    // so every path yields a theme.
    case AppPalette::graphite:
      break;
  }
  return build(dark ? AppColors::graphiteDark : AppColors::graphiteLight);
}

ThemeData AppTheme::penDark() { return build(AppColors::penDark); }

// The backdrop is read from the record that build attached, so the theme has to exist first. Only
// the scheme's surface changes; pageBackground and canvasColor keep the palette's background.
ThemeData AppTheme::previewFullscreenTheme() {
  ThemeData t = penDark();
  t.scheme.surface = surfacesOf(t).mediaBackdrop;
  return t;
}

// Works on its own copy. A theme that already counts as desktop is returned as it came, without
// another round of resizing or a second density record.
ThemeData AppTheme::desktopWorkspaceTheme(ThemeData t) {
  if (isDesktop(t)) return t;
  TextTheme& text = t.textTheme;
  // The styles are derived in sequence: labelLarge and bodyLarge come from d13, and titleSmall
  // from the new labelLarge, whose weight of 500 it takes over. Moving titleSmall up would give it
  // the old label style.
  const TextStyle d13 = text.bodyMedium.withSize(13, 20.0 / 13);
  text.bodyMedium = d13;
  text.labelLarge = d13.withWeight(500, 500);
  text.bodyLarge = d13.withSize(14, 20.0 / 14);
  text.bodySmall = text.bodySmall.withSize(12, 16.0 / 12);
  text.titleSmall = text.labelLarge.withSize(14, 20.0 / 14);
  t.addOns.push_back(std::make_shared<DesktopControlDensity>());
  for (auto* style : {&t.textButton, &t.filledButton, &t.outlinedButton}) {
    if (!*style) continue;
    (*style)->minimumSize = Size{0, 32};
    (*style)->padding = Insets::symmetric(12, 6);
    (*style)->textStyle = StateValue<TextStyle>(text.labelLarge);
  }
  if (t.iconButton) {
    t.iconButton->minimumSize = Size{28, 28};
    t.iconButton->padding = Insets::all(4);
    t.iconButton->iconSize = 16;
  }
  if (!t.input) t.input = InputDecorationTheme{};
  t.input->minHeight = 36;
  t.input->contentPadding = Insets::symmetric(10, 8);
  // The hint takes the metrics of the new body text, so it lines up with what is typed. Of the
  // earlier hint style only the colour survives; without one the body colour stays.
  TextStyle hint = d13.withEvenLeading();
  if (t.input->hintStyle && t.input->hintStyle->color) hint.color = t.input->hintStyle->color;
  t.input->hintStyle = hint;
  return t;
}

AppSidebarColors sidebarColorsOf(const ThemeData& t) noexcept {
  return AppColors::of(t).resolveSidebarColors(t.scheme, t.disabledColor);
}

// The reference points to a record owned through the theme's add-on list, so the theme, or a copy
// sharing that record, has to stay alive while it is used.
const AppSurfaces& surfacesOf(const ThemeData& t) {
  const auto* s = t.find<AppSurfaces>();
  if (s == nullptr) throw std::logic_error("the theme carries no AppSurfaces record");
  return *s;
}

namespace {
// Whether two add-ons are records of one type: taken by reference, so that typeid reads the
// objects, not a smart pointer's dereference.
bool sameAddOnType(const ThemeAddOn& x, const ThemeAddOn& y) noexcept { return typeid(x) == typeid(y); }
}  // namespace

// At or beyond either end the matching theme is returned unchanged, which also keeps t strictly
// between 0 and 1 for the blending below. In between, the result starts as a copy of the nearer
// theme.
ThemeData lerpTheme(const ThemeData& a, const ThemeData& b, double t) {
  if (t <= 0) return a;
  if (t >= 1) return b;
  ThemeData out = t < 0.5 ? a : b;
  // The colour roles that views read most move smoothly; the rest switch at the midpoint.
  auto mix = [t](Argb x, Argb y) { return lerpColor(x, y, t); };
  out.scheme.surface = mix(a.scheme.surface, b.scheme.surface);
  out.scheme.onSurface = mix(a.scheme.onSurface, b.scheme.onSurface);
  out.scheme.primary = mix(a.scheme.primary, b.scheme.primary);
  out.pageBackground = mix(a.pageBackground, b.pageBackground);
  out.canvasColor = mix(a.canvasColor, b.canvasColor);
  out.dividerColor = mix(a.dividerColor, b.dividerColor);
  // The copy brought along the add-ons of one side; they are dropped so the list can be rebuilt
  // from both.
  out.addOns.clear();
  for (const auto& addOn : a.addOns) {
    // Stays null when b has no record of this type, which AppPaletteData and AppSurfaces answer by
    // returning self. Should b hold several of one type, the last one is used.
    const ThemeAddOn* other = nullptr;
    for (const auto& candidate : b.addOns) {
      if (sameAddOnType(*candidate, *addOn)) other = candidate.get();
    }
    // The owning pointer is passed along so that lerp can hand back the same record without
    // copying it.
    out.addOns.push_back(addOn->lerp(other, t, addOn));
  }
  for (const auto& addOn : b.addOns) {
    // Keeps a type that was already blended above from being added twice. A record found only in b
    // appears from the midpoint on, together with the fields that switch there.
    const bool inA =
        std::any_of(a.addOns.begin(), a.addOns.end(), [&](const auto& x) { return sameAddOnType(*x, *addOn); });
    if (!inA && t >= 0.5) out.addOns.push_back(addOn);
  }
  return out;
}

}  // namespace velmor::ui
