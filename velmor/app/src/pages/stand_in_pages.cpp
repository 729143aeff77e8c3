#include <velmor/app/stand_in_pages.hpp>

#include <velmor/app/app_router.hpp>
#include <velmor/app/desktop_window_frame.hpp>
#include <velmor/app/desktop_workspace_shell.hpp>

#include <velmor/features/editor/editor_workspace.hpp>
#include <velmor/features/media/media_panel.hpp>
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/workspace_controls.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_native/editor_window_chrome.hpp>
#include <velmor_native/native_channel.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/styled_button.hpp>

#include <QtCore/QEvent>
#include <QtGui/QPainter>

#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

namespace velmor::app {

using workspace::WorkspaceViewSettings;
using workspace::WorkspaceViewSettingsData;
using workspace::workspaceViewSettingsProvider;

namespace {

// An empty card standing for a surface that is not built yet; on the window frame's background
// unless it is the drawer's.
QWidget* emptySurface(const char* key, bool onFrame = true) {
  auto* card = new shared::WorkspaceCard;
  card->setObjectName(QString::fromLatin1(key));
  if (onFrame) card->setBackdrop(&DesktopWindowFrame::backgroundOf);
  return card;
}

// The panels the editor page places; the slots not filled yet show their named placeholders.
features::editor::EditorPanels editorPanels(providers::ProviderContainer& container) {
  features::editor::EditorPanels panels;
  panels.media = [&container](const std::string& projectId) -> QWidget* {
    return new features::media::MediaPanel(container, {.projectId = projectId});
  };
  return panels;
}

}  // namespace

StandInEditingPage::StandInEditingPage(providers::ProviderContainer& container, QWidget* parent)
    : QWidget(parent), container_(container) {
  setObjectName(QStringLiteral("editing-page"));
  chrome_ =
      new native::EditorWindowChrome(DesktopWindowFrame::kHeaderHeight, [this](bool) { return buildFrame(); }, this);
  chrome_->setObjectName(QStringLiteral("editing-page-chrome"));
  contentWatch_ = container_.listen(desktopContentProvider, [this](const auto*, const auto&) { sync(); });
  settingsWatch_ = container_.listen(workspaceViewSettingsProvider, [this](const auto*, const auto&) { sync(); });
  sync();
}

DesktopWindowFrame* StandInEditingPage::frame() const noexcept { return frame_.data(); }
DesktopWorkspaceShell* StandInEditingPage::shell() const noexcept { return shell_.data(); }

StandInEditingPage::~StandInEditingPage() {
  // The shell listens to the controller: it goes first.
  delete chrome_;
}

QWidget* StandInEditingPage::buildFrame() {
  auto* surfaces = new QStackedWidget;
  surfaces->setObjectName(QStringLiteral("desktop-surfaces"));
  auto* shell = new DesktopWorkspaceShell(controller_, {}, nullptr, nullptr, container_.executor(),
                                          ui::FrameClock::of(this), nullptr);
  shell->setEditor(new features::editor::EditorPage(container_, editorPanels(container_), shell));
  shell->setDrawer(emptySurface("desktop-drawer-sidebar", false));
  surfaces->addWidget(shell);
  auto* frame = new DesktopWindowFrame({}, new QWidget, surfaces);
  frame_ = frame;
  shell_ = shell;
  surfaces_ = surfaces;
  settingsSurface_ = nullptr;
  settingsContent_ = nullptr;
  workflowSurface_ = nullptr;
  // The chrome places the page after this returns: the state follows on the next turn.
  native::postAfterCurrentTask([page = QPointer<StandInEditingPage>(this)] {
    if (page != nullptr) page->sync();
  });
  return frame;
}

void StandInEditingPage::goHome() {
  auto& content = container_.notifier(desktopContentProvider);
  content.select(DesktopContent::workspace);
  auto& view = container_.notifier(workspaceViewSettingsProvider);
  try {
    if (compact(width())) {
      ui::FrameClock::of(this).addPostFrameCallback([shell = shell_] {
        if (shell != nullptr) shell->openDrawer();
      });
    } else {
      view.setSidebarCollapsed(false);
      (void)view.save();
    }
    view.setMode(settings::WorkspaceMode::agent);
  } catch (const std::logic_error&) {
    // The view settings are still loading: nothing to change yet.
  }
}

void StandInEditingPage::sync() {
  if (frame_ == nullptr || shell_ == nullptr || surfaces_ == nullptr) return;
  const DesktopContentState& content = container_.read(desktopContentProvider);
  const auto& stored = container_.read(workspaceViewSettingsProvider);
  const WorkspaceViewSettingsData data = stored.value.value_or(WorkspaceViewSettingsData{});
  const bool narrow = compact(width());

  DesktopWorkspaceShell::Config config;
  config.sidebarCollapsed = data.sidebarCollapsed || narrow;
  config.sidebarWidth = data.sidebarWidth;
  config.resizable = !narrow;
  auto* settings = &container_.notifier(workspaceViewSettingsProvider);
  const bool loaded = stored.value.has_value() && !stored.isLoading;
  if (loaded) {
    config.onSidebarCollapsedChanged = [settings](bool collapsed) {
      settings->setSidebarCollapsed(collapsed);
      (void)settings->save();
    };
    config.onSidebarWidthChanged = [settings](double width) { settings->setSidebarWidth(width); };
    config.onSidebarResizeEnd = [settings] { (void)settings->save(); };
  }
  shell_->setConfig(std::move(config));

  if (content.settingsVisited && settingsSurface_ == nullptr) buildSettingsSurface(content);
  if (settingsContent_ != nullptr) settingsContent_->setConfig(settingsConfig(content));
  if (content.surface == DesktopContent::workflow && workflowSurface_ == nullptr) {
    workflowSurface_ = emptySurface("desktop-workflow-surface");
    surfaces_->addWidget(workflowSurface_);
  }
  switch (content.surface) {
    case DesktopContent::settings:
      surfaces_->setCurrentWidget(settingsSurface_);
      break;
    case DesktopContent::workflow:
      surfaces_->setCurrentWidget(workflowSurface_);
      break;
    default:
      surfaces_->setCurrentWidget(shell_);
      break;
  }
  DesktopWindowFrame::Config frameConfig;
  frameConfig.settingsSelected = content.surface == DesktopContent::settings;
  frameConfig.workflowSelected = content.surface == DesktopContent::workflow;
  frameConfig.onHome = [this] { goHome(); };
  frameConfig.onWorkflow = [this] {
    container_.notifier(desktopContentProvider).select(DesktopContent::workflow);
    if (shell_ != nullptr) shell_->closeDrawer();
  };
  frameConfig.onSettings = [this] { showSettingsPage(container_); };
  frame_->setConfig(std::move(frameConfig));
}

features::settings::SettingsContent::Config StandInEditingPage::settingsConfig(const DesktopContentState& content) {
  return {content.settingsTab, content.settingsRequest, /*card=*/true,
          [this] { container_.notifier(desktopContentProvider).closeSettings(); }};
}

void StandInEditingPage::buildSettingsSurface(const DesktopContentState& content) {
  auto* surface = new QWidget;
  surface->setObjectName(QStringLiteral("desktop-settings-surface"));
  auto* layout = new QVBoxLayout(surface);
  layout->setContentsMargins(0, 0, 0, 0);
  // In the stack before the content is made, so its tabs read the page's theme and texts.
  surfaces_->addWidget(surface);
  settingsContent_ = new features::settings::SettingsContent(container_, settingsConfig(content), surface);
  layout->addWidget(settingsContent_);
  settingsSurface_ = surface;
}

void StandInEditingPage::resizeEvent(QResizeEvent*) {
  chrome_->setGeometry(rect());
  sync();
}

// ---- settings ----

namespace {

class SettingsPlaceholder final : public QWidget {
 public:
  SettingsPlaceholder(bool integrated, AppRouter& router) : integrated_(integrated), router_(router) {
    setObjectName(QStringLiteral("settings-page-content"));
    rebuild();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    // Rebuilt after the change has gone through the children it is delivered to.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
      QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    }
  }
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), ui::toQColor(ui::AppTheme::of(this).scheme.surface));
  }

 private:
  void rebuild() {
    delete header_;
    const ui::ThemeData& theme = ui::AppTheme::of(this);
    ui::AppStyledButton::Config back;
    back.style = ui::AppTheme::iconButtonStyle(theme);
    back.glyph = theme.navigationGlyphs.back;
    back.key = "settings-back";
    back.onPressed = [router = &router_] {
      if (router->canPop()) {
        router->pop();
      } else {
        router->go(AppRouter::kEditingPath);
      }
    };
    auto* button = new ui::AppStyledButton(std::move(back), nullptr);
    header_ = integrated_ ? static_cast<QWidget*>(new native::WindowHeaderPadding(button, this)) : button;
    header_->setParent(this);
    header_->show();
    place();
  }
  void place() {
    if (header_ != nullptr) header_->setGeometry(8, 6, std::max(0, width() - 8), 32);
  }

  bool integrated_;
  AppRouter& router_;
  QWidget* header_ = nullptr;
};

}  // namespace

StandInSettingsPage::StandInSettingsPage(int tab, AppRouter& router, QWidget* parent) : QWidget(parent), tab_(tab) {
  setObjectName(QStringLiteral("settings-page"));
  chrome_ = new native::EditorWindowChrome(
      DesktopWindowFrame::kHeaderHeight,
      [&router](bool integrated) { return new SettingsPlaceholder(integrated, router); }, this);
}

void StandInSettingsPage::resizeEvent(QResizeEvent*) { chrome_->setGeometry(rect()); }

}  // namespace velmor::app
