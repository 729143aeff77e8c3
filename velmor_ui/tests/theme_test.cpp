/*
 * Checks the themes derived from a colour set and the button and menu styles taken from them. A
 * base theme from forPalette or build passes through adapters, such as the desktop, properties
 * panel, dialog or settings one, and the results are compared with literal colours and sizes.
 * Order matters: the properties panel theme becomes compact when made from a desktop theme but not
 * from a base theme. State-dependent colours are read by resolving a style, where an empty set of
 * states stands for the resting look.
 */
#include <velmor_ui/theme.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::ui {
namespace {

ThemeData desktop(AppPalette p, Brightness b) { return AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(p, b)); }

TEST(UiTheme, ForPaletteBuildsTheChosenUserSet) {
  const ThemeData t = AppTheme::forPalette(AppPalette::violet, Brightness::dark);
  EXPECT_EQ(AppColors::of(t), AppColors::violetDark);
  EXPECT_TRUE(t.scheme.isDark());
  for (AppPalette p : {AppPalette::graphite, AppPalette::violet, AppPalette::teal}) {
    for (Brightness b : {Brightness::light, Brightness::dark})
      EXPECT_FALSE(AppColors::of(AppTheme::forPalette(p, b)).isPen());
  }
}

TEST(UiTheme, BuildFollowsTheSetsRoles) {
  const ThemeData dark = AppTheme::forPalette(AppPalette::graphite, Brightness::dark);
  const ThemeData light = AppTheme::forPalette(AppPalette::graphite, Brightness::light);
  EXPECT_EQ(dark.divider->thickness, 0.5);
  EXPECT_EQ(light.divider->thickness, 1.0);
  EXPECT_EQ(light.textTheme.bodySmall.color, 0xFF666666u);
  EXPECT_EQ(light.textTheme.titleMedium.height, 21.0 / 14);
  EXPECT_EQ(light.textTheme.bodyMedium.fallback,
            (std::vector<std::string>{"Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans CJK SC", "sans-serif"}));

  const ThemeData pen = AppTheme::build(AppColors::penLight);
  EXPECT_EQ(pen.scheme.surfaceContainerHigh, AppColors(AppColors::penLight).accent());
  EXPECT_EQ(light.scheme.surfaceContainerHighest, 0xFFFFFFFFu);
  // The pen set outlines its filled button with buttonBorder, whereas the graphite outline has the
  // colour of the fill and so does not stand out.
  EXPECT_EQ(pen.filledButton->side->color, AppColors(AppColors::penLight).buttonBorder());
  EXPECT_EQ(light.filledButton->side->color, light.filledButton->background->resolve({}).value());

  const ThemeData full = AppTheme::previewFullscreenTheme();
  ThemeData pd = AppTheme::penDark();
  EXPECT_EQ(full.scheme.surface, kBlack);
  // Changing one field of penDark and comparing whole themes shows that the fullscreen theme
  // differs from it in the surface colour alone.
  pd.scheme.surface = kBlack;
  EXPECT_EQ(full, pd);
}

TEST(UiTheme, IconButtonStatesResolveInOrder) {
  const ButtonStyle s = AppTheme::iconButtonStyleFor(0xFF102030, Brightness::dark);
  EXPECT_EQ(s.foreground->resolve({}), atAlpha(0xFF102030, 0.498));
  EXPECT_EQ(s.foreground->resolve(State::selected), 0xFF102030u);
  // Disabled takes precedence over selected: with both set, the foreground drops to half alpha
  // instead of keeping the full colour.
  EXPECT_EQ(s.foreground->resolve(State::selected | State::disabled), atAlpha(0xFF102030, 0.5));
  EXPECT_EQ(s.background->resolve(State::selected | State::hovered), atAlpha(0xFF102030, 0.1));
  // Disabled also beats hovered, so the fill is 0.05 and not 0.1.
  EXPECT_EQ(s.background->resolve(State::selected | State::disabled | State::hovered), atAlpha(0xFF102030, 0.05));
  EXPECT_EQ(s.overlay->resolve(State::hovered), atAlpha(0xFF102030, 0.078));
  // For a selected button the overlay is clear even when hovered, so the background tint of 0.1
  // stands alone.
  EXPECT_EQ(s.overlay->resolve(State::hovered | State::selected), kTransparent);
}

