/*
 * Builds theme-driven controls from child widgets: a joined button group, a command toolbar that
 * moves what does not fit into a popover, a button around a supplied child, a scrolling tab strip
 * and a titled panel. Constructors read the theme and create or adopt the children; geometry is
 * worked out on resize, from the current width. The toolbar and the panel paint from what their
 * last relayout left behind, such as hidden flags, the title rectangle and the divider position,
 * so layout has to come before painting. Apart from the dropdown button's child, horizontal
 * positions are counted from the leading edge and mirrored for right-to-left layouts.
 */
#include <velmor_ui/buttons.hpp>

#include <algorithm>
#include <cmath>

#include <QtGui/QAccessible>
#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QVBoxLayout>

#include "widgets/qt_color.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/kit_texts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace {

constexpr int kCommandSize = 24;
constexpr int kCommandGap = 8;
constexpr int kSeparatorWidth = 17;  // a 1-wide line with 8 on each side
constexpr int kSeparatorHeight = 16;

using detail::qc;

Argb dividerColorOf(const ThemeData& t) { return t.divider ? t.divider->color : t.dividerColor; }
double dividerThicknessOf(const ThemeData& t) { return t.divider ? t.divider->thickness : 1.0; }

// Where a separator sits; the toolbar paints its line.
class ToolbarSeparator final : public QWidget {
 public:
  explicit ToolbarSeparator(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setUpdatesEnabled(false);
    resize(kSeparatorWidth, kSeparatorHeight);
  }
};

}  // namespace

// --- button group ----------------------------------------------------------------------------------

double AppButtonGroup::heightFor(const ThemeData& t) noexcept {
  return t.input && t.input->minHeight ? *t.input->minHeight : 24;
}

double AppButtonGroup::radiusFor(const ThemeData& t) noexcept {
  // The radius counts when the enabled border also has a side. A border without one gives the
  // default of 6, like a theme with no border at all.
  if (t.input && t.input->enabledBorder && t.input->enabledBorder->side) return t.input->enabledBorder->radius;
  return 6;
}

// The look shared by all segments, borrowed from the theme's input fill and height. The shape must
// stay set here, because the constructor writes the radius through it without checking.
ButtonStyle AppButtonGroup::segmentStyle(const ThemeData& t) {
  const ColorScheme& c = t.scheme;
  const Argb fill = t.input && t.input->fillColor ? *t.input->fillColor : kTransparent;
  ButtonStyle s;
  s.minimumSize = Size{28, heightFor(t)};
  s.padding = Insets{6, 0, 6, 0};
  s.shape = Shape{ShapeKind::roundedRectangle, 0, std::nullopt};
  s.side = BorderSide{kTransparent, 0};
  s.foreground = StateValue<Argb>(c.onSurface);
  s.overlay = StateValue<Argb>{{whenAny(State::hovered), atAlpha(c.onSurface, 0.06)}, {otherwise, kTransparent}};
  // A selected segment's tint sits over the input fill, so the result is one opaque colour when the
  // fill is opaque.
  auto tinted = [&](double a) {
    return alphaOf(fill) == 0xFF ? compositeOver(c.onSurface, a, fill) : atAlpha(c.onSurface, a);
  };
  // The unselected case stands first, which leaves the two tints for selected segments: 0.10 while
  // hovered, focused or pressed, 0.05 at rest. Unselected segments show hover through the overlay
  // instead.
  s.background = StateValue<Argb>{
      {whenNot(State::selected), fill},
      {whenAny(State::hovered | State::focused | State::pressed), tinted(0.10)},
      {otherwise, tinted(0.05)},
  };
  s.iconSize = 16;
  return s;
}

AppButtonGroup::AppButtonGroup(Config config, QWidget* parent) : QWidget(parent) {
  setAccessibleRole(this, QAccessible::Grouping);
  setAccessibleName(QString::fromStdString(config.semanticLabel));
  const ThemeData& t = AppTheme::of(parent);
  const double radius = radiusFor(t);
  const std::size_t n = config.children.size();
  for (std::size_t i = 0; i < n; ++i) {
    AppStyledButton::Config c = std::move(config.children[i]);
    c.style = segmentStyle(t);
    c.style.shape->radius = radius;
    // Corners are squared where two segments meet. Of three segments the first squares its end,
    // the middle both sides and the last its start; a lone segment squares neither.
    c.squareStart = i > 0;
    c.squareEnd = i + 1 < n;
    segments_.push_back(new AppStyledButton(std::move(c), this));
  }
  setFixedHeight(static_cast<int>(heightFor(t)));
}

