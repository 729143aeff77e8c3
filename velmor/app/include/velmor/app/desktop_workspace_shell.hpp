#pragma once
// The workspace surface of the desktop: the navigation sidebar card beside the editor card, the
// sidebar's resize gutter, the junction that resizes the sidebar and the timeline together, a
// navigation drawer, and the floating assistant window while the assistant is undocked.
//
// `DesktopShellLayout` is the shell's arithmetic for a width and a height; `SidebarResize` turns a
// drag of the gutter or the junction into the owner's callbacks. The widget applies both.

#include <functional>
#include <optional>

#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include <velmor/app/desktop_content.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::ui {
class AppFloatingDialog;
}
namespace velmor::shared {
class WorkspaceCard;
class WorkspaceResizeHandle;
}  // namespace velmor::shared

namespace velmor::app {

struct DesktopShellInputs {
  double width = 0;
  double height = 0;
  bool sidebarCollapsed = false;
  std::optional<double> sidebarWidth;  // stored; none gives 240
  bool resizable = true;
  std::optional<double> timelineHeight;  // stored
  bool agentFloating = false;
  bool junctionEnabled = false;  // the owner takes timeline heights
};

struct DesktopShellLayout {
  static constexpr double kDefaultSidebarWidth = 240;
  static constexpr double kMinimumSidebarWidth = 220;
  static constexpr double kGap = 2;
  static constexpr double kHandleSize = 10;
  static constexpr double kHandleOverlap = 4;
  static constexpr double kMinimumWidthForHandles = 542;
  static constexpr double kDrawerWidth = 320;

  double maximumSidebarWidth = 0;
  double sidebarWidth = 0;
  bool hidden = false;  // the sidebar card is not shown (collapsed or the assistant floats)
  double timelineHeight = 0;
  std::optional<QRectF> sidebarCard;
  QRectF editorCard;
  std::optional<QRectF> gutter;
  std::optional<QRectF> junction;
  std::optional<QRectF> floatingWindow;
  bool drawerContent = true;  // the drawer holds nothing while the assistant floats

  [[nodiscard]] static DesktopShellLayout of(const DesktopShellInputs& inputs);
};

// One drag of the gutter or the junction. A drag below 110 collapses the sidebar, restoring first
// the width it had when the drag began; from 110 on it reopens a collapsed sidebar and sets the
// width, clamped to 220 … the maximum.
class SidebarResize {
 public:
  struct Callbacks {
    std::function<void(bool collapsed)> collapsedChanged;
    std::function<void(double width)> widthChanged;
    std::function<void()> resizeEnd;
    std::function<void()> junctionResizeEnd;
  };
  static constexpr double kCollapseBelow = 110;

  // `width` is the sidebar's width as laid out when the drag begins.
  void start(double width, bool junction);
  // `storedWidth` and `collapsed` are the owner's values now; `maximum` that of the layout.
  void change(double x, std::optional<double> storedWidth, bool collapsed, double maximum, const Callbacks& callbacks);
  void end(const Callbacks& callbacks);
  // A rebuild in which no junction may run clears the junction mark.
  void clearJunction() noexcept { junctionRunning_ = false; }

  [[nodiscard]] const std::optional<double>& remembered() const noexcept { return remembered_; }
  [[nodiscard]] bool junctionRunning() const noexcept { return junctionRunning_; }

 private:
  std::optional<double> remembered_;  // the width at the drag's start
  bool junctionRunning_ = false;
};

class DesktopWorkspaceShell final : public QWidget {
 public:
  using Builder = std::function<QWidget*(const DesktopWorkspaceGeometry& geometry, std::function<void()> expandEditor)>;

  struct Config {
    bool sidebarCollapsed = false;
    std::optional<double> sidebarWidth;
    bool resizable = true;
    std::function<void(bool)> onSidebarCollapsedChanged;
    std::function<void(double)> onSidebarWidthChanged;
    std::function<void()> onSidebarResizeEnd;
    std::optional<double> timelineHeight;
    std::function<void(double)> onTimelineHeightChanged;  // empty while the project's view is not ready
    std::function<void()> onJunctionResizeEnd;
  };

  // The sidebar and floating assistant are built once, from the geometry of the first layout;
  // later geometry reaches them through `geometryChanges`.
  DesktopWorkspaceShell(DesktopWorkspaceController& controller, Config config, Builder sidebarBuilder,
                        Builder floatingAgentBuilder, async::Executor& executor, ui::FrameClock& clock,
                        QWidget* parent = nullptr);
  ~DesktopWorkspaceShell() override;

  // A rebuild by the owner: new values and callbacks; the drag in progress is kept.
  void setConfig(Config config);
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  // Another controller: the shell follows it from now on.
  void setController(DesktopWorkspaceController& controller);
  // The editor card's content and the drawer's (the previous ones are deleted).
  void setEditor(QWidget* editor);
  void setDrawer(QWidget* drawer);
  void openDrawer();
  void closeDrawer();
  [[nodiscard]] bool drawerOpen() const noexcept;

  [[nodiscard]] const DesktopShellLayout& shellLayout() const noexcept { return layout_; }
  [[nodiscard]] DesktopWorkspaceGeometry geometryState() const { return {layout_.sidebarWidth, 0, false}; }
  [[nodiscard]] providers::ChangeNotifier& geometryChanges() noexcept { return geometryChanges_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Drawer;
  void relayout();
  void place();
  [[nodiscard]] SidebarResize::Callbacks callbacks() const;
  void resizeSidebar(double x);

  DesktopWorkspaceController* controller_;
  providers::ChangeNotifier::ListenerId controllerListener_ = 0;
  Config config_;
  async::Executor& executor_;
  SidebarResize resize_;
  DesktopShellLayout layout_;
  providers::ChangeNotifier geometryChanges_;
  QWidget* scope_;
  shared::WorkspaceCard* sidebarCard_;
  shared::WorkspaceCard* editorCard_;
  shared::WorkspaceResizeHandle* gutter_;
  shared::WorkspaceResizeHandle* junction_ = nullptr;
  ui::AppFloatingDialog* floating_;
  Drawer* drawer_;
};

}  // namespace velmor::app