TEST(UiTheme, DesktopWorkspaceThemeIsIdempotentAndKeepsAbsentStyles) {
  const ThemeData once = desktop(AppPalette::graphite, Brightness::light);
  EXPECT_TRUE(AppTheme::isDesktop(once));
  // Applying the theme to its own result must change nothing, so callers need not check isDesktop
  // first.
  EXPECT_EQ(AppTheme::desktopWorkspaceTheme(once), once);
  EXPECT_EQ(once.textTheme.labelLarge.wght, 500);
  EXPECT_EQ(once.textTheme.bodySmall.height, 16.0 / 12);
  EXPECT_EQ(once.textTheme.titleSmall.size, 14);
  EXPECT_EQ(once.filledButton->minimumSize, (Size{0, 32}));
  EXPECT_EQ(once.input->minHeight, 36);

  ThemeData bare = AppTheme::forPalette(AppPalette::teal, Brightness::dark);
  // Styles are optional in a theme. The adapter must leave a missing one missing, and not fill the
  // gap with a style of its own.
  bare.textButton.reset();
  bare.filledButton.reset();
  bare.outlinedButton.reset();
  bare.iconButton.reset();
  const ThemeData d = AppTheme::desktopWorkspaceTheme(bare);
  EXPECT_FALSE(d.textButton || d.filledButton || d.outlinedButton || d.iconButton);
}

TEST(UiTheme, PanelThemes) {
  const ThemeData plain = AppTheme::forPalette(AppPalette::graphite, Brightness::dark);
  const ThemeData desk = desktop(AppPalette::graphite, Brightness::dark);
  const ThemeData inspector = AppTheme::propertiesPanelTheme(desk);
  EXPECT_TRUE(AppTheme::isCompactInspector(inspector));
  EXPECT_FALSE(AppTheme::isCompactInspector(AppTheme::propertiesPanelTheme(plain)));
  EXPECT_EQ(inspector.textTheme.bodyMedium.family, "packages/velmor_ui/Inter");
  EXPECT_EQ(inspector.textTheme.bodyMedium.wght, 450);
  EXPECT_EQ(inspector.textTheme.titleSmall.wght, 550);

  // A dialog theme made from the inspector's returns to the desktop density but keeps the colour
  // set.
  const ThemeData dialog = AppTheme::dialogContentTheme(inspector);
  EXPECT_FALSE(AppTheme::isCompactInspector(dialog));
  EXPECT_TRUE(AppTheme::isDesktop(dialog));
  EXPECT_EQ(AppColors::of(dialog), AppColors::graphiteDark);

  const ThemeData penLight = AppTheme::build(AppColors::penLight);
  EXPECT_EQ(AppTheme::dialogContentTheme(penLight).input->fillColor, penLight.scheme.surface);
  EXPECT_EQ(
      AppTheme::dialogContentTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::light)).input->fillColor,
      0xFFFFFFFFu);

  struct Case {
    const char* name;
    ThemeData theme;
    double height;
    double radius;
  };
  // The two rows share their colours and differ in density: button height and corner radius follow
  // the incoming theme, while the disabled fill is the primary colour at 0.3 in both.
  for (const Case& c : {Case{"desktop", desk, 32, 6}, Case{"plain", plain, 28, 10}}) {
    const ThemeData s = AppTheme::settingsContentTheme(c.theme);
    EXPECT_EQ(s.textButton->minimumSize->height, c.height) << c.name;
    EXPECT_EQ(s.outlinedButton->shape->radius, c.radius) << c.name;
    EXPECT_EQ(s.filledButton->background->resolve(State::disabled), atAlpha(0xFF6B9FFF, 0.3)) << c.name;
  }
  const ThemeData penSettings = AppTheme::settingsContentTheme(AppTheme::penDark());
  // The pen dark set uses 0xFFFCFCFC for this fill, not its primary 0xFFF4F4F5.
  EXPECT_EQ(penSettings.filledButton->background->resolve(State::disabled), atAlpha(0xFFFCFCFC, 0.3));

  ThemeData noTrack = plain;
  // With no switch theme there is still a track colour. The dark 0xFF363636 is scaled to 0.8
  // alpha, the light 0xFFDDDDDD stays opaque, and a selected switch takes the primary colour.
  noTrack.switchTheme.reset();
  EXPECT_EQ(AppTheme::switchTrackColor(noTrack, {}), alphaScaled(0xFF363636, 0.8));
  ThemeData lightNoTrack = AppTheme::forPalette(AppPalette::graphite, Brightness::light);
  lightNoTrack.switchTheme.reset();
  EXPECT_EQ(AppTheme::switchTrackColor(lightNoTrack, {}), 0xFFDDDDDDu);
  EXPECT_EQ(AppTheme::switchTrackColor(noTrack, State::selected), plain.scheme.primary);
  EXPECT_EQ(AppTheme::timelinePanelTheme(plain).divider->space, 1);
}

