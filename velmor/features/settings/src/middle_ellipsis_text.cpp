/*
 * Shortens a text in the middle until it fits one line, and paints it. shownText() gives
 * middleEllipsis() a test backed by fitsOneLine(), so each length tried costs a text layout. The
 * result is therefore kept together with the width it was made for; a new text, font or layout
 * direction sets that width to -1, which no widget has, and so forces a new search at the next
 * paint.
 */
#include <velmor/features/settings/middle_ellipsis_text.hpp>

#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>

#include <velmor_ui/theme.hpp>

namespace velmor::features::settings {
namespace {

const QString kEllipsis = QStringLiteral("\u2026");

// An odd count gives the head the extra character: 3 kept of "abcdef" is "ab…f", and 0 kept is the
// ellipsis alone.
QString candidate(const QString& text, qsizetype kept) {
  const qsizetype head = (kept + 1) / 2;
  return text.left(head) + kEllipsis + text.right(kept - head);
}

}  // namespace

QString middleEllipsis(const QString& text, double width, const std::function<bool(const QString&)>& fits) {
  if (!std::isfinite(width)) return text;
  if (fits(text)) return text;
  qsizetype low = 0;
  qsizetype high = text.size();
  // Counts above `high` are ruled out, and `low` fits or is still 0. `mid` must round up: with low
  // 3 and high 4, rounding down would try 3 forever. If 3 of 6 characters fit, the loop tries 3, 5
  // and 4 and ends at 3.
  while (low < high) {
    const qsizetype mid = (low + high + 1) / 2;
    if (fits(candidate(text, mid))) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return candidate(text, low);
}

bool fitsOneLine(const QString& candidate, const QFont& font, double width, std::size_t* layouts) {
  if (layouts != nullptr) ++*layouts;
  QTextLayout layout(candidate, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (!line.isValid()) {
    layout.endLayout();
    return true;  // an empty text
  }
  line.setLineWidth(width);
  const bool more = layout.createLine().isValid();
  layout.endLayout();
  // The width is checked too, because a word without a break point stays on one line even when it
  // is too wide.
  return !more && line.naturalTextWidth() <= width;
}

MiddleEllipsisText::MiddleEllipsisText(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
  // Ignored keeps the full text width in sizeHint() from claiming space in the layout.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void MiddleEllipsisText::setText(QString text) {
  if (text == text_) return;
  text_ = std::move(text);
  shownFor_ = -1;
  updateGeometry();
  update();
}

void MiddleEllipsisText::setColor(QColor color) {
  color_ = color;
  update();
}

const QString& MiddleEllipsisText::shownText() {
  if (shownFor_ != width()) {
    const QFont current = font();
    const double available = width();
    shown_ = middleEllipsis(text_, available,
                            [&](const QString& c) { return fitsOneLine(c, current, available, &layouts_); });
    shownFor_ = width();
  }
  return shown_;
}

QSize MiddleEllipsisText::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text_), metrics.height()};
}

QSize MiddleEllipsisText::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void MiddleEllipsisText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Read at each paint, so that a switch of theme recolours the path.
  painter.setPen(color_.isValid() ? color_ : QColor::fromRgba(ui::AppTheme::of(this).scheme.onSurfaceVariantOr()));
  painter.drawText(rect(), Qt::AlignTrailing | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

void MiddleEllipsisText::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
    shownFor_ = -1;
    updateGeometry();
  }
  QWidget::changeEvent(event);
}

}  // namespace velmor::features::settings
