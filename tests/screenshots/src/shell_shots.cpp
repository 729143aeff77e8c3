// The desktop window frame around the workspace shell with empty cards, as the editing page
// shows it: at a shell width of 1000 and 520 in both themes, with the sidebar collapsed, with the
// assistant floating, with the sidebar's gutter hovered; and the router's error page.
#include <QtGui/QEnterEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include "tour.hpp"
#include <velmor/app/app_router.hpp>
#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/app/desktop_workspace_shell.hpp>
#include <velmor/app/editor_theme.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_native/native_channel.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace shell_shots {
namespace {

using namespace velmor::ui;

// One frame source and one clock serve all the shell shots. They are static so that the setup
// callback, which gets only the view, can pump the same frames the shell listens to.
ManualFrameSource& shellFrames() {
  static ManualFrameSource frames;
  return frames;
}
FrameClock& shellClock() {
  static FrameClock clock(shellFrames());
  return clock;
}
// Returns the pointer by reference so that `buildShell` can set it. It names the executor of the
// shell built last, and is null until then.
async::ManualExecutor*& shellExecutor() {
  static async::ManualExecutor* executor = nullptr;
  return executor;
}

struct ShellState {
  bool collapsed = false;
  bool floating = false;
};

// Owns the assistant's presentation, which the shell follows, for as long as the shot lives.
class ShellHolder final : public QWidget {
 public:
  explicit ShellHolder(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  app::DesktopWorkspaceController controller;
};

// Gives `parent` its layout, so it must not have one yet. The holder already has its own, which is
// why the chrome is added through `holder->layout()`.
void fill(QWidget* parent, QWidget* child) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(child);
}

std::unique_ptr<QWidget> buildShell(TourContext& context, Brightness brightness, ShellState state) {
  shellExecutor() = context.executor;
  // Set before the chrome is made, so that the chrome finds the scripted plug-in and not a real
  // one.
  native::setDefaultMessenger(&scriptedWindowChrome(false));
  auto root =
      std::make_unique<ThemeScope>(app::EditorTheme::forPalette(AppPalette::graphite, brightness), *context.executor);
  auto* holder = new ShellHolder(nullptr);
  fill(root.get(), holder);
  async::Executor* executor = context.executor;
  auto* chrome = new native::EditorWindowChrome(
      app::DesktopWindowFrame::kHeaderHeight,
      [holder, executor, state](bool) -> QWidget* {
        app::DesktopWorkspaceShell::Config config;
        config.sidebarCollapsed = state.collapsed;
        // Changes to the layout are dropped: a shot shows the state it was built with and stores
        // nothing.
        config.onSidebarCollapsedChanged = [](bool) {};
        config.onSidebarWidthChanged = [](double) {};
        config.onTimelineHeightChanged = [](double) {};
        auto* shell =
            new app::DesktopWorkspaceShell(holder->controller, config, nullptr, nullptr, *executor, shellClock());
        shell->setEditor(new QWidget);
        return new app::DesktopWindowFrame({}, new QWidget, shell);
      },
      nullptr);
  chrome->setObjectName(QStringLiteral("shell-shot-chrome"));
  holder->layout()->addWidget(chrome);
  holder->controller.setAgentFloating(state.floating);
  return root;
}

// Waits for the stand-in plug-in to confirm the custom title bar.
void showChrome(QWidget& view) {
  // By name: widgets without a meta-object of their own all match a typed search.
  auto* chrome =
      dynamic_cast<native::EditorWindowChrome*>(view.findChild<QWidget*>(QStringLiteral("shell-shot-chrome")));
  // Qt's events and the executor's tasks take turns, as the answer may need both. It gives up
  // quietly after 200 rounds, and skips the wait when no chrome was found.
  for (int i = 0; i < 200 && chrome != nullptr && !chrome->integrated(); ++i) {
    QApplication::processEvents();
    if (shellExecutor() != nullptr) shellExecutor()->runUntilIdle();
  }
}

Shot shellShot(const std::string& name, int shellWidth, int height, Brightness brightness, ShellState state,
               bool hoverGutter = false) {
  // The frame's rail and its inset on both sides are added to the width, so that the shell itself,
  // not the window, is 1000 or 520 wide.
  const QSize size(shellWidth + app::DesktopWindowFrame::kRailWidth + 2 * app::DesktopWindowFrame::kContentInset,
                   height);
  return Shot{name, size, [brightness, state](TourContext& context) { return buildShell(context, brightness, state); },
              [hoverGutter](QWidget& view) {
                // The chrome must be confirmed first, so that the gutter is looked for in the
                // frame that will be pictured.
                showChrome(view);
                if (!hoverGutter) return;
                auto* gutter = view.findChild<QWidget*>(QStringLiteral("project-sidebar-resize"));
                if (gutter == nullptr) return;
                // The event is sent straight to the gutter, so the hover does not depend on where
                // the real pointer is.
                QEnterEvent enter(QPointF(5, 100), QPointF(5, 100), QPointF(5, 100));
                QApplication::sendEvent(gutter, &enter);
                // Frames and timers come from separate sources here, and neither moves by itself:
                // one frame is pumped, then the executor is taken 200 ms on to let the hover's
                // effect show.
                shellFrames().pumpFrame();
                if (shellExecutor() != nullptr) shellExecutor()->advance(std::chrono::milliseconds(200));
              }};
}

Shot errorPageShot() {
  return Shot{"error-page",
              QSize(720, 480),
              [](TourContext& context) -> std::unique_ptr<QWidget> {
                // Made once and never deleted, so the router outlives the page that is given a
                // reference to it.
                static auto* router = new app::AppRouter("/nowhere");
                auto root = std::make_unique<ThemeScope>(
                    app::EditorTheme::desktop(app::EditorTheme::forPalette(AppPalette::graphite, Brightness::light)),
                    *context.executor);
                fill(root.get(), new app::RouterErrorPage(*router));
                return root;
              },
              {}};
}

}  // namespace
}  // namespace shell_shots

void addShellShots(std::vector<Shot>& shots) {
  using namespace shell_shots;
  shots.push_back(shellShot("shell-1000-light", 1000, 640, Brightness::light, {}));
  shots.push_back(shellShot("shell-1000-dark", 1000, 640, Brightness::dark, {}));
  shots.push_back(shellShot("shell-520-light", 520, 640, Brightness::light, {}));
  shots.push_back(shellShot("shell-520-dark", 520, 640, Brightness::dark, {}));
  shots.push_back(shellShot("shell-collapsed", 1000, 640, Brightness::light, {.collapsed = true}));
  // Taller than the other shell shots, 720 against 640.
  shots.push_back(shellShot("shell-floating", 1000, 720, Brightness::dark, {.floating = true}));
  shots.push_back(shellShot("shell-gutter-hover", 1000, 640, Brightness::dark, {}, true));
  shots.push_back(errorPageShot());
}

}  // namespace velmor::screenshots