QSize AppButtonGroup::sizeHint() const {
  int w = 0;
  // Hints of 20, 40 and 30 give 28 + 40 + 30, plus two one-pixel gaps, so 100.
  for (auto* s : segments_) w += std::max(28, s->sizeHint().width());
  if (!segments_.empty()) w += static_cast<int>(segments_.size()) - 1;
  return {w, height()};
}

void AppButtonGroup::resizeEvent(QResizeEvent*) {
  const int n = static_cast<int>(segments_.size());
  if (n == 0) return;
  // The gaps come off first and the rest is split evenly, whatever the hints were. At width 100
  // three segments share 98 pixels as 33, 33 and 32, starting at 0, 34 and 68; right to left they
  // start at 67, 33 and 0.
  const int room = width() - (n - 1);
  int x = 0;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  for (int i = 0; i < n; ++i) {
    // Spread the pixels that do not divide evenly over the first segments.
    const int w = room / n + (i < room % n ? 1 : 0);
    const int left = rtl ? width() - x - w : x;
    segments_[i]->setGeometry(left, 0, w, height());
    x += w + 1;
  }
}

// --- command toolbar ---------------------------------------------------------------------------

ToolbarFit fitToolbar(int leading, int groups, int trailing, bool status, double width) noexcept {
  // No groups would give -1 separators, so the count is held at 0 or above. Empty groups count
  // here too.
  const int separators = std::clamp(groups - 1, 0, std::max(groups, 0));
  const double t = 32.0 * trailing + (status ? 24 : 0);
  const double full = 32.0 * leading + 16.0 * separators + t;
  if (width >= full) return {full, leading};
  // Not everything fits, so 36 more pixels are held back and the rest is counted in slots of 32.
  // With 6 commands in 2 groups, 1 trailing button and no status, full is 192 + 16 + 32 = 240; at
  // width 200 the row gets floor((200 - 32 - 16 - 36) / 32) = 3 commands. The clamp handles narrow
  // widths, where the quotient turns negative.
  const double v = std::floor((width - t - 16.0 * separators - 36) / 32);
  return {full, static_cast<int>(std::clamp(v, 0.0, static_cast<double>(leading)))};
}

AppStyledButton* AppCommandToolbar::button(const AppToolbarCommand& command, QWidget* parent) const {
  const ThemeData& t = AppTheme::of(parent);
  AppStyledButton::Config c;
  c.style = AppTheme::iconButtonStyle(t);
  if (t.iconButton) c.style = c.style.completedWith(*t.iconButton);
  // These assignments follow the theme merge, so a theme's icon button settings cannot change the
  // toolbar's geometry. The size has to match kCommandSize, which relayout uses for placing.
  c.style.fixedSize = c.style.minimumSize = c.style.maximumSize = Size{24, 24};
  c.style.padding = Insets{};
  c.style.shrinkWrapTapTarget = true;
  c.style.shape = Shape{ShapeKind::roundedRectangle, 5, std::nullopt};
  c.style.side = BorderSide{kTransparent, 0};
  c.style.iconSize = 16;
  c.glyph = command.icon;
  c.onPressed = command.onPressed;
  c.tooltip = command.label;
  c.key = command.key;
  c.semanticLabel = command.semanticLabel.empty() ? command.label : command.semanticLabel;
  return new AppStyledButton(std::move(c), parent);
}

