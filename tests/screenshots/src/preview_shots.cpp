// The program preview as the preview bridge shows it: the engine's frame in the plug-in's child
// window with the interaction overlay blended over it, a popover that the window is cut around,
// and the notice of a session without native preview. The frames come from a small engine of the
// tour's own (a colour-bar picture), served to the real plug-in through its seven functions.
#include <cstring>

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include "tour.hpp"
#include "tour_wait.hpp"
#include <runtime_bridge.hpp>
#include <velmor_gpu/device.hpp>
#include <velmor_native_bridge/view/native_preview.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/view_context.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::screenshots {
namespace preview_shots {
namespace {

using namespace velmor::ui;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

QColor qc(Argb c) { return QColor::fromRgba(c); }

// ---- the tour's engine: one session, one colour-bar frame ---------------------------------------

struct TourEngine {
  std::shared_ptr<gpu::Texture2D> frame;

  // The engine is built on the first call, which comes from frameAcquire. The device and the fonts
  // are therefore not touched until a frame is asked for, when the application already exists.
  static TourEngine& get() {
    static TourEngine engine;
    return engine;
  }
  TourEngine() {
    auto device = *gpu::D3D11CreateDevice(nullptr);
    QImage picture(320, 180, QImage::Format_ARGB32_Premultiplied);  // B, G, R, A bytes
    QPainter p(&picture);
    const QColor bars[] = {QColor(192, 192, 192), QColor(192, 192, 0), QColor(0, 192, 192), QColor(0, 192, 0),
                           QColor(192, 0, 192),   QColor(192, 0, 0),   QColor(0, 0, 192)};
    // Each bar is 320 / 7, about 45.7 pixels, wide and is drawn one pixel wider to cover the seam.
    // The next bar paints over the surplus, and that of the last one falls outside the image.
    for (int i = 0; i < 7; ++i) p.fillRect(QRectF(i * 320.0 / 7, 0, 320.0 / 7 + 1, 130), bars[i]);
    p.fillRect(0, 130, 320, 50, QColor(16, 16, 24));
    p.setPen(Qt::white);
    p.setFont(QFont("DejaVu Sans", 14));
    p.drawText(QRect(0, 130, 320, 50), Qt::AlignCenter, "00:00:12:04");
    // The painter is ended before the pixels are read below, so the drawing is complete and the
    // image is no longer in use by it.
    p.end();
    // The texture's format has the same byte order as the image, so rows can be copied without
    // conversion. The shared flag is what allows frameAcquire to hand out a shared handle.
    frame = *device->CreateTexture2D({.width = 320,
                                      .height = 180,
                                      .format = gpu::Format::B8G8R8A8_UNORM,
                                      .bind_flags = gpu::BIND_RENDER_TARGET,
                                      .misc_flags = gpu::RESOURCE_MISC_SHARED});
    // Copied row by row because a texture row may be longer than the 320 * 4 = 1280 bytes of
    // picture in it; `row_pitch()` gives the distance between rows.
    for (int y = 0; y < 180; ++y) {
      std::memcpy(frame->pixels().data() + static_cast<std::size_t>(y) * frame->row_pitch(), picture.constScanLine(y),
                  320 * 4);
    }
  }

