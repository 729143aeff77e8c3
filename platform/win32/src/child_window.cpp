/*
 * Implements overlay windows as a QWidget subclass that paints the last image handed to it. A
 * class name has to be registered before CreateOverlayChildWindow accepts it; the widget then gets
 * its handle from windowFor and belongs to its Qt parent. The later calls find the widget again
 * through that handle, convert physical pixels to Qt's logical ones and fail once the window is
 * gone. PresentWindowImage only stores the image and asks for a repaint, so the pixels appear when
 * paintEvent runs.
 */
#include <velmor_win32/child_window.hpp>

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QWidget>

namespace velmor::win32 {
namespace {

std::mutex& classMutex() {
  static std::mutex mutex;
  return mutex;
}
// Names are added and never removed; hold classMutex() around every access.
std::set<std::string>& classes() {
  static std::set<std::string> names;
  return names;
}

// Shows the last presented image, one image pixel per physical pixel, opaque.
class OverlayChildWidget final : public QWidget {
 public:
  explicit OverlayChildWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
  }

  // Format_RGB32 keeps a pixel as B, G, R and an ignored fourth byte in little-endian memory,
  // which matches B8G8R8A8 input and makes its alpha irrelevant.
  void present(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t rowPitch,
               std::shared_ptr<const void> owner) {
    if (owner != nullptr) {
      image_ = QImage(pixels, static_cast<int>(width), static_cast<int>(height), static_cast<qsizetype>(rowPitch),
                      QImage::Format_RGB32);
      // Replaced after `image_`, so the previous owner is let go only when the image no longer
      // points at its pixels.
      owner_ = std::move(owner);
      image_.setDevicePixelRatio(devicePixelRatioF());
      update();
      return;
    }
    if (owner_ != nullptr) {
      image_ = QImage();  // wrapped pixels are never written through
      owner_.reset();
    }
    // The buffer is kept while the size stays the same. After a wrapped image `image_` is null
    // with size 0 x 0, so a new buffer is made here.
    if (image_.width() != static_cast<int>(width) || image_.height() != static_cast<int>(height)) {
      image_ = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    }
    // Copies the visible bytes of a row and skips the padding: a width of 100 copies 400 bytes
    // even when rowPitch is 512.
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(image_.scanLine(static_cast<int>(y)), pixels + static_cast<std::size_t>(y) * rowPitch, rowBytes);
    }
    // Set on every present, as the ratio may have changed: at 1.5 an image 300 pixels wide covers
    // 200 logical units.
    image_.setDevicePixelRatio(devicePixelRatioF());
    update();
  }

 protected:
  // WA_OpaquePaintEvent stops Qt from clearing the background, so black is filled in until an
  // image arrives.
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    if (image_.isNull()) {
      painter.fillRect(event->rect(), Qt::black);
      return;
    }
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QPointF(0, 0), image_);
  }

 private:
  QImage image_;
  std::shared_ptr<const void> owner_;  // the pixels `image_` wraps, when it wraps them
};

// Rounds outward to whole logical pixels, so the result covers the whole physical rectangle: at
// ratio 1.5, left 10 and right 20 become 6 and 14, a width of 8. An inverted rectangle gets size
// 0.
QRect logicalRect(const RECT& r, double ratio) {
  const auto left = static_cast<int>(std::floor(r.left / ratio));
  const auto top = static_cast<int>(std::floor(r.top / ratio));
  const auto right = static_cast<int>(std::ceil(r.right / ratio));
  const auto bottom = static_cast<int>(std::ceil(r.bottom / ratio));
  return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

}  // namespace

bool RegisterWindowClass(const std::string& className) {
  if (className.empty()) return false;
  std::lock_guard lock(classMutex());
  classes().insert(className);
  return true;
}

HWND CreateOverlayChildWindow(HWND parent, const std::string& className, WindowProcedure procedure) {
  {
    std::lock_guard lock(classMutex());
    if (!classes().contains(className)) return nullptr;
  }
  QWidget* parentWidget = widgetFor(parent);
  if (parentWidget == nullptr) return nullptr;
  auto* child = new OverlayChildWidget(parentWidget);
  child->setObjectName(QString::fromStdString(className));
  child->hide();
  HWND handle = windowFor(child);
  SetWindowProcedure(handle, std::move(procedure));
  return handle;
}

bool SetWindowRgn(HWND window, const Region& region) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr) return false;
  const double ratio = widget->devicePixelRatioF();
  QRegion mask(logicalRect(region.bounds, ratio));
  for (const auto& hole : region.holes) {
    // A hole covers every pixel it touches, so the UI beneath is never cut by a seam.
    mask -= QRegion(logicalRect(hole, ratio));
  }
  // An empty mask would show the whole widget: an empty region hides it instead.
  if (mask.isEmpty()) mask = QRegion(-1, -1, 1, 1);
  widget->setMask(mask);
  return true;
}

// SWP_SHOWWINDOW is the only flag read, and the window is raised whatever the flags are. Position
// and size round to nearest separately: at ratio 1.5, a left of 15 becomes 10.
bool SetWindowPos(HWND window, long left, long top, long width, long height, UINT flags) {
  QWidget* widget = widgetFor(window);
  if (widget == nullptr) return false;
  const double ratio = widget->devicePixelRatioF();
  widget->setGeometry(
      QRect(QPoint(static_cast<int>(std::lround(left / ratio)), static_cast<int>(std::lround(top / ratio))),
            QSize(static_cast<int>(std::lround(width / ratio)), static_cast<int>(std::lround(height / ratio)))));
  widget->raise();
  if ((flags & SWP_SHOWWINDOW) != 0) widget->show();
  return true;
}

bool IsWindowVisible(HWND window) {
  QWidget* widget = widgetFor(window);
  return widget != nullptr && widget->isVisible();
}

bool PresentWindowImage(HWND window, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                        std::uint32_t rowPitch, std::shared_ptr<const void> owner) {
  // The cast gives null for a dead handle and also for a window of another widget type, such as
  // one from CreateChildWindow, so both return false.
  auto* widget = dynamic_cast<OverlayChildWidget*>(widgetFor(window));
  if (widget == nullptr || pixels == nullptr) return false;
  widget->present(pixels, width, height, rowPitch, std::move(owner));
  return true;
}

}  // namespace velmor::win32
