#pragma once
// One line of text, right-aligned, shortened in its middle ("head…tail") to fit its width.
//
// The shortening searches the count of kept UTF-16 units by halving: the whole text is laid out
// once, then one candidate per halving of the range 0..length, so a width costs at most
// ceil(log2(length + 1)) + 1 layouts. The result is kept until the width, text or font changes.

#include <cstddef>
#include <functional>

#include <QtGui/QFont>
#include <QtWidgets/QWidget>

namespace velmor::features::settings {

// The text shortened so that `fits` accepts it: the whole text when it fits, else the first
// (k + 1) / 2 units, "…", and the last k - (k + 1) / 2 for the largest fitting k (which may be
// 0: "…" alone). A width that is infinite or not a number gives the text unchanged.
[[nodiscard]] QString middleEllipsis(const QString& text, double width,
                                     const std::function<bool(const QString&)>& fits);

// Whether `candidate` laid out on one line in `font` with `width` as its maximum stays one line
// no wider than `width`. Adds one to `layouts` when given.
[[nodiscard]] bool fitsOneLine(const QString& candidate, const QFont& font, double width,
                               std::size_t* layouts = nullptr);

class MiddleEllipsisText final : public QWidget {
 public:
  explicit MiddleEllipsisText(QString text, QWidget* parent = nullptr);

  void setText(QString text);
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  // What is painted at the current width.
  [[nodiscard]] const QString& shownText();
  // Layouts made since construction, for the cost checks.
  [[nodiscard]] std::size_t layoutCount() const noexcept { return layouts_; }
  // The theme's muted text colour unless one is set.
  void setColor(QColor color);

  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString text_;
  QString shown_;
  int shownFor_ = -1;  // the width `shown_` was made for; -1: none
  std::size_t layouts_ = 0;
  QColor color_;
};

}  // namespace velmor::features::settings