  // The functions come in pairs that must agree on the allocator: replies are made with strdup and
  // released with free, leases are made with new and released with delete. The session number is
  // always 1, and ShotSession and waitForFrame() count on that. No frame wait function is offered.
  static velmor_native_bridge::EngineApi api() {
    return {.sessionCreate = [] { return std::uint64_t{1}; },
            .sessionDestroy = [](std::uint64_t) {},
            .sessionRequest = [](std::uint64_t, const char*) { return ::strdup(R"({"value":null})"); },
            .stringFree = [](char* reply) { std::free(reply); },
            .frameAcquire = [](std::uint64_t) -> VelmorFrameLease* {
              // Packs the size into one number, height in the upper 32 bits and width in the
              // lower: 180 and 320 here. Each lease is a new object, but they all refer to the
              // same texture.
              return new VelmorFrameLease{*get().frame->GetSharedHandle(), (180ULL << 32) | 320, nullptr};
            },
            .frameRelease = [](VelmorFrameLease* lease) { delete lease; },
            .findFrameWait = []() -> velmor_native_bridge::FrameWaitFunction { return nullptr; }};
  }
};

// ---- the plug-in's host and a session that speaks to it ------------------------------------------

class ShotHost final : public QObject, public ui_engine::PluginRegistrar {
 public:
  // Presents the shot's root widget to the plug-in as its view. The widget is borrowed, not owned.
  class ShotView final : public ui_engine::View {
   public:
    explicit ShotView(QWidget* widget) : widget_(widget) {}
    QWidget* nativeWindow() const noexcept override { return widget_; }
    win32::HWND windowHandle() const override { return win32::windowFor(widget_); }
    std::string adapterDescription() const override { return "software"; }

   private:
    QWidget* widget_;
  };

  // A child of the window, so it ends with the window and waitForFrame() can find it among the
  // children. The plug-in is registered last because it is handed this object as its registrar,
  // whose messenger and delegates must be ready by then.
  explicit ShotHost(QWidget& root) : QObject(&root), view_(&root) {
    // Jobs are queued on this object, so they run later from the event loop and not inside the
    // caller. Qt drops calls still queued for an object that is destroyed, so none reaches a host
    // that has gone.
    messenger_ = ui_engine::EngineMessenger::create(
        [this](std::function<void()> job) { QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection); });
    win32::SetWindowProcedure(
        win32::windowFor(&root),
        [this](win32::HWND w, win32::UINT m, win32::WPARAM wp, win32::LPARAM lp) -> win32::LRESULT {
          // Delegates are asked in order of registration, because their ids rise and the map is
          // sorted by id. The first one that answers ends the search; if none does, the result is
          // 0.
          for (auto& [id, delegate] : delegates_) {
            if (auto answer = delegate(w, m, wp, lp)) return *answer;
          }
          return 0;
        });
    velmor_native_bridge::RegisterRuntimePlugin(*this, TourEngine::api());
  }
  ~ShotHost() override {
    // The plug-ins go while the messenger and the delegate map still exist, since a plug-in may
    // use either while it is being destroyed. The messenger is shut down after that.
    plugins_.clear();
    messenger_->shutdown();
  }

  ui_engine::BinaryMessenger* messenger() noexcept override { return &messenger_->platformEnd(); }
  ui_engine::View* view() noexcept override { return &view_; }
  int RegisterTopLevelWindowProcDelegate(ui_engine::TopLevelWindowProcDelegate delegate) override {
    // Ids count up and are not reused, so removing one delegate cannot affect another that was
    // registered later.
    delegates_.emplace(next_, std::move(delegate));
    return next_++;
  }
  void UnregisterTopLevelWindowProcDelegate(int id) override { delegates_.erase(id); }
  void AddPlugin(std::unique_ptr<ui_engine::Plugin> plugin) override { plugins_.push_back(std::move(plugin)); }

  // Sends from the application's end of the channel, as the user interface would, so the plug-in
  // receives an ordinary encoded method call. No reply handler is passed.
  void send(const std::string& method, ChannelMap arguments) {
    messenger_->appEnd().Send("velmor_runtime",
                              ui_engine::StandardMethodCodec::encodeMethodCall({method, std::move(arguments)}));
  }
  // Takes the first plug-in to be the runtime plug-in, which the constructor registers. Another
  // one added ahead of it would make the cast wrong.
  [[nodiscard]] velmor_native_bridge::RuntimeBridge& bridge() {
    return static_cast<velmor_native_bridge::VelmorRuntimePlugin&>(*plugins_.front()).bridge();
  }

