/*
 * Derives the timeline's look from the application's theme. forPalette() builds an application
 * theme and hands it to adapt(), which computes the timeline colours and base metrics and attaches
 * them to the theme as an add-on. desktop() takes a theme that already carries this add-on, turns
 * it into the desktop workspace theme and replaces the add-on with a copy that has larger text and
 * heights and the primary colour for the playhead.
 */
#include <velmor/app/editor_theme.hpp>

#include <velmor_timeline_ui/timeline_theme.hpp>

namespace velmor::app {

using timeline_ui::TimelineTextStyle;
using timeline_ui::TimelineThemeData;
using ui::Argb;
using ui::atAlpha;

ui::ThemeData EditorTheme::forPalette(ui::AppPalette palette, ui::Brightness brightness) {
  return adapt(ui::AppTheme::forPalette(palette, brightness));
}

ui::ThemeData EditorTheme::adapt(ui::ThemeData theme) {
  const ui::AppColors colors = ui::AppColors::of(theme);
  const ui::TextStyle& small = theme.textTheme.bodySmall;
  const bool dark = theme.scheme.isDark();
  const Argb foreground = colors.foreground();
  // Dark themes dim the foreground itself, to alpha 0.71 here and 0.498 for faint; light themes
  // start from the muted foreground, which faint takes at 0.8.
  const Argb muted = dark ? atAlpha(foreground, 0.71) : colors.mutedForeground();
  const Argb faint = dark ? atAlpha(foreground, 0.498) : atAlpha(colors.mutedForeground(), 0.8);
  const Argb background = colors.background();
  // Ruler labels follow the small body text, or use 12 when that style has no size.
  const double smallSize = small.size.value_or(12);

  TimelineThemeData::Changes c;
  c.backgroundColor = background;
  c.primaryLaneBackgroundColor = colors.sidebar();
  c.visualClipColor = colors.visualClip();
  c.audioClipColor = colors.audioClip();
  c.audioAccentColor = colors.audioWaveform();
  c.gapColor = c.gapBorderColor = c.connectionLineColor = c.clipBorderColor = colors.divider();
  c.containerAccentColor = c.keyframeColor = muted;
  c.transitionColor = c.rulerTickColor = faint;
  c.connectionLineWidth = 3;
  c.clipBorderWidth = 1;
  c.selectionOutlineColor = colors.selection();
  c.selectionOutlineWidth = 2;
  c.keyframeBorderColor = c.rulerBackgroundColor = background;
  c.keyframeInvalidColor = colors.destructive();
  c.disabledOverlayColor = atAlpha(background, 0.5);
  c.outsideSourceRangeOverlayColor = atAlpha(background, 0.65);
  c.clipCornerRadius = 4;
  c.scrollbarThickness = 12;
  c.scrollbarTrackColor = ui::kTransparent;
  c.scrollbarThumbColor = atAlpha(foreground, 0.084);
  // Size times the last factor is 10 * 1.4 = 14, which with the padding of 2 fills the
  // clipNameHeight of 16; desktop() keeps the same sum with 16 + 4 = 20.
  c.clipNameTextStyle = TimelineTextStyle{foreground, 10, 1.4};
  c.playheadColor = foreground;
  c.rulerTextStyle = TimelineTextStyle{muted, smallSize, 4.0 / 3.0};
  c.clipNameHeight = 16;
  c.clipNamePadding = 2;
  c.rulerHeight = 20;

  // Dropped first, so that adapting a theme twice leaves one timeline add-on and not two.
  theme.removeAddOn<TimelineThemeData>();
  theme.addOns.push_back(TimelineThemeData::fallback()->copyWith(c));
  return theme;
}

ui::ThemeData EditorTheme::desktop(ui::ThemeData theme) {
  ui::ThemeData desktop = ui::AppTheme::desktopWorkspaceTheme(std::move(theme));
  const auto* timeline = desktop.find<TimelineThemeData>();
  // A theme that never went through adapt() gets no timeline sizes here.
  if (timeline == nullptr) return desktop;
  TimelineThemeData::Changes c;
  c.clipNameTextStyle = TimelineTextStyle{timeline->clipNameTextStyle.color, 11, 16.0 / 11.0};
  c.playheadColor = desktop.scheme.primary;
  // Tabular figures are left out: Qt 6.4 sets no font features.
  c.rulerTextStyle = TimelineTextStyle{timeline->rulerTextStyle.color, 12, 4.0 / 3.0};
  c.clipNameHeight = 20;
  c.clipNamePadding = 4;
  c.rulerHeight = 28;
  // Copied before the removal below, since timeline points at the add-on that desktop holds.
  auto resized = timeline->copyWith(c);
  desktop.removeAddOn<TimelineThemeData>();
  desktop.addOns.push_back(std::move(resized));
  return desktop;
}

}  // namespace velmor::app
