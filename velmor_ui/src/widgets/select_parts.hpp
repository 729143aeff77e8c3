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

// The scrolling list of a select's or combobox's entries, all of one height. Entries are made on
// demand and only those in view (and one row either side) are shown, so opening a long list and
// refiltering it touch a screenful of widgets, not every option. The entry with the widest label
// is made at once, so the panel has its final width from the first frame. The size hint is that
// width (plus the scroll bar when the rows are taller than `maxHeight`) by the rows' height.
// Arrow keys move focus between the rows that can take it, scrolling them into view.
class SelectMenuList final : public QScrollArea {
 public:
  using Factory = std::function<QWidget*(std::size_t)>;
  // `empty`, when given, is shown alone while no row is listed.
  SelectMenuList(std::size_t count, Factory make, std::size_t widest, double maxHeight, QWidget* empty = nullptr);
  ~SelectMenuList() override;
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QWidget* emptyEntry() const noexcept { return empty_; }
  // The entry of row `index`, made when needed.
  [[nodiscard]] QWidget* entry(std::size_t index);
  // The listed rows, in order.
  [[nodiscard]] const std::vector<std::size_t>& listed() const noexcept { return listed_; }
  // The first listed row that can take focus (the menu's first entry key), made when needed.
  [[nodiscard]] QWidget* firstFocusable();
  // Lists only the rows `visible` names (by index).
  void showOnly(const std::vector<bool>& visible);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();       // sizes the column to the listed rows
  void showWindow();  // shows the listed rows in view, hides the others
  [[nodiscard]] int rowOf(const QWidget* entry) const noexcept;
  QWidget* column_;
  Factory make_;
  std::vector<QWidget*> entries_;  // by row; null until made
  std::vector<std::size_t> listed_;
  std::vector<int> positionOf_;  // by row: its place in `listed_`, or -1
  std::vector<QWidget*> shown_;
  QWidget* empty_;
  int rowHeight_ = 0;
  int width_ = 0;
  double maxHeight_;
};

struct ChoiceRow;
// The row whose label is widest in the menu entries' text style.
[[nodiscard]] std::size_t widestRow(const std::vector<ChoiceRow>& rows, const ThemeData& theme);

// Fits an open anchored menu to its content's current size hint, as placement does: below the
// anchor when it fits, else above it, never past the window.
void refitMenu(AnchoredMenu& menu, QWidget& anchor, const MenuPanelStyle& style, double maxHeight);

}  // namespace velmor::ui::detail