AppCommandToolbar::AppCommandToolbar(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  for (std::size_t g = 0; g < config_.groups.size(); ++g) {
    if (g > 0) {
      // Even an empty group gets a separator, so that separators_[g - 1] belongs to group g. It
      // stays hidden until relayout decides.
      auto* sep = new ToolbarSeparator(this);
      sep->hide();
      separators_.push_back(sep);
    }
    for (const auto& command : config_.groups[g]) {
      // This points into config_.groups, so those vectors must not be resized or replaced while
      // the toolbar lives. flat_ and leading_ grow together, and one index means the same command
      // in both.
      flat_.push_back(&command);
      leading_.push_back(button(command, this));
    }
  }
  for (const auto& command : config_.trailing) trailing_.push_back(button(command, this));
  for (auto* list : {&leading_, &trailing_}) {
    // paintEvent draws these buttons through paintOn. The overflow button is in neither list and
    // is not drawn that way.
    for (AppStyledButton* b : *list) b->setPaintedByParent();
  }
  if (config_.status != nullptr) config_.status->setParent(this);

  AppPopover::Config pop;
  pop.width = 240;
  pop.builder = [this](QWidget* parent, std::function<void()> toggle) -> QWidget* {
    AppToolbarCommand more;
    more.label = kitTexts().moreOptions;
    more.icon = kOverflowGlyph;
    more.key = "toolbar-overflow";
    more.onPressed = std::move(toggle);
    return button(more, parent);
  };
  // The list starts at visible_ as it stands when the content is built: with 3 of 6 commands on
  // the row it holds the last three. Group boundaries are not carried over.
  pop.content = [this] {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (std::size_t i = static_cast<std::size_t>(visible_); i < flat_.size(); ++i) {
      AppMenuItem::Config item;
      item.label = flat_[i]->label;
      item.icon = flat_[i]->icon;
      item.onPressed = flat_[i]->onPressed;
      layout->addWidget(new AppMenuItem(std::move(item)));
    }
    return column;
  };
  overflow_ = new AppPopover(std::move(pop), this);
  overflow_->hide();
  setMinimumHeight(kCommandSize);
}

AppPopover* AppCommandToolbar::overflow() const noexcept {
  return visible_ < static_cast<int>(flat_.size()) ? overflow_ : nullptr;
}

std::vector<QWidget*> AppCommandToolbar::visibleSeparators() const {
  std::vector<QWidget*> shown;
  for (QWidget* s : separators_) {
    // isHidden reflects the choice made in relayout; isVisible would also be false while the
    // toolbar itself is not on screen.
    if (!s->isHidden()) shown.push_back(s);
  }
  return shown;
}

QSize AppCommandToolbar::sizeHint() const {
  // The width of 0 does not matter, because full is independent of it and visible is ignored here.
  // The preferred width is thus the one at which nothing overflows.
  const ToolbarFit fit = fitToolbar(static_cast<int>(flat_.size()), static_cast<int>(config_.groups.size()),
                                    static_cast<int>(trailing_.size()), config_.status != nullptr, 0);
  return {static_cast<int>(fit.full), kCommandSize};
}

void AppCommandToolbar::resizeEvent(QResizeEvent*) { relayout(); }

void AppCommandToolbar::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QColor line = qc(dividerColorOf(AppTheme::of(this)));
  for (QWidget* s : separators_) {
    if (!s->isHidden()) p.fillRect(QRect(s->x() + 8, s->y(), 1, s->height()), line);
  }
  for (auto* list : {&leading_, &trailing_}) {
    for (AppStyledButton* b : *list) {
      // Hidden buttons keep the geometry they last had, so the rectangle test alone would not keep
      // them from being drawn.
      if (!b->isHidden() && event->rect().intersects(b->geometry())) b->paintOn(p);
    }
  }
}

