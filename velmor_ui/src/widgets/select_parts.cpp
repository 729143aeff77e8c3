/*
 * Holds a timed move between two looks, an effect that paints opacity and shadow, a list that
 * creates its rows on demand, and two menu-sizing helpers. The list works in three stages:
 * showOnly() decides which rows are listed, place() sizes the column for them, and showWindow()
 * creates, positions and shows those near the visible area. Scrolling re-enters at showWindow()
 * and resizing at place(). Row index and listed position differ once rows are filtered; listed_
 * and positionOf_ translate between them.
 */
#include "select_parts.hpp"

#include <algorithm>

#include <QtCore/QMetaObject>
#include <QtGui/QFocusEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

#include <velmor_ui/combobox.hpp>
#include <velmor_ui/fonts.hpp>

namespace velmor::ui::detail {

// --- look animation ------------------------------------------------------------------------------

FieldLookAnimation::~FieldLookAnimation() { stop(); }

// Has to run before executor_ is replaced, since the timer must be cancelled on the executor that
// issued it. The destructor relies on it too: the pending callback captures this.
void FieldLookAnimation::stop() noexcept {
  if (timer_ != 0 && executor_ != nullptr) executor_->cancelTimer(timer_);
  timer_ = 0;
}

void FieldLookAnimation::snap(FieldLook look) {
  stop();
  initialised_ = true;
  from_ = to_ = shown_ = look;
  if (changed_) changed_();
}

// The first look, and any look without an executor, appears at once. Interrupting a move starts
// from what is shown: a radius going from 6 to 5 and turned back halfway runs from 5.5 to 6, again
// over the full 100 ms.
void FieldLookAnimation::retarget(FieldLook look, async::Executor* executor) {
  if (!initialised_ || executor == nullptr) {
    snap(look);
    return;
  }
  if (look == to_) return;
  stop();
  from_ = shown_;
  to_ = look;
  executor_ = executor;
  start_ = executor->now();
  timer_ = executor->scheduleAfter(kStep, [this] { step(); });
}

// Progress comes from the clock and not from the number of steps, so late timers do not stretch
// the move. At 48 ms a radius going from 6 to 5 is 6 + (5 - 6) * 0.48 = 5.52.
void FieldLookAnimation::step() {
  timer_ = 0;
  const double t = std::min(
      1.0, std::chrono::duration<double>(executor_->now() - start_) / std::chrono::duration<double>(kDuration));
  shown_.radius = from_.radius + (to_.radius - from_.radius) * t;
  shown_.shadowAlpha = from_.shadowAlpha + (to_.shadowAlpha - from_.shadowAlpha) * t;
  // The next timer is set before the callback runs, so a callback that snaps or retargets can
  // cancel it through stop().
  if (t < 1.0) timer_ = executor_->scheduleAfter(kStep, [this] { step(); });
  if (changed_) changed_();
}

FieldLook fieldLookFor(const ThemeData& theme, bool withShadow) {
  const bool compact = AppTheme::isCompactInspector(theme);
  return FieldLook{compact ? 5.0 : 6.0, withShadow && !compact ? 0.05 : 0.0};
}

Argb fieldShadowColor(const ThemeData& theme) noexcept {
  return theme.scheme.shadow != 0 ? theme.scheme.shadow : 0xFF000000;
}

// --- effect --------------------------------------------------------------------------------------

void FieldEffect::setShadow(Argb color, double alpha, double radius) {
  if (color == color_ && alpha == alpha_ && radius == radius_) return;
  // The bounds depend only on whether alpha is above zero: going from 0 to 0.05 changes them,
  // while 0.05 to 0.02 needs just a repaint.
  const bool bounds = (alpha > 0) != (alpha_ > 0);
  color_ = color;
  alpha_ = alpha;
  radius_ = radius;
  if (bounds) updateBoundingRect();
  update();
}

// The margins match the widest ring in draw(): grown by 2 and moved down by 1, it reaches 2 to
// each side, 1 above and 3 below. Changed rings need changed margins, or the shadow is cut off.
QRectF FieldEffect::boundingRectFor(const QRectF& rect) const {
  return alpha_ > 0 ? rect.adjusted(-2, -1, 2, 3) : rect;
}

void FieldEffect::draw(QPainter* painter) {
  if (opacity() <= 0) return;
  QPoint offset;
  const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
  painter->save();
  painter->setOpacity(painter->opacity() * opacity());
  if (alpha_ > 0) {
    // A blur of 2 as three widening rings whose alphas add up to the shadow's alpha at its core.
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    const QRectF box = sourceBoundingRect(Qt::LogicalCoordinates);
    for (const double grow : {2.0, 1.0, 0.0}) {
      QPainterPath ring;
      ring.addRoundedRect(box.adjusted(-grow, 1 - grow, grow, 1 + grow), radius_ + grow, radius_ + grow);
      painter->fillPath(ring, QColor::fromRgba(atAlpha(color_, alpha_ / 3)));
    }
  }
  painter->drawPixmap(offset, source);
  painter->restore();
}

// --- menu list -----------------------------------------------------------------------------------

SelectMenuList::SelectMenuList(std::size_t count, Factory make, std::size_t widest, double maxHeight, QWidget* empty)
    : column_(new QWidget),
      make_(std::move(make)),
      entries_(count, nullptr),
      positionOf_(count, -1),
      empty_(empty),
      maxHeight_(maxHeight) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setWidgetResizable(false);
  setFocusPolicy(Qt::NoFocus);
  // The panel behind shows through.
  QPalette clear = palette();
  clear.setColor(QPalette::Window, Qt::transparent);
  clear.setColor(QPalette::Base, Qt::transparent);
  for (QWidget* w : {static_cast<QWidget*>(this), viewport(), column_}) {
    w->setPalette(clear);
    w->setAutoFillBackground(false);
  }
  verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
  if (empty_ != nullptr) {
    empty_->setParent(column_);
    width_ = empty_->sizeHint().width();
  }
  if (count > 0) {
    // This one entry sets the height of every row and, with the empty entry, the list's width, so
    // widest has to name the widest row.
    QWidget* probe = entry(std::min(widest, count - 1));
    rowHeight_ = probe->sizeHint().height();
    width_ = std::max(width_, probe->sizeHint().width());
  }
  setWidget(column_);
  QObject::connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { showWindow(); });
  showOnly(std::vector<bool>(count, true));
}

