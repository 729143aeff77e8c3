/*
 * Lays out text on one line with a fixed cell for digits and paints it, so that a changing number
 * keeps its width. TabularText measures the font once, turns its runs into placed glyphs when they
 * change, and draws from those positions. TabularLabel keeps the parts and resolves style, font
 * and colours from the theme at paint time, then hands them to its TabularText. A theme change is
 * therefore picked up at the next paint without setting the parts again.
 */
#include "tabular_text.hpp"

#include <algorithm>

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>

#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview::detail {

// The cell width is the largest advance among 0 to 9 in this font. The metrics are taken once, so
// another font needs another TabularText.
TabularText::TabularText(const QFont& font) : font_(font), raw_(QRawFont::fromFont(font)) {
  const QFontMetricsF metrics(font_);
  for (char c = '0'; c <= '9'; ++c) digit_ = std::max(digit_, metrics.horizontalAdvance(QChar(c)));
  ascent_ = metrics.ascent();
  height_ = metrics.height();
}

double TabularText::advanceOf(QChar c) const {
  if (c.isDigit()) return digit_;
  return QFontMetricsF(font_).horizontalAdvance(c);
}

void TabularText::setRuns(std::vector<TabularRun> runs) {
  const bool same = runs.size() == runs_.size() &&
                    std::equal(runs.begin(), runs.end(), runs_.begin(), [](const TabularRun& a, const TabularRun& b) {
                      return a.text == b.text && a.color == b.color;
                    });
  if (same) return;
  runs_ = std::move(runs);
  place();
}

QString TabularText::text() const {
  QString all;
  for (const TabularRun& r : runs_) all += r.text;
  return all;
}

// Positions in p.x count from the start of their own run, while width_ grows to the width of the
// whole line. With a cell of 8 and a "1" that is 6 wide, the digit is drawn 1 to the right and the
// next character starts at 8.
void TabularText::place() {
  placed_.clear();
  width_ = 0;
  for (const TabularRun& r : runs_) {
    Placed p{{}, r.text, r.color, {}, 0};
    double x = 0;
    for (const QChar c : r.text) {
      const double advance = advanceOf(c);
      // A digit sits in the middle of its fixed cell.
      const double offset = c.isDigit() ? (advance - QFontMetricsF(font_).horizontalAdvance(c)) / 2 : 0;
      p.x.push_back(x + offset);
      x += advance;
    }
    p.width = x;
    if (raw_.isValid()) {
      const QList<quint32> glyphs = raw_.glyphIndexesForString(r.text);
      // Index 0 is the font's missing glyph. The count must match as well, because each glyph
      // takes the position of the character with the same index; a surrogate pair, two characters
      // for one glyph, falls back to drawing by character.
      const bool complete =
          glyphs.size() == r.text.size() && std::find(glyphs.begin(), glyphs.end(), 0U) == glyphs.end();
      if (complete) {
        QList<QPointF> positions;
        // The run's offset in the line is already part of the glyph positions, which is why draw
        // uses the same left edge for every glyph run but adds start for text drawn by character.
        for (qsizetype i = 0; i < glyphs.size(); ++i) positions.push_back(QPointF(width_ + p.x[i], 0));
        p.run.setRawFont(raw_);
        p.run.setGlyphIndexes(glyphs);
        p.run.setPositions(positions);
      }
    }
    width_ += p.width;
    placed_.push_back(std::move(p));
  }
}

void TabularText::draw(QPainter& painter, const QRectF& rect, Qt::Alignment alignment) const {
  // The small tolerance keeps a rounding difference from cutting a text that fits exactly. A cut
  // text always starts at the left edge, whatever the alignment.
  const bool cut = width_ > rect.width() + 0.01;
  double left = rect.left();
  if (!cut && (alignment & Qt::AlignRight)) left = rect.right() - width_;
  if (!cut && (alignment & Qt::AlignHCenter)) left = rect.left() + (rect.width() - width_) / 2;
  // In a rectangle 32 high, a font 16 high with an ascent of 12 gets its baseline 20 below the
  // top.
  const double baseline = rect.top() + (rect.height() - height_) / 2 + ascent_;
  if (!cut) {
    double start = 0;
    for (const Placed& p : placed_) {
      painter.setPen(p.color);
      if (!p.run.glyphIndexes().isEmpty()) {
        painter.drawGlyphRun(QPointF(left, baseline), p.run);
      } else {
        painter.setFont(font_);
        for (qsizetype i = 0; i < p.text.size(); ++i)
          painter.drawText(QPointF(left + start + p.x[i], baseline), p.text[i]);
      }
      start += p.width;
    }
    return;
  }
  // Too wide: the characters that fit, then an ellipsis.
  painter.setFont(font_);
  const QString ellipsis = QStringLiteral("…");
  const double room = rect.width() - QFontMetricsF(font_).horizontalAdvance(ellipsis);
  double start = 0;
  for (const Placed& p : placed_) {
    painter.setPen(p.color);
    for (qsizetype i = 0; i < p.text.size(); ++i) {
      // The last character of the line ends at width_, which is more than the room here, so the
      // loop always reaches the ellipsis before it runs out of characters.
      const double right = start + (i + 1 < p.text.size() ? p.x[i + 1] : p.width);
      if (right > room) {
        painter.drawText(QPointF(left + start + p.x[i], baseline), ellipsis);
        return;
      }
      painter.drawText(QPointF(left + start + p.x[i], baseline), p.text[i]);
    }
    start += p.width;
  }
}

TabularLabel::TabularLabel(Style style, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent), style_(std::move(style)), alignment_(alignment) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TabularLabel::setParts(std::vector<Part> parts) {
  if (parts == parts_) return;
  parts_ = std::move(parts);
  setAccessibleName(text());
  update();
}

QString TabularLabel::text() const {
  QString all;
  for (const Part& part : parts_) all += part.text;
  return all;
}

void TabularLabel::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const QFont font = ui::fontOf(style_(theme));
  // The shaped text survives between paints, and setRuns places the glyphs again just when a text
  // or colour differs.
  if (!shaped_ || font != font_) {
    font_ = font;
    shaped_.emplace(font_);
  }
  const QColor primary = ui::toQColor(theme.scheme.onSurface);
  const QColor secondary = ui::toQColor(theme.scheme.onSurfaceVariantOr());
  std::vector<TabularRun> runs;
  runs.reserve(parts_.size());
  for (const Part& part : parts_) runs.push_back({part.text, part.secondary ? secondary : primary});
  shaped_->setRuns(std::move(runs));
  QPainter painter(this);
  shaped_->draw(painter, QRectF(rect()), alignment_);
}

}  // namespace velmor::features::preview::detail
