/*
 * Hands the bounds of the window header down the widget tree, each pane turning them into its own
 * coordinates. A layout is attached to a scope widget through a property, and lookups walk up the
 * parents to the nearest one. A pane listens to the layout above it and publishes the shifted
 * bounds on a layout of its own, so a change at the top passes through nested panes one by one.
 */
#include "velmor/shared/window_header.hpp"

#include <QtCore/QEvent>
#include <QtCore/QVariant>

namespace velmor::shared {
namespace {

// The scope's layout, kept as a guarded pointer so that a scope outliving its layout reads none.
constexpr char kLayoutProperty[] = "velmorWindowHeaderLayout";

WindowHeaderLayout* layoutOn(const QWidget* widget) noexcept {
  const QVariant held = widget->property(kLayoutProperty);
  if (!held.isValid()) return nullptr;
  return dynamic_cast<WindowHeaderLayout*>(held.value<QPointer<QObject>>().data());
}

}  // namespace

// The scope is the QObject parent and so deletes the layout with itself.
WindowHeaderLayout::WindowHeaderLayout(QWidget& scope) : QObject(&scope), scope_(&scope) {
  scope.setProperty(kLayoutProperty, QVariant::fromValue(QPointer<QObject>(this)));
}

WindowHeaderLayout::~WindowHeaderLayout() = default;

WindowHeaderLayout& WindowHeaderLayout::provide(QWidget& scope, std::optional<QRectF> bounds) {
  WindowHeaderLayout* layout = layoutOn(&scope);
  // A layout already on the scope is reused, which keeps its listeners.
  if (layout == nullptr) layout = new WindowHeaderLayout(scope);
  layout->setBounds(bounds);
  return *layout;
}

WindowHeaderLayout* WindowHeaderLayout::nearest(const QWidget* widget) noexcept {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (WindowHeaderLayout* layout = layoutOn(w)) return layout;
  }
  return nullptr;
}

std::optional<QRectF> WindowHeaderLayout::boundsOf(const QWidget* widget) noexcept {
  const WindowHeaderLayout* layout = nearest(widget);
  return layout != nullptr ? layout->bounds() : std::nullopt;
}

void WindowHeaderLayout::setBounds(std::optional<QRectF> bounds) {
  // Equal bounds notify nobody, so a change stops at the first pane it does not affect.
  if (bounds == bounds_) return;
  bounds_ = bounds;
  changes_.notifyListeners();
}

WindowHeaderPane::WindowHeaderPane(QPointF offset, QWidget* child, QWidget* parent)
    : QWidget(parent), offset_(offset), child_(child), own_(&WindowHeaderLayout::provide(*this, std::nullopt)) {
  if (child_ != nullptr) child_->setParent(this);
  follow();
}

WindowHeaderPane::~WindowHeaderPane() {
  if (outer_) outer_->changes().removeListener(outerListener_);
}

void WindowHeaderPane::setOffset(QPointF offset) {
  if (offset == offset_) return;
  offset_ = offset;
  republish();
}

// Listens to the layout above this pane (the one its own is derived from), whichever it is now.
void WindowHeaderPane::follow() {
  // Starts at the parent: from the pane itself the search would find its own layout.
  WindowHeaderLayout* above = WindowHeaderLayout::nearest(parentWidget());
  if (above != outer_.data()) {
    if (outer_) outer_->changes().removeListener(outerListener_);
    outer_ = above;
    outerListener_ = 0;
    if (above != nullptr) {
      outerListener_ = above->changes().addListener([this] { republish(); });
      // A layout taken away above leaves this pane with none, or with the next one up.
      QObject::connect(above, &QObject::destroyed, this, [this] { follow(); });
    }
  }
  republish();
}

void WindowHeaderPane::republish() {
  std::optional<QRectF> bounds = outer_ ? outer_->bounds() : std::nullopt;
  // With offset (100, 0), a header at x = 140 above is at x = 40 in this pane.
  if (bounds) bounds->translate(-offset_);
  own_->setBounds(bounds);
}

void WindowHeaderPane::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange) follow();
  QWidget::changeEvent(event);
}

void WindowHeaderPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A move of an ancestor sends this pane no ParentChange, so the layout above is looked up again
  // here.
  follow();
}

void WindowHeaderPane::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(rect());
}

}  // namespace velmor::shared
