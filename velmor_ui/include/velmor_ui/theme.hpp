/*
 * Describes a complete look as one copyable value and declares the functions that build, vary and
 * query it. Most parts are plain structs whose optional members mean "not decided here" when
 * absent, so a reader must supply the fallback. What does not fit a fixed member travels as a
 * polymorphic record in `ThemeData::addOns`, and `ThemeData::find` picks it out by its dynamic
 * type; the density questions of `AppTheme` are answered by the mere presence of such a record.
 * Variants for a region are separate themes returned by value, so deriving one leaves its source
 * as it was.
 */
#pragma once
// The theme record: a colour scheme, a text theme of fifteen styles, component styles, loose
// colours and typed add-on records. Plain values, compared by value; add-ons are shared immutable
// records found by their type. `AppTheme` builds the application's themes and answers the named
// style helpers.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <velmor_ui/colors.hpp>
#include <velmor_ui/palette.hpp>
#include <velmor_ui/states.hpp>

// Declared at global scope on purpose of lookup: inside the namespace it would name a different
// type. `AppTheme::of` takes just a pointer, so the full class is not needed here.
class QWidget;

namespace velmor::ui {

// The list is built on the first call and then shared by the whole program. Callers get a const
// reference that stays valid until static destruction, and copy it into a style's `fallback` to
// change it.
inline const std::vector<std::string>& cjkFallback() {
  static const std::vector<std::string> list{"Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans CJK SC", "sans-serif"};
  return list;
}

// An absent size, axis, height or colour means the style does not set it. `weight` and
// `letterSpacing` hold a value at all times, so a default style cannot be told from one that asks
// for 400 and 0.
struct TextStyle {
  std::string family;
  std::vector<std::string> fallback;
  std::optional<double> size;
  int weight = 400;
  std::optional<double> wght;    // the "wght" axis value when one is set
  // Size 14 with height 1.5 gives a line of 21.
  std::optional<double> height;  // a multiple of the size
  double letterSpacing = 0;
  std::optional<Argb> color;
  bool evenLeading = false;
  bool operator==(const TextStyle&) const = default;

  // Replaces size and height together. As the height is a ratio, withSize(12, 1.5) means a line of
  // 18, not of 1.5.
  [[nodiscard]] TextStyle withSize(double s, double h) const {
    auto t = *this;
    t.size = s;
    t.height = h;
    return t;
  }
  [[nodiscard]] TextStyle withColor(Argb c) const {
    auto t = *this;
    t.color = c;
    return t;
  }
  // `axis` has no default, so each caller decides about it: passing nullopt clears an earlier axis
  // value, which would otherwise stay behind and contradict the new weight.
  [[nodiscard]] TextStyle withWeight(int w, std::optional<double> axis) const {
    auto t = *this;
    t.weight = w;
    t.wght = axis;
    return t;
  }
  // Can only switch the flag on; turning it off means assigning the field.
  [[nodiscard]] TextStyle withEvenLeading() const {
    auto t = *this;
    t.evenLeading = true;
    return t;
  }
  [[nodiscard]] TextStyle lerp(const TextStyle& o, double t) const;
};

// Default-constructed styles carry neither size nor colour, so a text theme has to be filled
// before its styles can be measured.
struct TextTheme {
  TextStyle displayLarge, displayMedium, displaySmall, headlineLarge, headlineMedium, headlineSmall, titleLarge,
      titleMedium, titleSmall, bodyLarge, bodyMedium, bodySmall, labelLarge, labelMedium, labelSmall;
  bool operator==(const TextTheme&) const = default;
};

// The plain roles start at 0 and have no "unset" mark, so a forgotten role looks the same as one
// set to 0.
struct ColorScheme {
  Brightness brightness = Brightness::light;
  Argb primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0, primaryFixed = 0, primaryFixedDim = 0,
       onPrimaryFixed = 0, onPrimaryFixedVariant = 0;
  Argb secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0, secondaryFixed = 0,
       secondaryFixedDim = 0, onSecondaryFixed = 0, onSecondaryFixedVariant = 0;
  Argb tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0, tertiaryFixed = 0,
       tertiaryFixedDim = 0, onTertiaryFixed = 0, onTertiaryFixedVariant = 0;
  Argb error = 0, onError = 0, onErrorContainer = 0;
  Argb surface = 0, onSurface = 0, surfaceDim = 0, surfaceBright = 0, surfaceContainerLowest = 0;
  Argb inverseSurface = 0, onInverseSurface = 0, inversePrimary = 0, outline = 0, outlineVariant = 0;
  Argb shadow = 0, surfaceTint = 0;
  // Roles a scheme may lack; helpers name their fallback.
  std::optional<Argb> onSurfaceVariant, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest, errorContainer, scrim;
  bool operator==(const ColorScheme&) const = default;