TEST(UiTheme, StyleHelpersPerDensity) {
  const ThemeData dark = AppTheme::forPalette(AppPalette::graphite, Brightness::dark);
  const ThemeData light = AppTheme::forPalette(AppPalette::graphite, Brightness::light);
  const ThemeData desk = AppTheme::desktopWorkspaceTheme(light);
  const ThemeData compact = AppTheme::propertiesPanelTheme(desk);

  EXPECT_EQ(AppTheme::panelTabStyle(dark, false).foreground->resolve({}), atAlpha(0xFFEEEEEE, 0.498));
  EXPECT_EQ(AppTheme::panelTabStyle(light, false).foreground->resolve({}), 0xFF666666u);
  EXPECT_EQ(AppTheme::panelTabStyle(compact, true).minimumSize->height, 24);
  // In the compact theme the second argument decides the weight, 550 against 450.
  EXPECT_EQ(AppTheme::panelTabStyle(compact, true).textStyle->resolve({})->wght, 550);
  EXPECT_EQ(AppTheme::panelTabStyle(compact, false).textStyle->resolve({})->wght, 450);
  EXPECT_EQ(AppTheme::projectTabActionStyle(light).fixedSize, (Size{28, 28}));
  EXPECT_EQ(AppTheme::projectTabActionStyle(light, 24).fixedSize, (Size{24, 24}));
  EXPECT_EQ(AppTheme::propertyRowGap(), 8);
  EXPECT_EQ(AppTheme::propertyInputHeight(desk), 24);
  EXPECT_EQ(AppTheme::propertyInputHeight(light), 28);
  EXPECT_EQ(AppTheme::propertySectionPadding(desk), (Insets{16, 0, 8, 12}));
  // The same background is transparent in the light base theme, opaque in the compact light one
  // and a 0.3 tint in the dark base theme.
  EXPECT_EQ(AppTheme::comboboxBackground(light), kTransparent);
  EXPECT_EQ(AppTheme::comboboxBackground(compact), 0xFFF5F5F5u);
  EXPECT_EQ(AppTheme::comboboxBackground(dark), atAlpha(0xFF282828, 0.3));
  EXPECT_EQ(AppTheme::popoverBackground(dark), 0xFF282828u);
  EXPECT_EQ(AppTheme::inputCursorHeight(light, 2.0), 26);
  EXPECT_EQ(AppTheme::composerTextStyle(light).size, 13);
  // Two reductions are combined: the foreground at 0.498 is halved again, leaving about a quarter
  // of full alpha.
  EXPECT_EQ(AppTheme::composerHintStyle(dark).color, alphaScaled(atAlpha(0xFFEEEEEE, 0.498), 0.5));
  EXPECT_EQ(AppTheme::floatingDialogDividerColor(dark), compositeOver(0xFFEEEEEE, 0.16, 0xFF282828));
  // The set's faint overlay is blended over its background 0xFF181818, so the caller gets one
  // ready colour instead of two layers.
  EXPECT_EQ(AppTheme::composerUtilityBackground(dark), compositeOver(0x08EEEEEE, 0xFF181818));
  EXPECT_EQ(AppTheme::accentIconButtonStyle(AppTheme::penDark()).foreground->resolve({}), kWhite);

  const TextStyle sidebar = AppSidebarTypography::style(light);
  EXPECT_EQ(sidebar.family, "sans-serif");
  EXPECT_EQ(sidebar.fallback, (std::vector<std::string>{"PingFang SC", "Noto Sans CJK SC", "sans-serif"}));
  EXPECT_EQ(sidebar.color, 0xFF242424u);
  // The platform field is the one thing changed in this copy, so the family is chosen from the
  // theme and not from the system the test runs on.
  ThemeData windows = light;
  windows.platform = TargetPlatform::windows;
  EXPECT_EQ(AppSidebarTypography::style(windows).family, "Segoe UI");
}

