#pragma once
// TimelineThemeData: the colours (ARGB), stroke widths, metrics and text styles the timeline view
// draws and hit-tests with. An add-on of the application theme; `of` falls back to a built-in dark
// default, so the timeline works without an application theme. Immutable; compared by value.

#include <cstddef>
#include <memory>

#include <velmor_ui/colors.hpp>
#include <velmor_ui/theme.hpp>

class QWidget;

namespace velmor::timeline_ui {

using ui::Argb;

// Colour, size and line height (a multiple of the size; 0 leaves it to the surrounding style):
// everything else comes from the surrounding text style.
struct TimelineTextStyle {
  Argb color = 0xFFFFFFFF;
  double size = 11;
  double height = 0;
  [[nodiscard]] TimelineTextStyle lerp(const TimelineTextStyle& other, double t) const noexcept;
  friend bool operator==(const TimelineTextStyle&, const TimelineTextStyle&) = default;
};

#define VELMOR_TIMELINE_THEME_FIELDS(X)                                        \
  X(Argb, backgroundColor, 0xFF15171A)                                         \
  X(Argb, primaryLaneBackgroundColor, 0xFF202328)                              \
  X(Argb, visualClipColor, 0xFF4E82D8)                                         \
  X(Argb, audioClipColor, 0xFF3F9068)                                          \
  X(Argb, audioAccentColor, 0xFF8DD7AE)                                        \
  X(Argb, gapColor, 0xFF404040)                                                \
  X(Argb, gapBorderColor, 0xFF656B75)                                          \
  X(Argb, containerAccentColor, 0xFFB9D1FA)                                    \
  X(Argb, transitionColor, 0xCCD0A84B)                                         \
  X(Argb, connectionLineColor, 0xFF202B3F)                                     \
  X(Argb, clipBorderColor, 0x66000000)                                         \
  X(Argb, selectionOutlineColor, 0xFFFFFFFF)                                   \
  X(Argb, keyframeColor, 0xFFA3A3A3)                                           \
  X(Argb, keyframeBorderColor, 0xFF171717)                                     \
  X(Argb, keyframeInvalidColor, 0xFFFF6467)                                    \
  X(Argb, disabledOverlayColor, 0x66000000)                                    \
  X(Argb, outsideSourceRangeOverlayColor, 0x88000000)                          \
  X(double, clipCornerRadius, 3.0)                                             \
  X(double, clipBorderWidth, 1.0)                                              \
  X(double, selectionOutlineWidth, 2.0)                                        \
  X(double, auxiliaryStrokeWidth, 1.0)                                         \
  X(double, containerAccentWidth, 2.0)                                         \
  X(double, transitionAccentWidth, 1.0)                                        \
  X(double, connectionLineWidth, 3.0)                                          \
  X(double, dragGhostOpacity, 1.0)                                             \
  X(double, trimOutlineWidth, 2.0)                                             \
  X(double, trimHandleWidth, 6.0)                                              \
  X(double, clipNameHeight, 18.0)                                              \
  X(double, clipNamePadding, 2.0)                                              \
  X(TimelineTextStyle, clipNameTextStyle, (TimelineTextStyle{0xFFFFFFFF, 11})) \
  X(double, rulerHeight, 32.0)                                                 \
  X(Argb, rulerBackgroundColor, 0xFF202328)                                    \
  X(Argb, rulerTickColor, 0xFF7D8694)                                          \
  X(TimelineTextStyle, rulerTextStyle, (TimelineTextStyle{0xFFC8CDD5, 11}))    \
  X(Argb, playheadColor, 0xFFEF6558)                                           \
  X(double, playheadWidth, 1.0)                                                \
  X(double, scrollbarThickness, 12.0)                                          \
  X(Argb, scrollbarTrackColor, 0xFF202328)                                     \
  X(Argb, scrollbarThumbColor, 0xFF707986)

class TimelineThemeData final : public ui::ThemeAddOnOf<TimelineThemeData>,
                                public std::enable_shared_from_this<TimelineThemeData> {
 public:
  // One optional value per field; absent ones are copied.
  struct Changes {
#define VELMOR_TIMELINE_THEME_CHANGE(type, name, value) std::optional<type> name{};
    VELMOR_TIMELINE_THEME_FIELDS(VELMOR_TIMELINE_THEME_CHANGE)
#undef VELMOR_TIMELINE_THEME_CHANGE
  };

#define VELMOR_TIMELINE_THEME_FIELD(type, name, value) type name = value;
  VELMOR_TIMELINE_THEME_FIELDS(VELMOR_TIMELINE_THEME_FIELD)
#undef VELMOR_TIMELINE_THEME_FIELD

  // The built-in dark default, one shared instance.
  [[nodiscard]] static const std::shared_ptr<const TimelineThemeData>& fallback();
  // The add-on of the theme in effect at widget, else the default.
  [[nodiscard]] static const TimelineThemeData& of(const QWidget* widget);
  // The add-on of theme, else the default.
  [[nodiscard]] static const TimelineThemeData& of(const ui::ThemeData& theme);

  [[nodiscard]] std::shared_ptr<const TimelineThemeData> copyWith(const Changes& changes) const;
  [[nodiscard]] std::shared_ptr<const TimelineThemeData> copyWith() const;
  // This instance itself at t = 0 or without other, other itself at t = 1.
  [[nodiscard]] std::shared_ptr<const ThemeAddOn> lerp(const ThemeAddOn* other, double t,
                                                       std::shared_ptr<const ThemeAddOn> self) const override;
  [[nodiscard]] std::size_t hash() const noexcept;
  // Doubles by numeric equality: a NaN width never equals.
  bool operator==(const TimelineThemeData& other) const noexcept;
};

}  // namespace velmor::timeline_ui
