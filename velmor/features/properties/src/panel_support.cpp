/*
 * Building blocks for inspector panels: a compact icon button, a failure notification, and painted
 * or composed widgets that read the theme as they draw or measure. ErrorLine and FieldPair work
 * out their height in heightForWidth and paint or place with the same font, flags and gaps, so
 * both sides must change together. A new height travels upwards through updateGeometry: ErrorLine
 * calls it on new text, and FieldPair calls it again for its own parent when a field asks for
 * layout.
 */
#include "panel_support.hpp"

#include <algorithm>

#include <QtGui/QPainter>
#include <QtWidgets/QLayout>
#include <QtWidgets/QStyle>

#include "property_texts.hpp"
#include <velmor/l10n/app_messages.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

// The button is created as a child of context, which owns it until it is placed under another
// parent.
ui::AppStyledButton* inspectorIconButton(QWidget* context, char32_t glyph, const QString& tooltip, std::string key,
                                         std::function<void()> onPressed, std::optional<bool> selected) {
  const ui::ThemeData& t = ui::AppTheme::of(context);
  ui::AppStyledButton::Config c;
  c.style = ui::AppTheme::iconButtonStyle(t);
  // Fixed, minimum and maximum size agree, so no limit from the theme's icon style remains.
  // Without padding the 14-pixel icon has (24 - 14) / 2 = 5 pixels on each side.
  c.style.fixedSize = c.style.minimumSize = c.style.maximumSize = ui::Size{24, 24};
  c.style.padding = ui::Insets{};
  c.style.iconSize = 14;
  c.style.shape = ui::Shape{ui::ShapeKind::roundedRectangle, 5, std::nullopt};
  c.glyph = glyph;
  c.tooltip = tooltip.toStdString();
  c.key = std::move(key);
  c.onPressed = std::move(onPressed);
  c.selected = selected;
  return new ui::AppStyledButton(std::move(c), context);
}

int layoutHeightFor(const QWidget* widget, int width) {
  QLayout* layout = widget->layout();
  if (layout == nullptr) return 0;
  // The test comes first because a Qt layout with no height for width answers -1 to
  // heightForWidth.
  return layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
}

// The error must hold an exception, since std::rethrow_exception requires a non-null pointer.
void showFailureNotification(QWidget* context, const std::exception_ptr& error) {
  shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(context);
  if (host == nullptr) return;
  QString details = QStringLiteral("Unknown error");
  try {
    // Rethrowing is the way to reach the text inside an exception_ptr. Something thrown that is
    // not a std::exception keeps the default details.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    details = QString::fromUtf8(e.what());
  } catch (...) {}
  host->show(shared::ErrorNotification{.text = l10n::LocalizedAppMessages::errorMessage(textsOf(context), error),
                                       .details = details,
                                       .isFailure = true,
                                       .actionLabel = std::nullopt,
                                       .onAction = {}});
}

ErrorLine::ErrorLine(QWidget* parent) : QWidget(parent) {
  setObjectName("error");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void ErrorLine::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // An empty line is hidden as well as measured as 0, so a box layout also drops the spacing
  // around it.
  setVisible(!text_.isEmpty());
  updateGeometry();
  update();
}

// Must measure with the font and wrap flag that paintEvent draws with, or the last line is cut
// off.
int ErrorLine::heightForWidth(int width) const {
  if (text_.isEmpty()) return 0;
  const QFontMetrics metrics(ui::fontOf(ui::AppTheme::of(this).textTheme.bodySmall));
  // The width is kept at 1 or more, and the tall rectangle leaves room for many wrapped lines. The
  // extra 8 pixels are 4 above the text, where paintEvent starts, and 4 below: text 30 pixels high
  // gives 38.
  return metrics.boundingRect(QRect(0, 0, std::max(1, width), 10000), Qt::TextWordWrap, text_).height() + 8;
}

void ErrorLine::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setFont(ui::fontOf(t.textTheme.bodySmall));
  p.setPen(QColor::fromRgba(t.scheme.error));
  p.drawText(rect().adjusted(0, 4, 0, 0), Qt::TextWordWrap | Qt::AlignLeading | Qt::AlignTop, text_);
}

InspectorMessage::InspectorMessage(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
  setObjectName("properties-message");
  // The text is painted, not held by a label, so assistive tools get it through the accessible
  // name. It is read from the member because the parameter has been moved from.
  setAccessibleName(text_);
}

void InspectorMessage::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setFont(ui::fontOf(t.textTheme.bodySmall));
  p.setPen(QColor::fromRgba(t.textTheme.bodySmall.color.value_or(t.scheme.onSurfaceVariantOr())));
  p.drawText(rect().adjusted(16, 16, -16, -16), Qt::TextWordWrap | Qt::AlignCenter, text_);
}

FieldPair::FieldPair(QWidget* first, QWidget* second, int threshold, QWidget* parent)
    : QWidget(parent), first_(first), second_(second), threshold_(threshold) {
  first_->setParent(this);
  second_->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

bool FieldPair::event(QEvent* event) {
  // A field whose height changed (an error line appeared) asks for a new height up the chain.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

// Measures and places in one function so that the two cannot disagree: heightForWidth calls it
// with apply false, resizeEvent with apply true. Both fields must answer heightForWidth, as a
// plain widget without a layout returns -1.
int FieldPair::arrange(int width, bool apply) const {
  const int gap = static_cast<int>(ui::AppTheme::propertyRowGap());
  if (width >= threshold_) {
    // The second field is placed from the far edge, so an odd pixel widens the gap. With a gap of
    // 8 and a width of 281, each half is 136 and the second starts at 145.
    const int half = std::max(0, (width - gap) / 2);
    const int h = std::max(first_->heightForWidth(half), second_->heightForWidth(half));
    if (apply) {
      // visualRect mirrors the position in a right-to-left layout, which puts the first field on
      // the right.
      first_->setGeometry(QStyle::visualRect(layoutDirection(), rect(), QRect(0, 0, half, h)));
      second_->setGeometry(QStyle::visualRect(layoutDirection(), rect(), QRect(width - half, 0, half, h)));
    }
    return h;
  }
  const int a = first_->heightForWidth(width);
  const int b = second_->heightForWidth(width);
  if (apply) {
    first_->setGeometry(0, 0, width, a);
    second_->setGeometry(0, a + gap, width, b);
  }
  return a + gap + b;
}

std::vector<std::string> idsOf(editor::TransformChannel channel) {
  std::vector<std::string> ids;
  // Each view is copied into a string of its own, so the result does not depend on the storage
  // behind the views.
  for (const std::string_view id : editor::channelParameterIds(channel)) ids.emplace_back(id);
  return ids;
}

}  // namespace velmor::features::properties::detail