TEST(UiTheme, LerpSwitchesThePaletteAtTheMidpoint) {
  const ThemeData a = AppTheme::forPalette(AppPalette::graphite, Brightness::light);
  const ThemeData b = AppTheme::forPalette(AppPalette::violet, Brightness::dark);
  // The palette is not blended but jumps at 0.5; at 1.0 the result equals the target theme as a
  // whole.
  EXPECT_EQ(AppColors::of(lerpTheme(a, b, 0.49)), AppColors::graphiteLight);
  EXPECT_EQ(AppColors::of(lerpTheme(a, b, 0.5)), AppColors::violetDark);
  EXPECT_EQ(lerpTheme(a, b, 1.0), b);
}

}  // namespace
}  // namespace velmor::ui

#include <velmor_ui/menu_style.hpp>

namespace velmor::ui {
namespace {

TEST(UiMenuStyle, PanelAndEntryColoursFollowTheTheme) {
  const ThemeData dark = AppTheme::forPalette(AppPalette::graphite, Brightness::dark);
  const MenuPanelStyle panel = AppMenuStyle::panel(dark);
  EXPECT_EQ(panel.background, 0xFF282828u);
  EXPECT_EQ(panel.shadow, atAlpha(kBlack, 0.2));
  EXPECT_EQ(panel.minimumSize.width, 160);
  EXPECT_EQ(AppMenuStyle::panel(dark, 128).minimumSize.width, 128);
  EXPECT_EQ(panel.side, (BorderSide{0xFF363636, 0.5}));

  const ButtonStyle plain = AppMenuStyle::item(dark);
  EXPECT_EQ(plain.foreground->resolve(State::disabled), atAlpha(0xFFEEEEEE, 0.5));
  EXPECT_EQ(plain.background->resolve(State::hovered), atAlpha(0xFFEEEEEE, 0.078));
  EXPECT_EQ(plain.background->resolve({}), kTransparent);
  const ButtonStyle destructive = AppMenuStyle::item(dark, true);
  EXPECT_EQ(destructive.foreground->resolve({}), 0xFFFF6467u);
  // A destructive entry is highlighted with its own red at alpha 0x33, or 0.2, in place of the
  // foreground tint of a plain entry.
  EXPECT_EQ(destructive.background->resolve(State::focused), 0x33FF6467u);
  EXPECT_EQ(AppMenuStyle::descriptionItem(dark, false).minimumSize->height, 56);
}

}  // namespace
}  // namespace velmor::ui
