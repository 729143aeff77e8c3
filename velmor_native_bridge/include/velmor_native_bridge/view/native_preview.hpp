#pragma once
// The views that keep the engine's native preview window in step with the UI.
//
// `RuntimePreview` shows a session's native preview (`WindowsNativePreview`, made afresh for each
// session), or a notice when the session has none. `WindowsNativePreview` paints nothing: after
// every frame it sends where it lies in the window, in physical pixels, and which parts of it the
// UI covers (open panels and dialogs of the window's overlay layer, `NativePreviewOcclusion`
// views, parts its ancestors clip away); an unchanged message is not sent again, and a page that
// is not current sends the empty rectangle. `NativePreviewOverlay` shows its child and mirrors it
// into the plug-in's overlay image, captured after each repaint or move of the child, one capture
// at a time, the newest last. Failures go to the error reporter and never stop the frame loop.
// UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <velmor_native_bridge/session/runtime_session_preview_binding.hpp>
#include <velmor_ui_engine/app_host.hpp>

namespace velmor::ui {
class FrameClock;
}

namespace velmor::native_bridge {

struct PhysicalRect {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// A logical rectangle at pixel ratio `ratio`: each edge rounded half away from zero, the sides
// limited to 0..32768.
[[nodiscard]] PhysicalRect physicalRect(const QRectF& logical, double ratio) noexcept;

// {"left", "top", "width", "height", "occlusions": [{"left", "top", "width", "height"}...]}
[[nodiscard]] ui_engine::ChannelMap previewBoundsMessage(const PhysicalRect& bounds,
                                                         const std::vector<PhysicalRect>& occlusions);

// Where failures of the preview messages go; the default writes them to standard error.
void setNativePreviewErrorReporter(std::function<void(const ui_engine::ErrorReport&)> reporter);

using PreviewSession = std::shared_ptr<RuntimeSessionPreviewBinding>;

class WindowsNativePreview final : public QWidget {
 public:
  explicit WindowsNativePreview(PreviewSession session, QWidget* parent = nullptr);
  // Sends the hide message.
  ~WindowsNativePreview() override;

  // Runs one bounds update now (the frame loop runs it after every frame).
  void updateBounds();
  [[nodiscard]] const std::optional<ui_engine::ChannelMap>& lastMessage() const noexcept { return last_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleFrameCallback(bool requestFrame);
  [[nodiscard]] bool currentRoute() const;
  [[nodiscard]] ui_engine::ChannelMap measure() const;

  PreviewSession session_;
  std::optional<ui_engine::ChannelMap> last_;
  bool scheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Marks its child as covering the preview while it is shown.
class NativePreviewOcclusion final : public QWidget {
 public:
  explicit NativePreviewOcclusion(QWidget* child, QWidget* parent = nullptr);
  ~NativePreviewOcclusion() override;
  // The registered views, in the order they were made.
  [[nodiscard]] static std::vector<const QWidget*> registered();
};

class NativePreviewOverlay final : public QWidget {
 public:
  NativePreviewOverlay(PreviewSession session, QWidget* child, bool enabled, QWidget* parent = nullptr);
  ~NativePreviewOverlay() override;

  // A new session clears the old one's overlay and captures for the new one; turning the overlay
  // off clears it.
  void setSession(PreviewSession session);
  void setOverlayEnabled(bool enabled);
  // Forgets the overlay and sends the empty one to `session` (default: the view's own).
  void clear(PreviewSession session = nullptr);
  [[nodiscard]] bool capturing() const noexcept;
  [[nodiscard]] QWidget* child() const noexcept { return child_; }

  struct State;

 protected:
  void showEvent(QShowEvent* event) override;

 public:
  // Captures now when a capture is due and none runs.
  void requestCaptureNow();
  [[nodiscard]] ui::FrameClock* clock();

 private:
  class Boundary;
  [[nodiscard]] bool active() const;
  void painted();
  void watchGeometry();

  PreviewSession session_;
  QWidget* child_;
  Boundary* boundary_;
  bool enabled_;
  std::shared_ptr<State> state_;
};

class RuntimePreview final : public QWidget {
 public:
  explicit RuntimePreview(PreviewSession session, QWidget* parent = nullptr);
  void setSession(PreviewSession session);
  [[nodiscard]] WindowsNativePreview* nativePreview() const noexcept { return native_; }
  // The notice shown when the session has no native preview (its accessible name is the text).
  [[nodiscard]] QWidget* notice() const noexcept { return notice_; }

 private:
  void rebuild();
  PreviewSession session_;
  QPointer<WindowsNativePreview> native_;
  QPointer<QWidget> notice_;
};

}  // namespace velmor::native_bridge
