#pragma once
// Selectable text for narrow message bubbles: an invisible break opportunity (U+200B) stands between
// every two adjacent printable ASCII characters, so paths, URLs and identifiers wrap at any
// character instead of overflowing. Copying (Control+C, Meta+C or the context menu's Copy) puts
// the selected text on the clipboard without those characters, exactly as it was given.

#include <cstdint>

#include <QtWidgets/QWidget>

#include <velmor_ui/theme.hpp>

class QLabel;
class QMenu;

namespace velmor::features::assistant {

// The displayed form of `text`: U+200B between each two adjacent code points of 33 … 126.
[[nodiscard]] QString breakLongAsciiRuns(const QString& text);

class BreakableSelectableText final : public QWidget {
 public:
  BreakableSelectableText(QString text, ui::TextStyle style, QWidget* parent = nullptr);

  [[nodiscard]] const QString& text() const noexcept { return text_; }
  void setText(QString text);
  // Another style (the theme changed): shown at once.
  void setStyle(ui::TextStyle style);
  [[nodiscard]] QLabel* label() const noexcept { return label_; }
  // Copies the selected part of the displayed text without its break characters; nothing when the
  // selection is empty.
  void copySelection() const;
  // The selection's context menu, as shown on a secondary click.
  [[nodiscard]] QMenu* contextMenu();

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void applyStyle();
  QString text_;
  ui::TextStyle style_;
  std::uint64_t styled_ = 0;  // the theme stamp of the last style
  QLabel* label_;
  QMenu* menu_ = nullptr;
};

}  // namespace velmor::features::assistant
