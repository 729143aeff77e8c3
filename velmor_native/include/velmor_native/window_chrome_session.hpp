#pragma once
// The UI side of the custom title bar on "velmor_native/window" and
// "velmor_native/window_controls".
//
// One session per window chrome. Attached sessions are kept process-wide in attach order; the
// active one (at most one) owns the "velmor_native/window" handler and alone sends. Attaching
// activates a session; disposing the active one activates the last one left, or, when none is
// left, switches the native chrome off right after the current task.
//
// `integrated` follows the reply to the active session's latest "configureChrome"; a reply that
// arrives after the session was disposed, superseded or reconfigured is ignored (`generation`).
// Without the plug-in every call is silently ignored, so `integrated` stays false. UI thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QRectF>

#include <velmor_async/task.hpp>
#include <velmor_providers/change_notifier.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::native {

enum class WindowCaptionCommand { minimize, toggleMaximize, close };
// The native method name: "minimize", "toggleMaximize", "close".
[[nodiscard]] std::string_view windowCaptionCommandName(WindowCaptionCommand command) noexcept;

enum class HeaderControlRole { control, maximize };
// "control", "maximize": sent as "role".
[[nodiscard]] std::string_view headerControlRoleName(HeaderControlRole role) noexcept;

class WindowChromeSession : public std::enable_shared_from_this<WindowChromeSession> {
 public:
  static constexpr const char* windowChannel = "velmor_native/window";
  static constexpr const char* controlsChannel = "velmor_native/window_controls";

  [[nodiscard]] static std::shared_ptr<WindowChromeSession> create(double headerHeight);
  ~WindowChromeSession();
  WindowChromeSession(const WindowChromeSession&) = delete;
  WindowChromeSession& operator=(const WindowChromeSession&) = delete;

  void attach();
  void configure(double headerHeight);
  void setInteractive(bool value);
  async::Task<void> perform(WindowCaptionCommand command);
  // "setHeaderControlRegion" with the rectangle (none removes the region natively).
  static async::Task<void> reportControl(std::string id, std::optional<QRectF> rect, HeaderControlRole role);
  void dispose();

  [[nodiscard]] double headerHeight() const noexcept { return headerHeight_; }
  [[nodiscard]] bool headerInteractive() const noexcept { return headerInteractive_; }
  [[nodiscard]] bool integrated() const noexcept { return integrated_; }
  [[nodiscard]] bool maximized() const noexcept { return maximized_; }
  [[nodiscard]] bool maximizeHovered() const noexcept { return maximizeHovered_; }
  [[nodiscard]] bool disposed() const noexcept { return disposed_; }
  [[nodiscard]] int generation() const noexcept { return generation_; }
  [[nodiscard]] bool isActive() const noexcept;

  // Hears of changes of `integrated`, `maximized` and `maximizeHovered`.
  [[nodiscard]] providers::ChangeNotifier& changes() noexcept { return changes_; }

  // The active session, or null; the attached ones in attach order.
  [[nodiscard]] static WindowChromeSession* active() noexcept;
  [[nodiscard]] static std::vector<WindowChromeSession*> sessions();

 private:
  explicit WindowChromeSession(double headerHeight);
  void activate();
  async::Task<void> enable();
  [[nodiscard]] ui_engine::ChannelValue handleMethodCall(const ui_engine::MethodCall& call);

  double headerHeight_;
  bool headerInteractive_ = true;
  bool integrated_ = false;
  bool maximized_ = false;
  bool maximizeHovered_ = false;
  bool disposed_ = false;
  bool attached_ = false;
  int generation_ = 0;
  providers::ChangeNotifier changes_;
};

}  // namespace velmor::native
