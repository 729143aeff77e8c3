#pragma once
// Text whose digits all take one advance, the widest digit's, so a running time does not jitter:
// Qt 6.4 cannot switch on a font's tabular figures. The glyphs of a text are placed once per text
// and drawn as one run; a font that lacks a glyph draws the text character by character instead.

#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QGlyphRun>
#include <QtGui/QRawFont>
#include <QtWidgets/QWidget>

#include <velmor_ui/theme.hpp>

class QPainter;

namespace velmor::features::preview::detail {

struct TabularRun {
  QString text;
  QColor color;
};

class TabularText {
 public:
  TabularText() = default;
  explicit TabularText(const QFont& font);

  // The runs to show; they are placed again only when one differs.
  void setRuns(std::vector<TabularRun> runs);
  [[nodiscard]] const std::vector<TabularRun>& runs() const noexcept { return runs_; }
  [[nodiscard]] QString text() const;
  [[nodiscard]] double width() const noexcept { return width_; }
  [[nodiscard]] double digitAdvance() const noexcept { return digit_; }
  [[nodiscard]] const QFont& font() const noexcept { return font_; }

  // One line, vertically centred in `rect`, aligned left, right or centred; cut with "…" when wider.
  void draw(QPainter& painter, const QRectF& rect, Qt::Alignment alignment) const;

 private:
  struct Placed {
    QGlyphRun run;  // empty when the font lacks a glyph
    QString text;
    QColor color;
    std::vector<double> x;  // each character's left edge, from the text's start
    double width = 0;
  };
  void place();
  [[nodiscard]] double advanceOf(QChar c) const;

  QFont font_;
  QRawFont raw_;
  double digit_ = 0;
  double ascent_ = 0;
  double height_ = 0;
  std::vector<TabularRun> runs_;
  std::vector<Placed> placed_;
  double width_ = 0;
};

// One line of such text in a text style of the theme: parts in the on-surface colour, or in the
// secondary (on-surface-variant) colour. It repaints only when a part changed.
class TabularLabel : public QWidget {
 public:
  struct Part {
    QString text;
    bool secondary = false;
    friend bool operator==(const Part&, const Part&) = default;
  };
  using Style = std::function<ui::TextStyle(const ui::ThemeData&)>;

  TabularLabel(Style style, Qt::Alignment alignment, QWidget* parent = nullptr);
  void setParts(std::vector<Part> parts);
  [[nodiscard]] QString text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Style style_;
  Qt::Alignment alignment_;
  std::vector<Part> parts_;
  std::optional<TabularText> shaped_;
  QFont font_;
};

}  // namespace velmor::features::preview::detail
