/*
 * Pins the colours of the UI palette to literal values, so that a change to a palette rule shows
 * up as a named mismatch. A table holds one expected colour per role and colour set, and the first
 * test walks it by calling the role getters through member pointers. The remaining tests cover
 * what such a table cannot: switch thumbs that depend on state, conversion to and from text, alpha
 * rounding, the choice of a set from a theme, sidebar colours and the interpolation of theme
 * add-ons.
 */
#include <velmor_ui/palette.hpp>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_ui/theme.hpp>

namespace velmor::ui {
namespace {

using Role = Argb (AppColors::*)() const noexcept;

// One getter with its expected results. The name is there for the failure message, since a member
// pointer cannot print which role it refers to.
struct RoleRow {
  const char* name;
  Role role;
  // Indexed by the ordinal of AppColors::Value, so the order must match the enum; values[3] is
  // graphiteDark, for example. A row with too few entries still compiles and the rest become
  // 0x00000000, so a new set needs a new column in each row.
  std::array<Argb, 8> values;  // penLight … tealDark
};

// Every role of every set, resolved by hand from the palette rules.
const std::vector<RoleRow>& resolvedRoles() {
  // Built on the first call and kept until the program ends, which is why a reference to it can be
  // returned. The colours are literals because a table filled from the getters would compare them
  // with themselves.
  static const std::vector<RoleRow> rows{
      {"foreground",
       &AppColors::foreground,
       {0xFF020202, 0xFFFCFCFC, 0xFF242424, 0xFFEEEEEE, 0xFF242424, 0xFFEEEEEE, 0xFF242424, 0xFFEEEEEE}},
      {"mutedForeground",
       &AppColors::mutedForeground,
       {0xFF71717A, 0xB5FCFCFC, 0xFF666666, 0xFFAAAAAA, 0xFF666666, 0xFFAAAAAA, 0xFF666666, 0xFFAAAAAA}},
      {"background",
       &AppColors::background,
       {0xFFF6F6F6, 0xFF111111, 0xFFF3F3F3, 0xFF181818, 0xFFF3F3F5, 0xFF19191C, 0xFFF4F3F0, 0xFF1C1B19}},
      {"sidebar",
       &AppColors::sidebar,
       {0xFFFAFAFA, 0xFF151515, 0xFFFAFAFA, 0xFF202020, 0xFFFAFAFA, 0xFF222226, 0xFFFAF9F6, 0xFF252420}},
      {"card",
       &AppColors::card,
       {0xFFFAFAFA, 0xFF27272A, 0xFFFFFFFF, 0xFF282828, 0xFFFFFFFF, 0xFF2B2B30, 0xFFFFFFFF, 0xFF2E2D29}},
      {"border",
       &AppColors::border,
       {0xFFE4E4E7, 0x15FCFCFC, 0xFFDDDDDD, 0xFF363636, 0xFFDEDEE3, 0xFF393940, 0xFFDEDBD5, 0xFF3D3B35}},
      {"accent",
       &AppColors::accent,
       {0xFFECECEE, 0xFF3F3F46, 0xFFEDEDED, 0xFF2C2C2C, 0xFFEDEDED, 0xFF2E2E32, 0xFFEDECE9, 0xFF31302C}},
      {"primary",
       &AppColors::primary,
       {0xFF18181B, 0xFFF4F4F5, 0xFF2563EB, 0xFF6B9FFF, 0xFF6D4BD1, 0xFFAD9AF2, 0xFF147566, 0xFF76C5B0}},
      {"primaryForeground",
       &AppColors::primaryForeground,
       {0xFFFAFAFA, 0xFF18181B, 0xFFFFFFFF, 0xFF111111, 0xFFFFFFFF, 0xFF111111, 0xFFFFFFFF, 0xFF111111}},
      {"ring",
       &AppColors::ring,
       {0xFF3B82F6, 0xFF3B82F6, 0xFF2563EB, 0xFF6B9FFF, 0xFF6D4BD1, 0xFFAD9AF2, 0xFF147566, 0xFF76C5B0}},
      {"input",
       &AppColors::input,
       {0x0A020202, 0x1AC8C8C8, 0xFFDDDDDD, 0xFF363636, 0xFFDEDEE3, 0xFF393940, 0xFFDEDBD5, 0xFF3D3B35}},
      {"inputFill",
       &AppColors::inputFill,
       {0x0A020202, 0x1AC8C8C8, 0xFFFFFFFF, 0xFF282828, 0xFFFFFFFF, 0xFF2B2B30, 0xFFFFFFFF, 0xFF2E2D29}},
      {"popover",
       &AppColors::popover,
       {0xFFFAFAFA, 0xFF242424, 0xFFFFFFFF, 0xFF282828, 0xFFFFFFFF, 0xFF2B2B30, 0xFFFFFFFF, 0xFF2E2D29}},
      {"divider",
       &AppColors::divider,
       {0xFFE4E4E7, 0xFF303030, 0xFFDDDDDD, 0xFF363636, 0xFFDEDEE3, 0xFF393940, 0xFFDEDBD5, 0xFF3D3B35}},
      {"buttonBorder",
       &AppColors::buttonBorder,
       {0xFFE4E4E7, 0xFF38383C, 0xFFDDDDDD, 0xFF363636, 0xFFDEDEE3, 0xFF393940, 0xFFDEDBD5, 0xFF3D3B35}},
      {"buttonBackground",
       &AppColors::buttonBackground,
       {0xFFFAFAFA, 0xFF18181B, 0xFFFAFAFA, 0xFF202020, 0xFFFAFAFA, 0xFF222226, 0xFFFAF9F6, 0xFF252420}},
      {"filledButtonBackground",
       &AppColors::filledButtonBackground,
       {0xFFFAFAFA, 0xFF18181B, 0xFF2563EB, 0xFF6B9FFF, 0xFF6D4BD1, 0xFFAD9AF2, 0xFF147566, 0xFF76C5B0}},
      {"filledButtonForeground",
       &AppColors::filledButtonForeground,
       {0xFF020202, 0xFFFCFCFC, 0xFFFFFFFF, 0xFF111111, 0xFFFFFFFF, 0xFF111111, 0xFFFFFFFF, 0xFF111111}},
      {"destructive",
       &AppColors::destructive,
       {0xFFE7000B, 0xFFFF6467, 0xFFE7000B, 0xFFFF6467, 0xFFE7000B, 0xFFFF6467, 0xFFE7000B, 0xFFFF6467}},
      {"destructiveBackground",
       &AppColors::destructiveBackground,
       {0x1AE7000B, 0x33FF6467, 0x1AE7000B, 0x33FF6467, 0x1AE7000B, 0x33FF6467, 0x1AE7000B, 0x33FF6467}},
      {"selection",
       &AppColors::selection,
       {0xFF020202, 0xFFFCFCFC, 0xFF2563EB, 0xFF6B9FFF, 0xFF6D4BD1, 0xFFAD9AF2, 0xFF147566, 0xFF76C5B0}},
      {"composer",
       &AppColors::composer,
       {0xFFF6F6F6, 0xFF2F2F2F, 0xFFFFFFFF, 0xFF282828, 0xFFFFFFFF, 0xFF2B2B30, 0xFFFFFFFF, 0xFF2E2D29}},
      {"composerUtilityOverlay",
       &AppColors::composerUtilityOverlay,
       {0x00000000, 0x08FCFCFC, 0x00000000, 0x08EEEEEE, 0x00000000, 0x08EEEEEE, 0x00000000, 0x08EEEEEE}},
      {"visualClip",
       &AppColors::visualClip,
       {0xFFECECEE, 0xFF2F2F2F, 0xFFD8E3F0, 0xFF304053, 0xFFD8E3F0, 0xFF304053, 0xFFD8E3F0, 0xFF304053}},
      {"audioClip",
       &AppColors::audioClip,
       {0xFFFAFAFA, 0xFF242424, 0xFFD5E8E2, 0xFF2D4740, 0xFFD5E8E2, 0xFF2D4740, 0xFFD5E8E2, 0xFF2D4740}},
      {"audioWaveform",
       &AppColors::audioWaveform,
       {0xFF71717A, 0xB5FCFCFC, 0xFF28624D, 0xFF9AD3BE, 0xFF28624D, 0xFF9AD3BE, 0xFF28624D, 0xFF9AD3BE}},
      {"dialogBorder",
       &AppColors::dialogBorder,
       {0xFFE4E4E7, 0xFF3C3C3C, 0xFFDDDDDD, 0xFF363636, 0xFFDEDEE3, 0xFF393940, 0xFFDEDBD5, 0xFF3D3B35}},
      {"dialogFocusBorder",
       &AppColors::dialogFocusBorder,
       {0xFF3B82F6, 0xFF6084AF, 0xFF2563EB, 0xFF6B9FFF, 0xFF6D4BD1, 0xFFAD9AF2, 0xFF147566, 0xFF76C5B0}},
      {"dialogInputBackground",
       &AppColors::dialogInputBackground,
       {0xFFF6F6F6, 0xFF262626, 0xFFFFFFFF, 0xFF282828, 0xFFFFFFFF, 0xFF2B2B30, 0xFFFFFFFF, 0xFF2E2D29}},
      {"dialogActionBackground",
       &AppColors::dialogActionBackground,
       {0xFFF0F0F0, 0xFF2B2B2B, 0xFFFAFAFA, 0xFF202020, 0xFFFAFAFA, 0xFF222226, 0xFFFAF9F6, 0xFF252420}},
      {"settingsSidebar",
       &AppColors::settingsSidebar,
       {0xFFFAFAFA, 0xFF141414, 0xFFFAFAFA, 0xFF202020, 0xFFFAFAFA, 0xFF222226, 0xFFFAF9F6, 0xFF252420}},
      {"settingsContainer",
       &AppColors::settingsContainer,
       {0xFFFAFAFA, 0xFF1C1C1C, 0xFFFFFFFF, 0xFF282828, 0xFFFFFFFF, 0xFF2B2B30, 0xFFFFFFFF, 0xFF2E2D29}},
      {"settingsBorder",
       &AppColors::settingsBorder,
       {0xFFE4E4E7, 0xFF2E2E2E, 0xFFDDDDDD, 0xFF363636, 0xFFDEDEE3, 0xFF393940, 0xFFDEDBD5, 0xFF3D3B35}},
      {"settingsSwitchColor",
       &AppColors::settingsSwitchColor,
       {0xFF007AFF, 0xFF007AFF, 0xFF2563EB, 0xFF6B9FFF, 0xFF6D4BD1, 0xFFAD9AF2, 0xFF147566, 0xFF76C5B0}},
      {"settingsSwitchTrack",
       &AppColors::settingsSwitchTrack,
       {0xFFD0D0D0, 0xFF333333, 0xFFDDDDDD, 0xFF363636, 0xFFDEDEE3, 0xFF393940, 0xFFDEDBD5, 0xFF3D3B35}},
  };
  return rows;
}

// Turns a colour into text so that a failed comparison prints 0x08FCFCFC instead of a decimal
// number. Padding to eight digits keeps a zero alpha visible, and the ten characters plus the
// terminator fit the buffer.
std::string hex(Argb c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", c);
  return buf;
}

TEST(UiPalette, EveryRoleOfEverySetResolvesToItsValue) {
  for (const auto& row : resolvedRoles()) {
    for (int i = 0; i < AppColors::count; ++i) {
      // The cast relies on the enum values running from 0 to count - 1 without gaps, and count
      // must not exceed the eight places of a row.
      const AppColors set(static_cast<AppColors::Value>(i));
      // The parentheses around set.*row.role are required, as a call binds tighter than the .*
      // operator.
      EXPECT_EQ(hex((set.*row.role)()), hex(row.values[i])) << set.toString() << " " << row.name;
    }
  }
}

TEST(UiPalette, OrdinalsDecideBrightnessAndTheSwitchThumb) {
  for (int i = 0; i < AppColors::count; ++i) {
    const AppColors set(static_cast<AppColors::Value>(i));
    // Brightness follows from the parity of the ordinal: penDark is 1 and graphiteDark 3, both
    // dark. Inserting a single set in the middle of the enum would flip the ones after it.
    EXPECT_EQ(set.brightness(), i % 2 == 1 ? Brightness::dark : Brightness::light) << set.toString();
  }
  for (const States s : {States(), States(State::selected), State::hovered | State::disabled}) {
    EXPECT_EQ(AppColors(AppColors::penLight).settingsSwitchThumb(s), kWhite);
    EXPECT_EQ(AppColors(AppColors::penDark).settingsSwitchThumb(s), kWhite);
  }
  // For graphiteDark the thumb depends on the state: selected gives the value listed above as its
  // primaryForeground, the empty state that of its foreground.
  EXPECT_EQ(AppColors(AppColors::graphiteDark).settingsSwitchThumb(State::selected), 0xFF111111u);
  EXPECT_EQ(AppColors(AppColors::graphiteDark).settingsSwitchThumb({}), 0xFFEEEEEEu);
  EXPECT_EQ(AppColors(AppColors::tealDark).toString(), "AppColors.tealDark");
  EXPECT_EQ(toString(AppPalette::violet), "AppPalette.violet");
  EXPECT_EQ(appPaletteFromString("AppPalette.teal"), AppPalette::teal);
  // Parsing expects the full text that toString writes. Without the "AppPalette." prefix the name
  // is not recognised, and graphite comes back as the fallback.
  EXPECT_EQ(appPaletteFromString("teal"), AppPalette::graphite);
}

TEST(UiPalette, AlphaRoundsHalfUp) {
  EXPECT_EQ(alphaByte(0.5), 128u);  // 127.5
  // 0.498 * 255 is 126.99 and 0.71 * 255 is 181.05, so both go to the nearest byte.
  EXPECT_EQ(alphaByte(0.498), 127u);
  EXPECT_EQ(alphaByte(0.71), 181u);
  // alphaScaled multiplies the alpha already in the colour: 0xB5 is 181, half of it is 90.5, which
  // becomes 91 or 0x5B. The colour channels stay untouched.
  EXPECT_EQ(alphaScaled(0xB5FCFCFC, 0.5), 0x5BFCFCFCu);  // 90.5 up
}

TEST(UiPalette, OfWithoutPaletteFollowsTheSchemeBrightness) {
  ThemeData theme = AppTheme::forPalette(AppPalette::teal, Brightness::dark);
  // Without the add-on nothing in the theme names teal as its set, so AppColors::of goes by the
  // brightness of the scheme and picks a pen set.
  theme.removeAddOn<AppPaletteData>();
  EXPECT_EQ(AppColors::of(theme), AppColors::penDark);
  theme.scheme.brightness = Brightness::light;
  EXPECT_EQ(AppColors::of(theme), AppColors::penLight);
}

TEST(UiPalette, SidebarColorsFollowALightSchemeButNotADarkOne) {
  ThemeData light = AppTheme::forPalette(AppPalette::graphite, Brightness::light);
  // A colour foreign to the set shows where the sidebar reads from. In the light theme
  // secondaryText and sectionTitle come from the scheme, while disabledText and highlight are
  // derived from the foreground 0xFF242424.
  light.scheme.onSurfaceVariant = 0xFF123456;
  const AppSidebarColors l = sidebarColorsOf(light);
  EXPECT_EQ(l.secondaryText, 0xFF123456u);
  EXPECT_EQ(l.sectionTitle, atAlpha(0xFF123456, 0.75));
  EXPECT_EQ(l.disabledText, atAlpha(0xFF242424, 0.5));
  EXPECT_EQ(l.highlight, atAlpha(0xFF242424, 0.0535));

  ThemeData dark = AppTheme::forPalette(AppPalette::graphite, Brightness::dark);
  // The same override leaves no trace here: both dark texts checked below are the foreground
  // 0xFFEEEEEE at fixed alphas.
  dark.scheme.onSurfaceVariant = 0xFF123456;
  const AppSidebarColors d = sidebarColorsOf(dark);
  EXPECT_EQ(d.secondaryText, atAlpha(0xFFEEEEEE, 0.71));
  EXPECT_EQ(d.mutedText, atAlpha(0xFFEEEEEE, 0.498));
}

TEST(UiPalette, AddOnsInterpolate) {
  auto a = std::make_shared<AppPaletteData>(AppColors::graphiteLight);
  const AppPaletteData b(AppColors::violetDark);
  // Colour sets are not blended; lerp switches from one to the other at exactly 0.5.
  EXPECT_EQ(dynamic_cast<const AppPaletteData&>(*a->lerp(&b, 0.49, a)).colors, AppColors::graphiteLight);
  EXPECT_EQ(dynamic_cast<const AppPaletteData&>(*a->lerp(&b, 0.5, a)).colors, AppColors::violetDark);
  // With no counterpart lerp returns the very pointer passed as its third argument, even at 0.9.
  // The comparison is between shared pointers, not contents.
  EXPECT_EQ(a->lerp(nullptr, 0.9, a), a);

  auto s = std::make_shared<AppSurfaces>(0xFF000000, 0xFF000000, 0x00000000, TextStyle{});
  const AppSurfaces other(0xFF000000, 0xFFFFFFFF, 0xFF204060, TextStyle{});
  const auto& mid = dynamic_cast<const AppSurfaces&>(*s->lerp(&other, 0.5, s));
  EXPECT_EQ(hex(mid.composer), hex(0xFF808080));
  EXPECT_EQ(hex(mid.popover), hex(0x80102030));
  EXPECT_EQ(s->lerp(nullptr, 0.5, s), s);
}

}  // namespace
}  // namespace velmor::ui
