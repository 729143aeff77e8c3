#pragma once
// The enumerations the settings store by name: theme mode, language, palette, ruler layout and
// workspace mode. A value is stored as its exact name; a name is read back case-sensitively, the
// first equal name in declaration order winning.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <velmor_ui/palette.hpp>

namespace velmor::settings {

using ui::AppPalette;

enum class AppAppearance : std::uint8_t { system, penLight, penDark };

enum class AppLanguage : std::uint8_t {
  system,
  english,
  simplifiedChinese,
  traditionalChinese,
  japanese,
  korean,
  french,
  german,
  spanish,
  portuguese,
  italian,
  russian
};

// Where the timeline ruler draws its timecode labels.
enum class TimelineRulerTimecodeLayout : std::uint8_t { inline_, centered, overlay };

enum class WorkspaceMode : std::uint8_t { agent, cut };

template <class E>
struct EnumNames;

template <>
struct EnumNames<AppAppearance> {
  static constexpr std::array<std::string_view, 3> names{"system", "penLight", "penDark"};
};
template <>
struct EnumNames<AppLanguage> {
  static constexpr std::array<std::string_view, 12> names{
      "system", "english", "simplifiedChinese", "traditionalChinese", "japanese", "korean",
      "french", "german",  "spanish",           "portuguese",         "italian",  "russian"};
};
template <>
struct EnumNames<AppPalette> {
  static constexpr std::array<std::string_view, 3> names{"graphite", "violet", "teal"};
};
template <>
struct EnumNames<TimelineRulerTimecodeLayout> {
  static constexpr std::array<std::string_view, 3> names{"inline", "centered", "overlay"};
};
template <>
struct EnumNames<WorkspaceMode> {
  static constexpr std::array<std::string_view, 2> names{"agent", "cut"};
};

template <class E>
[[nodiscard]] constexpr std::string_view enumName(E value) noexcept {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The value whose name equals `text` exactly, or none.
template <class E>
[[nodiscard]] constexpr std::optional<E> enumFromName(std::string_view text) noexcept {
  for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
    if (EnumNames<E>::names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E>
[[nodiscard]] constexpr std::span<const std::string_view> enumNames() noexcept {
  return EnumNames<E>::names;
}

}  // namespace velmor::settings
