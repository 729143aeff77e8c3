#pragma once
// TimelineScrollbars: lays the timeline surface into the clip area and puts a camera scrollbar over
// its bottom and right edges for each offered axis. A bar's thumb comes from the camera and the
// content extent; dragging it moves the camera (each step from the camera at the press, so no error
// accumulates), a tap on the track pages by 90% of the viewport, and the bar fades between a faint
// rest and full visibility.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QtWidgets/QWidget>

#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::timeline_ui {

enum class TimelineScrollAxis : std::uint8_t { horizontal, vertical };

// The thumb of a bar of length track over a viewport of length viewport whose scroll range runs
// from contentStart to contentEnd (viewport pixels along the axis).
struct TimelineScrollThumb {
  double before = 0;
  double after = 0;
  double range = 0;
  double length = 0;
  double free = 0;
  double offset = 0;
  [[nodiscard]] static TimelineScrollThumb of(double track, double viewport, double contentStart, double contentEnd);
};

struct TimelineScrollbarsConfiguration {
  double width = 0;
  double height = 0;
  bool horizontalEnabled = false;
  bool verticalEnabled = false;
  std::int64_t scrollEndTick = 0;
  double scrollTop = 0;
  double scrollBottom = 0;
  double barExtent = 16;
  friend bool operator==(const TimelineScrollbarsConfiguration&, const TimelineScrollbarsConfiguration&) = default;
};

namespace detail {

class CameraScrollbar final : public QWidget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kShownAfterMove{900};
  static constexpr std::chrono::milliseconds kFade{160};

  CameraScrollbar(TimelineViewController& controller, TimelineScrollAxis axis, QWidget* parent);
  ~CameraScrollbar() override;

  // Each viewport rebuild: the viewport length and where the scroll range lies.
  void configure(double viewportLength, double contentStart, double contentEnd);
  // Pages by direction (-1 or +1) times 90% of the viewport, never beyond the range.
  void page(int direction);

  [[nodiscard]] TimelineScrollAxis axis() const noexcept { return axis_; }
  [[nodiscard]] TimelineScrollThumb thumb() const;
  // The opacity the bar moves toward: 0 during an interaction, 1 hovered, dragged or lately moved,
  // else 0.25.
  [[nodiscard]] double targetOpacity() const;
  [[nodiscard]] double opacity() const noexcept { return opacity_; }
  [[nodiscard]] bool dragging() const noexcept { return drag_.has_value(); }
  [[nodiscard]] QString accessibleLabel() const;
  [[nodiscard]] bool canPage() const { return thumb().range != 0; }
  void setClock(Clock clock) { clock_ = std::move(clock); }
  // Steps the fade to the clock's time.
  void animate();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  struct Drag {
    TimelineCamera camera;
    TimelineViewportGeometry geometry;
    double offset;
    double pressCoordinate;
    double range;
    StorylineHandle storyline;
    double length;
    double free;
    layout::LayoutVersion version;
  };
  [[nodiscard]] double coordinate(const QPointF& p) const {
    return axis_ == TimelineScrollAxis::horizontal ? p.x() : p.y();
  }
  [[nodiscard]] double trackLength() const { return axis_ == TimelineScrollAxis::horizontal ? width() : height(); }
  [[nodiscard]] bool dragValid() const;
  void updateDrag(const QPointF& position);
  void followController();
  void startFade();

  TimelineViewController& controller_;
  TimelineScrollAxis axis_;
  double viewport_ = 0;
  double contentStart_ = 0;
  double contentEnd_ = 0;
  std::optional<Drag> drag_;
  double dragOffset_ = 0;
  std::optional<TimelineCamera> dragCamera_;
  std::optional<TimelineCamera> lastCamera_;
  std::optional<std::chrono::steady_clock::time_point> movedAt_;
  std::optional<QPointF> press_;
  bool moved_ = false;
  bool hovered_ = false;
  double opacity_ = 0.25;
  double fadeFrom_ = 0.25;
  std::optional<std::chrono::steady_clock::time_point> fadeStart_;
  std::optional<std::uint64_t> fadeTicker_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  providers::ChangeNotifier::ListenerId listener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace detail

class TimelineScrollbars final : public QWidget {
 public:
  // The child fills the area; the scrollbars own it.
  TimelineScrollbars(TimelineViewController& controller, QWidget* child, QWidget* parent = nullptr);

  void configure(const TimelineScrollbarsConfiguration& configuration);
  [[nodiscard]] const TimelineScrollbarsConfiguration& configuration() const noexcept { return configuration_; }
  [[nodiscard]] detail::CameraScrollbar* horizontal() const noexcept { return horizontal_; }
  [[nodiscard]] detail::CameraScrollbar* vertical() const noexcept { return vertical_; }
  [[nodiscard]] QWidget* child() const noexcept { return child_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  TimelineViewController& controller_;
  QWidget* child_;
  detail::CameraScrollbar* horizontal_;
  detail::CameraScrollbar* vertical_;
  TimelineScrollbarsConfiguration configuration_;
};

}  // namespace velmor::timeline_ui
