/*
 * Keeps a session's native preview window placed over its widget. Showing the widget starts a loop
 * on the frame clock: updateBounds measures the widget, gathers what covers it, and sends the
 * bounds in physical pixels when the message differs from the last one. Covering rectangles come
 * from the window's overlay layer, from registered NativePreviewOcclusion widgets and from
 * ancestors that clip the view. The registries and the error reporter are unlocked statics shared
 * between views, so they belong to one thread.
 */
#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <string>

#include <QStackedWidget>
#include <QVBoxLayout>

#include <velmor_async/task.hpp>
#include <velmor_native_bridge/view/native_preview.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/menu.hpp>

namespace velmor::native_bridge {
namespace {

using ui_engine::ChannelList;
using ui_engine::ChannelMap;

constexpr std::int64_t kMaximumSide = 32768;

std::function<void(const ui_engine::ErrorReport&)>& errorReporter() {
  static std::function<void(const ui_engine::ErrorReport&)> reporter;
  return reporter;
}

// The view that last placed each session's preview window. Only that view hides the window when it
// goes: a view that replaced it on the same session (a panel built again) keeps the picture shown.
std::map<std::string, const void*>& placedBy() {
  static std::map<std::string, const void*> views;
  return views;
}

std::vector<const QWidget*>& occlusionRegistry() {
  static std::vector<const QWidget*> registry;
  return registry;
}

// The rectangle of `widget` in its window's coordinates.
QRectF windowRect(const QWidget& widget) {
  return {QPointF(widget.mapTo(widget.window(), QPoint(0, 0))), QSizeF(widget.size())};
}

// What the overlay layer paints above the preview, in paint order: panels smaller than the layer
// cover it; a layer-sized child (a dialog's barrier) does not, but what it holds may.
void collectOverlayEntries(const QWidget& node, const QSizeF& layer, std::vector<QRectF>& out) {
  for (const QObject* object : node.children()) {
    const auto* child = qobject_cast<const QWidget*>(object);
    if (child == nullptr || child->isHidden()) continue;
    // In an 800 by 600 layer a bar of 800 by 40 is a panel, as 40 is below 599.5; a child of the
    // full size is searched for its own children instead.
    if (child->width() < layer.width() - 0.5 || child->height() < layer.height() - 0.5) {
      if (child->width() > 0 && child->height() > 0) out.push_back(windowRect(*child));
      continue;
    }
    collectOverlayEntries(*child, layer, out);
  }
}

void overlayOccluders(const QWidget& view, std::vector<QRectF>& out) {
  const QWidget* window = view.window();
  const ui::OverlayLayer* layer = nullptr;
  for (const QObject* object : window->children()) {
    // Without a break the last layer among the window's children wins.
    if (const auto* found = dynamic_cast<const ui::OverlayLayer*>(object)) layer = found;
  }
  if (layer == nullptr || layer->isHidden()) return;
  if (layer->isAncestorOf(&view)) {
    // The view sits in the layer itself: only what lies above its own entry covers it.
    const QWidget* entry = &view;
    while (entry->parentWidget() != layer) entry = entry->parentWidget();
    const auto& siblings = layer->children();
    bool above = false;
    const QSizeF size(layer->size());
    for (const QObject* object : siblings) {
      const auto* child = qobject_cast<const QWidget*>(object);
      // Qt keeps children in paint order, so siblings before entry lie beneath the view and are
      // skipped.
      if (child == entry) above = true;
      if (!above || child == nullptr || child == entry || child->isHidden()) continue;
      if (child->width() < size.width() - 0.5 || child->height() < size.height() - 0.5) {
        if (!child->size().isEmpty()) out.push_back(windowRect(*child));
        continue;
      }
      collectOverlayEntries(*child, size, out);
    }
    return;
  }
  collectOverlayEntries(*layer, QSizeF(layer->size()), out);
}

// The part of the view that its ancestors leave visible; empty when one of them is hidden.
QRectF visiblePart(const QWidget& view, QRectF bounds) {
  // The window itself is the last ancestor, so the result is clipped to it too.
  for (const QWidget* ancestor = view.parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
    if (ancestor->isHidden()) return {};
    bounds &= windowRect(*ancestor);
  }
  return bounds;
}

// Covers the part of bounds outside visible. For bounds from 0 to 100 both ways and visible
// starting at x = 20, one strip of 20 by 100 is added; strips may overlap at the corners.
void addClippedStrips(const QRectF& bounds, const QRectF& visible, std::vector<QRectF>& out) {
  if (visible.left() > bounds.left())
    out.emplace_back(QPointF(bounds.left(), bounds.top()), QPointF(visible.left(), bounds.bottom()));
  if (visible.right() < bounds.right())
    out.emplace_back(QPointF(visible.right(), bounds.top()), QPointF(bounds.right(), bounds.bottom()));
  if (visible.top() > bounds.top())
    out.emplace_back(QPointF(bounds.left(), bounds.top()), QPointF(bounds.right(), visible.top()));
  if (visible.bottom() < bounds.bottom())
    out.emplace_back(QPointF(bounds.left(), visible.bottom()), QPointF(bounds.right(), bounds.bottom()));
}

bool overlaps(const QRectF& a, const QRectF& b) {
  // Strict, so rectangles that just touch do not count and yield no empty cut.
  return a.right() > b.left() && b.right() > a.left() && a.bottom() > b.top() && b.bottom() > a.top();
}

void report(std::exception_ptr failure, const char* context) {
  ui_engine::ErrorReport error{"velmor_native_bridge", std::move(failure), context};
  // A reporter replaces the output to stderr; rethrowing below is how the text is got out of an
  // exception_ptr.
  if (errorReporter()) return errorReporter()(error);
  try {
    std::rethrow_exception(error.error);
  } catch (const std::exception& e) {
    std::cerr << "velmor_native_bridge: " << context << ": " << e.what() << '\n';
  } catch (...) {
    std::cerr << "velmor_native_bridge: " << context << '\n';
  }
}

// Takes the future by value so that the detached coroutine owns it. context is kept as a pointer
// and must outlive the send; the callers here pass literals.
async::Task<void> sendReported(async::SharedFuture<> sent, const char* context) {
  try {
    co_await sent;
  } catch (...) {
    report(std::current_exception(), context);
  }
}

}  // namespace

void reportNativePreviewFailure(std::exception_ptr failure, const char* context) {
  report(std::move(failure), context);
}

PhysicalRect physicalRect(const QRectF& logical, double ratio) noexcept {
  // Sides are clamped between zero and kMaximumSide, positions are not, so a view left of the
  // window keeps its negative left. At a ratio of 1.5 a width of 333 becomes 499.5 and rounds to
  // 500.
  const auto side = [ratio](double length) {
    return std::clamp<std::int64_t>(std::llround(length * ratio), 0, kMaximumSide);
  };
  return {std::llround(logical.left() * ratio), std::llround(logical.top() * ratio), side(logical.width()),
          side(logical.height())};
}

ChannelMap previewBoundsMessage(const PhysicalRect& bounds, const std::vector<PhysicalRect>& occlusions) {
  ChannelList list;
  for (const auto& o : occlusions) {
    list.push_back(ChannelMap{{"left", ui_engine::channelInteger(o.left)},
                              {"top", ui_engine::channelInteger(o.top)},
                              {"width", ui_engine::channelInteger(o.width)},
                              {"height", ui_engine::channelInteger(o.height)}});
  }
  return ChannelMap{{"left", ui_engine::channelInteger(bounds.left)},
                    {"top", ui_engine::channelInteger(bounds.top)},
                    {"width", ui_engine::channelInteger(bounds.width)},
                    {"height", ui_engine::channelInteger(bounds.height)},
                    {"occlusions", std::move(list)}};
}

void setNativePreviewErrorReporter(std::function<void(const ui_engine::ErrorReport&)> reporter) {
  // An empty function brings back the output to stderr.
  errorReporter() = std::move(reporter);
}

// ---- WindowsNativePreview ----------------------------------------------------------------------

WindowsNativePreview::WindowsNativePreview(PreviewSession session, QWidget* parent)
    : QWidget(parent), session_(std::move(session)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

WindowsNativePreview::~WindowsNativePreview() {
  *alive_ = false;
  if (session_ == nullptr) return;
  auto& placed = placedBy();
  const auto entry = placed.find(session_->id());
  // Another view has placed this session since, so the window is now its to hide.
  if (entry != placed.end() && entry->second != this) return;
  if (entry != placed.end()) placed.erase(entry);
  if (session_->isClosed()) return;
  // The send may outlive this view, as its coroutine holds just the future and a literal.
  sendReported(session_->updateNativePreviewBounds(ChannelMap{{"width", 0}, {"height", 0}}), "previewBounds").detach();
}

void WindowsNativePreview::scheduleFrameCallback(bool requestFrame) {
  // At most one callback is pending, so another show while the loop runs changes nothing.
  if (scheduled_) return;
  scheduled_ = true;
  // alive is a copy of the shared flag: the clock may run this after the view is destroyed, when
  // its members must not be touched.
  auto run = [this, alive = alive_] {
    if (!*alive) return;
    // Must be reset before the call below, which would otherwise return at once and end the loop.
    scheduled_ = false;
    updateBounds();
    scheduleFrameCallback(false);
  };
  try {
    auto& clock = ui::FrameClock::of(this);
    if (requestFrame) {
      clock.addPostFrameCallback(std::move(run));
    } else {
      clock.afterNextFrame(std::move(run));
    }
  } catch (const std::exception&) {
    scheduled_ = false;  // no clock serves the window yet: the next show starts the loop
  }
}

void WindowsNativePreview::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  scheduleFrameCallback(true);
}

// Follows the chain of parents, with child as the step just below ancestor. In each QStackedWidget
// that step must be the current page, so a view on a covered page of an outer stack is refused
// too.
bool WindowsNativePreview::currentRoute() const {
  const QWidget* child = this;
  for (const QWidget* ancestor = parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
    if (const auto* stack = qobject_cast<const QStackedWidget*>(ancestor)) {
      if (stack->currentWidget() != child) return false;
    }
    child = ancestor;
  }
  return true;
}

ChannelMap WindowsNativePreview::measure() const {
  const double ratio = devicePixelRatioF();
  QRectF bounds = windowRect(*this);
  const QRectF visible = visiblePart(*this, bounds);
  std::vector<QRectF> occluders;
  overlayOccluders(*this, occluders);
  for (const QWidget* marked : occlusionRegistry()) {
    if (marked->isVisible() && marked->window() == window()) occluders.push_back(windowRect(*marked));
  }
  // A view on another page or wholly clipped gets default bounds and no occlusions.
  if (!currentRoute() || visible.isEmpty()) {
    return previewBoundsMessage({}, {});
  }
  // The bounds stay the full widget and clipped parts become occlusions, so partial scrolling does
  // not change the size of the placement.
  addClippedStrips(bounds, visible, occluders);
  std::vector<PhysicalRect> cut;
  for (const auto& occluder : occluders) {
    // Cuts are in window coordinates, as the bounds are. With bounds at (100, 50) sized 400 by
    // 300, a panel at (450, 300) sized 200 by 200 is cut to 50 by 50, and at a ratio of 2 goes out
    // as (900, 600, 100, 100).
    if (overlaps(occluder, bounds)) cut.push_back(physicalRect(occluder & bounds, ratio));
  }
  return previewBoundsMessage(physicalRect(bounds, ratio), cut);
}

void WindowsNativePreview::updateBounds() {
  if (session_ == nullptr || isHidden() || window() == nullptr || !window()->isVisible()) return;
  auto message = measure();
  // The loop comes here after each frame, so an unchanged message is dropped; it does not claim
  // the session in placedBy() either.
  if (last_ == message) return;
  last_ = message;
  placedBy()[session_->id()] = this;
  sendReported(session_->updateNativePreviewBounds(std::move(message)), "previewBounds").detach();
}

// ---- NativePreviewOcclusion --------------------------------------------------------------------

NativePreviewOcclusion::NativePreviewOcclusion(QWidget* child, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child != nullptr) layout->addWidget(child);
  // Registered for as long as the widget lives; the erase in the destructor keeps measure() from
  // reading a dead pointer.
  occlusionRegistry().push_back(this);
}

NativePreviewOcclusion::~NativePreviewOcclusion() { std::erase(occlusionRegistry(), this); }

// Returns a copy, which later changes to the registry do not touch.
std::vector<const QWidget*> NativePreviewOcclusion::registered() { return occlusionRegistry(); }

}  // namespace velmor::native_bridge