  // Goes by the stored brightness alone and does not look at the colours, so a builder has to keep
  // the two in step.
  [[nodiscard]] bool isDark() const noexcept { return brightness == Brightness::dark; }
  // value_or tests presence, not the colour: a role explicitly set to 0 is returned as 0.
  // `errorContainer` and `scrim` have no such helper, so their readers handle absence themselves.
  [[nodiscard]] Argb onSurfaceVariantOr() const noexcept { return onSurfaceVariant.value_or(onSurface); }
  // This and the next three helpers fall back to the same `surface`, so a scheme without container
  // roles shows no difference between the levels.
  [[nodiscard]] Argb surfaceContainerLowOr() const noexcept { return surfaceContainerLow.value_or(surface); }
  [[nodiscard]] Argb surfaceContainerOr() const noexcept { return surfaceContainer.value_or(surface); }
  [[nodiscard]] Argb surfaceContainerHighOr() const noexcept { return surfaceContainerHigh.value_or(surface); }
  [[nodiscard]] Argb surfaceContainerHighestOr() const noexcept { return surfaceContainerHighest.value_or(surface); }
};

struct Insets {
  double left = 0, top = 0, right = 0, bottom = 0;
  static constexpr Insets all(double v) noexcept { return {v, v, v, v}; }
  // The horizontal inset comes first: symmetric(14, 8) puts 14 on the left and right and 8 on the
  // top and bottom, 28 and 16 in total.
  static constexpr Insets symmetric(double h, double v) noexcept { return {h, v, h, v}; }
  constexpr bool operator==(const Insets&) const noexcept = default;
};

struct Size {
  double width = 0, height = 0;
  static constexpr double unbounded = 1e300;
  constexpr bool operator==(const Size&) const noexcept = default;
};

// Setting just the colour gives a side of width 1. Where no outline is meant, the optional that
// holds the side stays empty.
struct BorderSide {
  Argb color = 0;
  double width = 1;
  constexpr bool operator==(const BorderSide&) const noexcept = default;
};

enum class ShapeKind : std::uint8_t { roundedRectangle, circle };
struct Shape {
  ShapeKind kind = ShapeKind::roundedRectangle;
  double radius = 0;
  std::optional<BorderSide> side;
  bool operator==(const Shape&) const = default;
};

// A button style; an absent value leaves the decision to the button's theme or the defaults.
struct ButtonStyle {
  std::optional<StateValue<TextStyle>> textStyle;
  // Absence has two levels here. The member can be empty, or it can hold cases of which none fits:
  // an overlay with a single case for hovered resolves to nullopt at rest. The first fitting case
  // wins, so a case for selected and hovered must stand before one for hovered alone.
  std::optional<StateValue<Argb>> foreground, background, overlay;
  std::optional<BorderSide> side;
  std::optional<Insets> padding;
  std::optional<Size> minimumSize, maximumSize, fixedSize;
  std::optional<double> iconSize;
  std::optional<Shape> shape;
  // These three switches have three values: false is a decision, absent is none. Testing the
  // optional itself asks whether it is set, so the value has to be read separately.
  std::optional<bool> shrinkWrapTapTarget;
  std::optional<bool> standardDensity;
  std::optional<bool> noRipple;
  bool operator==(const ButtonStyle&) const = default;

