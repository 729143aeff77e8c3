/*
 * Resolves each colour role of the interface for one of eight colour sets. AppColors::of picks the
 * set from the theme, and the role methods then branch twice: pen sets return fixed values, while
 * the user sets read a row of the surface table or choose by brightness. Many roles are defined
 * through other roles, so changing a base such as card, border or ring moves those that build on
 * it. The table at the end lets callers walk the roles by name.
 */
#include <velmor_ui/palette.hpp>

#include <array>

#include <velmor_ui/theme.hpp>

namespace velmor::ui {
namespace {

// Indexed by the raw set value in name(), so the order must follow the ordinals of the sets.
constexpr std::array<std::string_view, AppColors::count> kNames{
    "penLight", "penDark", "graphiteLight", "graphiteDark", "violetLight", "violetDark", "tealLight", "tealDark"};

// background, sidebar, card, border, ring of the user sets (ordinals 2 to 7).
constexpr Argb kSurfaces[6][5] = {
    {0xFFF3F3F3, 0xFFFAFAFA, 0xFFFFFFFF, 0xFFDDDDDD, 0xFF2563EB},
    {0xFF181818, 0xFF202020, 0xFF282828, 0xFF363636, 0xFF6B9FFF},
    {0xFFF3F3F5, 0xFFFAFAFA, 0xFFFFFFFF, 0xFFDEDEE3, 0xFF6D4BD1},
    {0xFF19191C, 0xFF222226, 0xFF2B2B30, 0xFF393940, 0xFFAD9AF2},
    {0xFFF4F3F0, 0xFFFAF9F6, 0xFFFFFFFF, 0xFFDEDBD5, 0xFF147566},
    {0xFF1C1B19, 0xFF252420, 0xFF2E2D29, 0xFF3D3B35, 0xFF76C5B0},
};

// The position is the enumerator's value in both directions of the string conversion, so
// reordering these names would change what stored text reads back as.
constexpr std::array<std::string_view, 3> kPaletteNames{"graphite", "violet", "teal"};

}  // namespace

// The index is not checked, so p must be one of the three named palettes.
std::string toString(AppPalette p) { return "AppPalette." + std::string(kPaletteNames[static_cast<int>(p)]); }

// Matches the exact text that toString writes, prefix and case included: "AppPalette.teal" is
// found at index 2. A bare "teal", an empty string or an unknown name yields graphite.
AppPalette appPaletteFromString(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kPaletteNames.size(); ++i) {
    if (text == "AppPalette." + std::string(kPaletteNames[i])) return static_cast<AppPalette>(i);
  }
  return AppPalette::graphite;
}

// Pen sets also land in the default branch, so a graphite result does not tell a pen set from a
// graphite one.
AppPalette AppColors::palette() const noexcept {
  switch (value_) {
    case violetLight:
    case violetDark:
      return AppPalette::violet;
    case tealLight:
    case tealDark:
      return AppPalette::teal;
    default:
      return AppPalette::graphite;
  }
}

std::string_view AppColors::name() const noexcept { return kNames[value_]; }

// Palette data attached to the theme wins. Without it the scheme's brightness selects one of the
// two pen sets.
AppColors AppColors::of(const ThemeData& theme) noexcept {
  if (const auto* data = theme.find<AppPaletteData>()) return data->colors;
  return theme.scheme.isDark() ? penDark : penLight;
}

// Ordinals 0 and 1 are the pen sets and have no row, hence the shift by two: ordinal 7 reads row
// 5. The result is null for pen sets, so callers index it only after VELMOR_PEN has returned for
// those.
const Argb* AppColors::surfaces() const noexcept { return isPen() ? nullptr : kSurfaces[value_ - 2]; }

// Pen sets pick their fixed value; user sets use the light or dark value or the quadruple.
#define VELMOR_PEN(light, dark)                                 \
  if (isPen()) return value_ == penLight ? Argb{light} : Argb { \
      dark                                                      \
    }
// Returns on both branches, so it has to be the last statement. VELMOR_PEN falls through for user
// sets and must come before it.
#define VELMOR_BY_BRIGHTNESS(light, dark) \
  return isDark() ? Argb{dark} : Argb { light }

