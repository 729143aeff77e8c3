/*
 * Turns the drag events that Qt sends a widget into calls on an IDropTarget, and turns the effect
 * the target writes back into Qt's drop action and accept flag. Registering attaches a child
 * object to the widget as its event filter, so the widget itself carries the registration and no
 * separate table is kept. Revoking finds that child by name and deletes it, which undoes the
 * hookup. Once registered, the filter consumes the widget's four drag events and lets other events
 * pass. A separate helper turns dropped data into a list of local file paths, all or nothing.
 */
#include <velmor_shell/drop_target.hpp>

#include <cmath>

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace velmor::shell {
namespace {

using namespace com;

const char* const kRegistration = "velmorDropTarget";

std::uint32_t offeredEffects(Qt::DropActions actions) {
  std::uint32_t effects = DROPEFFECT_NONE;
  if (actions & Qt::CopyAction) effects |= DROPEFFECT_COPY;
  if (actions & Qt::MoveAction) effects |= DROPEFFECT_MOVE;
  if (actions & Qt::LinkAction) effects |= DROPEFFECT_LINK;
  return effects;
}

// Qt reports logical coordinates, while the target gets them scaled by the widget's pixel ratio
// and rounded: a global point of (101, 20) at ratio 1.5 becomes (152, 30).
win32::POINT screenPoint(const QWidget& widget, QPointF local) {
  const double ratio = widget.devicePixelRatioF();
  const QPointF global = widget.mapToGlobal(local);
  return win32::POINT{std::lround(global.x() * ratio), std::lround(global.y() * ratio)};
}

// Answers the drag with the target's effect: copy, or no drop while the drag goes on.
void answer(QDragMoveEvent& event, std::uint32_t effect) {
  if (effect & DROPEFFECT_COPY) {
    event.setDropAction(Qt::CopyAction);
    event.accept();
  } else {
    event.setDropAction(Qt::IgnoreAction);
    event.ignore();
  }
}

// The registration: a child object of the window that turns its drag events into target calls.
class Registration final : public QObject {
 public:
  Registration(QWidget& window, IDropTarget& target) : QObject(&window), window_(&window), target_(&target) {
    setObjectName(kRegistration);
    target_->AddRef();
    window.setAcceptDrops(true);
    window.installEventFilter(this);
  }
  ~Registration() override {
    // When the widget itself is being destroyed, guarded pointers to it are cleared before its
    // children are deleted, so window_ is null here and the dying widget is not touched. The
    // target's reference is given back on both paths.
    if (window_) {
      window_->removeEventFilter(this);
      window_->setAcceptDrops(false);
    }
    target_->Release();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) return false;
    switch (event->type()) {
      case QEvent::DragEnter:
        return onEnter(*static_cast<QDragEnterEvent*>(event));
      case QEvent::DragMove:
        return onMove(*static_cast<QDragMoveEvent*>(event));
      case QEvent::DragLeave:
        target_->DragLeave();
        return true;
      case QEvent::Drop:
        return onDrop(*static_cast<QDropEvent*>(event));
      default:
        return false;
    }
  }

 private:
  bool onEnter(QDragEnterEvent& event) {
    // The effect goes both ways: it enters holding what the source offers and comes back as the
    // target's choice.
    std::uint32_t effect = offeredEffects(event.possibleActions());
    target_->DragEnter(event.mimeData(), 0, screenPoint(*window_, event.position()), &effect);
    answer(event, effect);
    // Entering is always taken, so moves keep coming to regions that may accept.
    event.accept();
    return true;
  }
  bool onMove(QDragMoveEvent& event) {
    std::uint32_t effect = offeredEffects(event.possibleActions());
    target_->DragOver(0, screenPoint(*window_, event.position()), &effect);
    answer(event, effect);
    return true;
  }
  bool onDrop(QDropEvent& event) {
    std::uint32_t effect = offeredEffects(event.possibleActions());
    target_->Drop(event.mimeData(), 0, screenPoint(*window_, event.position()), &effect);
    // Only the copy bit counts, so a target that answers with move or link alone has the drop
    // refused.
    if (effect & DROPEFFECT_COPY) {
      event.setDropAction(Qt::CopyAction);
      event.accept();
    } else {
      event.ignore();
    }
    return true;
  }

  QPointer<QWidget> window_;
  IDropTarget* target_;
};

// The class has no Q_OBJECT, so the object name is what identifies the child, and no other direct
// child may use it. Searching direct children only keeps a registration on a nested widget from
// being taken for this one's.
Registration* registrationOf(QWidget& window) {
  return window.findChild<Registration*>(kRegistration, Qt::FindDirectChildrenOnly);
}

}  // namespace

HRESULT RegisterDragDrop(win32::HWND window, IDropTarget* target) {
  QWidget* widget = win32::widgetFor(window);
  if (widget == nullptr || target == nullptr) return E_INVALIDARG;
  if (registrationOf(*widget) != nullptr) return E_FAIL;
  // The widget owns the object as its parent, so nothing needs to store the pointer.
  new Registration(*widget, *target);
  return S_OK;
}

HRESULT RevokeDragDrop(win32::HWND window) {
  QWidget* widget = win32::widgetFor(window);
  if (widget == nullptr) return E_INVALIDARG;
  Registration* registration = registrationOf(*widget);
  if (registration == nullptr) return E_FAIL;
  delete registration;
  return S_OK;
}

std::vector<std::string> droppedFiles(DataObject data) {
  if (data == nullptr || !data->hasUrls()) return {};
  std::vector<std::string> files;
  for (const QUrl& url : data->urls()) {
    // A link that is not a local file leaves the path empty, which the test below rejects along
    // with folders and missing items.
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    const QFileInfo info(path);
    // One folder or vanished item and the drag brings nothing.
    if (path.isEmpty() || !info.exists() || info.isDir()) return {};
    files.push_back(path.toStdString());
  }
  return files;
}

}  // namespace velmor::shell
