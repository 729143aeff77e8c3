/*
 * Holds the small building blocks of the settings views: text lookup, labels that follow the
 * theme, themed buttons and the swap of a view's content. Button helpers read the style from the
 * theme around `parent` at creation, so the parent must already be in its place. Labels go further
 * and read their colour again when their palette or parent changes.
 */
#include "settings_widgets.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>

#include <velmor_ui/fonts.hpp>

namespace velmor::features::settings::detail {

const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

ui::Argb toneColor(const ui::ThemeData& theme, TextTone tone) noexcept {
  switch (tone) {
    case TextTone::muted:
      return theme.scheme.onSurfaceVariantOr();
    case TextTone::error:
      return theme.scheme.error;
    default:
      return theme.scheme.onSurface;
  }
}

namespace {

class ThemedText final : public QLabel {
 public:
  ThemedText(const QString& text, TextTone tone, QWidget* parent) : QLabel(text, parent), tone_(tone) {
    // Text is shown literally, so a name or path with angle brackets is not taken for markup.
    setTextFormat(Qt::PlainText);
    recolour();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // A parent change counts too, because a label moved under another theme scope has to take that
    // scope's colour.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) recolour();
  }

 private:
  void recolour() {
    const QColor color = QColor::fromRgba(toneColor(ui::AppTheme::of(this), tone_));
    // Ends the recursion: `setPalette` below raises another `PaletteChange`, which calls this
    // again, and that second pass finds the colour already set.
    if (palette().color(QPalette::WindowText) == color) return;
    QPalette next = palette();
    next.setColor(QPalette::WindowText, color);
    setPalette(next);
  }
  TextTone tone_;
};

}  // namespace

QLabel* themedText(const QString& text, const ui::TextStyle& style, TextTone tone, QWidget* parent) {
  auto* label = new ThemedText(text, tone, parent);
  // The font is fixed here; a later theme change updates the colour and not the font.
  label->setFont(ui::fontOf(style));
  return label;
}

namespace {

ui::AppStyledButton* styledButton(const std::optional<ui::ButtonStyle>& style, const QString& text,
                                  const std::string& key, std::function<void()> onPressed, QWidget* parent) {
  ui::AppStyledButton::Config config;
  // A theme without a style for this kind of button leaves the config's default style.
  if (style) config.style = *style;
  config.text = text.toStdString();
  config.key = key;
  config.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(config), parent);
}

}  // namespace

ui::AppStyledButton* outlinedButton(const QString& text, const std::string& key, std::function<void()> onPressed,
                                    QWidget* parent) {
  return styledButton(ui::AppTheme::of(parent).outlinedButton, text, key, std::move(onPressed), parent);
}

ui::AppStyledButton* textButton(const QString& text, const std::string& key, std::function<void()> onPressed,
                                QWidget* parent) {
  return styledButton(ui::AppTheme::of(parent).textButton, text, key, std::move(onPressed), parent);
}

ui::AppStyledButton* iconButton(char32_t glyph, const std::string& key, const QString& tooltip,
                                std::function<void()> onPressed, QWidget* parent, double size) {
  ui::AppStyledButton::Config config;
  config.style = ui::AppTheme::iconButtonStyle(ui::AppTheme::of(parent));
  // Set after the theme's style is copied, so the square size and the icon size of 16 override
  // whatever the theme gives.
  config.style.fixedSize = ui::Size{size, size};
  config.style.iconSize = 16;
  config.glyph = glyph;
  config.tooltip = tooltip.toStdString();
  config.key = key;
  config.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(config), parent);
}

// `host` must have a layout and `next` must not be null. `current` is the caller's own pointer and
// is updated to the new view; null means that there is nothing to replace yet.
void replaceContent(QWidget* host, QWidget*& current, QWidget* next) {
  // Read before the old view is hidden, since hiding the focused control takes its focus away.
  const QWidget* focused = QApplication::focusWidget();
  const QString focusedKey =
      focused != nullptr && current != nullptr && current->isAncestorOf(focused) ? focused->objectName() : QString();
  if (current != nullptr) {
    host->layout()->replaceWidget(current, next);
    current->hide();
    // Detached now because deletion comes later; until then a search by name under `host` would
    // still find the old controls.
    current->setParent(nullptr);
    current->deleteLater();
  } else {
    host->layout()->addWidget(next);
  }
  current = next;
  current->show();
  // A focused control without an object name gives an empty key, and its focus is not restored.
  if (!focusedKey.isEmpty()) {
    if (auto* again = current->findChild<QWidget*>(focusedKey)) again->setFocus();
  }
  host->updateGeometry();
}

}  // namespace velmor::features::settings::detail