Argb AppColors::foreground() const noexcept {
  VELMOR_PEN(0xFF020202, 0xFFFCFCFC);
  VELMOR_BY_BRIGHTNESS(0xFF242424, 0xFFEEEEEE);
}
Argb AppColors::mutedForeground() const noexcept {
  VELMOR_PEN(0xFF71717A, atAlpha(0xFFFCFCFC, 0.71));
  VELMOR_BY_BRIGHTNESS(0xFF666666, 0xFFAAAAAA);
}
Argb AppColors::background() const noexcept {
  VELMOR_PEN(0xFFF6F6F6, 0xFF111111);
  return surfaces()[0];
}
Argb AppColors::sidebar() const noexcept {
  VELMOR_PEN(0xFFFAFAFA, 0xFF151515);
  return surfaces()[1];
}
Argb AppColors::card() const noexcept {
  VELMOR_PEN(0xFFFAFAFA, 0xFF27272A);
  return surfaces()[2];
}
// The dark pen border is translucent and takes on what lies beneath it, and roles that return
// border() for that set inherit this.
Argb AppColors::border() const noexcept {
  VELMOR_PEN(0xFFE4E4E7, atAlpha(0xFFFCFCFC, 0.084));
  return surfaces()[3];
}
// User sets have no stored accent: 6% of the text colour is laid over the sidebar. For
// graphiteLight, 0x24 over 0xFA gives 250 - 0.06 * 214, about 237, a slightly darker grey.
Argb AppColors::accent() const noexcept {
  VELMOR_PEN(0xFFECECEE, 0xFF3F3F46);
  return compositeOver(foreground(), 0.06, sidebar());
}
Argb AppColors::ring() const noexcept {
  VELMOR_PEN(0xFF3B82F6, 0xFF3B82F6);
  return surfaces()[4];
}
// In user sets the ring colour doubles as the primary colour, and through it reaches filled
// buttons and the settings switch.
Argb AppColors::primary() const noexcept {
  VELMOR_PEN(0xFF18181B, 0xFFF4F4F5);
  return ring();
}
// Dark user sets take near-black text here because their primary colours are light.
Argb AppColors::primaryForeground() const noexcept {
  VELMOR_PEN(0xFFFAFAFA, 0xFF18181B);
  VELMOR_BY_BRIGHTNESS(0xFFFFFFFF, 0xFF111111);
}
// The pen values carry their own alpha, 0x0A (about 4%) and 0x1A (about 10%), so they tint the
// surface below.
Argb AppColors::input() const noexcept {
  VELMOR_PEN(0x0A020202, 0x1AC8C8C8);
  return border();
}
// For user sets input() is the border colour, which would not do as a fill, so the card colour is
// used instead.
Argb AppColors::inputFill() const noexcept { return isPen() ? input() : card(); }
Argb AppColors::popover() const noexcept {
  VELMOR_PEN(card(), 0xFF242424);
  return card();
}
Argb AppColors::divider() const noexcept {
  VELMOR_PEN(border(), 0xFF303030);
  return border();
}
Argb AppColors::buttonBorder() const noexcept {
  VELMOR_PEN(border(), 0xFF38383C);
  return border();
}
Argb AppColors::buttonBackground() const noexcept {
  VELMOR_PEN(0xFFFAFAFA, 0xFF18181B);
  return sidebar();
}
// Pen sets give a filled button the ordinary button background, and the foreground below switches
// on the same test so that the pair stays matched.
Argb AppColors::filledButtonBackground() const noexcept { return isPen() ? buttonBackground() : primary(); }
Argb AppColors::filledButtonForeground() const noexcept { return isPen() ? foreground() : primaryForeground(); }
Argb AppColors::destructive() const noexcept { VELMOR_BY_BRIGHTNESS(0xFFE7000B, 0xFFFF6467); }
// Repeats the two colours of destructive() at low opacity, so both places have to change together.
Argb AppColors::destructiveBackground() const noexcept {
  return isDark() ? atAlpha(0xFFFF6467, 0.2) : atAlpha(0xFFE7000B, 0.1);
}
Argb AppColors::selection() const noexcept { return isPen() ? foreground() : ring(); }
Argb AppColors::composer() const noexcept {
  VELMOR_PEN(background(), 0xFF2F2F2F);
  return card();
}
// Depends on brightness alone: dark sets, pen included, get a 3.2% veil of the text colour and
// light sets get nothing.
Argb AppColors::composerUtilityOverlay() const noexcept {
  return isDark() ? atAlpha(foreground(), 0.032) : kTransparent;
}
Argb AppColors::visualClip() const noexcept {
  VELMOR_PEN(accent(), 0xFF2F2F2F);
  VELMOR_BY_BRIGHTNESS(0xFFD8E3F0, 0xFF304053);
}
Argb AppColors::audioClip() const noexcept {
  if (isPen()) return popover();
  VELMOR_BY_BRIGHTNESS(0xFFD5E8E2, 0xFF2D4740);
}
// Pairs with audioClip(): both split on the same conditions, so the waveform is drawn in the
// colour meant for that clip background.
Argb AppColors::audioWaveform() const noexcept {
  if (isPen()) return mutedForeground();
  VELMOR_BY_BRIGHTNESS(0xFF28624D, 0xFF9AD3BE);
}
Argb AppColors::dialogBorder() const noexcept {
  VELMOR_PEN(border(), 0xFF3C3C3C);
  return border();
}
Argb AppColors::dialogFocusBorder() const noexcept {
  VELMOR_PEN(ring(), 0xFF6084AF);
  return ring();
}
Argb AppColors::dialogInputBackground() const noexcept {
  VELMOR_PEN(background(), 0xFF262626);
  return card();
}
Argb AppColors::dialogActionBackground() const noexcept {
  VELMOR_PEN(0xFFF0F0F0, 0xFF2B2B2B);
  return sidebar();
}
Argb AppColors::settingsSidebar() const noexcept {
  VELMOR_PEN(sidebar(), 0xFF141414);
  return sidebar();
}
Argb AppColors::settingsContainer() const noexcept {
  VELMOR_PEN(card(), 0xFF1C1C1C);
  return card();
}
Argb AppColors::settingsBorder() const noexcept {
  VELMOR_PEN(border(), 0xFF2E2E2E);
  return border();
}
Argb AppColors::settingsSwitchColor() const noexcept { return isPen() ? Argb{0xFF007AFF} : primary(); }
Argb AppColors::settingsSwitchTrack() const noexcept {
  VELMOR_PEN(0xFFD0D0D0, 0xFF333333);
  return border();
}
// Pen sets ignore the states. In user sets a selected thumb takes primaryForeground(), the
// counterpart of the primary colour that settingsSwitchColor() returns for them.
Argb AppColors::settingsSwitchThumb(States states) const noexcept {
  if (isPen()) return kWhite;
  return states.has(State::selected) ? primaryForeground() : foreground();
}