  // Values of this style win; `base` fills the rest.
  [[nodiscard]] ButtonStyle completedWith(const ButtonStyle& base) const;
};

struct InputBorder {
  double radius = 0;
  std::optional<BorderSide> side;  // none: no outline is drawn
  double gap = 4;
  bool operator==(const InputBorder&) const = default;
};

struct InputDecorationTheme {
  std::optional<TextStyle> labelStyle, hintStyle, errorStyle;
  bool dense = false;
  std::optional<Insets> contentPadding;
  bool filled = false;
  std::optional<Argb> fillColor;
  // An absent border says nothing about that state, while a present one without a `side` asks for
  // no outline. The two compare as different.
  std::optional<InputBorder> border, enabledBorder, disabledBorder, focusedBorder, errorBorder, focusedErrorBorder;
  std::optional<double> minHeight;
  bool operator==(const InputDecorationTheme&) const = default;
};

struct DividerTheme {
  Argb color = 0;
  double space = 1;
  double thickness = 1;
  bool operator==(const DividerTheme&) const = default;
};

struct IconTheme {
  double size = 16;
  Argb color = 0;
  bool operator==(const IconTheme&) const = default;
};

// A panel surface: popup and anchored menus, dialogs, cards, tooltips.
struct SurfaceTheme {
  Argb background = 0;
  Shape shape;
  Insets padding;
  std::optional<TextStyle> textStyle;
  bool operator==(const SurfaceTheme&) const = default;
};

struct DialogTheme {
  Argb background = 0;
  Shape shape;
  TextStyle titleStyle, contentStyle;
  Insets actionsPadding;
  Argb barrier = 0;
  bool operator==(const DialogTheme&) const = default;
};

struct AppBarTheme {
  Argb background = 0, foreground = 0;
  double toolbarHeight = 46;
  TextStyle titleStyle;
  bool operator==(const AppBarTheme&) const = default;
};

struct ListRowTheme {
  Argb selectedColor = 0, iconColor = 0, textColor = 0, selectedRowColor = 0;
  TextStyle titleStyle, subtitleStyle;
  Insets contentPadding;
  double titleGap = 8, minVerticalPadding = 4, minLeadingWidth = 16, minHeight = 24;
  bool operator==(const ListRowTheme&) const = default;
};

// One record type serves both `checkbox` and `switchTheme` in `ThemeData`, so a member that one of
// the controls has no use for can simply stay absent.
struct ToggleTheme {
  std::optional<StateValue<Argb>> fill, check, thumb, track, trackOutline;
  std::optional<Shape> shape;
  bool operator==(const ToggleTheme&) const = default;
};

struct ScrollbarTheme {
  // The radius is half the thickness, which gives fully rounded ends; change the two together to
  // keep that.
  double thickness = 6, radius = 3;
  // Starts without cases and then resolves to nullopt in every state, so a reader needs a fallback
  // colour until one is set.
  StateValue<Argb> thumb;
  Argb track = 0, trackBorder = 0;
  bool operator==(const ScrollbarTheme&) const = default;
};

struct TextSelectionTheme {
  Argb cursor = 0, selection = 0, handle = 0;
  bool operator==(const TextSelectionTheme&) const = default;
};

struct NavigationGlyphs {
  // The codes lie in the Unicode private use area and have a meaning just in the font named by
  // `family`, so codes and family must change together.
  char32_t back = 0xE058, close = 0xE4F6, drawer = 0xE2F0;
  std::string family = "PhosphorRegular";
  bool operator==(const NavigationGlyphs&) const = default;
};

// A typed record a theme carries; views look it up by type.
class ThemeAddOn {
 public:
  // Makes the class polymorphic, which the dynamic_cast lookups by type depend on, and lets a
  // record be destroyed through a base pointer.
  virtual ~ThemeAddOn() = default;
  // The record between this one (t = 0) and `other` (t = 1); `other` may be null.
  [[nodiscard]] virtual std::shared_ptr<const ThemeAddOn> lerp(const ThemeAddOn* other, double t,
                                                               std::shared_ptr<const ThemeAddOn> self) const = 0;
  [[nodiscard]] virtual bool equals(const ThemeAddOn& other) const = 0;
};

// Supplies `equals` for a record that passes its own type as `Self`; any other argument would make
// the static_cast below invalid. `Self` must write its own operator==, because a defaulted one
// would also compare the base classes, which have none, and would be deleted.
template <typename Self>
class ThemeAddOnOf : public ThemeAddOn {
 public:
  bool equals(const ThemeAddOn& other) const override {
    // A record of another type gives null here and so compares as unequal, which makes comparing
    // two arbitrary add-ons valid.
    const auto* o = dynamic_cast<const Self*>(&other);
    return o != nullptr && *static_cast<const Self*>(this) == *o;
  }
};

// The set a theme was built from.
struct AppPaletteData final : ThemeAddOnOf<AppPaletteData> {
  explicit AppPaletteData(AppColors c) : colors(c) {}
  // `AppColors` has no default constructor, so the record cannot exist without a set.
  AppColors colors;
  bool operator==(const AppPaletteData& o) const noexcept { return colors == o.colors; }
  std::shared_ptr<const ThemeAddOn> lerp(const ThemeAddOn* other, double t,
                                         std::shared_ptr<const ThemeAddOn> self) const override;
};

struct AppSurfaces final : ThemeAddOnOf<AppSurfaces> {
  AppSurfaces(Argb backdrop, Argb composerColor, Argb popoverColor, TextStyle error)
      : mediaBackdrop(backdrop), composer(composerColor), popover(popoverColor), errorText(std::move(error)) {}
  Argb mediaBackdrop;
  Argb composer;
  Argb popover;
  TextStyle errorText;
  // The members are listed by hand: a new one has to be added here, or `equals` would report two
  // records that differ in it as equal.
  bool operator==(const AppSurfaces& o) const {
    return mediaBackdrop == o.mediaBackdrop && composer == o.composer && popover == o.popover &&
           errorText == o.errorText;
  }
  std::shared_ptr<const ThemeAddOn> lerp(const ThemeAddOn* other, double t,
                                         std::shared_ptr<const ThemeAddOn> self) const override;
};

// Density markers: no fields, and interpolation keeps them as they are.
struct DesktopControlDensity final : ThemeAddOnOf<DesktopControlDensity> {
  // Without fields any two markers of this type are equal; what counts is whether a theme carries
  // one.
  bool operator==(const DesktopControlDensity&) const noexcept { return true; }
  std::shared_ptr<const ThemeAddOn> lerp(const ThemeAddOn*, double,
                                         std::shared_ptr<const ThemeAddOn> self) const override {
    // `self` is the shared pointer that owns this very record, so it is passed on without an
    // allocation. `other` is not touched, so it may be null.
    return self;
  }
};
// Not related to the desktop marker by inheritance, so a lookup for one does not find the other
// and a theme may carry either, both or none.
struct InspectorControlDensity final : ThemeAddOnOf<InspectorControlDensity> {
  bool operator==(const InspectorControlDensity&) const noexcept { return true; }
  std::shared_ptr<const ThemeAddOn> lerp(const ThemeAddOn*, double,
                                         std::shared_ptr<const ThemeAddOn> self) const override {
    return self;
  }
};

enum class TargetPlatform : std::uint8_t { windows, macOS, iOS, linuxDesktop, android };

struct ThemeData {
  // Defined with the theme builders: the implicit ones would be compiled in every object that
  // copies or drops a theme.
  ThemeData();
  ThemeData(const ThemeData&);
  // Being noexcept, the move lets a vector of themes move its elements when it grows instead of
  // copying them.
  ThemeData(ThemeData&&) noexcept;
  ThemeData& operator=(const ThemeData&);
  ThemeData& operator=(ThemeData&&) noexcept;
  ~ThemeData();

#if defined(_WIN32)
  TargetPlatform platform = TargetPlatform::windows;
#elif defined(__APPLE__)
  TargetPlatform platform = TargetPlatform::macOS;
#else
  // The default follows the build target and takes just three of the values; iOS and android have
  // to be assigned.
  TargetPlatform platform = TargetPlatform::linuxDesktop;
#endif
  ColorScheme scheme;
  TextTheme textTheme;
  TextTheme primaryTextTheme;
  std::string fontFamily;
  std::vector<std::string> fontFallback;