SelectMenuList::~SelectMenuList() = default;

QWidget* SelectMenuList::entry(std::size_t index) {
  if (index >= entries_.size()) return nullptr;
  if (entries_[index] == nullptr) {
    QWidget* e = make_(index);
    e->setParent(column_);
    e->hide();
    e->installEventFilter(this);
    entries_[index] = e;
  }
  return entries_[index];
}

int SelectMenuList::rowOf(const QWidget* entry) const noexcept {
  const auto it = std::find(entries_.begin(), entries_.end(), entry);
  return it == entries_.end() ? -1 : static_cast<int>(it - entries_.begin());
}

// The height covers all listed rows and may exceed maxHeight_, which here only decides whether the
// scroll bar's width is added: 20 rows of 28 give 560, over a limit of 312.
QSize SelectMenuList::sizeHint() const {
  const int height = listed_.empty() ? (empty_ != nullptr ? empty_->sizeHint().height() : 0)
                                     : static_cast<int>(listed_.size()) * rowHeight_;
  int width = width_;
  if (height > maxHeight_) width += verticalScrollBar()->sizeHint().width();
  return {width, height};
}

QWidget* SelectMenuList::firstFocusable() {
  for (const std::size_t row : listed_) {
    QWidget* e = entry(row);
    if (e->isEnabled() && (e->focusPolicy() & Qt::TabFocus)) return e;
  }
  return nullptr;
}

// Filtering three rows with {true, false, true} gives listed_ {0, 2} and positionOf_ {0, -1, 1}.
// Rows beyond the end of a shorter vector are not listed.
void SelectMenuList::showOnly(const std::vector<bool>& visible) {
  listed_.clear();
  std::fill(positionOf_.begin(), positionOf_.end(), -1);
  for (std::size_t i = 0; i < entries_.size() && i < visible.size(); ++i) {
    if (!visible[i]) continue;
    positionOf_[i] = static_cast<int>(listed_.size());
    listed_.push_back(i);
  }
  place();
  updateGeometry();
}

void SelectMenuList::place() {
  const QSize hint = sizeHint();
  column_->resize(viewport()->width() > 0 ? viewport()->width() : width_, hint.height());
  if (empty_ != nullptr) {
    empty_->setGeometry(0, 0, column_->width(), empty_->sizeHint().height());
    empty_->setVisible(listed_.empty());
  }
  showWindow();
}

