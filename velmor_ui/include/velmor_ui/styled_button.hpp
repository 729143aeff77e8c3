#pragma once
// The kit's painted button: a `ButtonStyle` resolved for the button's interaction states, over a
// glyph of the icon font or a one-line text. Every button of the kit's controls is one of these.
//
// A button without `onPressed` is disabled. A `selected` button reports its state to
// accessibility as checked; pressing it does not toggle anything (the owner rebuilds it).

#include <functional>
#include <optional>
#include <string>

#include <QtGui/QPixmap>
#include <QtWidgets/QAbstractButton>

#include <velmor_ui/theme.hpp>

namespace velmor::ui {

class AppStyledButton : public QAbstractButton {
 public:
  struct Config {
    ButtonStyle style;
    std::optional<char32_t> glyph;
    std::string text;
    std::optional<bool> selected;
    std::function<void()> onPressed;
    std::string tooltip;
    std::string key;            // the object name, for automation
    std::string semanticLabel;  // accessibility label; the text or tooltip when empty
    // Square corners on one side, for segments of a group.
    bool squareStart = false;
    bool squareEnd = false;
  };
  explicit AppStyledButton(Config config, QWidget* parent = nullptr);

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] States states() const;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }
  // The background and overlay composited for the current states, as painted.
  [[nodiscard]] std::optional<Argb> resolvedBackground() const;
  [[nodiscard]] std::optional<Argb> resolvedOverlay() const;
  [[nodiscard]] Argb resolvedForeground() const;

  // The parent paints this button in its own paint event (a toolbar of many buttons pays for one
  // paint, not one per button); the button asks the parent to repaint it when its states change.
  void setPaintedByParent();
  // Paints the button at its place in the parent's coordinates.
  void paintOn(QPainter& painter);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void nextCheckState() override {}
  // Paints the content inside the padding; the default draws the glyph or the text.
  virtual void paintContent(QPainter& painter, const QRect& area, Argb foreground);

 private:
  void paintBody(QPainter& painter);
  Config config_;
  bool hovered_ = false;
  bool paintedByParent_ = false;
  // The glyph drawn once per colour and size: toolbars repaint many buttons on every resize.
  QPixmap glyphPixmap_;
  Argb glyphColor_ = 0;
  std::string glyphFamily_;
};

// The icon font at a pixel size (the theme names its family).
[[nodiscard]] QFont iconFont(const ThemeData& theme, double size);

// Makes `widget`'s accessibility node report `role` (a heading, an alert) and, when given, its
// selected state.
void setAccessibleRole(QWidget* widget, int role);
void setAccessibleSelected(QWidget* widget, bool selected);

}  // namespace velmor::ui
