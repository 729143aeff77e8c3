// The editor page and the preview panel over a real workspace: a project of ffmpeg-made media in
// a temporary folder, the settings database, and the engine itself behind the runtime channel (the
// workspace tests' loopback plug-in). The loopback's sessions have a native preview, as the preview
// bridge's do, but no window to draw it in: the canvas stays empty where the program picture goes.
#include <chrono>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>

#include "tour.hpp"
#include "tour_media.hpp"
#include "tour_wait.hpp"
#include "workspace_test_support.hpp"
#include <velmor/features/editor/editor_workspace.hpp>
#include <velmor/features/media/media_panel.hpp>
#include <velmor/features/preview/editor_preview_panel.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/view_settings.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace editor_preview_shots {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::Brightness;
using workspace::testing::WorkspaceFixture;

// The workspace under one shot: made before the window, gone after it.
struct World {
  // `open`: the project is the active one; else there is none.
  explicit World(bool open = true) : base(true) {
    copyClip(base.folder / "clip.mp4");
    copyStill(base.folder / "picture.png");
    copyTone(base.folder / "tone.wav");
    fs::create_directories(base.folder / "settings");
    std::vector<providers::Override> overrides = workspace::projectsOverrides();
    overrides.push_back(persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
      auto database = std::make_shared<persistence::AppDatabase>(
          ref.container().executor(), persistence::appDatabaseFileOpener(base.folder / "settings"));
      ref.onDispose([database] { database->closeNow(); });
      return database;
    }));
    overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&base.messenger->appEnd()));
    container = std::make_unique<providers::ProviderContainer>(base.executor, std::move(overrides));
    base.run(container->read(persistence::projectLocationSettingsRepositoryProvider)
                 ->save((base.folder / "Projects").string()));
    made = base.makeProject("Harbour at dusk");
    auto file = base.run(project::ProjectFile::open(base.executor, made.path));
    base.run(file->saveAsset(project::AssetDocument("tone", "Harbour ambience.wav", project::AssetStorage::external,
                                                    project::fileUri(base.folder / "tone.wav"), std::nullopt,
                                                    project::Json{{"kind", "audio"}})));
    // An asset whose file is gone.
    base.run(file->saveAsset(project::AssetDocument("lost", "Lighthouse.png", project::AssetStorage::external,
                                                    project::fileUri(base.folder / "lighthouse.png"), std::nullopt,
                                                    project::Json{{"kind", "image"}})));
    base.await(file->close());
    auto& projects = container->notifier(workspace::projectsProvider);
    (void)base.run(projects.loadedState());
    if (open) (void)base.run(projects.open(made.path.string(), {.expectedId = made.id}));
    // As the application does: a panel made before it is placed in the window (the media pane)
    // finds the clock.
    ui::FrameClock::setDefault(&clock);
  }
  ~World() {
    ui::FrameClock::setDefault(nullptr);
    container.reset();
    base.executor.runUntilIdle();
  }
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      (void)base.executor.runUntil(done, 20ms);
      frames.pumpFrame();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      if (done()) return true;
    }
    return false;
  }
  // Until `view` has settled, the fixture's jobs run as they come. Both waits end a frame of the
  // window's clock each round, as a display does: the native preview measures its bounds after a
  // frame, and the engine composes at that size.
  bool settled(QWidget& view, std::string_view what) {
    return settle(view, what, [this] {
      frames.pumpFrame();
      base.executor.runUntilIdle();
      return true;
    });
  }
  [[nodiscard]] workspace::TimelineKey key(std::string timeline = "timeline-1") const { return {made.id, timeline}; }
  [[nodiscard]] project::AssetDocument asset(const std::string& id) {
    for (const auto& a : container->read(workspace::projectsProvider).value->assets) {
      if (a.id() == id) return a;
    }
    throw std::runtime_error("no asset " + id);
  }

  WorkspaceFixture base;
  std::unique_ptr<providers::ProviderContainer> container;
  WorkspaceFixture::MadeProject made;
  ui::ManualFrameSource frames;
  ui::FrameClock clock{frames};
};

ui::ThemeData themeFor(Brightness b) {
  return ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, b));
}

// The shot's window: the world first, the views after it.
class WorldHolder {
 protected:
  explicit WorldHolder(bool open) : world_(std::make_unique<World>(open)) {}
  std::unique_ptr<World> world_;
};

