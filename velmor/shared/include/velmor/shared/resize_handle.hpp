#pragma once
// The strip between two workspace areas that the user drags to resize them, and the junction
// where two strips meet. The handle only measures the drag; its owner clamps and stores the size.
// While hovered or dragged it lights up, together with the handles whose boundaries it names.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <QtCore/QPointF>
#include <QtWidgets/QWidget>

#include <velmor_async/executor.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::shared {

enum class WorkspaceResizeBoundary : unsigned char { sidebar, timeline, media };
using BoundarySet = std::set<WorkspaceResizeBoundary>;

// Which boundaries the handles of one workspace light now. Listeners hear of changes once after
// the frame in which they happened.
class WorkspaceResizeHighlightController final : public providers::ChangeNotifier {
 public:
  explicit WorkspaceResizeHighlightController(ui::FrameClock& clock) : clock_(clock) {}
  ~WorkspaceResizeHighlightController() override { *alive_ = false; }

  void publish(const void* handle, const BoundarySet& lit);
  [[nodiscard]] bool anyLit(const BoundarySet& targets) const;
  void dispose() noexcept { disposed_ = true; }

 private:
  ui::FrameClock& clock_;
  std::map<const void*, BoundarySet> published_;
  bool notifyPending_ = false;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Gives the handles below it one controller; nested inside another scope it uses the outer one's.
class WorkspaceResizeHighlightScope final : public QWidget {
 public:
  WorkspaceResizeHighlightScope(ui::FrameClock& clock, QWidget* parent = nullptr);
  ~WorkspaceResizeHighlightScope() override;
  [[nodiscard]] static WorkspaceResizeHighlightController* controllerOf(const QWidget* widget) noexcept;

 private:
  std::unique_ptr<WorkspaceResizeHighlightController> own_;
};

class WorkspaceResizeHandle final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kFadeIn{180};
  static constexpr std::chrono::milliseconds kFadeOut{140};

  struct Config {
    Qt::Orientation axis = Qt::Horizontal;
    double extent = 0;
    double direction = 1;
    std::function<void(double)> onChanged{};
    std::function<void()> onStart{};
    std::function<void()> onEnd{};
    BoundarySet highlightTargets{};
    QPointF highlightOffset{};
    // A junction: also resizes a height from the vertical movement.
    double secondaryExtent = 0;
    std::function<void(double)> onSecondaryChanged{};
    double secondaryDirection = 1;
    bool reducedMotion = false;
  };

  WorkspaceResizeHandle(Config config, async::Executor& executor, QWidget* parent = nullptr);
  ~WorkspaceResizeHandle() override;

  // The owner passes the clamped size back after each change.
  void setExtent(double extent, double secondaryExtent = 0);
  void setHighlightTargets(BoundarySet targets);
  // Where the indicator sits, from the strip's centre.
  void setHighlightOffset(QPointF offset);

  [[nodiscard]] bool isJunction() const noexcept { return static_cast<bool>(config_.onSecondaryChanged); }
  [[nodiscard]] bool dragging() const noexcept { return origin_.has_value(); }
  [[nodiscard]] bool hovered() const noexcept { return hovered_; }
  [[nodiscard]] bool lit() const;
  // The indicator's visibility now, 0 … 1.
  [[nodiscard]] double indicatorOpacity() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void endDrag();
  void publish();
  void attachController();
  void litChanged();
  void tick();

  Config config_;
  async::Executor& executor_;
  WorkspaceResizeHighlightController* controller_ = nullptr;
  providers::ChangeNotifier::ListenerId controllerListener_ = 0;
  bool hovered_ = false;
  std::optional<QPointF> origin_;
  double startValue_ = 0;
  double secondaryStart_ = 0;
  bool cursorOverridden_ = false;
  // The fade: from `fadeFrom` at `fadeStart` towards `fadeTo`.
  bool wasLit_ = false;
  double fadeFrom_ = 0;
  double fadeTo_ = 0;
  async::Executor::TimePoint fadeStart_{};
  async::TimerId frameTimer_ = 0;
};

}  // namespace velmor::shared
