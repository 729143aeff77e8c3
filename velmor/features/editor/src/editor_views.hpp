#pragma once
// Small views of the editor page: one line of text cut with an ellipsis, a divider line, and the
// named placeholder of a slot no other part has filled yet.

#include <functional>

#include <QtWidgets/QWidget>

#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::editor::detail {

// One line in a text style of the theme, cut with an ellipsis to its width.
class ElidedText final : public QWidget {
 public:
  using Style = std::function<ui::TextStyle(const ui::ThemeData&)>;
  ElidedText(Style style, Qt::Alignment alignment, QWidget* parent = nullptr);
  void setText(QString text);
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  // The text as painted at the current width.
  [[nodiscard]] QString shownText() const;
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Style style_;
  Qt::Alignment alignment_;
  QString text_;
};

// A line in the theme's outline-variant colour.
class Divider final : public QWidget {
 public:
  explicit Divider(const char* name, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A 28 by 28 icon button of the theme: its glyph, action (none: disabled), tooltip, key and
// selected state.
[[nodiscard]] ui::AppStyledButton::Config iconButton(const ui::ThemeData& theme, char32_t glyph,
                                                     std::function<void()> onPressed, std::string tooltip,
                                                     std::string key, std::optional<bool> selected = std::nullopt);

// Takes a replaced view off screen and deletes it once the current event is done: it may be the
// button whose press made it stale.
void retire(QWidget* widget);

}  // namespace velmor::features::editor::detail