void SelectMenuList::showWindow() {
  // One repaint of the column afterwards instead of one per entry shown, hidden or moved.
  column_->setUpdatesEnabled(false);
  const int top = verticalScrollBar()->value();
  const int bottom = top + std::max(viewport()->height(), static_cast<int>(maxHeight_));
  std::vector<QWidget*> wanted;
  if (rowHeight_ > 0 && !listed_.empty()) {
    // With 28-pixel rows, top 280 and bottom 592, first is 10 - 1 = 9 and last is 21 + 2 = 23,
    // exclusive, so positions 9 to 22 are shown.
    const auto first = static_cast<std::size_t>(std::max(0, top / rowHeight_ - 1));
    const auto last = std::min(listed_.size(), static_cast<std::size_t>(bottom / rowHeight_ + 2));
    for (std::size_t k = first; k < last; ++k) wanted.push_back(entry(listed_[k]));
  }
  // A focused row stays shown wherever it is.
  if (QWidget* focus = QApplication::focusWidget()) {
    const int row = rowOf(focus);
    // Hiding a focused widget would make Qt take the focus away from it. A focused row that is no
    // longer listed has position -1 and is let go.
    if (row >= 0 && positionOf_[static_cast<std::size_t>(row)] >= 0 &&
        std::find(wanted.begin(), wanted.end(), focus) == wanted.end()) {
      wanted.push_back(focus);
    }
  }
  // Only entries recorded in shown_ are hidden here, so code that shows an entry elsewhere must
  // add it there.
  for (QWidget* w : shown_) {
    if (std::find(wanted.begin(), wanted.end(), w) == wanted.end()) w->hide();
  }
  const int width = column_->width();
  for (QWidget* w : wanted) {
    const int row = rowOf(w);
    w->setGeometry(0, positionOf_[static_cast<std::size_t>(row)] * rowHeight_, width, rowHeight_);
    if (w->isHidden()) w->show();
  }
  // Children in row order, so a search of the menu meets the rows in the order they are listed.
  std::vector<QWidget*> order;
  order.reserve(wanted.size());
  for (QObject* child : column_->children()) {
    if (!child->isWidgetType()) continue;
    auto* w = static_cast<QWidget*>(child);
    if (w != empty_ && !w->isHidden()) order.push_back(w);
  }
  // raise() moves a child to the end of the children list, so raising in turn rebuilds the order.
  // Scrolling up from rows 3 and 4 to a newly made 2 leaves 3, 4, 2 instead of 2, 3, 4.
  if (order != wanted) {
    for (QWidget* w : wanted) w->raise();
  }
  shown_ = std::move(wanted);
  column_->setUpdatesEnabled(true);
}

void SelectMenuList::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  place();
}

// The point is the row's middle and the margin half its height, so the whole row scrolls into
// view: y 280 and height 28 give 294 plus or minus 14. Returning false lets the entry handle the
// event itself.
bool SelectMenuList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    if (auto* w = qobject_cast<QWidget*>(watched)) ensureVisible(0, w->y() + rowHeight_ / 2, 0, rowHeight_ / 2);
  }
  return false;
}

void SelectMenuList::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key != Qt::Key_Down && key != Qt::Key_Up) {
    event->ignore();  // Escape and the rest go on to the menu
    return;
  }
  const int current = rowOf(QApplication::focusWidget());
  int at = current >= 0 ? positionOf_[static_cast<std::size_t>(current)] : -1;
  const int step = key == Qt::Key_Down ? 1 : -1;
  // Rows that cannot take focus are stepped over, and the ends do not wrap. From -1, Down begins
  // at position 0, while Up begins at -2 and moves nothing.
  for (int k = at + step; k >= 0 && k < static_cast<int>(listed_.size()); k += step) {
    QWidget* e = entry(listed_[static_cast<std::size_t>(k)]);
    if (!e->isEnabled() || !(e->focusPolicy() & Qt::TabFocus)) continue;
    // Placed and shown before it is focused, because a hidden widget cannot take focus at once and
    // eventFilter() scrolls to the geometry it finds.
    e->setGeometry(0, k * rowHeight_, column_->width(), rowHeight_);
    e->show();
    if (std::find(shown_.begin(), shown_.end(), e) == shown_.end()) shown_.push_back(e);
    e->setFocus(Qt::TabFocusReason);
    break;
  }
  event->accept();
}

// Ties go to the earlier row. No rows give 0, which SelectMenuList does not use when its count is
// 0.
std::size_t widestRow(const std::vector<ChoiceRow>& rows, const ThemeData& theme) {
  const QFontMetrics metrics(fontOf(*AppMenuStyle::item(theme, false).textStyle->resolve({})));
  std::size_t widest = 0;
  int widestAdvance = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int advance = metrics.horizontalAdvance(QString::fromStdString(rows[i].label));
    if (advance > widestAdvance) {
      widest = i;
      widestAdvance = advance;
    }
  }
  return widest;
}

// --- refit ---------------------------------------------------------------------------------------

void refitMenu(AnchoredMenu& menu, QWidget& anchor, const MenuPanelStyle& style, double maxHeight) {
  QWidget* layer = menu.parentWidget();
  QWidget* content = menu.content();
  const Insets& pad = style.padding;
  const QSize hint = content->sizeHint();
  const int width = std::min(
      static_cast<int>(std::max<double>(hint.width() + pad.left + pad.right, style.minimumSize.width)), layer->width());
  const int height =
      std::min({static_cast<int>(hint.height() + pad.top + pad.bottom), static_cast<int>(maxHeight), layer->height()});
  const QPoint top = anchor.mapTo(layer->window(), QPoint(0, 0));
  int y = top.y() + anchor.height() + 4;
  // With an anchor at 500 of height 36, a 200-pixel menu and a 700-pixel layer, y is 540; the
  // bottom at 740 does not fit, so the menu goes to 500 - 4 - 200 = 296.
  if (y + height > layer->height()) y = std::max(0, top.y() - 4 - height);
  const int x = std::clamp(menu.x(), 0, std::max(0, layer->width() - width));
  menu.setGeometry(x, y, width, height);
  content->setGeometry(static_cast<int>(pad.left), static_cast<int>(pad.top),
                       static_cast<int>(width - pad.left - pad.right), static_cast<int>(height - pad.top - pad.bottom));
}

}  // namespace velmor::ui::detail