  // Loose colours and switches.
  Argb pageBackground = 0, canvasColor = 0, disabledColor = 0, hoverColor = 0, focusColor = 0, dividerColor = 0;
  bool inkSplash = true;
  bool standardDensity = true;
  bool shrinkWrapTapTargets = true;

  // Component styles; absent ones keep the defaults.
  std::optional<AppBarTheme> appBar;
  std::optional<DividerTheme> divider;
  std::optional<IconTheme> icon;
  NavigationGlyphs navigationGlyphs;
  // Each is optional as a whole and again field by field, so a present style may still leave, say,
  // its padding open.
  std::optional<ButtonStyle> iconButton, filledButton, outlinedButton, textButton, menuItem;
  std::optional<SurfaceTheme> card, popupMenu, menu, snackBar, tooltip;
  std::optional<DialogTheme> dialog;
  std::optional<InputDecorationTheme> input;
  std::optional<TextSelectionTheme> textSelection;
  std::optional<ListRowTheme> listRow;
  std::optional<Argb> progressColor;
  double progressMinHeight = 4;
  std::optional<ToggleTheme> checkbox, switchTheme;
  std::optional<ScrollbarTheme> scrollbar;

  // Pointers to const: a record shared by several themes cannot be changed through one of them.
  // The list does not prevent two records of one type, so replacing one means calling
  // `removeAddOn` before adding the new one.
  std::vector<std::shared_ptr<const ThemeAddOn>> addOns;

