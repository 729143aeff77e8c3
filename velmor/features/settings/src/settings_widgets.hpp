#pragma once
// What the settings page's views share: their texts, a text line in a theme colour, the kit's
// outlined and text buttons, and the swap of a view's content on a rebuild.

#include <functional>
#include <string>

#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <velmor/l10n/app_locale.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::settings::detail {

// The texts of the nearest scope, English outside every scope.
[[nodiscard]] const l10n::AppLocalizations& textsOf(const QWidget* widget);

// The colour of a text line, read from the theme in effect whenever it changes.
enum class TextTone : unsigned char { normal, muted, error };
[[nodiscard]] ui::Argb toneColor(const ui::ThemeData& theme, TextTone tone) noexcept;

// A plain-text line that follows the theme: a switch of theme recolours it.
[[nodiscard]] QLabel* themedText(const QString& text, const ui::TextStyle& style, TextTone tone, QWidget* parent);

// The kit's outlined (or text) button; no handler disables it.
[[nodiscard]] ui::AppStyledButton* outlinedButton(const QString& text, const std::string& key,
                                                  std::function<void()> onPressed, QWidget* parent);
[[nodiscard]] ui::AppStyledButton* textButton(const QString& text, const std::string& key,
                                              std::function<void()> onPressed, QWidget* parent);
// An icon button of the UI kit's icon font.
[[nodiscard]] ui::AppStyledButton* iconButton(char32_t glyph, const std::string& key, const QString& tooltip,
                                              std::function<void()> onPressed, QWidget* parent, double size = 28);

// Puts `next` in `current`'s place inside `host`'s layout. The old view may be inside one of its
// own handlers (a button that was pressed): it leaves at once and is deleted later. The control
// that had the focus gets it back in the new view when it has the same object name.
void replaceContent(QWidget* host, QWidget*& current, QWidget* next);

}  // namespace velmor::features::settings::detail
