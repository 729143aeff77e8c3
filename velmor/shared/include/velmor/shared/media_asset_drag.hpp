#pragma once
// The drag of one project asset inside the application: from a media browser tile or an
// attachment to a drop target such as the timeline or the composer.
//
// It is not a QDrag, whose image the operating system keeps until the drag ends: a target that
// shows its own preview (the timeline's ghost clip) must be able to hide the card mid-drag. The
// source grabs the mouse; a card (144 wide, the asset's name on one line) follows the pointer with
// its top-left corner while the drag's feedback flag is true; the target under the pointer is
// found by hit testing the source's window, so whatever covers a target (a menu, a blocked
// region) keeps it from being hit.
//
// A target is asked `accepts` when the pointer enters it. A target that accepted hears `onMove`
// then and on every movement over it, `onLeave` when the pointer leaves it or the drag is
// cancelled (Escape, the application deactivated, the source gone), and `onDrop` on release over
// it, with no `onLeave` after. However the drag ends, its feedback flag is set back to true.
// UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <velmor/shared/value_notifier.hpp>
#include <velmor_async/task.hpp>

namespace velmor::shared {

// What is dragged; compared by identity (one object per drag).
class MediaAssetDrag {
 public:
  MediaAssetDrag(std::string projectId, std::string mediaId)
      : projectId_(std::move(projectId)), mediaId_(std::move(mediaId)) {}
  MediaAssetDrag(const MediaAssetDrag&) = delete;
  MediaAssetDrag& operator=(const MediaAssetDrag&) = delete;

  [[nodiscard]] const std::string& projectId() const noexcept { return projectId_; }
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }
  // Whether the card shows; true at creation.
  [[nodiscard]] ValueNotifier<bool>& feedback() noexcept { return feedback_; }

 private:
  std::string projectId_;
  std::string mediaId_;
  ValueNotifier<bool> feedback_{true};
};

struct MediaAssetDragDetails {
  std::shared_ptr<MediaAssetDrag> drag;
  // The pointer's position on the screen, which is also the card's top-left corner.
  QPointF globalPosition;
};

// Takes the drags that carry a MediaAssetDrag over its whole area; shows its child filling it.
class MediaAssetDropTarget : public QWidget {
 public:
  struct Callbacks {
    std::function<bool(const std::shared_ptr<MediaAssetDrag>&)> accepts;  // absent: refuses
    std::function<void(const MediaAssetDragDetails&)> onMove;
    std::function<void()> onLeave;
    std::function<async::Task<void>(MediaAssetDragDetails)> onDrop;
  };

  MediaAssetDropTarget(Callbacks callbacks, QWidget* child, QWidget* parent = nullptr);
  void setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
  [[nodiscard]] const Callbacks& callbacks() const noexcept { return callbacks_; }
  [[nodiscard]] QWidget* child() const noexcept { return child_; }

  // The innermost shown target under `globalPosition` in `window`, or null.
  [[nodiscard]] static MediaAssetDropTarget* at(QWidget* window, QPointF globalPosition);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  Callbacks callbacks_;
  QWidget* child_;
};

// The card that follows the pointer: 144 wide, the name on one line, elided at its end.
class MediaAssetDragCard final : public QWidget {
 public:
  static constexpr int kWidth = 144;
  static constexpr int kHeight = 32;
  explicit MediaAssetDragCard(QString name, QWidget* parent = nullptr);
  [[nodiscard]] const QString& name() const noexcept { return name_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
};

// One running drag. At most one runs at a time: starting another cancels the first.
class MediaAssetDragSession final : public QObject {
 public:
  // The source grabs the mouse; the card goes into the source's window. Ends itself (and is
  // deleted later) on release or cancellation.
  static MediaAssetDragSession* start(QWidget* source, std::shared_ptr<MediaAssetDrag> drag, QString cardName,
                                      QPointF globalPosition);
  // The running drag, or null.
  [[nodiscard]] static MediaAssetDragSession* current() noexcept;
  ~MediaAssetDragSession() override;

  // What the pointer does; the mouse events of the grab end here.
  void moveTo(QPointF globalPosition);
  void release(QPointF globalPosition);
  void cancel();

  [[nodiscard]] const std::shared_ptr<MediaAssetDrag>& drag() const noexcept { return drag_; }
  [[nodiscard]] MediaAssetDropTarget* target() const noexcept { return target_; }
  [[nodiscard]] bool targetAccepted() const noexcept { return accepted_; }
  [[nodiscard]] MediaAssetDragCard* card() const noexcept { return card_; }
  [[nodiscard]] bool ended() const noexcept { return ended_; }
  // Told once when the drag ends: true when it was dropped on a target that accepted it.
  std::function<void(bool dropped)> onEnded;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  MediaAssetDragSession(QWidget* source, std::shared_ptr<MediaAssetDrag> drag, QString cardName);
  void showFeedback();
  void leaveTarget();
  void end(bool dropped);

  QPointer<QWidget> source_;
  QPointer<QWidget> window_;
  std::shared_ptr<MediaAssetDrag> drag_;
  QPointer<MediaAssetDragCard> card_;
  QPointer<MediaAssetDropTarget> target_;
  bool accepted_ = false;
  bool ended_ = false;
  QPointF position_;
  providers::ChangeNotifier::ListenerId feedbackListener_ = 0;
};

// Makes a widget a drag source: a left press that moves beyond the start distance starts a drag
// of what `makeDrag` gives (none: no drag); the press's other uses are the widget's own.
class MediaAssetDragSource final : public QObject {
 public:
  struct Config {
    std::function<std::shared_ptr<MediaAssetDrag>()> makeDrag;
    std::function<QString()> cardName;
    std::function<void(bool dropped)> onEnded;
  };
  MediaAssetDragSource(QWidget* widget, Config config);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* widget_;
  Config config_;
  std::optional<QPointF> pressed_;
};

}  // namespace velmor::shared
