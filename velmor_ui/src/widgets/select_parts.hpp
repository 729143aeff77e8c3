#pragma once
// Pieces the select and the combobox share: the control's look (half opacity without an action,
// the soft field shadow, both animated), and the scrolling list their menus show.

#include <functional>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QScrollArea>

#include <velmor_async/executor.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::ui::detail {

// The radius and shadow alpha a field-like control shows.
struct FieldLook {
  double radius = 6;
  double shadowAlpha = 0;
  bool operator==(const FieldLook&) const = default;
};

// Moves a FieldLook to a new target linearly over 100 ms on the kit executor (at once without one).
class FieldLookAnimation {
 public:
  static constexpr std::chrono::milliseconds kDuration{100};
  static constexpr std::chrono::milliseconds kStep{16};
  explicit FieldLookAnimation(std::function<void()> changed) : changed_(std::move(changed)) {}
  ~FieldLookAnimation();
  FieldLookAnimation(const FieldLookAnimation&) = delete;
  FieldLookAnimation& operator=(const FieldLookAnimation&) = delete;

  // Shows `look` at once.
  void snap(FieldLook look);
  // Animates towards `look` unless it is already the target.
  void retarget(FieldLook look, async::Executor* executor);
  [[nodiscard]] const FieldLook& shown() const noexcept { return shown_; }
  [[nodiscard]] const FieldLook& target() const noexcept { return to_; }
  [[nodiscard]] bool initialised() const noexcept { return initialised_; }
  [[nodiscard]] bool running() const noexcept { return timer_ != 0; }

 private:
  void step();
  void stop() noexcept;
  std::function<void()> changed_;
  FieldLook from_, to_, shown_;
  bool initialised_ = false;
  async::Executor* executor_ = nullptr;
  async::Executor::TimePoint start_{};
  async::TimerId timer_ = 0;
};

// The control's effect: its opacity (0.5 without an action) and, when set, one shadow under its
// rounded box, offset 0,1 with a blur of 2.
class FieldEffect final : public QGraphicsOpacityEffect {
 public:
  explicit FieldEffect(QObject* parent = nullptr) : QGraphicsOpacityEffect(parent) {}
  void setShadow(Argb color, double alpha, double radius);
  [[nodiscard]] double shadowAlpha() const noexcept { return alpha_; }
  [[nodiscard]] QRectF boundingRectFor(const QRectF& rect) const override;

 protected:
  void draw(QPainter* painter) override;

 private:
  Argb color_ = 0xFF000000;
  double alpha_ = 0;
  double radius_ = 6;
};

// The look a filled select trigger or a combobox box aims at in a theme.
[[nodiscard]] FieldLook fieldLookFor(const ThemeData& theme, bool withShadow);
[[nodiscard]] Argb fieldShadowColor(const ThemeData& theme) noexcept;

// The scrolling column of a select's or combobox's entries. Its size hint is the column's, plus
// room for the scroll bar when the column is taller than `maxHeight`; an entry that takes focus
// is scrolled into view.
class SelectMenuList final : public QScrollArea {
 public:
  SelectMenuList(std::vector<QWidget*> entries, double maxHeight);
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] const std::vector<QWidget*>& entries() const noexcept { return entries_; }
  // The first entry that can take focus (the menu's first entry key).
  [[nodiscard]] QWidget* firstFocusable() const;
  // Shows only the entries `visible` names (by index); others are hidden.
  void showOnly(const std::vector<bool>& visible);
  // Settles the column's layout now, so the size hint is current.
  void settle();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Keys go on to the menu, which moves focus between entries; focus scrolls the list.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* column_;
  std::vector<QWidget*> entries_;
  std::vector<signed char> shown_;  // per entry: -1 not yet decided, else shown
  double maxHeight_;
};

// Fits an open anchored menu to its content's current size hint, as placement does: below the
// anchor when it fits, else above it, never past the window.
void refitMenu(AnchoredMenu& menu, QWidget& anchor, const MenuPanelStyle& style, double maxHeight);

}  // namespace velmor::ui::detail
