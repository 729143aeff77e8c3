/*
 * Checks how the editor's theme builder places timeline styling in a UI theme and how the desktop
 * variant changes it. Palette themes are built first, and their expected colours are read back
 * from the same theme, so no colour literals are kept here. The desktop step then takes such a
 * theme and must yield new sizes, one timeline add-on and the same result when applied again. A
 * theme without timeline data passes through that step without gaining any.
 */
#include <velmor/app/editor_theme.hpp>

#include <gtest/gtest.h>

#include <velmor_timeline_ui/timeline_theme.hpp>

namespace velmor::app {
namespace {

using timeline_ui::TimelineThemeData;
using ui::AppColors;
using ui::AppPalette;
using ui::Brightness;

// Throws when the theme has no timeline data, so a missing add-on fails the test with a message
// instead of a null dereference. The tests keep the theme in a named local for as long as the
// reference is used.
const TimelineThemeData& timelineOf(const ui::ThemeData& theme) {
  const auto* timeline = theme.find<TimelineThemeData>();
  if (timeline == nullptr) throw std::logic_error("no timeline theme");
  return *timeline;
}

TEST(EditorThemeTest, PaletteThemesCarryTheTimelineAndTheDesktopResizesIt) {
  for (AppPalette palette : {AppPalette::graphite, AppPalette::violet, AppPalette::teal}) {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
      const ui::ThemeData theme = EditorTheme::forPalette(palette, brightness);
      const AppColors colors = AppColors::of(theme);
      const TimelineThemeData& plain = timelineOf(theme);
      EXPECT_EQ(plain.rulerHeight, 20);
      EXPECT_EQ(plain.clipNameHeight, 16);
      EXPECT_EQ(plain.clipNamePadding, 2);
      EXPECT_EQ(plain.playheadColor, colors.foreground());
      EXPECT_EQ(plain.backgroundColor, colors.background());
      EXPECT_EQ(plain.primaryLaneBackgroundColor, colors.sidebar());
      EXPECT_EQ(plain.disabledOverlayColor, ui::atAlpha(colors.background(), 0.5));
      EXPECT_EQ(plain.clipNameTextStyle, (timeline_ui::TimelineTextStyle{colors.foreground(), 10, 1.4}));

      const ui::ThemeData desktop = EditorTheme::desktop(theme);
      EXPECT_TRUE(ui::AppTheme::isDesktop(desktop));
      const TimelineThemeData& sized = timelineOf(desktop);
      EXPECT_EQ(sized.rulerHeight, 28);
      EXPECT_EQ(sized.clipNameHeight, 20);
      EXPECT_EQ(sized.clipNamePadding, 4);
      // The playhead is the one colour checked here that changes source: the foreground before,
      // the scheme's primary after.
      EXPECT_EQ(sized.playheadColor, desktop.scheme.primary);
      EXPECT_EQ(sized.clipNameTextStyle.size, 11);
      EXPECT_EQ(sized.rulerTextStyle.size, 12);
      EXPECT_EQ(sized.rulerTextStyle.color, plain.rulerTextStyle.color);
      EXPECT_EQ(sized.backgroundColor, plain.backgroundColor) << "the rest stays";
      // A lookup by type returns a single match and would hide a leftover, so the add-ons are
      // counted by their dynamic type.
      int timelines = 0;
      for (const auto& addOn : desktop.addOns) timelines += dynamic_cast<const TimelineThemeData*>(addOn.get()) ? 1 : 0;
      EXPECT_EQ(timelines, 1) << "the old timeline theme is replaced, not kept beside";
      EXPECT_EQ(EditorTheme::desktop(desktop), desktop) << "a desktop theme stays as it is";
    }
  }
}

TEST(EditorThemeTest, DarkThemesMuteWithTheForegroundAndLightOnesWithTheMutedColour) {
  const ui::ThemeData dark = EditorTheme::forPalette(AppPalette::graphite, Brightness::dark);
  const AppColors darkColors = AppColors::of(dark);
  EXPECT_EQ(timelineOf(dark).keyframeColor, ui::atAlpha(darkColors.foreground(), 0.71));
  // 0.71 of full alpha is 0.71 * 255 = 181.05, which is stored as 181.
  EXPECT_EQ(ui::alphaOf(timelineOf(dark).keyframeColor), 181u);
  EXPECT_EQ(timelineOf(dark).containerAccentColor, timelineOf(dark).keyframeColor);
  EXPECT_EQ(timelineOf(dark).rulerTickColor, ui::atAlpha(darkColors.foreground(), 0.498));

  const ui::ThemeData light = EditorTheme::forPalette(AppPalette::graphite, Brightness::light);
  const AppColors lightColors = AppColors::of(light);
  EXPECT_EQ(timelineOf(light).keyframeColor, lightColors.mutedForeground());
  EXPECT_EQ(timelineOf(light).transitionColor, ui::atAlpha(lightColors.mutedForeground(), 0.8));
}

TEST(EditorThemeTest, AThemeWithoutATimelineOnlyGetsTheKitsDesktopVariant) {
  const ui::ThemeData kit = ui::AppTheme::forPalette(AppPalette::teal, Brightness::light);
  // The input has no timeline data to resize, so the result must equal the kit's own desktop
  // theme.
  const ui::ThemeData desktop = EditorTheme::desktop(kit);
  EXPECT_EQ(desktop, ui::AppTheme::desktopWorkspaceTheme(kit));
  EXPECT_EQ(desktop.find<TimelineThemeData>(), nullptr);
}

}  // namespace
}  // namespace velmor::app