 private:
  ShotView view_;
  ui_engine::EngineMessenger* messenger_;
  std::map<int, ui_engine::TopLevelWindowProcDelegate> delegates_;
  int next_ = 0;
  std::vector<std::unique_ptr<ui_engine::Plugin>> plugins_;
};

class ShotSession final : public native_bridge::RuntimeSessionPreviewBinding {
 public:
  ShotSession(ShotHost* host, bool native) : host_(host), native_(native) {}
  const std::string& id() const noexcept override { return id_; }
  bool nativePreview() const noexcept override { return native_; }
  bool isClosed() const noexcept override { return false; }
  async::SharedFuture<> updateNativePreviewBounds(ChannelMap message) override {
    return sendWithId("previewBounds", message);
  }
  async::SharedFuture<> updateNativePreviewOverlay(ChannelMap message) override {
    return sendWithId("previewOverlay", message);
  }

 private:
  // Puts the session's id in front of the message's own entries. The future is ready at once and
  // says nothing about whether the plug-in has handled the call.
  async::SharedFuture<> sendWithId(const std::string& method, const ChannelMap& message) {
    ChannelMap arguments{{"sessionId", id_}};
    for (const auto& [key, value] : message.entries()) arguments.append(key, value);
    // The host is null for a session without native preview, and also once the window has
    // destroyed it. In both cases the message is dropped quietly.
    if (host_ != nullptr) host_->send(method, std::move(arguments));
    return async::SharedFuture<>::ready();
  }
  QPointer<ShotHost> host_;  // the window's child: it may go first
  bool native_;
  // Has to match the number that the engine's sessionCreate returns.
  std::string id_ = "1";
};

// ---- the views -----------------------------------------------------------------------------------

constexpr QSize kShotSize(480, 320);
// 448 by 252 is exactly 16:9, the shape of the 320 by 180 frame. The views are placed one pixel
// further in, so that the border drawn by Backdrop stays visible.
const QRect kPreviewArea(16, 40, 448, 252);

class Backdrop final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const auto& t = AppTheme::of(this);
    p.fillRect(rect(), qc(t.canvasColor));
    p.setFont(fontOf(t.textTheme.titleSmall));
    p.setPen(qc(t.scheme.onSurface));
    p.drawText(QRect(16, 0, width() - 32, 40), Qt::AlignVCenter, "Program");
    p.setPen(qc(t.scheme.outlineVariant));
    // The half pixel puts the one-pixel line on pixel centres, so it comes out sharp.
    p.drawRect(QRectF(kPreviewArea).adjusted(0.5, 0.5, -0.5, -0.5));
  }
};

// The transform overlay: a selection box with corner handles over the middle of the picture.
class TransformBox final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = qc(AppTheme::of(this).scheme.primary);
    // Given as fractions so that it follows the overlay's size. At 446 by 250 the box starts at
    // (111.5, 50) and measures 223 by 137.5.
    const QRectF box(width() * 0.25, height() * 0.2, width() * 0.5, height() * 0.55);
    p.setPen(QPen(accent, 1.5));
    p.drawRect(box);
    // Set after the box is drawn, so the handles are filled white while the box stays open and the
    // picture shows through.
    p.setBrush(Qt::white);
    for (const QPointF corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
      p.drawEllipse(corner, 4.5, 4.5);
    }
  }
};

// A popover panel of the overlay layer.
class PopoverPanel final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = AppTheme::of(this);
    p.setPen(qc(t.scheme.outlineVariant));
    p.setBrush(qc(t.scheme.surfaceContainerOr()));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.setFont(fontOf(t.textTheme.bodyMedium));
    p.setPen(qc(t.scheme.onSurface));
    const char* items[] = {"Fit", "Fill", "50 %", "100 %"};
    // Rows are 28 pixels high from y = 8, so the four items end at 120, inside the 124 pixel panel
    // that openPopover() makes.
    for (int i = 0; i < 4; ++i) p.drawText(QRect(14, 8 + i * 28, width() - 28, 28), Qt::AlignVCenter, items[i]);
  }
};

