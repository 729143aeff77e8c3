#pragma once
// Reports a view's rectangle in its window's coordinates after drawn frames: after every frame of
// the window's FrameClock while it lives, the callback hears the rectangle when it differs from
// the one it last heard. The rectangle is none while the view is offstage: hidden itself or inside
// a hidden widget (a stacked page that is not current) below its window.
//
// The check re-registers itself after each frame without asking for frames, so an idle window
// costs nothing. The reporters of one clock share one post-frame callback, so a frame's check
// costs about one mapTo a reporter. A window without a frame clock gets no reports until it has
// one.

#include <functional>
#include <optional>

#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

namespace velmor::ui {
class FrameClock;
}

namespace velmor::native {

class NativeBoundsReporter : public QWidget {
 public:
  using Callback = std::function<void(const std::optional<QRectF>& rect)>;

  // Takes `child` (may be null) and shows it filling the reporter.
  NativeBoundsReporter(Callback callback, QWidget* child, QWidget* parent = nullptr);
  ~NativeBoundsReporter() override;

  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  // A new callback hears the next rectangle whatever the last one was.
  void setCallback(Callback callback);

  // `widget`'s rectangle in its window's coordinates, or none while it is offstage.
  [[nodiscard]] static std::optional<QRectF> windowRect(const QWidget* widget);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend struct BoundsCheckBatch;
  void attach();
  void schedule();
  void afterFrame();

  Callback callback_;
  QWidget* child_;
  // Empty until the first check after attaching; then the last rectangle heard.
  std::optional<std::optional<QRectF>> last_;
  ui::FrameClock* clock_ = nullptr;  // resolved when attached
  bool scheduled_ = false;
};

}  // namespace velmor::native