class ShotWindow final : private WorldHolder, public ui::ThemeScope {
 public:
  explicit ShotWindow(Brightness b, bool open = true)
      : WorldHolder(open), ui::ThemeScope(themeFor(b), world_->base.executor) {
    ui::FrameClock::installOn(*this, world_->clock);
  }
  ~ShotWindow() override {
    // One at a time: a view may take another with it (the full-screen layer goes with its host).
    while (QWidget* child = findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  World& world() { return *world_; }
  QWidget* content = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    ui::ThemeScope::resizeEvent(event);
    if (content != nullptr) content->setGeometry(rect());
  }
};

ShotWindow& windowOf(QWidget& view) { return static_cast<ShotWindow&>(view); }

// Whether the play control `key` takes a press: the program preview has synchronised. A new
// preview size keeps the engine at work after the picture has held still.
bool playable(QWidget& view, const char* key) {
  auto* play = view.findChild<QWidget*>(key);
  return play != nullptr && play->isEnabled();
}

// ---- the editor page ------------------------------------------------------------------------------

Shot editorShot(int width, Brightness b, bool mediaOverEdge) {
  const std::string name =
      "editor-" + std::to_string(width) + (b == Brightness::light ? std::string("-light") : std::string("-dark"));
  return Shot{
      name, QSize(width, 640),
      [b, width](TourContext&) -> std::unique_ptr<QWidget> {
        auto window = std::make_unique<ShotWindow>(b);
        World& w = window->world();
        auto& settings = w.container->notifier(workspace::projectViewSettingsProvider(w.made.id));
        (void)w.until(
            [&] { return w.container->read(workspace::projectViewSettingsProvider(w.made.id)).value.has_value(); });
        settings.setPropertiesOpen(width >= 700);
        window->resize(width, 640);
        // The media pane as the application places it; the other slots keep their placeholders.
        features::editor::EditorPanels panels;
        panels.media = [&container = *w.container](const std::string& projectId) -> QWidget* {
          return new features::media::MediaPanel(container, {.projectId = projectId});
        };
        window->content = new features::editor::EditorPage(*w.container, std::move(panels), window.get());
        window->content->setGeometry(window->rect());
        return window;
      },
      [mediaOverEdge](QWidget& view) {
        World& w = windowOf(view).world();
        (void)w.until([&] { return view.findChild<QWidget*>("preview-native") != nullptr; }, 20s);
        (void)w.until([&] { return playable(view, "preview-play"); }, 20s);
        if (mediaOverEdge) {
          if (auto* media = dynamic_cast<ui::AppStyledButton*>(view.findChild<QWidget*>("editor-media-button"))) {
            media->click();
          }
        }
        (void)w.settled(view, "the editor page");
      }};
}

// Without an active project the page shows the workspace in its empty form.
Shot emptyEditorShot(Brightness b) {
  return Shot{b == Brightness::light ? "editor-empty-light" : "editor-empty-dark", QSize(1000, 640),
              [b](TourContext&) -> std::unique_ptr<QWidget> {
                auto window = std::make_unique<ShotWindow>(b, false);
                World& w = window->world();
                window->resize(1000, 640);
                window->content = new features::editor::EditorPage(*w.container, {}, window.get());
                window->content->setGeometry(window->rect());
                return window;
              },
              [](QWidget& view) { (void)windowOf(view).world().settled(view, "the empty editor page"); }};
}

// ---- the preview panel ----------------------------------------------------------------------------

using Prepare = std::function<void(ShotWindow&, features::preview::EditorPreviewPanel&)>;

Shot previewShot(const std::string& name, std::string timeline, bool pending, Prepare prepare) {
  return Shot{name, QSize(640, 400),
              [timeline, pending](TourContext&) -> std::unique_ptr<QWidget> {
                auto window = std::make_unique<ShotWindow>(Brightness::dark);
                World& w = window->world();
                window->resize(640, 400);
                window->content =
                    new features::preview::EditorPreviewPanel(*w.container, w.made.id, timeline, pending, window.get());
                window->content->setGeometry(window->rect());
                return window;
              },
              [prepare](QWidget& view) {
                auto& window = windowOf(view);
                auto& panel = *static_cast<features::preview::EditorPreviewPanel*>(window.content);
                if (prepare) prepare(window, panel);
                (void)window.world().settled(view, "the preview panel");
              }};
}

void showAsset(ShotWindow& window, const std::string& id, const char* shown) {
  World& w = window.world();
  (void)w.until([&] { return window.findChild<QWidget*>("preview-native") != nullptr; }, 20s);
  w.container->notifier(workspace::previewNavigationProvider(w.key())).showAsset(w.asset(id));
  (void)w.until([&] { return window.findChild<QWidget*>(shown) != nullptr; }, 20s);
}

}  // namespace
}  // namespace editor_preview_shots

void addEditorPreviewShots(std::vector<Shot>& shots) {
  using namespace editor_preview_shots;
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    shots.push_back(editorShot(1000, b, false));
    shots.push_back(editorShot(700, b, false));
    shots.push_back(editorShot(500, b, true));
    shots.push_back(emptyEditorShot(b));
  }
  shots.push_back(previewShot("preview-default", "timeline-1", true, {}));
  shots.push_back(previewShot("preview-startup", "timeline-missing", false, [](ShotWindow& window, auto&) {
    (void)window.world().until([&] { return window.findChild<QWidget*>("preview-startup-failure") != nullptr; });
  }));
  shots.push_back(previewShot("preview-no-source", "timeline-1", false, [](ShotWindow& window, auto&) {
    showAsset(window, "lost", "unavailable-media-placeholder");
  }));
  shots.push_back(previewShot("preview-audio", "timeline-1", false,
                              [](ShotWindow& window, auto&) { showAsset(window, "tone", "audio-asset-tile"); }));
  shots.push_back(previewShot("preview-failure", "timeline-1", false, [](ShotWindow& window, auto&) {
    showAsset(window, "clip", "preview-native");
    World& w = window.world();
    const auto& state = w.container->read(workspace::previewNavigationProvider(w.key()));
    if (state.controller() != nullptr) {
      state.controller()->reportFailure(
          std::make_exception_ptr(native_bridge::RuntimeException("resourceMissing", "gone")));
    }
    (void)w.until([&] { return window.findChild<QWidget*>("preview-source-failure") != nullptr; });
  }));
  shots.push_back(previewShot("preview-fullscreen", "timeline-1", false, [](ShotWindow& window, auto& panel) {
    World& w = window.world();
    (void)w.until([&] { return window.findChild<QWidget*>("preview-native") != nullptr; }, 20s);
    panel.host()->toggle();
    (void)w.until([&] { return playable(window, "fullscreen-play"); });
  }));
}

}  // namespace velmor::screenshots