#undef VELMOR_PEN
#undef VELMOR_BY_BRIGHTNESS

// The six values are filled by position, so both branches must keep the same order. Dark sets
// derive each one from the foreground at a different opacity and use neither argument; light sets,
// pen included, build on the scheme and the given disabled colour.
AppSidebarColors AppColors::resolveSidebarColors(const ColorScheme& scheme, Argb disabledColor) const noexcept {
  if (isDark()) {
    const Argb f = foreground();
    return {atAlpha(f, 0.85), atAlpha(f, 0.71),  atAlpha(f, 0.498),
            atAlpha(f, 0.51), atAlpha(f, 0.078), atAlpha(f, 0.3735)};
  }
  const Argb v = scheme.onSurfaceVariantOr();
  return {scheme.onSurface, v, v, disabledColor, atAlpha(scheme.onSurface, 0.0535), atAlpha(v, 0.75)};
}

std::span<const AppColorRole> appColorRoles() noexcept {
// Takes the label and the member pointer from one token, so a role's name cannot drift from its
// method.
#define VELMOR_ROLE(name) \
  AppColorRole { #name, &AppColors::name }
  // Static storage keeps the returned span valid after the call. A new role has to be added by
  // hand; settingsSwitchThumb is absent because it needs a States argument and does not fit the
  // pointer type shared by the other roles.
  static constexpr AppColorRole kRoles[] = {
      VELMOR_ROLE(foreground),
      VELMOR_ROLE(mutedForeground),
      VELMOR_ROLE(background),
      VELMOR_ROLE(sidebar),
      VELMOR_ROLE(card),
      VELMOR_ROLE(border),
      VELMOR_ROLE(accent),
      VELMOR_ROLE(ring),
      VELMOR_ROLE(primary),
      VELMOR_ROLE(primaryForeground),
      VELMOR_ROLE(input),
      VELMOR_ROLE(inputFill),
      VELMOR_ROLE(popover),
      VELMOR_ROLE(divider),
      VELMOR_ROLE(buttonBorder),
      VELMOR_ROLE(buttonBackground),
      VELMOR_ROLE(filledButtonBackground),
      VELMOR_ROLE(filledButtonForeground),
      VELMOR_ROLE(destructive),
      VELMOR_ROLE(destructiveBackground),
      VELMOR_ROLE(selection),
      VELMOR_ROLE(composer),
      VELMOR_ROLE(composerUtilityOverlay),
      VELMOR_ROLE(visualClip),
      VELMOR_ROLE(audioClip),
      VELMOR_ROLE(audioWaveform),
      VELMOR_ROLE(dialogBorder),
      VELMOR_ROLE(dialogFocusBorder),
      VELMOR_ROLE(dialogInputBackground),
      VELMOR_ROLE(dialogActionBackground),
      VELMOR_ROLE(settingsSidebar),
      VELMOR_ROLE(settingsContainer),
      VELMOR_ROLE(settingsBorder),
      VELMOR_ROLE(settingsSwitchColor),
      VELMOR_ROLE(settingsSwitchTrack),
  };
#undef VELMOR_ROLE
  return kRoles;
}

}  // namespace velmor::ui
