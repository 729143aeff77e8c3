/*
 * Shows a built page across the whole widget and, while the session reports an integrated title
 * bar, lays caption controls over its top right corner. A change of that state rebuilds the page
 * and places everything again, which publishes the caption rectangle through WindowHeaderLayout.
 * The padding widget listens to the nearest such layout and narrows its child to stay clear of the
 * rectangle. Header control regions send their own rectangles to the native side, and a
 * process-wide set of chromes lets a route change refresh which headers are interactive.
 */
#include <velmor_native/editor_window_chrome.hpp>

#include <algorithm>
#include <set>

#include <QtCore/QEvent>

#include <velmor/shared/window_header.hpp>

namespace velmor::native {
namespace {

EditorWindowChrome::RouteTest& routeTest() {
  static EditorWindowChrome::RouteTest test;
  return test;
}

std::set<EditorWindowChrome*>& liveChromes() {
  static std::set<EditorWindowChrome*> chromes;
  return chromes;
}

}  // namespace

EditorWindowChrome::EditorWindowChrome(double headerHeight, PageBuilder builder, QWidget* parent)
    : QWidget(parent), session_(WindowChromeSession::create(headerHeight)), builder_(std::move(builder)) {
  liveChromes().insert(this);
  shared::WindowHeaderLayout::provide(*this, std::nullopt);
  rebuild();
  // Added before attach, so that no change following from it is missed.
  listener_ = session_->changes().addListener([this] { integrationChanged(); });
  session_->attach();
  updateInteractive();
}

EditorWindowChrome::~EditorWindowChrome() {
  liveChromes().erase(this);
  // Removed before dispose, so that ending the session cannot call back into a chrome that is
  // being destroyed.
  session_->changes().removeListener(listener_);
  session_->dispose();
}

void EditorWindowChrome::setRouteTest(RouteTest test) {
  routeTest() = std::move(test);
  routesChanged();
}

void EditorWindowChrome::routesChanged() {
  const std::set<EditorWindowChrome*> chromes = liveChromes();
  for (EditorWindowChrome* chrome : chromes) chrome->updateInteractive();
}

void EditorWindowChrome::updateInteractive() {
  const RouteTest& test = routeTest();
  // Without a route test the header counts as interactive.
  session_->setInteractive(!test || test(this));
}

void EditorWindowChrome::setHeaderHeight(double headerHeight) { session_->configure(headerHeight); }

void EditorWindowChrome::integrationChanged() {
  // The notifier also fires for maximized and hover changes, which must not rebuild the page.
  if (session_->integrated() == integrated_) return;
  integrated_ = session_->integrated();
  rebuild();
}

void EditorWindowChrome::rebuild() {
  // The old page goes before the builder runs, so widget state held in it does not survive a
  // change of integration.
  delete page_;
  page_ = builder_ ? builder_(integrated_) : nullptr;
  if (page_ != nullptr) {
    page_->setParent(this);
    page_->show();
  }
  if (integrated_ && controls_ == nullptr) {
    controls_ = new WindowCaptionControls(session_, this);
    controls_->show();
  } else if (!integrated_ && controls_ != nullptr) {
    delete controls_;
    controls_ = nullptr;
  }
  if (controls_ != nullptr) controls_->raise();
  place();
}

void EditorWindowChrome::place() {
  const double w = width();
  if (page_ != nullptr) page_->setGeometry(rect());
  std::optional<QRectF> caption;
  if (integrated_) caption = QRectF(w - captionWidth, 0, captionWidth, captionHeight);
  // The controls exist only while integrated_ is true, because rebuild creates and deletes them by
  // that flag; the caption therefore has a value here.
  if (controls_ != nullptr) controls_->setGeometry(caption->toAlignedRect());
  shared::WindowHeaderLayout::provide(*this, caption);
}

void EditorWindowChrome::resizeEvent(QResizeEvent*) { place(); }

void EditorWindowChrome::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange) updateInteractive();
  QWidget::changeEvent(event);
}

