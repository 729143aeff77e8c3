/*
 * Arranges the desktop workspace: a sidebar card and an editor card, handles to resize them, a
 * floating assistant window and a navigation drawer. DesktopShellLayout::of computes rectangles
 * from plain inputs, relayout feeds it the size, config and controller state, and place applies
 * the result to the widgets. Dragging does not move widgets directly: the handles go through
 * SidebarResize to the config's callbacks, and the new sizes come back through setConfig. When the
 * assistant floats, the sidebar and both handles disappear.
 */
#include <velmor/app/desktop_workspace_shell.hpp>

#include <algorithm>

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/shared/resize_handle.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::app {

using shared::WorkspaceResizeBoundary;
using shared::WorkspaceResizeHandle;

// Works from its inputs alone and touches no widget. An empty optional in the result means that
// the part is not shown.
DesktopShellLayout DesktopShellLayout::of(const DesktopShellInputs& in) {
  DesktopShellLayout l;
  l.maximumSidebarWidth = WorkspaceLayoutMetrics::sidebarMaximumWidth(in.width - kGap);
  // std::clamp needs an upper bound that is not below the lower one, so sidebarMaximumWidth must
  // return at least kMinimumSidebarWidth, also for the default inputs the constructor passes.
  l.sidebarWidth =
      std::clamp(in.sidebarWidth.value_or(kDefaultSidebarWidth), kMinimumSidebarWidth, l.maximumSidebarWidth);
  // A floating assistant hides the sidebar even when it is not collapsed.
  l.hidden = in.sidebarCollapsed || in.agentFloating;
  l.timelineHeight = WorkspaceLayoutMetrics::resolveTimelineHeight(in.timelineHeight, in.height);
  if (l.hidden) {
    l.editorCard = QRectF(0, 0, in.width, in.height);
  } else {
    l.sidebarCard = QRectF(0, 0, l.sidebarWidth, in.height);
    const double left = l.sidebarWidth + kGap;
    l.editorCard = QRectF(left, 0, std::max(0.0, in.width - left), in.height);
  }
  const bool handles = !in.agentFloating && in.resizable && in.width >= kMinimumWidthForHandles;
  // The handle straddles the sidebar's edge. With the sidebar collapsed it moves to the shell's
  // left edge, where it can be dragged to open the sidebar again.
  const double handleLeft = l.hidden ? 0 : l.sidebarWidth - kHandleOverlap;
  if (handles) l.gutter = QRectF(handleLeft, 0, kHandleSize, in.height);
  // Its bottom lies timeline height - 4 above the shell's bottom: on the top edge of the timeline.
  if (handles && in.junctionEnabled) {
    // For a height of 800, a timeline of 240 and an overlap of 4, this is 800 - 236 = 564, while
    // the timeline's top is at 560.
    const double bottom = in.height - (l.timelineHeight - kHandleOverlap);
    l.junction = QRectF(handleLeft, bottom - kHandleSize, kHandleSize, kHandleSize);
  }
  if (in.agentFloating) {
    // Keeps 12 free on either side: a shell 1000 wide gives the full 560 at x = 428, one 300 wide
    // gives 276 at x = 12. The lower bound of 0 covers shells narrower than the margins.
    const double w = std::clamp(in.width - 24, 0.0, 560.0);
    const double h = std::clamp(in.height - 24, 0.0, 640.0);
    l.floatingWindow = QRectF(in.width - 12 - w, in.height - 12 - h, w, h);
  }
  l.drawerContent = !in.agentFloating;
  return l;
}

// Called at the start of a drag with the width shown at that moment, which change restores if the
// drag ends up collapsing the sidebar.
void SidebarResize::start(double width, bool junction) {
  remembered_ = width;
  if (junction) junctionRunning_ = true;
}

void SidebarResize::change(double x, std::optional<double> storedWidth, bool collapsed, double maximum,
                           const Callbacks& callbacks) {
  // Opens the sidebar before reporting its width. A position between the threshold and the minimum
  // width is reported as the minimum.
  if (x >= kCollapseBelow) {
    if (collapsed && callbacks.collapsedChanged) callbacks.collapsedChanged(false);
    if (callbacks.widthChanged)
      callbacks.widthChanged(std::clamp(x, DesktopShellLayout::kMinimumSidebarWidth, maximum));
    return;
  }
  // Further moves below the threshold change nothing, so the collapse is reported once.
  if (collapsed) return;
  // The sidebar reopens at the width it had before this drag.
  if (remembered_ && remembered_ != storedWidth && callbacks.widthChanged) callbacks.widthChanged(*remembered_);
  if (callbacks.collapsedChanged) callbacks.collapsedChanged(true);
}

// Reports one end per drag: a junction drag calls junctionResizeEnd and does not fall back to
// resizeEnd when that is empty.
void SidebarResize::end(const Callbacks& callbacks) {
  remembered_.reset();
  if (junctionRunning_) {
    // Cleared before the callback, so code that runs from it already finds the drag finished.
    junctionRunning_ = false;
    if (callbacks.junctionResizeEnd) callbacks.junctionResizeEnd();
  } else if (callbacks.resizeEnd) {
    callbacks.resizeEnd();
  }
}

// The navigation drawer: a panel at the start edge over a barrier that closes it when pressed.
class DesktopWorkspaceShell::Drawer final : public QWidget {
 public:
  explicit Drawer(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("desktop-navigation-drawer"));
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("desktop-navigation-drawer-panel"));
    panel_->setAutoFillBackground(false);
    hide();
  }
  // Takes ownership and deletes the previous content; the same pointer again is left alone, since
  // deleting it would destroy what is being set.
  void setContent(QWidget* content) {
    if (content == content_) return;
    delete content_;
    content_ = content;
    if (content_ == nullptr) return;
    content_->setParent(panel_);
    content_->setGeometry(panel_->rect());
    // Reparenting hides a widget, so it has to be shown again, unless setShowsContent has switched
    // content off meanwhile.
    content_->setVisible(showsContent_);
  }
  void setShowsContent(bool shows) {
    showsContent_ = shows;
    if (content_ != nullptr) content_->setVisible(shows);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    panel_->setGeometry(0, 0, static_cast<int>(DesktopShellLayout::kDrawerWidth), height());
    if (content_ != nullptr) content_->setGeometry(panel_->rect());
  }
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    QPainter p(this);
    // Themes without dialog settings get black at 32 percent as the barrier.
    p.fillRect(rect(), ui::toQColor(theme.dialog ? theme.dialog->barrier : ui::atAlpha(ui::kBlack, 0.32)));
    p.fillRect(panel_->geometry(), ui::toQColor(theme.scheme.surface));
  }
  void mousePressEvent(QMouseEvent* event) override {
    // Presses that the panel's content does not accept also arrive here and must not close the
    // drawer.
    if (!panel_->geometry().contains(event->position().toPoint())) hide();
  }

 private:
  QWidget* panel_;
  QWidget* content_ = nullptr;
  bool showsContent_ = true;
};