void AppCommandToolbar::relayout() {
  const ToolbarFit fit = fitToolbar(static_cast<int>(flat_.size()), static_cast<int>(config_.groups.size()),
                                    static_cast<int>(trailing_.size()), config_.status != nullptr, width());
  // An open popover still lists commands from the old visible_ on. It is closed before the count
  // changes, or a command could show both on the row and in the list.
  if (fit.visible != visible_ && overflow_->isOpen()) overflow_->toggle();
  visible_ = fit.visible;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // Takes x as the distance from the leading edge and centres the widget vertically. In a 300-wide
  // toolbar a 24-wide button at x 32 lands at 300 - 32 - 24 = 244 when right to left.
  auto place = [&](QWidget* w, int x, int width, int height) {
    const int y = (this->height() - height) / 2;
    w->setGeometry(rtl ? this->width() - x - width : x, y, width, height);
  };
  int x = 0;
  std::size_t index = 0;
  for (std::size_t g = 0; g < config_.groups.size(); ++g) {
    const std::size_t first = index;
    const bool firstShown = !config_.groups[g].empty() && first < static_cast<std::size_t>(visible_);
    if (g > 0) {
      QWidget* sep = separators_[g - 1];
      // A separator needs some command before it and a visible one after it. With groups of 2, 0
      // and 2 commands all on the row, the empty group gets none and the third gets one. After a
      // leading empty group first is still 0, so no separator opens the row.
      const bool show = first > 0 && firstShown;
      sep->setVisible(show);
      if (show) {
        place(sep, x, kSeparatorWidth, kSeparatorHeight);
        x += kSeparatorWidth;
      }
    }
    // index also counts the hidden commands, which keeps it in step with leading_ and gives the
    // next group its correct first.
    for (std::size_t k = 0; k < config_.groups[g].size(); ++k, ++index) {
      AppStyledButton* b = leading_[index];
      const bool show = index < static_cast<std::size_t>(visible_);
      b->setVisible(show);
      if (show) {
        place(b, x, kCommandSize, kCommandSize);
        x += kCommandSize + kCommandGap;
      }
    }
  }
  const bool overflowing = visible_ < static_cast<int>(flat_.size());
  overflow_->setVisible(overflowing);
  if (overflowing) place(overflow_, x, kCommandSize, kCommandSize);
  int end = width();
  if (config_.status != nullptr) {
    // The end of the row is filled backwards from here. An invalid hint of -1 by -1 becomes 1 by
    // 1, and a status wider than the toolbar is cut to its width.
    const QSize hint = config_.status->sizeHint().expandedTo(QSize(1, 1));
    const int w = std::min(hint.width(), std::max(0, end));
    place(config_.status, end - w, w, std::min(hint.height(), height()));
    end -= w;
  }
  // Walking backwards keeps the trailing commands in their given order. At width 300 with a
  // 20-wide status, the last of two lands at 256 and the first at 232.
  for (auto it = trailing_.rbegin(); it != trailing_.rend(); ++it) {
    end -= kCommandSize;
    place(*it, end, kCommandSize, kCommandSize);
  }
}

// --- drop-down toolbar button ------------------------------------------------------------------

ButtonStyle AppToolbarDropdownButton::styleFor(const ThemeData& t, const std::optional<ButtonStyle>& style) {
  ButtonStyle s = style.value_or(ButtonStyle{}).completedWith(AppTheme::toolbarButtonStyle(t));
  s.background = StateValue<Argb>(kTransparent);
  // Disabled stands first so that a disabled button under the pointer shows no tint. This overlay
  // and the background replace whatever the caller's style held.
  s.overlay =
      StateValue<Argb>{{whenAll(State::disabled), kTransparent},
                       {whenAny(State::hovered | State::focused | State::pressed), atAlpha(t.scheme.onSurface, 0.05)},
                       {otherwise, kTransparent}};
  s.noRipple = true;
  if (!s.shape) s.shape = Shape{ShapeKind::roundedRectangle, 6, std::nullopt};
  return s;
}

// The base is constructed before child_ and before this widget is usable, so its config is
// assembled in a lambda and the theme is looked up through the parent.
AppToolbarDropdownButton::AppToolbarDropdownButton(Config config, QWidget* parent)
    : AppStyledButton(
          [&] {
            AppStyledButton::Config c;
            c.style = styleFor(AppTheme::of(parent), config.style);
            c.onPressed = config.onPressed;
            c.key = config.key;
            return c;
          }(),
          parent),
      child_(config.child) {
  if (child_ != nullptr) {
    // The button now owns the child. Mouse events pass through the child, so a click on it presses
    // the button.
    child_->setParent(this);
    child_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(child_->accessibleName());
  }
}

QSize AppToolbarDropdownButton::sizeHint() const {
  const Insets pad = config().style.padding.value_or(Insets{});
  const QSize child = child_ != nullptr ? child_->sizeHint() : QSize();
  const double minH = config().style.minimumSize ? config().style.minimumSize->height : 0;
  return {child.width() + static_cast<int>(pad.left + pad.right),
          std::max(static_cast<int>(minH), child.height() + static_cast<int>(pad.top + pad.bottom))};
}

