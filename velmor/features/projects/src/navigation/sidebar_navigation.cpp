/*
 * Follows a requested move to another project or timeline, and blocks a part of the window while
 * such a switch is pending. The controller remembers the target between begin and finish and
 * compares it with each context given to update; a context that leads elsewhere cancels the move.
 * The region is independent of the controller: it is told a pending project id and from that
 * decides whether its child can be clicked or focused.
 */
#include <velmor/features/projects/sidebar_navigation.hpp>

#include <QtGui/QFocusEvent>
#include <QtWidgets/QApplication>

namespace velmor::features::projects {

std::ostream& operator<<(std::ostream& out, const NavigationContext& context) {
  return out << "(" << context.projectId.value_or("none") << ", " << context.timelineId.value_or("none") << ")";
}

NavigationContext navigationContextOf(const workspace::ProjectState& state) {
  NavigationContext context;
  if (state.activeProject) context.projectId = state.activeProject->id;
  // A timeline being opened wins over the one still loaded, so the context already names where the
  // user is heading.
  if (state.openingTimelineId) {
    context.timelineId = state.openingTimelineId;
  } else if (state.timeline) {
    context.timelineId = state.timeline->id();
  }
  return context;
}

SidebarNavigationController::Token SidebarNavigationController::begin(std::string projectId,
                                                                      std::optional<std::string> timelineId) {
  target_ = NavigationContext{std::move(projectId), std::move(timelineId)};
  return scope_.begin();
}

// With a target of project p1 and timeline t2, the context (p1, t2) keeps the journey, while (p1,
// t1) or (p2, none) ends it. A repeated context changes nothing.
void SidebarNavigationController::update(const NavigationContext& context) {
  if (context == current_) return;
  current_ = context;
  // The journey's own progress: its project, on its timeline or any while it has none.
  if (target_ && context.projectId == target_->projectId &&
      (!target_->timelineId || context.timelineId == target_->timelineId)) {
    return;
  }
  cancel();
}

// Once the target's timeline is cleared, update() accepts whichever timeline the project opens
// with. A token that no longer holds has no effect, here or in finish().
void SidebarNavigationController::useProjectDefault(const Token& token) {
  if (token && token() && target_) target_->timelineId.reset();
}

void SidebarNavigationController::finish(const Token& token) {
  if (token && token()) target_.reset();
}

void SidebarNavigationController::cancel() {
  target_.reset();
  scope_.invalidate();
}

void SidebarNavigationController::dispose() { scope_.dispose(); }

// ---- the switch region ----

namespace {

// Takes the pointer over the region while a switch is pending; draws nothing.
class SwitchShield final : public QWidget {
 public:
  explicit SwitchShield(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("project-switch-shield"));
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
  }

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
        // An ignored mouse event would travel on to the parent widget; accepting it ends it here.
        event->accept();
        return true;
      default:
        return QWidget::event(event);
    }
  }
};

}  // namespace

ProjectSwitchRegion::ProjectSwitchRegion(QWidget* child, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("project-switch-region"));
  shield_ = new SwitchShield(this);
  setChild(child);
  // Installed on the application because focus may enter through any descendant of the child,
  // including ones created later. The destructor takes the filter off again.
  qApp->installEventFilter(this);
}

ProjectSwitchRegion::~ProjectSwitchRegion() { qApp->removeEventFilter(this); }

void ProjectSwitchRegion::setChild(QWidget* child) {
  if (child == child_) return;
  // The region owns its child, so a replaced one is deleted; deleting null is harmless on the
  // first call.
  delete child_.data();
  child_ = child;
  if (child_ != nullptr) {
    child_->setParent(this);
    child_->setGeometry(rect());
    child_->show();
  }
  apply();
}

void ProjectSwitchRegion::setPendingProjectId(std::optional<std::string> pendingProjectId) {
  pending_ = std::move(pendingProjectId);
  apply();
}

void ProjectSwitchRegion::apply() {
  shield_->setGeometry(rect());
  shield_->setVisible(blocking());
  // A newly adopted child is stacked above its older siblings, so the shield has to be lifted
  // again each time.
  shield_->raise();
  if (!blocking() || child_ == nullptr) return;
  QWidget* focused = QApplication::focusWidget();
  // The shield stops only the pointer; a widget that kept the focus would still receive keys.
  if (focused != nullptr && child_->isAncestorOf(focused)) focused->clearFocus();
}

void ProjectSwitchRegion::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(rect());
  shield_->setGeometry(rect());
}

bool ProjectSwitchRegion::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::FocusIn || !blocking() || child_ == nullptr) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || (widget != child_ && !child_->isAncestorOf(widget))) return false;
  // Focus moving into the region passes it by, in the direction it was moving.
  const bool back = static_cast<QFocusEvent*>(event)->reason() == Qt::BacktabFocusReason;
  QWidget* next = widget;
  // The focus chain is a ring, so the walk normally ends back at the widget it started from; the
  // count merely bounds it.
  for (int guard = 0; guard < 10000; ++guard) {
    next = back ? next->previousInFocusChain() : next->nextInFocusChain();
    if (next == nullptr || next == widget) break;
    if (next != child_ && !child_->isAncestorOf(next) && next->isVisible() && next->isEnabled() &&
        (next->focusPolicy() & Qt::TabFocus) && next->window() == widget->window()) {
      next->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
      return false;
    }
  }
  // No widget outside the region can take the focus, so it is given up altogether.
  widget->clearFocus();
  return false;
}

}  // namespace velmor::features::projects
