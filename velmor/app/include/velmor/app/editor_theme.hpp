#pragma once
// The application's themes: the UI kit's palette themes with the timeline's theme added, and their
// desktop variant.

#include <velmor_ui/palette.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::app {

struct EditorTheme {
  // `adapt` of the kit's theme for the palette and brightness.
  [[nodiscard]] static ui::ThemeData forPalette(ui::AppPalette palette, ui::Brightness brightness);
  // The theme with a timeline theme made from its palette colours (replacing any it carries).
  [[nodiscard]] static ui::ThemeData adapt(ui::ThemeData theme);
  // The kit's desktop variant, its timeline theme resized for the desktop (playhead in the scheme's
  // primary colour). A theme without a timeline theme only gets the kit's variant.
  [[nodiscard]] static ui::ThemeData desktop(ui::ThemeData theme);
};

}  // namespace velmor::app