// The frame clock of one shot's window: its own repaints.
class ShotClock final : public QObject {
 public:
  // Ties the clock to the window's repaints and installs it there. Being a child of the window, it
  // needs no other owner.
  explicit ShotClock(QWidget& window) : QObject(&window), clock_(widgetFrameSource(window)) {
    FrameClock::installOn(window, clock_);
  }

 private:
  FrameClock clock_;
};

// With `native` off no host is made, so there is no plug-in and the session sends nothing.
// `overlay` adds the transform box over the same rectangle as the preview.
std::unique_ptr<ThemeScope> previewWindow(Brightness b, TourContext& context, bool native, bool overlay) {
  auto root = std::make_unique<ThemeScope>(
      AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), *context.executor);
  new ShotClock(*root);
  auto* backdrop = new Backdrop(root.get());
  backdrop->setGeometry(QRect(QPoint(0, 0), kShotSize));
  auto* host = native ? new ShotHost(*root) : nullptr;
  auto session = std::make_shared<ShotSession>(host, native);
  // Sent before the preview is built, so that the bounds and overlay messages, which carry the
  // session's id, arrive after the session has been created.
  if (host != nullptr) host->send("createSession", ChannelMap{{"contractVersion", 1}});
  auto* preview = new native_bridge::RuntimePreview(session, root.get());
  preview->setGeometry(kPreviewArea.adjusted(1, 1, -1, -1));
  if (overlay) {
    // The session is shared between the preview and the overlay, so both report to the plug-in
    // under one id.
    auto* mirrored = new native_bridge::NativePreviewOverlay(session, new TransformBox, true, root.get());
    mirrored->setGeometry(kPreviewArea.adjusted(1, 1, -1, -1));
  }
  return root;
}

// Runs the loop until the preview window has presented frames and settled.
void waitForFrame(QWidget& view) {
  ShotHost* host = nullptr;
  for (QObject* child : view.children()) {
    if (auto* found = dynamic_cast<ShotHost*>(child)) host = found;
  }
  // A window without a host has no plug-in to present frames, so waiting would be pointless.
  if (host == nullptr) return;
  (void)waitFor("the preview's frames", [host] {
    // The session is missing until the plug-in has handled createSession, so a null counts as not
    // ready yet. Three presented frames are required rather than one before the window is left to
    // settle.
    auto session = host->bridge().session(1);
    return session != nullptr && session->presentedCount >= 3;
  });
  (void)settle(view, "the preview");
}

void openPopover(QWidget& view) {
  auto& layer = OverlayLayer::of(&view);
  // The layer is stretched over the whole window and raised above the preview, so that the panel's
  // place is given in window coordinates.
  layer.setGeometry(view.rect());
  layer.show();
  layer.raise();
  auto* panel = new PopoverPanel(&layer);
  // Covers x 300 to 450 and y 196 to 320. It overlaps the lower right of the preview and reaches
  // 28 pixels below the preview area, down to the window's edge.
  panel->setGeometry(300, 196, 150, 124);
  panel->show();
  // The wait comes after the popover is shown, so the window is settled with the popover in place.
  waitForFrame(view);
}

}  // namespace
}  // namespace preview_shots

void addPreviewShots(std::vector<Shot>& shots) {
  using namespace preview_shots;
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const std::string suffix = b == Brightness::light ? "-light" : "-dark";
    shots.push_back(Shot{"preview-frame" + suffix, kShotSize,
                         [b](TourContext& c) -> std::unique_ptr<QWidget> { return previewWindow(b, c, true, true); },
                         waitForFrame});
  }
  // Built without the transform box, so the popover is the one thing lying over the picture.
  shots.push_back(
      Shot{"preview-occluded", kShotSize,
           [](TourContext& c) -> std::unique_ptr<QWidget> { return previewWindow(Brightness::dark, c, true, false); },
           openPopover});
  // Has no state step, since without native preview there are no frames to wait for.
  shots.push_back(
      Shot{"preview-unsupported",
           kShotSize,
           [](TourContext& c) -> std::unique_ptr<QWidget> { return previewWindow(Brightness::light, c, false, false); },
           {}});
}

}  // namespace velmor::screenshots
