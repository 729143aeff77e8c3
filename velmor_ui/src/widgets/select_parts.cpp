#include "select_parts.hpp"

#include <QtGui/QFocusEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace velmor::ui::detail {

// --- look animation ------------------------------------------------------------------------------

FieldLookAnimation::~FieldLookAnimation() { stop(); }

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

void FieldLookAnimation::step() {
  timer_ = 0;
  const double t = std::min(
      1.0, std::chrono::duration<double>(executor_->now() - start_) / std::chrono::duration<double>(kDuration));
  shown_.radius = from_.radius + (to_.radius - from_.radius) * t;
  shown_.shadowAlpha = from_.shadowAlpha + (to_.shadowAlpha - from_.shadowAlpha) * t;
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
  const bool bounds = (alpha > 0) != (alpha_ > 0);
  color_ = color;
  alpha_ = alpha;
  radius_ = radius;
  if (bounds) updateBoundingRect();
  update();
}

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

SelectMenuList::SelectMenuList(std::vector<QWidget*> entries, double maxHeight)
    : column_(new QWidget), entries_(std::move(entries)), maxHeight_(maxHeight) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setWidgetResizable(true);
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
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
  for (QWidget* e : entries_) {
    layout->addWidget(e);
    e->installEventFilter(this);
  }
  setWidget(column_);
}

QSize SelectMenuList::sizeHint() const {
  QSize hint = column_->sizeHint();
  if (hint.height() > maxHeight_) hint.rwidth() += verticalScrollBar()->sizeHint().width();
  return hint;
}

QWidget* SelectMenuList::firstFocusable() const {
  for (QWidget* e : entries_) {
    if (e->isEnabled() && !e->isHidden() && (e->focusPolicy() & Qt::TabFocus)) return e;
  }
  return nullptr;
}

void SelectMenuList::showOnly(const std::vector<bool>& visible) {
  shown_.resize(entries_.size(), -1);
  for (std::size_t i = 0; i < entries_.size() && i < visible.size(); ++i) {
    const signed char want = visible[i] ? 1 : 0;
    if (shown_[i] == want) continue;
    shown_[i] = want;
    entries_[i]->setVisible(visible[i]);
  }
}

void SelectMenuList::settle() {
  column_->layout()->activate();
  updateGeometry();
}

bool SelectMenuList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    if (auto* w = qobject_cast<QWidget*>(watched)) ensureWidgetVisible(w, 0, 0);
  }
  return false;
}

void SelectMenuList::keyPressEvent(QKeyEvent* event) { event->ignore(); }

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
  if (y + height > layer->height()) y = std::max(0, top.y() - 4 - height);
  const int x = std::clamp(menu.x(), 0, std::max(0, layer->width() - width));
  menu.setGeometry(x, y, width, height);
  content->setGeometry(static_cast<int>(pad.left), static_cast<int>(pad.top),
                       static_cast<int>(width - pad.left - pad.right), static_cast<int>(height - pad.top - pad.bottom));
}

}  // namespace velmor::ui::detail
