#pragma once
// Pieces the assistant panels share inside the library: their texts, the composer's button styles
// as the kit's, the icons, after-frame work, a scroll bar that mirrors another's range, the edge
// fade of a message list and small text labels.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QWidget>

#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::assistant::detail {

// The widest the chat's content column grows.
inline constexpr int kMaxColumn = 768;

// Code points of the kit's icon font that the panels draw.
struct PanelGlyphs {
  static constexpr char32_t attach = 0xE3D4;     // plus
  static constexpr char32_t send = 0xE08E;       // arrow-up
  static constexpr char32_t stop = 0xE46C;       // stop
  static constexpr char32_t elapsed = 0xE19A;    // clock
  static constexpr char32_t model = 0xE6A2;      // sparkle
  static constexpr char32_t configure = 0xE272;  // gear-six
  static constexpr char32_t caret = 0xE136;      // caret-down
  static constexpr char32_t collapse = 0xE134;   // caret-line-down
  static constexpr char32_t dock = 0xEC24;       // sidebar-simple
};

// The theme colours a widget styles itself with, as one value. A palette change reaches every
// widget below a scope whose theme switched (and a tree placed under another scope); a widget that
// keeps colours of its own restyles when this value differs from the one it styled with.
[[nodiscard]] std::uint64_t themeStamp(const QWidget* widget);
[[nodiscard]] inline bool themeChanged(const QEvent* event, const QWidget* widget, std::uint64_t styled) {
  return event->type() == QEvent::PaletteChange && themeStamp(widget) != styled;
}

// The texts of the nearest localisation scope above the widget (English outside every scope).
[[nodiscard]] const l10n::AppLocalizations& panelTexts(const QWidget* widget);
[[nodiscard]] inline std::string utf8(const QString& text) { return text.toStdString(); }

// The composer's styles as the kit's button styles.
[[nodiscard]] ui::ButtonStyle controlIconStyle();
[[nodiscard]] ui::ButtonStyle controlButtonStyle(const ui::ThemeData& theme);
[[nodiscard]] ui::ButtonStyle sendButtonStyle(const ui::ThemeData& theme);
// `base` with the control icon's size rules.
[[nodiscard]] ui::ButtonStyle withControlIcon(ui::ButtonStyle base);

// An icon button of the composer's row.
[[nodiscard]] ui::AppStyledButton* iconButton(const std::string& key, char32_t glyph, const QString& tooltip,
                                              ui::ButtonStyle style, std::function<void()> onPressed, QWidget* parent);

// Runs `job` after the widget's next frame (after the current event where it has no clock), only
// while the widget exists.
void afterFrame(QWidget* widget, std::function<void()> job);

// A label in a text style; plain text, wrapping unless `elide`.
class PanelLabel final : public QLabel {
 public:
  PanelLabel(const QString& key, QWidget* parent);
  // The style and its colour; the colour's alpha is scaled by `opacity`.
  void setStyle(const ui::TextStyle& style, ui::Argb color, double opacity = 1);
};

// A thin scroll bar over a view that has no scroll bar of its own: it follows the range and value
// of `source` both ways and shows only while there is something to scroll (or always, when held).
class MirrorScrollBar final : public QScrollBar {
 public:
  MirrorScrollBar(QScrollBar* source, const QString& key, QWidget* parent);
  // Shown whenever the source has a range, whatever `held`; hidden otherwise unless held.
  void setHeld(bool held);
  [[nodiscard]] QScrollBar* source() const noexcept { return source_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void sync();
  std::uint64_t styled_ = 0;
  void applyStyle();
  QPointer<QScrollBar> source_;
  bool held_ = false;
};

// The fade at a list's edges, painted over it in the panel's surface colour: a 24-px band at the
// top while there is content above, at the bottom while there is content below, and the last
// `bottomInset` pixels covered whole (the list's content is not seen there).
class ListEdgeFade final : public QWidget {
 public:
  static constexpr int kFadeLength = 24;
  ListEdgeFade(QScrollBar* source, QWidget* parent);
  void setBottomInset(int inset);
  [[nodiscard]] int bottomInset() const noexcept { return inset_; }
  // 0 … 1: how strongly each edge fades now.
  [[nodiscard]] double topFade() const;
  [[nodiscard]] double bottomFade() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<QScrollBar> source_;
  int inset_ = 0;
};

// A line of text with an optional leading icon and trailing caret, painted in the composer's
// control style (the text elided when short of room): the content of the panels' menu triggers.
class TriggerLabel final : public QWidget {
 public:
  TriggerLabel(QString text, std::optional<char32_t> leading, bool caret, int caretSize, QWidget* parent);
  [[nodiscard]] const QString& text() const noexcept { return text_; }
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  std::optional<char32_t> leading_;
  bool caret_;
  int caretSize_;
};

// An attachment named by its name, 28 high, with a delete button when it has a delete action.
class AttachmentChip final : public QWidget {
 public:
  AttachmentChip(QString name, std::function<void()> onDelete, QWidget* parent);
  [[nodiscard]] const QString& name() const noexcept { return name_; }
  [[nodiscard]] QWidget* deleteButton() const noexcept { return delete_; }
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString name_;
  QWidget* delete_ = nullptr;
};

// Places items in rows `spacing` apart within `width`, each row aligned to the end when `toEnd`;
// gives the rectangles and the height they take.
[[nodiscard]] std::vector<QRect> flowRects(const std::vector<QSize>& sizes, int width, int spacing, bool toEnd,
                                           int& height);

}  // namespace velmor::features::assistant::detail
