/*
 * Wraps a text into the lines a width can hold and paints them one under another, cutting the last
 * permitted line with an ellipsis. The free function does the layout without widget state; the
 * widget adds a cache of one result, keyed by width, which measuring, querying and painting share.
 * The setters store a new value and then go through one routine that drops that cache before it
 * asks for new geometry and a repaint. A config value changed by another path would leave old
 * lines on show.
 */
#include "elided_text.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QEvent>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QStyle>

#include <velmor_ui/fonts.hpp>

namespace velmor::features::properties::detail {

// Takes one line at a time from QTextLayout until the text or the line limit runs out. Empty text
// gives no lines at all, which heightForWidth allows for.
ElidedLines elidedLines(const QString& text, const QFont& font, int width, std::optional<int> maxLines) {
  ElidedLines out;
  if (text.isEmpty()) return out;
  QString flowing = text;
  // QTextLayout breaks at a line separator, not at '\n'. The swap is one character for one, so
  // text positions keep their meaning.
  flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(flowing, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  const int lineWidth = std::max(1, width);
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(lineWidth);
    const bool last = maxLines && static_cast<int>(out.lines.size()) + 1 == *maxLines;
    const int end = line.textStart() + line.textLength();
    // With "one two three", a limit of 1 and room for "one two ", end is 8 of 13. The rest is
    // taken from this line's start, so elidedText gets "one two three" and picks the cut itself.
    if (last && end < flowing.size()) {
      // What would follow goes onto this line, cut at its end.
      QString rest = flowing.mid(line.textStart());
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      out.lines.push_back(QFontMetrics(font).elidedText(rest, Qt::ElideRight, lineWidth));
      out.elided = true;
      break;
    }
    QString shown = flowing.mid(line.textStart(), line.textLength());
    shown.remove(QChar::LineSeparator);
    out.lines.push_back(shown);
    if (last) break;
  }
  layout.endLayout();
  return out;
}

ElidedText::ElidedText(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  changed();
}

void ElidedText::setText(const QString& text) {
  if (text == config_.text) return;
  config_.text = text;
  changed();
}

void ElidedText::setStyle(const ui::TextStyle& style) {
  if (style == config_.style) return;
  config_.style = style;
  changed();
}

void ElidedText::setMaxLines(std::optional<int> maxLines) {
  if (maxLines == config_.maxLines) return;
  config_.maxLines = maxLines;
  changed();
}

void ElidedText::changed() {
  cache_.reset();
  setToolTip(config_.tooltip ? config_.text : QString());
  setAccessibleName(config_.text);
  updateGeometry();
  update();
}

QFont ElidedText::font() const { return ui::fontOf(config_.style); }

int ElidedText::lineHeight() const { return QFontMetrics(font()).height(); }

// The reference points into the cache: a call with another width, or changed(), replaces what it
// refers to.
const ElidedLines& ElidedText::laidOut(int width) const {
  if (!cache_ || cache_->first != width)
    cache_.emplace(width, elidedLines(config_.text, font(), width, config_.maxLines));
  return cache_->second;
}

std::vector<QString> ElidedText::shownLines() const { return laidOut(width()).lines; }
bool ElidedText::elided() const { return laidOut(width()).elided; }
int ElidedText::baseline() const { return QFontMetrics(font()).ascent(); }

// Empty text still takes the height of one line, so the widget does not collapse.
int ElidedText::heightForWidth(int width) const {
  const std::size_t lines = std::max<std::size_t>(1, laidOut(width).lines.size());
  return static_cast<int>(lines) * lineHeight();
}

QSize ElidedText::sizeHint() const {
  // Rounded up: a line laid out at the rounded-down advance would break before its last word.
  const int natural =
      static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(QString(config_.text).replace('\n', ' '))));
  // A text 100.2 wide asks for 101; one 600 wide asks for 240 and the height its wrapped lines
  // take there.
  return {std::min(natural, 240), heightForWidth(std::min(natural, 240))};
}

void ElidedText::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter p(this);
  p.setFont(font());
  p.setPen(QColor::fromRgba(config_.muted ? t.scheme.onSurfaceVariantOr()
                                          : config_.style.color.value_or(t.scheme.onSurface)));
  const int h = lineHeight();
  int y = 0;
  // Turns a leading or trailing alignment into left or right by the widget's layout direction.
  const Qt::Alignment horizontal = QStyle::visualAlignment(layoutDirection(), config_.alignment);
  for (const QString& line : laidOut(width()).lines) {
    p.drawText(QRect(0, y, width(), h), static_cast<int>(horizontal | Qt::AlignVCenter | Qt::TextSingleLine), line);
    y += h;
  }
}

void ElidedText::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) changed();
  QWidget::changeEvent(event);
}

void ElidedText::resizeEvent(QResizeEvent*) {}

}  // namespace velmor::features::properties::detail