void EditorWindowChrome::showEvent(QShowEvent* event) {
  updateInteractive();
  QWidget::showEvent(event);
}

// HeaderControlRegion

namespace {

// Numbers are not reused while the process runs, so a new region cannot take over the native entry
// of one that is gone.
std::uint64_t nextControlId() {
  static std::uint64_t next = 0;
  return next++;
}

}  // namespace

HeaderControlRegion::HeaderControlRegion(QWidget* child, HeaderControlRole role, QWidget* parent)
    : QWidget(parent),
      id_("control-" + std::to_string(nextControlId())),
      role_(role),
      reporter_(new NativeBoundsReporter([this](const std::optional<QRectF>& rect) { report(rect); }, child, this)) {}

HeaderControlRegion::~HeaderControlRegion() {
  // Without a reported rectangle there is nothing to withdraw.
  if (reported_) send(std::nullopt);
}

void HeaderControlRegion::setRole(HeaderControlRole role) {
  if (role == role_) return;
  role_ = role;
  // The role travels with the rectangle, so a visible region is sent again; for a hidden one the
  // next report carries the new role.
  if (reported_) send(reported_);
}

void HeaderControlRegion::report(const std::optional<QRectF>& rect) {
  if (rect == reported_) return;
  reported_ = rect;
  send(rect);
}

void HeaderControlRegion::send(const std::optional<QRectF>& rect) {
  WindowChromeSession::reportControl(id_, rect, role_).detach();
}

void HeaderControlRegion::resizeEvent(QResizeEvent*) { reporter_->setGeometry(rect()); }

// WindowHeaderPadding

WindowHeaderPadding::WindowHeaderPadding(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  if (child_ != nullptr) child_->setParent(this);
  follow();
}

WindowHeaderPadding::~WindowHeaderPadding() {
  if (layout_) layout_->changes().removeListener(listener_);
}

// Gives the width to keep free on the right, from the rectangle's left edge to the widget's end. A
// rectangle starting at 860 in a width of 1000 gives 140; in a width of 800 it begins past the end
// and gives 0. One that does not cross the top edge gives 0 too, and the result never exceeds the
// width.
double WindowHeaderPadding::paddingFor(const std::optional<QRectF>& rect, double width) noexcept {
  if (!rect) return 0;
  const bool inTopBand = rect->top() <= 0 && rect->bottom() > 0 && rect->left() < width && rect->right() > 0;
  if (!inTopBand) return 0;
  return std::clamp(width - rect->left(), 0.0, std::max(width, 0.0));
}

void WindowHeaderPadding::follow() {
  shared::WindowHeaderLayout* nearest = shared::WindowHeaderLayout::nearest(parentWidget());
  if (nearest != layout_.data()) {
    // The listener id belongs to the old layout's notifier, so it is removed there before layout_
    // moves on.
    if (layout_) layout_->changes().removeListener(listener_);
    layout_ = nearest;
    listener_ = 0;
    if (nearest != nullptr) {
      listener_ = nearest->changes().addListener([this] { place(); });
      QObject::connect(nearest, &QObject::destroyed, this, [this] { follow(); });
    }
  }
  place();
}

void WindowHeaderPadding::place() {
  const double w = width();
  padding_ = paddingFor(layout_ ? layout_->bounds() : std::nullopt, w);
  if (child_ == nullptr) return;
  // With no room left the child is hidden: a padding of 300 in a width of 300 covers it. A width
  // of 0 does not count as covered, so a widget without a size yet keeps its child visible.
  const bool covered = w > 0 && padding_ >= w;
  child_->setVisible(!covered);
  child_->setGeometry(QRectF(0, 0, std::max(0.0, w - padding_), height()).toAlignedRect());
}

void WindowHeaderPadding::resizeEvent(QResizeEvent*) { place(); }

void WindowHeaderPadding::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A layout provided further up after construction causes no parent change here, so the search is
  // repeated on show.
  follow();
}

void WindowHeaderPadding::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange) follow();
  QWidget::changeEvent(event);
}

}  // namespace velmor::native