// The controller is kept by pointer and must outlive the shell or be replaced through
// setController. Either builder may be empty or return null.
DesktopWorkspaceShell::DesktopWorkspaceShell(DesktopWorkspaceController& controller, Config config,
                                             Builder sidebarBuilder, Builder floatingAgentBuilder,
                                             async::Executor& executor, ui::FrameClock& clock, QWidget* parent)
    : QWidget(parent), controller_(&controller), config_(std::move(config)), executor_(executor) {
  setObjectName(QStringLiteral("desktop-workspace-shell"));
  scope_ = new shared::WorkspaceResizeHighlightScope(clock, this);
  // Gives layout_ a value before the builders are handed geometryState(), as the first relayout
  // comes at the end.
  layout_ = DesktopShellLayout::of({});
  const auto nothing = [] {};
  sidebarCard_ = new shared::WorkspaceCard(sidebarBuilder ? sidebarBuilder(geometryState(), nothing) : nullptr, scope_);
  sidebarCard_->setObjectName(QStringLiteral("desktop-chat-card"));
  editorCard_ = new shared::WorkspaceCard(nullptr, scope_);
  editorCard_->setObjectName(QStringLiteral("desktop-editor-card"));
  // The cards lie on the window frame's background: painting it behind their corners themselves
  // spares the frame a fill of the whole area under them.
  for (auto* card : {sidebarCard_, editorCard_}) card->setBackdrop(&DesktopWindowFrame::backgroundOf);

  WorkspaceResizeHandle::Config gutter;
  gutter.axis = Qt::Horizontal;
  gutter.direction = 1;
  gutter.highlightTargets = {WorkspaceResizeBoundary::sidebar};
  // Starts from the width on screen, not from config_.sidebarWidth, which may be absent or outside
  // the limits.
  gutter.onStart = [this] { resize_.start(layout_.sidebarWidth, false); };
  gutter.onChanged = [this](double x) { resizeSidebar(x); };
  gutter.onEnd = [this] { resize_.end(callbacks()); };
  gutter_ = new WorkspaceResizeHandle(std::move(gutter), executor_, scope_);
  gutter_->setObjectName(QStringLiteral("project-sidebar-resize"));

  WorkspaceResizeHandle::Config junction;
  junction.axis = Qt::Horizontal;
  junction.direction = 1;
  junction.secondaryDirection = -1;  // dragging up makes the timeline taller
  junction.highlightTargets = {WorkspaceResizeBoundary::sidebar, WorkspaceResizeBoundary::timeline};
  junction.onStart = [this] { resize_.start(layout_.sidebarWidth, true); };
  junction.onChanged = [this](double x) { resizeSidebar(x); };
  junction.onSecondaryChanged = [this](double h) {
    // Looked up at the time of the drag because setConfig can replace the callbacks. The height is
    // brought within limits for the current shell before it is reported.
    if (config_.onTimelineHeightChanged) {
      config_.onTimelineHeightChanged(WorkspaceLayoutMetrics::resolveTimelineHeight(h, height()));
    }
  };
  junction.onEnd = [this] { resize_.end(callbacks()); };
  junction_ = new WorkspaceResizeHandle(std::move(junction), executor_, scope_);
  junction_->setObjectName(QStringLiteral("desktop-chat-timeline-junction"));

  ui::AppFloatingDialog::Config floating;
  floating.child = [floatingAgentBuilder, this, nothing](QWidget* parent) -> QWidget* {
    QWidget* content = floatingAgentBuilder ? floatingAgentBuilder(geometryState(), nothing) : nullptr;
    // The dialog is given an empty widget when there is no assistant to show.
    if (content == nullptr) content = new QWidget;
    content->setParent(parent);
    return content;
  };
  floating.composerColor = true;
  floating.radius = 22;
  floating_ = new ui::AppFloatingDialog(std::move(floating), scope_);
  floating_->setObjectName(QStringLiteral("agent-floating-window"));
  // Lets eventFilter see the layout requests that reach the scope when a child's size hint
  // changes.
  scope_->installEventFilter(this);

  drawer_ = new Drawer(scope_);
  controllerListener_ = controller_->addListener([this] { relayout(); });
  relayout();
}