  template <typename T>
  [[nodiscard]] const T* find() const noexcept {
    // The first match wins, and a record derived from T matches too; an empty pointer is skipped,
    // as the cast yields null. The result is borrowed and stays valid while some theme still holds
    // the record.
    for (const auto& a : addOns) {
      if (const auto* t = dynamic_cast<const T*>(a.get())) return t;
    }
    return nullptr;
  }
  template <typename T>
  void removeAddOn() {
    // Uses the same test as `find` and drops all matches, so `find` for that type returns null
    // afterwards. A pointer obtained earlier dangles if this theme held the last reference.
    std::erase_if(addOns, [](const auto& a) { return dynamic_cast<const T*>(a.get()) != nullptr; });
  }

  // A defaulted comparison would compare the add-on pointers by address, so themes built
  // separately with equal records would differ; `ThemeAddOn::equals` exists to compare contents.
  bool operator==(const ThemeData& other) const;
};

// The theme between `a` (t = 0) and `b` (t = 1): colours and text styles move, add-ons interpolate
// themselves, everything else switches at the midpoint.
[[nodiscard]] ThemeData lerpTheme(const ThemeData& a, const ThemeData& b, double t);

// Has no state. The style helpers return values made from the theme passed in, so a result kept by
// a caller does not follow a later theme change.
struct AppTheme {
  // The theme in effect at `widget`: that of the nearest view context above it (the kit's default
  // when there is none).
  [[nodiscard]] static const ThemeData& of(const QWidget* widget);
  // A palette and a brightness can name six of the eight sets; the two pen sets cannot be
  // expressed here, while `build` accepts any set.
  [[nodiscard]] static ThemeData forPalette(AppPalette palette, Brightness brightness);
  [[nodiscard]] static ThemeData penDark();
  [[nodiscard]] static ThemeData previewFullscreenTheme();
  [[nodiscard]] static ThemeData build(AppColors colors);
  [[nodiscard]] static TextTheme typography(AppColors colors);
  [[nodiscard]] static ButtonStyle iconButtonStyleFor(Argb color, Brightness brightness);
  // Takes the theme by value: the caller's own stays untouched, and a temporary can be moved in
  // without a copy.
  [[nodiscard]] static ThemeData desktopWorkspaceTheme(ThemeData theme);
  [[nodiscard]] static bool isDesktop(const ThemeData& t) noexcept {
    // The marker decides, not `platform`: a theme whose platform is windows but which carries no
    // marker is not desktop here, and gets the larger input height of 28.
    return t.find<DesktopControlDensity>() != nullptr;
  }
  [[nodiscard]] static bool isCompactInspector(const ThemeData& t) noexcept {
    return t.find<InspectorControlDensity>() != nullptr;
  }

  // Region themes.
  [[nodiscard]] static ThemeData propertiesPanelTheme(const ThemeData& theme);
  [[nodiscard]] static ThemeData dialogContentTheme(const ThemeData& theme);
  [[nodiscard]] static ThemeData dialogActionTheme(const ThemeData& theme);
  [[nodiscard]] static ThemeData settingsContentTheme(const ThemeData& theme);
  [[nodiscard]] static ThemeData timelinePanelTheme(const ThemeData& theme);

  // Text styles.
  [[nodiscard]] static TextStyle toolbarTextStyle(const ThemeData& t);
  [[nodiscard]] static TextStyle inputTextStyle(const ThemeData& t, const std::optional<TextStyle>& style = {});
  [[nodiscard]] static TextStyle inputHintStyle(const ThemeData& t, const std::optional<TextStyle>& style = {});
  [[nodiscard]] static double inputCursorHeight(const ThemeData& t, double textScale,
                                                const std::optional<TextStyle>& style = {});
  [[nodiscard]] static TextStyle propertySectionTitleStyle(const ThemeData& t);
  [[nodiscard]] static TextStyle propertyLabelStyle(const ThemeData& t);
  [[nodiscard]] static TextStyle resourceProgressTextStyle(const ThemeData& t);
  [[nodiscard]] static TextStyle composerTextStyle(const ThemeData& t);
  [[nodiscard]] static TextStyle composerHintStyle(const ThemeData& t);
  [[nodiscard]] static double composerCursorHeight(const ThemeData& t, double textScale);
  [[nodiscard]] static TextStyle chatMessageTextStyle(const ThemeData& t);

