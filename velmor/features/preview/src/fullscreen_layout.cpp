/*
 * Places a canvas region and a tool bar in one of two arrangements: stacked, with the bar in a
 * band along the bottom, or, in full screen, with the canvas over the whole area and the bar
 * floating above it. The layout looks for a PreviewFullscreenScope among its ancestors, listens
 * for that scope's changes, and reads the mode from it again in each relayout. Shows and resizes
 * lead to relayout too.
 */
#include <algorithm>

#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>

#include <velmor/features/preview/preview_fullscreen.hpp>
#include <velmor_native_bridge/view/native_preview.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::preview {

// Holds the tool bar; in full screen it paints the floating bar's panel behind it.
class PreviewFullscreenLayout::Frame final : public QWidget {
 public:
  static constexpr double kRadius = 6;
  static constexpr double kOpacity = 0.93;

  Frame(QWidget* toolbar, QWidget* parent) : QWidget(parent), toolbar_(toolbar) {
    setObjectName(QStringLiteral("preview-toolbar-frame"));
    toolbar_->setParent(this);
  }
  void setFloating(bool floating) {
    // Skips the repaint when the mode stays the same, since each relayout calls this.
    if (floating == floating_) return;
    floating_ = floating;
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { toolbar_->setGeometry(rect()); }
  void paintEvent(QPaintEvent*) override {
    if (!floating_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ui::ColorScheme& scheme = ui::AppTheme::of(this).scheme;
    painter.setPen(Qt::NoPen);
    painter.setBrush(ui::toQColor(ui::atAlpha(scheme.surfaceContainerOr(), kOpacity)));
    painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
  }

 private:
  QWidget* toolbar_;
  bool floating_ = false;
};

PreviewFullscreenLayout::PreviewFullscreenLayout(QWidget* canvasRegion, QWidget* toolbar, QWidget* parent)
    : QWidget(parent), canvasRegion_(canvasRegion), toolbar_(toolbar) {
  setObjectName(QStringLiteral("preview-fullscreen-layout"));
  canvasRegion_->setParent(this);
  frame_ = new Frame(toolbar_, nullptr);
  occlusion_ = new native_bridge::NativePreviewOcclusion(frame_, this);
  occlusion_->setObjectName(QStringLiteral("preview-toolbar-occlusion"));
  follow();
}

PreviewFullscreenLayout::~PreviewFullscreenLayout() {
  // The callback captures this layout, so it must not stay registered after it; a listener_ of 0
  // means that nothing is registered.
  if (scope_ != nullptr && listener_ != 0) scope_->changes().removeListener(listener_);
}

// The scope is found once the layout stands below the host; the content moving into the layer
// keeps the same scope.
void PreviewFullscreenLayout::follow() {
  PreviewFullscreenScope* scope = PreviewFullscreenScope::of(this);
  // Registers only when the scope differs, so repeated shows do not add a second listener. The old
  // scope is left before scope_ is overwritten.
  if (scope != scope_) {
    if (scope_ != nullptr && listener_ != 0) scope_->changes().removeListener(listener_);
    listener_ = 0;
    scope_ = scope;
    if (scope_ != nullptr) listener_ = scope_->changes().addListener([this] { relayout(); });
  }
  relayout();
}

void PreviewFullscreenLayout::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  follow();
}

void PreviewFullscreenLayout::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void PreviewFullscreenLayout::relayout() {
  fullscreen_ = scope_ != nullptr && scope_->fullscreen();
  frame_->setFloating(fullscreen_);
  const int w = width();
  const int h = height();
  if (!fullscreen_) {
    const int band = static_cast<int>(kToolbarHeight);
    // With a height below the band, the canvas gets height 0 and the bar takes what there is,
    // starting at the top.
    canvasRegion_->setGeometry(0, 0, w, std::max(0, h - band));
    occlusion_->setGeometry(0, std::max(0, h - band), w, std::min(h, band));
  } else {
    canvasRegion_->setGeometry(rect());
    const int barHeight = std::max(toolbar_->sizeHint().height(), FullscreenPlaybackBar::kHeight);
    // The clamp keeps the width from going below 0 in a narrow layout. The bar is centred below:
    // 600 wide in a layout of 1000, it starts at 200.
    const int barWidth = static_cast<int>(std::clamp(w - 2 * kFloatingSideMargin, 0.0, kFloatingMaxWidth));
    occlusion_->setGeometry((w - barWidth) / 2, std::max(0, h - static_cast<int>(kFloatingBottomMargin) - barHeight),
                            barWidth, barHeight);
  }
  // In full screen the two areas overlap, so the bar has to be stacked above the canvas.
  occlusion_->raise();
}

}  // namespace velmor::features::preview