DesktopWorkspaceShell::~DesktopWorkspaceShell() { controller_->removeListener(controllerListener_); }

void DesktopWorkspaceShell::setController(DesktopWorkspaceController& controller) {
  if (&controller == controller_) return;
  // The listener's handle belongs to the old controller, so it has to be removed before the
  // pointer changes.
  controller_->removeListener(controllerListener_);
  controller_ = &controller;
  controllerListener_ = controller_->addListener([this] { relayout(); });
  relayout();
}

void DesktopWorkspaceShell::setConfig(Config config) {
  config_ = std::move(config);
  // These cases take the junction handle away, so a drag running on it no longer counts as a
  // junction drag and ends as a plain sidebar resize.
  if (!config_.resizable || controller_->agentFloating() || !config_.onTimelineHeightChanged) resize_.clearJunction();
  relayout();
}

void DesktopWorkspaceShell::setEditor(QWidget* editor) { editorCard_->setChild(editor); }

void DesktopWorkspaceShell::setDrawer(QWidget* drawer) { drawer_->setContent(drawer); }

void DesktopWorkspaceShell::openDrawer() {
  // Sized here because place leaves a closed drawer's geometry alone.
  drawer_->setGeometry(scope_->rect());
  drawer_->show();
  drawer_->raise();
}

void DesktopWorkspaceShell::closeDrawer() { drawer_->hide(); }

// Also false while the shell itself is not on screen, even after openDrawer.
bool DesktopWorkspaceShell::drawerOpen() const noexcept { return drawer_->isVisible(); }

// Filled by position, so the order must match the members of Callbacks. Built for each call, it
// reflects the current config.
SidebarResize::Callbacks DesktopWorkspaceShell::callbacks() const {
  return {config_.onSidebarCollapsedChanged, config_.onSidebarWidthChanged, config_.onSidebarResizeEnd,
          config_.onJunctionResizeEnd};
}

