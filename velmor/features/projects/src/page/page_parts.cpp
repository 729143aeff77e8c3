/*
 * Supplies the page's error text, two layers that size their children by hand, and placeholder
 * views for the editor and the assistant. The layers use no Qt layout, so geometry is set again on
 * resize and when children arrive. The editor placeholder keeps its inputs for painting; the
 * assistant one ignores them.
 */
#include "page_parts.hpp"

#include <QtCore/QChildEvent>
#include <QtGui/QPainter>

#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::projects {

std::string errorText(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind an exception_ptr is found out. The pointer must not be
    // null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return errors::appFailureFromError(error).toString();
  }
}

void FillStack::resizeEvent(QResizeEvent*) {
  for (QObject* child : children()) {
    // Child windows such as dialogs keep their own geometry.
    if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && !widget->isWindow()) {
      widget->setGeometry(rect());
    }
  }
}

void FillStack::childEvent(QChildEvent* event) {
  QWidget::childEvent(event);
  if (event->added()) {
    // A child added after the last resize would otherwise keep its old size until the next one.
    if (auto* widget = qobject_cast<QWidget*>(event->child()); widget != nullptr && !widget->isWindow()) {
      widget->setGeometry(rect());
    }
  }
}

// Either part may be null. The listener is raised to stay above the frame. Qt hides a widget that
// gets a new parent, so showing the parts is left to the caller.
void WorkspaceLayer::setParts(QWidget* frame, QWidget* listener) {
  frame_ = frame;
  listener_ = listener;
  if (frame_ != nullptr) frame_->setParent(this);
  if (listener_ != nullptr) {
    listener_->setParent(this);
    listener_->raise();
  }
  place();
}

void WorkspaceLayer::resizeEvent(QResizeEvent*) { place(); }

void WorkspaceLayer::place() {
  if (frame_ != nullptr) frame_->setGeometry(rect());
  if (listener_ != nullptr) {
    // A widget without a layout may report a size hint of -1 by -1, which becomes 0 by 0 here.
    const QSize size = listener_->sizeHint().expandedTo(QSize(0, 0));
    // At width 800, a listener 200 wide stands at x 588, or at 12 when the layout runs right to
    // left.
    const int x = layoutDirection() == Qt::RightToLeft ? kListenerInset : width() - kListenerInset - size.width();
    listener_->setGeometry(x, kListenerInset, size.width(), size.height());
  }
}

EditorPlaceholder::EditorPlaceholder(QWidget* parent) : EditorAreaView(parent) {
  setObjectName(QStringLiteral("editor-workspace-placeholder"));
}

void EditorPlaceholder::setInputs(const EditorAreaInputs& inputs) {
  inputs_ = inputs;
  inputs_.projectState = nullptr;  // only valid during the pass
  setObjectName(inputs.timelineId ? QStringLiteral("editor-workspace-placeholder")
                                  : QStringLiteral("empty-editor-placeholder"));
  update();
}

void EditorPlaceholder::paintEvent(QPaintEvent*) {
  if (!inputs_.emptyTitle) return;
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainter p(this);
  p.setFont(ui::fontOf(theme.textTheme.titleMedium));
  p.setPen(QColor::fromRgba(theme.scheme.onSurfaceVariantOr()));
  p.drawText(rect().adjusted(16, 0, -16, 0), Qt::AlignCenter, QString::fromStdString(*inputs_.emptyTitle));
}

AssistantPlaceholder::AssistantPlaceholder(AssistantPlacement placement, QWidget* parent)
    : AssistantSurfaceView(parent), placement_(placement) {
  setObjectName(QStringLiteral("workspace-agent-surface-placeholder"));
}

void AssistantPlaceholder::setInputs(const AssistantSurfaceInputs&) {}

}  // namespace velmor::features::projects
