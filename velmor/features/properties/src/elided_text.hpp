#pragma once
// Plain text wrapped onto at most a given number of lines, the last one cut with an ellipsis when
// more would follow; its whole text is its tooltip. Lines break at words, inside a word only when
// it is wider than the line; a line break of the text starts a new line.

#include <optional>
#include <vector>

#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

// The lines `text` takes at `width` in `font`, at most `maxLines` (none: as many as it needs).
struct ElidedLines {
  std::vector<QString> lines;
  bool elided = false;
};
[[nodiscard]] ElidedLines elidedLines(const QString& text, const QFont& font, int width, std::optional<int> maxLines);

class ElidedText final : public QWidget {
 public:
  struct Config {
    QString text;
    std::optional<int> maxLines = 1;
    ui::TextStyle style;  // the font, and the colour unless muted (the scheme's on-surface without one)
    bool muted = false;   // the scheme's on-surface-variant, read when painted
    Qt::Alignment alignment = Qt::AlignLeading;  // horizontal
    bool tooltip = true;
  };
  explicit ElidedText(Config config, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setStyle(const ui::TextStyle& style);
  void setMaxLines(std::optional<int> maxLines);
  [[nodiscard]] const QString& text() const noexcept { return config_.text; }
  // The lines as drawn at the current width.
  [[nodiscard]] std::vector<QString> shownLines() const;
  [[nodiscard]] bool elided() const;
  // From the top to the first line's baseline.
  [[nodiscard]] int baseline() const;
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override { return {0, lineHeight()}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  [[nodiscard]] QFont font() const;
  [[nodiscard]] int lineHeight() const;
  [[nodiscard]] const ElidedLines& laidOut(int width) const;
  void changed();
  Config config_;
  mutable std::optional<std::pair<int, ElidedLines>> cache_;
};

}  // namespace velmor::features::properties::detail