void AppToolbarDropdownButton::resizeEvent(QResizeEvent*) {
  if (child_ == nullptr) return;
  const Insets pad = config().style.padding.value_or(Insets{});
  const QRect area = rect().adjusted(static_cast<int>(pad.left), static_cast<int>(pad.top),
                                     -static_cast<int>(pad.right), -static_cast<int>(pad.bottom));
  const QSize hint = child_->sizeHint();
  const int h = std::min(area.height(), hint.height());
  child_->setGeometry(area.left(), area.top() + (area.height() - h) / 2, area.width(), h);
}

// --- compact panel tabs ------------------------------------------------------------------------

namespace detail {

double PanelTabsBase::heightFor(const ThemeData& t) noexcept {
  // This test comes first because a theme may be both compact and desktop, a case padding() also
  // provides for, and it then takes 40 rather than 36.
  if (AppTheme::isCompactInspector(t)) return 40;
  return AppTheme::isDesktop(t) ? 36 : 40;
}

PanelTabsBase::PanelTabsBase(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  const ThemeData& t = AppTheme::of(parent);
  // The viewport clips the row, so scrolling just moves row_ inside it.
  viewport_ = new QWidget(this);
  row_ = new QWidget(viewport_);
  for (std::size_t i = 0; i < config_.labels.size(); ++i) {
    const bool selected = config_.selected == i;
    AppStyledButton::Config c;
    c.style = AppTheme::panelTabStyle(t, selected);
    c.text = config_.labels[i];
    // keys is read at the index of the label, so it needs at least as many entries as labels.
    c.key = config_.keys[i];
    c.selected = selected;
    // A press reports the index and does not itself move the selection.
    c.onPressed = [this, i] {
      if (config_.onSelected) config_.onSelected(i);
    };
    auto* tab = new AppStyledButton(std::move(c), row_);
    tabs_.push_back(tab);
  }
  setFixedHeight(static_cast<int>(heightFor(t)));
}

Insets PanelTabsBase::padding() const noexcept {
  const ThemeData& t = AppTheme::of(this);
  // On desktop a padding of exactly 6 on all sides counts as not chosen and is replaced by one
  // that depends on the density, so a caller cannot get a real 6 there.
  if (AppTheme::isDesktop(t) && config_.padding == Insets::all(6)) {
    return Insets::symmetric(8, AppTheme::isCompactInspector(t) ? 8 : 4);
  }
  return config_.padding;
}

QSize PanelTabsBase::sizeHint() const {
  const Insets pad = padding();
  int w = 0;
  for (auto* tab : tabs_) w += tab->sizeHint().width();
  if (!tabs_.empty()) w += 4 * (static_cast<int>(tabs_.size()) - 1);
  return {w + static_cast<int>(pad.left + pad.right), height()};
}

void PanelTabsBase::resizeEvent(QResizeEvent*) { relayout(); }

void PanelTabsBase::relayout() {
  const Insets pad = padding();
  viewport_->setGeometry(static_cast<int>(pad.left), static_cast<int>(pad.top),
                         std::max(0, width() - static_cast<int>(pad.left + pad.right)),
                         std::max(0, height() - static_cast<int>(pad.top + pad.bottom)));
  int x = 0;
  const int h = viewport_->height();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  int total = 0;
  for (auto* tab : tabs_) total += tab->sizeHint().width();
  if (!tabs_.empty()) total += 4 * (static_cast<int>(tabs_.size()) - 1);
  for (auto* tab : tabs_) {
    const QSize hint = tab->sizeHint();
    const int th = std::min(h, hint.height());
    tab->setGeometry(rtl ? total - x - hint.width() : x, (h - th) / 2, hint.width(), th);
    x += hint.width() + 4;
  }
  // Clamping at each layout pulls the row back when the panel grows. A 300-wide row in a 200-wide
  // viewport scrolls from 0 to 100; right to left, offset 0 puts the row at -100, which shows the
  // first tab at the right edge.
  offset_ = std::clamp(offset_, 0, std::max(0, total - viewport_->width()));
  row_->setGeometry(rtl ? viewport_->width() - total + offset_ : -offset_, 0, total, h);
}

void PanelTabsBase::wheelEvent(QWheelEvent* event) {
  const QPoint angle = event->angleDelta();
  const int delta = angle.x() != 0 ? angle.x() : angle.y();
  const int before = offset_;
  // A usual wheel notch of 120 moves the row by 40 pixels. relayout clamps the offset, so at
  // either end it equals before and the event is passed on to the parent.
  offset_ -= delta / 3;
  relayout();
  if (offset_ != before) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace detail

// --- workspace panel ---------------------------------------------------------------------------

WorkspacePanel::WorkspacePanel(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  for (QWidget* w : {config_.header, config_.trailing, config_.body}) {
    if (w != nullptr) w->setParent(this);
  }
  if (config_.title) setAccessibleName(QString::fromStdString(*config_.title));
}

int WorkspacePanel::headerHeight() const {
  // A height of 0 is a usable setting: relayout then hides the header widgets and starts the body
  // at the top.
  if (config_.headerHeight) return static_cast<int>(*config_.headerHeight);
  return AppTheme::isDesktop(AppTheme::of(this)) ? 36 : 46;
}

void WorkspacePanel::resizeEvent(QResizeEvent*) { relayout(); }

void WorkspacePanel::relayout() {
  const ThemeData& t = AppTheme::of(this);
  const int hh = std::max(0, headerHeight());
  const Insets pad = config_.headerPadding;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const QRect area(static_cast<int>(pad.left), static_cast<int>(pad.top),
                   std::max(0, width() - static_cast<int>(pad.left + pad.right)),
                   std::max(0, hh - static_cast<int>(pad.top + pad.bottom)));
  // QRect::right() is x + width - 1, hence the extra 1. In a 300-wide panel a 50-wide rectangle at
  // 10 has right() 59 and moves to 240.
  auto mirrored = [&](QRect r) { return rtl ? QRect(width() - r.right() - 1, r.top(), r.width(), r.height()) : r; };
  // Cleared first, so that a header reduced to nothing leaves no title for paintEvent.
  titleRect_ = {};
  const bool header = hh > 0;
  for (QWidget* w : {config_.header, config_.trailing}) {
    if (w != nullptr) w->setVisible(header);
  }
  if (header) {
    int trailingW = 0;
    if (config_.trailing != nullptr) {
      trailingW = std::min(area.width(), config_.trailing->sizeHint().width());
      const int h = std::min(area.height(), config_.trailing->sizeHint().height());
      config_.trailing->setGeometry(
          mirrored(QRect(area.right() + 1 - trailingW, area.top() + (area.height() - h) / 2, trailingW, h)));
    }
    const int free = std::max(0, area.width() - trailingW);
    const bool title = config_.title.has_value();
    const bool control = config_.header != nullptr;
    // The trailing widget has already taken its width. Title and control split the rest around an
    // 8-pixel gap: 208 free pixels give 100 each, with the control starting 108 in. Either one
    // alone gets all of it.
    const int share = title && control ? std::max(0, (free - 8) / 2) : free;
    if (title) titleRect_ = mirrored(QRect(area.left(), area.top(), share, area.height()));
    if (control) {
      const int x = area.left() + (title ? share + 8 : 0);
      config_.header->setGeometry(mirrored(QRect(x, area.top(), share, area.height())));
    }
  }
  int y = hh;
  // -1 tells paintEvent there is no divider, since 0 is a real position when the header height is
  // 0.
  dividerY_ = -1;
  if (config_.showDivider) {
    dividerY_ = y;
    // The body moves down by the divider's space, while paintEvent draws its thickness. Rounding
    // up lets a space of 0.5 still take one pixel.
    y += static_cast<int>(std::ceil(t.divider ? t.divider->space : 1));
  }
  if (config_.body != nullptr) config_.body->setGeometry(0, y, width(), std::max(0, height() - y));
}

void WorkspacePanel::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  QPainter p(this);
  if (config_.filled) p.fillRect(rect(), qc(t.scheme.surface));
  if (dividerY_ >= 0) p.fillRect(QRectF(0, dividerY_, width(), dividerThicknessOf(t)), qc(dividerColorOf(t)));
  if (!titleRect_.isEmpty() && config_.title) {
    const TextStyle style = (AppTheme::isCompactInspector(t) ? t.textTheme.titleSmall : t.textTheme.labelLarge);
    const QFont font = fontOf(style);
    p.setFont(font);
    p.setPen(qc(style.color.value_or(t.scheme.onSurface)));
    p.drawText(
        titleRect_, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(font).elidedText(QString::fromStdString(*config_.title), Qt::ElideRight, titleRect_.width()));
  }
}

}  // namespace velmor::ui
