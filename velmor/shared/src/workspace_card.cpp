#include <algorithm>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "tall_fills.hpp"
#include "velmor/shared/workspace_controls.hpp"
#include <velmor_ui/colors.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::shared {

// The frame paints the border and the surface. A new surface colour of the theme is reached over
// `kSurfaceAnimation`, linearly, from the colour shown at that moment.
class WorkspaceCard::Frame final : public QWidget {
 public:
  using QWidget::QWidget;
  ~Frame() override { stop(); }

  QWidget* content = nullptr;
  Backdrop backdrop;

  void place() {
    if (content == nullptr) return;
    content->setGeometry(rect().adjusted(2, 2, -2, -2));
    // The content is clipped to the inner rounded rectangle.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, content->width(), content->height()), 7, 7);
    content->setMask(QRegion(path.toFillPolygon().toPolygon()));
  }

  [[nodiscard]] ui::Argb shownSurface() const {
    if (!from_ || executor_ == nullptr) return to_;
    const double t = std::clamp(
        std::chrono::duration<double>(executor_->now() - start_) / std::chrono::duration<double>(kSurfaceAnimation),
        0.0, 1.0);
    return ui::lerpColor(*from_, to_, t);
  }

  // Follows the theme in force: a changed surface starts a new animation.
  void follow() {
    const ui::Argb target = ui::AppTheme::of(this).scheme.surface;
    if (!known_) {
      known_ = true;
      to_ = target;
      return;
    }
    if (target == to_) return;
    const ui::Argb shown = shownSurface();
    stop();
    to_ = target;
    executor_ = ui::ThemeScope::executorOf(this);
    if (executor_ == nullptr || !isVisible()) return;
    from_ = shown;
    start_ = executor_->now();
    step();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Theme changes repaint the whole tree; the paint is where a new surface is seen.
    follow();
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    if (backdrop) paintBackdrop(p, QColor::fromRgba(backdrop(t)));
    paintFrame(p, QColor::fromRgba(ui::AppTheme::sidebarDividerColor(t)), QColor::fromRgba(shownSurface()));
  }
  void resizeEvent(QResizeEvent*) override { place(); }
  // A card shown again takes the theme's surface as it is, without animating from a stale one.
  void showEvent(QShowEvent*) override {
    stop();
    known_ = false;
  }

 private:
  // The border (1 px, centred on the edge, radius 8) over the surface that fills the frame. Only
  // the corners are drawn as antialiased paths; the rest are the same pixels as plain fills: along
  // the edges the border's full pixel over the surface's half-covered one, the surface inside.
  // What the rounded corners and the edge pixels let through: the corner squares and the edges.
  void paintBackdrop(QPainter& p, const QColor& color) const {
    constexpr int c = 9;
    const int w = width();
    const int h = height();
    if (w < 2 * c || h < 2 * c) {
      p.fillRect(rect(), color);
      return;
    }
    for (const QPoint at : {QPoint(0, 0), QPoint(w - c, 0), QPoint(0, h - c), QPoint(w - c, h - c)}) {
      p.fillRect(QRect(at, QSize(c, c)), color);
    }
    p.fillRect(QRect(c, 0, w - 2 * c, 1), color);
    p.fillRect(QRect(c, h - 1, w - 2 * c, 1), color);
    detail::fillTallRect(p, QRect(0, c, 1, h - 2 * c), color);
    detail::fillTallRect(p, QRect(w - 1, c, 1, h - 2 * c), color);
  }

  void paintFrame(QPainter& p, const QColor& border, const QColor& surface) const {
    constexpr double radius = 8;
    constexpr int c = 9;  // the corner squares: the radius and the half pixel the border lies on
    const int w = width();
    const int h = height();
    if (w < 2 * c || h < 2 * c) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(border, 1));
      p.setBrush(surface);
      p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
      return;
    }
    detail::fillTallRect(p, QRect(c, 1, w - 2 * c, h - 2), surface);
    detail::fillTallRect(p, QRect(1, c, c - 1, h - 2 * c), surface);
    detail::fillTallRect(p, QRect(w - c, c, c - 1, h - 2 * c), surface);
    QColor half = surface;
    half.setAlphaF(surface.alphaF() / 2);
    for (const QColor& color : {half, border}) {
      p.fillRect(QRect(c, 0, w - 2 * c, 1), color);
      p.fillRect(QRect(c, h - 1, w - 2 * c, 1), color);
      detail::fillTallRect(p, QRect(0, c, 1, h - 2 * c), color);
      detail::fillTallRect(p, QRect(w - 1, c, 1, h - 2 * c), color);
    }
    // A corner of the whole rounded rectangle is the corner of a 2c by 2c one with its radius.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border, 1));
    p.setBrush(surface);
    const QRectF corner(0.5, 0.5, 2 * c - 1, 2 * c - 1);
    for (const QPoint at : {QPoint(0, 0), QPoint(w - c, 0), QPoint(0, h - c), QPoint(w - c, h - c)}) {
      p.setClipRect(QRect(at, QSize(c, c)));
      p.drawRoundedRect(corner.translated(at.x() == 0 ? 0 : w - 2 * c, at.y() == 0 ? 0 : h - 2 * c), radius, radius);
    }
  }

  void step() {
    timer_ = 0;
    update();
    if (executor_->now() - start_ >= kSurfaceAnimation) {
      from_.reset();
      return;
    }
    timer_ = executor_->scheduleAfter(ui::ThemeScope::kAnimationStep, [this] { step(); });
  }
  void stop() noexcept {
    if (timer_ != 0 && executor_ != nullptr) executor_->cancelTimer(timer_);
    timer_ = 0;
    from_.reset();
  }

  bool known_ = false;
  ui::Argb to_ = 0;
  std::optional<ui::Argb> from_;
  async::Executor* executor_ = nullptr;
  async::Executor::TimePoint start_{};
  async::TimerId timer_ = 0;
};

WorkspaceCard::WorkspaceCard(QWidget* child, QWidget* parent) : QWidget(parent), frame_(new Frame(this)) {
  setChild(child);
}

void WorkspaceCard::setChild(QWidget* child) {
  if (child == child_) return;
  delete child_;
  child_ = child;
  frame_->content = child_;
  if (child_ != nullptr) {
    child_->setParent(frame_);
    child_->show();
  }
  frame_->place();
}

QWidget* WorkspaceCard::frame() const noexcept { return frame_; }

void WorkspaceCard::setBackdrop(Backdrop backdrop) {
  frame_->backdrop = std::move(backdrop);
  frame_->setAttribute(Qt::WA_OpaquePaintEvent, static_cast<bool>(frame_->backdrop));
  frame_->update();
}

ui::Argb WorkspaceCard::surfaceColor() const { return frame_->shownSurface(); }

void WorkspaceCard::resizeEvent(QResizeEvent*) {
  frame_->setGeometry(rect());
  frame_->place();
}

}  // namespace velmor::shared
