/*
 * Shows what a Qt child paints on top of a session's native preview by sending it there as an
 * image. A repaint of the boundary or a change of its geometry marks the state dirty;
 * requestCaptureNow then renders the child into RGBA pixels and sendOverlay hands them to the
 * session. One capture is under way at a time, and paints that arrive meanwhile leave the dirty
 * flag set for sendOverlay to pick up. Clearing sends a zero-sized overlay. RuntimePreview, a
 * separate widget, holds either a native preview or a painted notice.
 */
#include <cmath>
#include <cstring>

#include <QImage>
#include <QPainter>
#include <QVBoxLayout>

#include <velmor_async/task.hpp>
#include <velmor_native_bridge/view/native_preview.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::native_bridge {

// Defined in windows_native_preview.cpp and declared by hand here, so both signatures must be kept
// alike.
void reportNativePreviewFailure(std::exception_ptr failure, const char* context);

namespace {

using ui_engine::ChannelBytes;
using ui_engine::ChannelMap;

QVBoxLayout* fillingLayout(QWidget* widget) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

}  // namespace

// Held by shared_ptr, because a send can finish after its overlay is destroyed and still writes
// these flags.
struct NativePreviewOverlay::State {
  bool mounted = true;
  bool capturing = false;
  bool dirty = false;
  bool grabbing = false;  // the capture's own paint is not a repaint
  std::uint64_t clearGeneration = 0;
  std::optional<QRectF> lastGeometry;
  bool geometryWatchScheduled = false;
};

// Paints its child and tells the overlay that it did.
class NativePreviewOverlay::Boundary final : public QWidget {
 public:
  Boundary(NativePreviewOverlay& owner, QWidget* parent) : QWidget(parent), owner_(owner) { fillingLayout(this); }

 protected:
  void paintEvent(QPaintEvent*) override { owner_.painted(); }

 private:
  NativePreviewOverlay& owner_;
};

namespace {

struct Capture {
  QPoint origin;
  QImage image;
};

// The boundary as premultiplied RGBA rows at the window's pixel ratio.
Capture grabBoundary(QWidget& boundary, NativePreviewOverlay::State& state) {
  const double ratio = boundary.devicePixelRatioF();
  const QPointF origin = QPointF(boundary.mapTo(boundary.window(), QPoint(0, 0))) * ratio;
  // At a ratio of 1.5 a width of 101 becomes 151.5 and rounds to 152 pixels. A boundary of zero
  // size gives a null image, which requestCaptureNow drops.
  const QSize pixels(static_cast<int>(std::lround(boundary.width() * ratio)),
                     static_cast<int>(std::lround(boundary.height() * ratio)));
  QImage image(pixels, QImage::Format_RGBA8888_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);  // only what the child paints covers the video
  state.grabbing = true;
  // Without DrawWindowBackground the transparent fill survives wherever the child paints nothing.
  // Rendering also calls the boundary's paintEvent, which is why grabbing is set around it.
  boundary.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  state.grabbing = false;
  return {QPoint(static_cast<int>(std::lround(origin.x())), static_cast<int>(std::lround(origin.y()))),
          std::move(image)};
}

ChannelMap overlayMessage(const Capture& capture) {
  const int width = capture.image.width();
  const int height = capture.image.height();
  ChannelBytes rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    // Row by row, so the message is packed at width * 4 bytes per row whatever the image's stride:
    // 152 pixels take 608.
    std::memcpy(rgba.data() + static_cast<std::size_t>(y) * width * 4, capture.image.constScanLine(y),
                static_cast<std::size_t>(width) * 4);
  }
  return ChannelMap{{"left", capture.origin.x()},
                    {"top", capture.origin.y()},
                    {"width", width},
                    {"height", height},
                    {"rgba", std::move(rgba)}};
}

// The parameters are taken by value, so the coroutine has its own session and state while it
// waits; the view is a QPointer and may become null.
async::Task<void> sendOverlay(PreviewSession session, ChannelMap message,
                              std::shared_ptr<NativePreviewOverlay::State> state, QPointer<NativePreviewOverlay> view) {
  try {
    co_await session->updateNativePreviewOverlay(std::move(message));
  } catch (...) {
    if (state->mounted && !session->isClosed()) reportNativePreviewFailure(std::current_exception(), "previewOverlay");
  }
  // Reached after success and failure alike; without it no further capture could start.
  state->capturing = false;
  // Paints during the send found capturing set and could do no more than mark dirty, so their
  // capture is scheduled here.
  if (state->dirty && state->mounted && view) {
    QPointer<NativePreviewOverlay> again = view;
    if (auto* frames = view->clock()) {
      frames->addPostFrameCallback([again] {
        if (again) again->requestCaptureNow();
      });
    }
  }
}

}  // namespace

NativePreviewOverlay::NativePreviewOverlay(PreviewSession session, QWidget* child, bool enabled, QWidget* parent)
    : QWidget(parent),
      session_(std::move(session)),
      child_(child),
      enabled_(enabled),
      state_(std::make_shared<State>()) {
  fillingLayout(this);
  boundary_ = new Boundary(*this, this);
  layout()->addWidget(boundary_);
  if (child_ != nullptr) boundary_->layout()->addWidget(child_);
}

void NativePreviewOverlay::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  watchGeometry();
}

// The clock of the overlay's window, or null while none serves it.
ui::FrameClock* NativePreviewOverlay::clock() {
  try {
    return &ui::FrameClock::of(this);
  } catch (const std::exception&) {
    return nullptr;
  }
}

NativePreviewOverlay::~NativePreviewOverlay() {
  clear();
  // A send still pending then neither reports a failure nor schedules a capture.
  state_->mounted = false;
}