  // Sizes.
  [[nodiscard]] static double propertyInputHeight(const ThemeData& t) noexcept { return isDesktop(t) ? 24 : 28; }
  [[nodiscard]] static Insets propertySectionPadding(const ThemeData& t) noexcept {
    // On desktop this is left 16, top 0, right 8, bottom 12, so stacked sections lie 12 apart.
    // Otherwise 8 below one section and 8 above the next add up to 16.
    return isDesktop(t) ? Insets{16, 0, 8, 12} : Insets::symmetric(14, 8);
  }
  // Takes no theme because the gap is the same at every density, unlike the two sizes above.
  [[nodiscard]] static constexpr double propertyRowGap() noexcept { return 8; }

  // Colours.
  [[nodiscard]] static Argb timelineTabsBackground(const ThemeData& t) noexcept;
  [[nodiscard]] static Argb settingsSidebarBackground(const ThemeData& t) noexcept;
  // Passes on the general divider colour, so changing `dividerColor` for the sidebar also changes
  // it for its other readers.
  [[nodiscard]] static Argb sidebarDividerColor(const ThemeData& t) noexcept { return t.dividerColor; }
  [[nodiscard]] static Argb dropOverlayBackground(const ThemeData& t) noexcept;
  [[nodiscard]] static Argb itemHoverColor(const ThemeData& t, bool selected) noexcept;
  [[nodiscard]] static Argb popoverBackground(const ThemeData& t) noexcept;
  [[nodiscard]] static Argb floatingDialogDividerColor(const ThemeData& t) noexcept;
  [[nodiscard]] static Argb comboboxBackground(const ThemeData& t) noexcept;
  [[nodiscard]] static Argb switchThumbColor(const ThemeData& t, States states) noexcept;
  [[nodiscard]] static Argb switchTrackColor(const ThemeData& t, States states) noexcept;
  [[nodiscard]] static Argb composerUtilityBackground(const ThemeData& t) noexcept;

  // Button styles.
  [[nodiscard]] static ButtonStyle toolbarButtonStyle(const ThemeData& t);
  [[nodiscard]] static ButtonStyle iconButtonStyle(const ThemeData& t);
  [[nodiscard]] static ButtonStyle timelineTabActionStyle();
  // Selection is a plain argument here and in the next two styles, not a state resolved later, so
  // the owner has to request a new style whenever the selection changes.
  [[nodiscard]] static ButtonStyle panelTabStyle(const ThemeData& t, bool selected);
  [[nodiscard]] static ButtonStyle timelineTabStyle(const ThemeData& t, bool selected);
  [[nodiscard]] static ButtonStyle projectTabStyle(const ThemeData& t, bool selected);
  [[nodiscard]] static ButtonStyle projectTabActionStyle(const ThemeData& t, double size = 28);
  [[nodiscard]] static ButtonStyle primaryIconButtonStyle(const ThemeData& t);
  [[nodiscard]] static ButtonStyle accentIconButtonStyle(const ThemeData& t);
};

// The sidebars' typography: the platform's system family with the CJK fallbacks.
struct AppSidebarTypography {
  // Defaults per field let a caller name just what differs: a fontSize of 12 alone keeps the
  // height of 1.5 and so gives a line of 18.
  struct Args {
    double fontSize = 14;
    double height = 1.5;
    int weight = 400;
    std::optional<Argb> color;
  };
  [[nodiscard]] static TextStyle style(const ThemeData& t, const Args& args);
  // An overload and not a default argument: the field defaults of the nested `Args` are not usable
  // in a default argument until the outer class is complete, whereas a function body is compiled
  // after that point.
  [[nodiscard]] static TextStyle style(const ThemeData& t) { return style(t, Args{}); }
};

// The sidebar colours of a theme.
[[nodiscard]] AppSidebarColors sidebarColorsOf(const ThemeData& t) noexcept;
// The theme's surfaces record; a theme that lacks it is a programming fault.
[[nodiscard]] const AppSurfaces& surfacesOf(const ThemeData& t);

}  // namespace velmor::ui