void DesktopWorkspaceShell::resizeSidebar(double x) {
  // A drag can still deliver moves after resizing was switched off or the assistant began to
  // float; those are dropped.
  if (!config_.resizable || controller_->agentFloating()) return;
  resize_.change(x, config_.sidebarWidth, config_.sidebarCollapsed, layout_.maximumSidebarWidth, callbacks());
}

void DesktopWorkspaceShell::relayout() {
  if (controller_->agentFloating()) resize_.clearJunction();
  // Taken before layout_ is replaced, to tell afterwards whether anything changed.
  const DesktopWorkspaceGeometry before = geometryState();
  layout_ =
      DesktopShellLayout::of({static_cast<double>(width()), static_cast<double>(height()), config_.sidebarCollapsed,
                              config_.sidebarWidth, config_.resizable, config_.timelineHeight,
                              controller_->agentFloating(), static_cast<bool>(config_.onTimelineHeightChanged)});
  place();
  // Comes after place, so listeners find the widgets already moved, and are spared when the
  // geometry is the same.
  if (geometryState() != before) geometryChanges_.notifyListeners();
}

void DesktopWorkspaceShell::place() {
  // Rounds outwards so that no fraction is cut off: a span from 10.4 to 110.4 becomes 10 to 111.
  const auto rounded = [](const QRectF& r) { return r.toAlignedRect(); };
  // Goes first, because the drawer below takes its size from the scope.
  scope_->setGeometry(rect());
  sidebarCard_->setVisible(layout_.sidebarCard.has_value());
  if (layout_.sidebarCard) sidebarCard_->setGeometry(rounded(*layout_.sidebarCard));
  editorCard_->setGeometry(rounded(layout_.editorCard));
  const double extent = layout_.hidden ? 0 : layout_.sidebarWidth;
  const QPointF offset(layout_.hidden ? -5 : 0, 0);
  gutter_->setVisible(layout_.gutter.has_value());
  if (layout_.gutter) gutter_->setGeometry(rounded(*layout_.gutter));
  gutter_->setExtent(extent);
  gutter_->setHighlightOffset(offset);
  junction_->setVisible(layout_.junction.has_value());
  if (layout_.junction) junction_->setGeometry(rounded(*layout_.junction));
  junction_->setExtent(extent, layout_.timelineHeight);
  junction_->setHighlightOffset(offset);
  floating_->setVisible(layout_.floatingWindow.has_value());
  // The frame's shadow lies outside the window's own rectangle.
  if (layout_.floatingWindow) {
    using ui::AppFloatingDialog;
    // Kept without the shadow, which is added just before the geometry is set.
    QRect window = rounded(*layout_.floatingWindow);
    // At most that high: content whose height follows its width keeps to the bottom corner.
    floating_->setMaximumWindowHeight(window.height());
    if (floating_->hasHeightForWidth()) {
      // The dialog's width and height include its shadow, so the shadow is added to the width
      // asked about and taken off the height returned.
      const int wanted =
          floating_->heightForWidth(window.width() + AppFloatingDialog::kShadowLeft + AppFloatingDialog::kShadowRight) -
          AppFloatingDialog::kShadowTop - AppFloatingDialog::kShadowBottom;
      // Moves the top down and leaves the bottom edge: with a top of 148, a height of 640 and 400
      // wanted, bottom() is 787 and the new top 787 + 1 - 400 = 388. A negative answer keeps the
      // full height.
      if (wanted >= 0 && wanted < window.height()) window.setTop(window.bottom() + 1 - wanted);
    }
    floating_->setGeometry(window.adjusted(-AppFloatingDialog::kShadowLeft, -AppFloatingDialog::kShadowTop,
                                           AppFloatingDialog::kShadowRight, AppFloatingDialog::kShadowBottom));
  }
  drawer_->setShowsContent(layout_.drawerContent);
  if (drawer_->isVisible()) drawer_->setGeometry(scope_->rect());
  // Above the cards: the handles, the floating window, the drawer.
  gutter_->raise();
  junction_->raise();
  floating_->raise();
  drawer_->raise();
}

void DesktopWorkspaceShell::resizeEvent(QResizeEvent*) { relayout(); }

bool DesktopWorkspaceShell::eventFilter(QObject* watched, QEvent* event) {
  // The floating assistant's height changed.
  if (watched == scope_ && event->type() == QEvent::LayoutRequest && layout_.floatingWindow) place();
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmor::app
