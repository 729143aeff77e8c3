/*
 * Paints the editor's one-line texts and dividers, fills in the config of its compact icon buttons
 * and disposes of replaced views. Both widgets ask the theme for font and colours on each paint,
 * and the text is cut to the current width there too, so nothing kept here goes stale after a
 * resize.
 */
#include "editor_views.hpp"

#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>

#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::editor::detail {

ElidedText::ElidedText(Style style, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent), style_(std::move(style)), alignment_(alignment) {
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void ElidedText::setText(QString text) {
  if (text == text_) return;
  text_ = std::move(text);
  update();
}

QString ElidedText::shownText() const {
  const QFont font = ui::fontOf(style_(ui::AppTheme::of(this)));
  return QFontMetrics(font).elidedText(text_, Qt::ElideRight, width());
}

QSize ElidedText::sizeHint() const {
  const QFont font = ui::fontOf(style_(ui::AppTheme::of(this)));
  const QFontMetrics metrics(font);
  // Measures the whole text, not the cut one, so a layout that grants this width shows it without
  // an ellipsis.
  return {metrics.horizontalAdvance(text_), metrics.height()};
}

void ElidedText::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const ui::TextStyle style = style_(theme);
  QPainter painter(this);
  painter.setFont(ui::fontOf(style));
  // A style without a colour of its own takes the theme's onSurface.
  painter.setPen(ui::toQColor(style.color.value_or(theme.scheme.onSurface)));
  painter.drawText(rect(), static_cast<int>(alignment_ | Qt::TextSingleLine), shownText());
}

Divider::Divider(const char* name, QWidget* parent) : QWidget(parent) {
  setObjectName(QString::fromLatin1(name));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ui::toQColor(ui::AppTheme::of(this).scheme.outlineVariant));
}

ui::AppStyledButton::Config iconButton(const ui::ThemeData& theme, char32_t glyph, std::function<void()> onPressed,
                                       std::string tooltip, std::string key, std::optional<bool> selected) {
  ui::AppStyledButton::Config config;
  config.style = ui::AppTheme::iconButtonStyle(theme);
  config.style.fixedSize = config.style.minimumSize = config.style.maximumSize = ui::Size{28, 28};
  config.style.padding = ui::Insets{};
  config.style.shrinkWrapTapTarget = true;
  config.glyph = glyph;
  config.selected = selected;
  config.onPressed = std::move(onPressed);
  config.tooltip = std::move(tooltip);
  config.key = std::move(key);
  return config;
}

void retire(QWidget* widget) {
  if (widget == nullptr) return;
  widget->hide();
  // Detached at once, so the old parent no longer lists it as a child while the deletion is still
  // pending.
  widget->setParent(nullptr);
  widget->deleteLater();
}

}  // namespace velmor::features::editor::detail