bool NativePreviewOverlay::active() const { return enabled_ && session_ != nullptr && session_->nativePreview(); }

bool NativePreviewOverlay::capturing() const noexcept { return state_->capturing; }

void NativePreviewOverlay::painted() {
  if (state_->grabbing || !active()) return;
  // Several paints in one frame add several callbacks; the first one takes the dirty flag and the
  // rest return at once.
  state_->dirty = true;
  QPointer<NativePreviewOverlay> self = this;
  auto* frames = clock();
  if (frames == nullptr) return;
  frames->addPostFrameCallback([self] {
    if (self) self->requestCaptureNow();
  });
}

// Reschedules itself after each frame to notice moves and resizes that cause no repaint. The flag
// keeps a second showEvent from starting a parallel loop, and the loop ends when no clock is
// found, until the next show.
void NativePreviewOverlay::watchGeometry() {
  auto* frames = clock();
  if (state_->geometryWatchScheduled || frames == nullptr) return;
  state_->geometryWatchScheduled = true;
  QPointer<NativePreviewOverlay> self = this;
  frames->afterNextFrame([self] {
    if (!self) return;
    self->state_->geometryWatchScheduled = false;
    if (self->active() && self->boundary_->isVisible()) {
      const double ratio = self->devicePixelRatioF();
      const QRectF geometry(QPointF(self->boundary_->mapTo(self->window(), QPoint(0, 0))) * ratio,
                            QSizeF(self->boundary_->size()) * ratio);
      // An unset lastGeometry differs from any rectangle, so the first pass, and the first after
      // clear(), captures anew.
      if (self->state_->lastGeometry != geometry) {
        self->state_->lastGeometry = geometry;
        self->state_->dirty = true;
        self->requestCaptureNow();
      }
    }
    self->watchGeometry();
  });
}

void NativePreviewOverlay::requestCaptureNow() {
  auto& state = *state_;
  if (state.capturing || !state.dirty || !state.mounted) return;
  state.capturing = true;
  // Lowered before the grab, so that a paint during the send can raise it again.
  state.dirty = false;
  const auto generation = state.clearGeneration;
  if (!active() || !boundary_->isVisible()) {
    state.capturing = false;
    return;
  }
  Capture capture;
  try {
    capture = grabBoundary(*boundary_, state);
  } catch (...) {
    state.capturing = false;
    if (!session_->isClosed()) reportNativePreviewFailure(std::current_exception(), "previewOverlay");
    return;
  }
  // A clear or a switch-off while the capture ran drops it.
  if (state.clearGeneration != generation || !active() || capture.image.isNull()) {
    state.capturing = false;
    return;
  }
  sendOverlay(session_, overlayMessage(capture), state_, this).detach();
}

// With no session given, the overlay's own one is cleared. Resetting lastGeometry lets
// watchGeometry send the picture again once the overlay is active.
void NativePreviewOverlay::clear(PreviewSession session) {
  const auto& target = session != nullptr ? session : session_;
  ++state_->clearGeneration;
  state_->lastGeometry.reset();
  if (target == nullptr || !target->nativePreview() || target->isClosed()) return;
  auto sent = target->updateNativePreviewOverlay(ChannelMap{{"width", 0}, {"height", 0}});
  // The future is a parameter and not a capture: the lambda object may be gone before the
  // coroutine ends, while parameters live in the coroutine's frame.
  [](async::SharedFuture<> future) -> async::Task<void> {
    try {
      co_await future;
    } catch (...) {
      reportNativePreviewFailure(std::current_exception(), "previewOverlay");
    }
  }(std::move(sent))
                                          .detach();
}

void NativePreviewOverlay::setSession(PreviewSession session) {
  if (session == session_) return;
  auto previous = std::exchange(session_, std::move(session));
  // Empties the overlay of the session left behind; painted() then marks a capture due for the new
  // one.
  clear(previous);
  painted();
}

void NativePreviewOverlay::setOverlayEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  // clear() does not ask active(), so it still sends although enabled_ is already false.
  if (!enabled) return clear();
  painted();
  boundary_->update();
}

// ---- RuntimePreview ----------------------------------------------------------------------------

namespace {

// The notice shown in place of a preview, in the theme's secondary text.
class PreviewNotice final : public QWidget {
 public:
  using QWidget::QWidget;
  static constexpr const char* kText = "Native preview is not implemented on this platform.";

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& theme = ui::AppTheme::of(this);
    QPainter painter(this);
    painter.setFont(ui::fontOf(theme.textTheme.bodyMedium));
    painter.setPen(QColor::fromRgba(theme.scheme.onSurfaceVariantOr()));
    painter.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap, QString(kText));
  }
};

}  // namespace

RuntimePreview::RuntimePreview(PreviewSession session, QWidget* parent)
    : QWidget(parent), session_(std::move(session)) {
  fillingLayout(this);
  rebuild();
}

void RuntimePreview::setSession(PreviewSession session) {
  // Compares ids, so another handle to the same session keeps the current child; two null sessions
  // count as different and rebuild.
  const bool same = session != nullptr && session_ != nullptr && session->id() == session_->id();
  session_ = std::move(session);
  if (!same) rebuild();
}

void RuntimePreview::rebuild() {
  delete native_;
  delete notice_;
  if (session_ != nullptr && session_->nativePreview()) {
    native_ = new WindowsNativePreview(session_, this);
    layout()->addWidget(native_);
    return;
  }
  notice_ = new PreviewNotice(this);
  // The text is painted, not held by a label, so assistive tools get it from the accessible name.
  notice_->setAccessibleName(PreviewNotice::kText);
  layout()->addWidget(notice_);
}

}  // namespace velmor::native_bridge
