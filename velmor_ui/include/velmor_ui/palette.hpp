#pragma once
// The user's palette choice, the eight concrete colour sets and their colour roles, and the
// sidebar colours resolved from a set.
//
// A set's ordinal carries meaning: odd ordinals are dark, even ones light; 0 and 1 are the pen sets
// with fixed roles, 2 to 7 the user palettes, which derive most roles from a surface quadruple and
// a ring colour. Roles are computed on demand; every one is a pure function of the set.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <velmor_ui/colors.hpp>
#include <velmor_ui/states.hpp>

namespace velmor::ui {

struct ColorScheme;
struct ThemeData;

enum class Brightness : std::uint8_t { light, dark };

enum class AppPalette : std::uint8_t { graphite, violet, teal };
[[nodiscard]] std::string toString(AppPalette p);
// The stored text form back to the value; graphite for anything unknown.
[[nodiscard]] AppPalette appPaletteFromString(std::string_view text) noexcept;

struct AppSidebarColors {
  Argb primaryText = 0;
  Argb secondaryText = 0;
  Argb mutedText = 0;
  Argb disabledText = 0;
  Argb highlight = 0;
  Argb sectionTitle = 0;
  bool operator==(const AppSidebarColors&) const = default;
};

class AppColors {
 public:
  enum Value : std::uint8_t {
    penLight,
    penDark,
    graphiteLight,
    graphiteDark,
    violetLight,
    violetDark,
    tealLight,
    tealDark
  };
  static constexpr int count = 8;

  constexpr AppColors(Value v) noexcept : value_(v) {}  // NOLINT: the enumeration's values
  [[nodiscard]] constexpr Value value() const noexcept { return value_; }
  [[nodiscard]] constexpr int ordinal() const noexcept { return value_; }
  [[nodiscard]] constexpr bool isDark() const noexcept { return (value_ & 1) != 0; }
  [[nodiscard]] constexpr bool isPen() const noexcept { return value_ <= penDark; }
  [[nodiscard]] constexpr Brightness brightness() const noexcept {
    return isDark() ? Brightness::dark : Brightness::light;
  }
  [[nodiscard]] AppPalette palette() const noexcept;
  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] std::string toString() const { return "AppColors." + std::string(name()); }
  constexpr bool operator==(const AppColors&) const noexcept = default;

  // The set a theme was built from; without one, penDark for a dark scheme, else penLight.
  [[nodiscard]] static AppColors of(const ThemeData& theme) noexcept;

  [[nodiscard]] Argb foreground() const noexcept;
  [[nodiscard]] Argb mutedForeground() const noexcept;
  [[nodiscard]] Argb background() const noexcept;
  [[nodiscard]] Argb sidebar() const noexcept;
  [[nodiscard]] Argb card() const noexcept;
  [[nodiscard]] Argb border() const noexcept;
  [[nodiscard]] Argb accent() const noexcept;
  [[nodiscard]] Argb ring() const noexcept;
  [[nodiscard]] Argb primary() const noexcept;
  [[nodiscard]] Argb primaryForeground() const noexcept;
  [[nodiscard]] Argb input() const noexcept;
  [[nodiscard]] Argb inputFill() const noexcept;
  [[nodiscard]] Argb popover() const noexcept;
  [[nodiscard]] Argb divider() const noexcept;
  [[nodiscard]] Argb buttonBorder() const noexcept;
  [[nodiscard]] Argb buttonBackground() const noexcept;
  [[nodiscard]] Argb filledButtonBackground() const noexcept;
  [[nodiscard]] Argb filledButtonForeground() const noexcept;
  [[nodiscard]] Argb destructive() const noexcept;
  [[nodiscard]] Argb destructiveBackground() const noexcept;
  [[nodiscard]] Argb selection() const noexcept;
  [[nodiscard]] Argb composer() const noexcept;
  [[nodiscard]] Argb composerUtilityOverlay() const noexcept;
  [[nodiscard]] Argb visualClip() const noexcept;
  [[nodiscard]] Argb audioClip() const noexcept;
  [[nodiscard]] Argb audioWaveform() const noexcept;
  [[nodiscard]] Argb dialogBorder() const noexcept;
  [[nodiscard]] Argb dialogFocusBorder() const noexcept;
  [[nodiscard]] Argb dialogInputBackground() const noexcept;
  [[nodiscard]] Argb dialogActionBackground() const noexcept;
  [[nodiscard]] Argb settingsSidebar() const noexcept;
  [[nodiscard]] Argb settingsContainer() const noexcept;
  [[nodiscard]] Argb settingsBorder() const noexcept;
  [[nodiscard]] Argb settingsSwitchColor() const noexcept;
  [[nodiscard]] Argb settingsSwitchTrack() const noexcept;
  [[nodiscard]] Argb settingsSwitchThumb(States states) const noexcept;

  [[nodiscard]] AppSidebarColors resolveSidebarColors(const ColorScheme& scheme, Argb disabledColor) const noexcept;

 private:
  [[nodiscard]] const Argb* surfaces() const noexcept;  // background, sidebar, card, border, ring
  Value value_;
};

// Every plain colour role of a set, in a fixed order, with its name.
struct AppColorRole {
  std::string_view name;
  Argb (AppColors::*get)() const noexcept;
};
[[nodiscard]] std::span<const AppColorRole> appColorRoles() noexcept;

}  // namespace velmor::ui
