// The media pane: the grid in both themes, the list at three widths, the empty hint, the narrow
// combined menu, the drop overlay, a hovered tile, the sidebar without a project, a resource
// section without content, and the touch browser. Each shot runs the real pane over the projects
// notifier on a settings database and a project folder in a temporary folder; the covers,
// durations and waveforms, which the engine reads, are given per asset.
#include <cmath>
#include <fstream>
#include <map>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include "tour.hpp"
#include "tour_wait.hpp"
#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/features/media/media_browser_page.hpp>
#include <velmor/features/media/media_panel.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::screenshots {
namespace media_shots {
namespace {

namespace fs = std::filesystem;
using features::media::MediaBrowserController;
using features::media::MediaGridSize;
using features::media::MediaPanel;
using features::media::ResourceSection;
using integrations::runtime::MediaAsset;
using integrations::runtime::MediaCover;
using project::AssetDocument;
using ui::Brightness;

// Blocks the setup until the task is done or the wait gives up. The task is taken by value so that
// it lives through the wait, and its result is not read. After a wait that gave up the setup
// simply goes on; the tour counts such waits at its end and then fails.
template <class T>
void awaitTask(async::Task<T> task) {
  (void)waitFor("a task of the pane's setup", [&] { return task.done(); });
}

// One sample asset, from which the file, the project's document and the given cover, waveform and
// duration are made. Audio has no size and no colours, and an image has 0 seconds. The id is also
// the key of the cover cache and the value a shot selects by, so it must be unique.
struct ShotAsset {
  const char* id;
  const char* name;
  const char* kind;
  int width;
  int height;
  double seconds;
  QColor from;
  QColor to;
};

// Ten assets of every kind, with covers of their own colours.
const std::vector<ShotAsset>& shotAssets() {
  // The order matters: overrides() pairs these entries with the documents of writeMedia() by
  // index. The lengths differ widely on purpose of display, from 12 seconds to 3725, which is 1
  // hour, 2 minutes and 5 seconds.
  static const std::vector<ShotAsset> assets{
      {"beach", "Beach day.mp4", "video", 1920, 1080, 42.9, QColor(0x2E86AB), QColor(0xF6C85F)},
      {"city", "City lights at night.mov", "video", 3840, 2160, 3725, QColor(0x1B1B3A), QColor(0xE94F37)},
      {"forest", "Forest walk.mp4", "video", 1280, 720, 95, QColor(0x2D6A4F), QColor(0x95D5B2)},
      {"theme", "Theme song.wav", "audio", 0, 0, 184, QColor(), QColor()},
      {"portrait", "Portrait.jpg", "image", 1080, 1350, 0, QColor(0x9D4EDD), QColor(0xFFB4A2)},
      {"mountain", "Mountain panorama.png", "image", 6000, 2000, 0, QColor(0x5A7D9A), QColor(0xE0E1DD)},
      {"voice", "Voice-over take 3.m4a", "audio", 0, 0, 61, QColor(), QColor()},
      {"sunset", "Sunset timelapse.mp4", "video", 1920, 1080, 12, QColor(0xF77F00), QColor(0x6A040F)},
      {"logo", "Logo.svg", "image", 512, 512, 0, QColor(0x264653), QColor(0x2A9D8F)},
      {"interview", "Interview — camera B.mp4", "video", 1920, 1080, 1534, QColor(0x3D405B), QColor(0xE07A5F)}};
  return assets;
}

// Draws a diagonal gradient with a pale disc and returns it as PNG bytes. The picture is 180 high
// and its width follows the asset's shape: 1920 by 1080 gives 320, and 1080 by 1350 gives 144.
QByteArray drawnCover(const ShotAsset& asset) {
  // A height of 0 would divide by zero, so such an asset falls back to 16:9.
  const double ratio = asset.height > 0 ? static_cast<double>(asset.width) / asset.height : 16.0 / 9.0;
  // The ratio is capped at 3, which bounds the width at 540; the 6000 by 2000 panorama just
  // reaches it.
  const QSize size(static_cast<int>(std::round(180 * std::min(ratio, 3.0))), 180);
  QImage image(size, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, size.width(), size.height());
  gradient.setColorAt(0, asset.from);
  gradient.setColorAt(1, asset.to);
  painter.fillRect(image.rect(), gradient);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(255, 255, 255, 60));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.35), size.height() * 0.22, size.height() * 0.22);
  // The painter must let go of the image before it is read for saving.
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Every shot of the pane shows the same covers: each is drawn and coded once a tour.
QByteArray coverBytes(const ShotAsset& asset) {
  // Lives as long as the process, so later shots find the covers of earlier ones. QByteArray
  // shares its data, so handing out copies is cheap.
  static std::map<std::string, QByteArray> drawn;
  auto found = drawn.find(asset.id);
  if (found == drawn.end()) found = drawn.emplace(asset.id, drawnCover(asset)).first;
  return found->second;
}

// Computes the waveform from two sine waves over time, without any random part, so the same length
// gives the same picture in each run.
integrations::runtime::MediaWaveformRef shotWaveform(double seconds) {
  constexpr int kRate = 200;
  // The fraction of a frame is dropped: 61 seconds at 200 frames a second give 12200 frames.
  const int frames = static_cast<int>(seconds * kRate);
  timeline_ui::TimelineWaveformLevel finest;
  std::vector<float> channel;
  // Each frame adds three floats, so the whole channel is reserved at once.
  channel.reserve(static_cast<std::size_t>(frames) * 3);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The sines only scale the 0.55 part, so the level stays between 0.15 and 0.15 + 0.55 = 0.70.
    const float level =
        static_cast<float>(0.15 + 0.55 * std::abs(std::sin(t * 0.9)) * (0.6 + 0.4 * std::abs(std::sin(t * 7.3))));
    // The three values of a frame are its lower bound, its upper bound and 0.7 of the upper one,
    // in this order.
    channel.insert(channel.end(), {-level, level, level * 0.7F});
  }
  finest.channels.push_back(std::move(channel));
  auto waveform = std::make_shared<timeline_ui::TimelineWaveform>();
  waveform->sampleRate = kRate;
  waveform->frameCount = frames;
  waveform->levels = std::make_shared<const std::vector<timeline_ui::TimelineWaveformLevel>>(
      std::vector<timeline_ui::TimelineWaveformLevel>{finest});
  return waveform;
}

// What a shot varies. The defaults describe the full editor pane in grid form with one asset
// selected, and a shot names just the fields that differ. Designated initializers must follow the
// order of declaration, so reordering the fields breaks the shots that set two of them.
struct ScreenState {
  enum class View { editor, sidebar, touch } view = View::editor;
  bool assets = true;
  bool project = true;
  bool grid = true;
  // Must be an id from shotAssets(). It is passed on even when the shot has no assets.
  std::optional<std::string> selected = std::string("forest");
  ResourceSection section = ResourceSection::imported;
};

// The pane (or the touch browser) over its own projects notifier, project folder and database.
class MediaScreen final : public QWidget {
 public:
  // Builds everything the pane reads before the pane itself: messenger, media files, provider
  // container, project, controller, then the widgets. The steps wait for one another through
  // awaitTask, so when the constructor returns the project has been written and opened, and closed
  // again if the state asks for that.
  MediaScreen(const ScreenState& state, QWidget* parent) : QWidget(parent) {
    const fs::path root = folder_.path().toStdString();
    // Jobs are queued to this widget's event loop instead of running at once on the thread that
    // hands them over. Qt drops those still queued when the widget is destroyed.
    messenger_ = ui_engine::EngineMessenger::create(
        [this](std::function<void()> job) { QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection); });
    std::vector<AssetDocument> assets;
    if (state.assets) assets = writeMedia(root / "Media");
    // The overrides take the address of the messenger's app end, so the messenger has to exist by
    // now.
    container_ = std::make_unique<providers::ProviderContainer>(executor_, overrides(root, assets));
    // Stored before the projects notifier is first read, so that the notifier starts with a
    // location inside the temporary folder.
    awaitTask(
        container_->read(persistence::projectLocationSettingsRepositoryProvider)->save((root / "Projects").string()));
    const std::string id = makeProject(root / "Projects" / "Holiday film.velmor", assets);
    auto& projects = container_->notifier(workspace::projectsProvider);
    // The notifier's own loading has to finish before a project is opened through it.
    awaitTask(projects.loadedState());
    workspace::ProjectOpenRequest request;
    request.expectedId = id;
    awaitTask(projects.open((root / "Projects" / "Holiday film.velmor").string(), std::move(request)));
    // The project is opened first even for this case, so the shot shows the state after closing a
    // project, not that of a notifier which has had none.
    if (!state.project) awaitTask(projects.closeActiveProject());
    controller_ = container_->read(features::media::mediaBrowserProvider(id));
    // The controller gets its state before the content widget is created, so the widget is built
    // over the final values. The controller belongs to this project's id.
    controller_->setGrid(state.grid);
    controller_->setResourceSection(state.section);
    controller_->setSelectedAssetId(state.selected);
    QWidget* content = nullptr;
    switch (state.view) {
      case ScreenState::View::editor:
        content = new MediaPanel(*container_, {.projectId = id}, this);
        break;
      case ScreenState::View::sidebar:
        // The sidebar gets no project id when the project was closed, which matches the notifier's
        // state.
        content = new MediaPanel(*container_,
                                 {.projectId = state.project ? std::optional(id) : std::nullopt,
                                  .showResourceSections = false,
                                  .onSelectProject = [](const workspace::RecentProject&) {}},
                                 this);
        break;
      case ScreenState::View::touch:
        content = new features::media::MediaBrowserPage(*container_, id, this);
        break;
    }
    // The host wraps whichever content was chosen, so resizeEvent has a single child to size.
    host_ = new shared::ErrorNotificationHost(content, executor_, {}, this);
  }
  // Takes things down in the reverse order of use: widgets first, as they were built over the
  // container, then the controller, then the container, and last the messenger whose app end the
  // container was given. The temporary folder and the executor are members and go after this body.
  ~MediaScreen() override {
    delete host_;
    controller_.reset();
    container_.reset();
    messenger_->shutdown();
  }

 protected:
  // There is no layout here, so without this the host would keep its initial size.
  void resizeEvent(QResizeEvent*) override { host_->setGeometry(rect()); }

 private:
  // Writes a small stand-alone file for each sample asset and returns the documents that refer to
  // them by URI. The files hold just a word of text and cannot be decoded, which is why covers,
  // waveforms and durations come from overrides().
  static std::vector<AssetDocument> writeMedia(const fs::path& folder) {
    fs::create_directories(folder);
    std::vector<AssetDocument> assets;
    for (const ShotAsset& shot : shotAssets()) {
      const fs::path file = folder / shot.name;
      // The stream is a temporary, so the file is written and closed at the end of this statement.
      std::ofstream(file) << "media";
      project::Json metadata{{"kind", shot.kind}};
      // Audio has a width of 0 and gets no size entries at all, rather than a size of 0 by 0.
      if (shot.width > 0) metadata.update({{"width", shot.width}, {"height", shot.height}});
      assets.emplace_back(shot.id, shot.name, project::AssetStorage::external, project::fileUri(file), std::nullopt,
                          metadata);
    }
    return assets;
  }

  // Extends the workspace's overrides with a database in the temporary folder, the messenger, and
  // ready answers per asset. With an empty asset list the loop adds nothing.
  std::vector<providers::Override> overrides(const fs::path& root, const std::vector<AssetDocument>& assets) {
    std::vector<providers::Override> all = workspace::projectsOverrides();
    // root is captured by value because the provider builds the database later, when this call has
    // returned.
    all.push_back(persistence::appDatabaseProvider.overrideWith([root](providers::Ref& ref) {
      auto database = std::make_shared<persistence::AppDatabase>(ref.container().executor(),
                                                                 persistence::appDatabaseFileOpener(root / "Velmor"));
      // The callback holds its own reference, so the database still exists when the container's
      // disposal closes it.
      ref.onDispose([database] { database->closeNow(); });
      return database;
    }));
    all.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&messenger_->appEnd()));
    for (std::size_t i = 0; i < assets.size(); ++i) {
      // Same index in both lists: this holds because writeMedia() keeps the order of shotAssets().
      const ShotAsset& shot = shotAssets()[i];
      const MediaAsset media{assets[i]};
      // kind is a C string, so comparing it directly would compare addresses; the view compares
      // the characters.
      if (std::string_view(shot.kind) != "audio") {
        const QByteArray bytes = coverBytes(shot);
        // The override answers for exactly this key, the asset together with the 0; a cover asked
        // for under another key is not covered by it.
        all.push_back(
            integrations::runtime::mediaCoverProvider(MediaCover{media, 0})
                .overrideWith([bytes](providers::Ref&) -> async::Task<std::optional<QByteArray>> { co_return bytes; }));
      } else {
        const auto waveform = shotWaveform(shot.seconds);
        all.push_back(integrations::runtime::mediaWaveformProvider(media).overrideWith(
            [waveform](providers::Ref&) -> async::Task<integrations::runtime::MediaWaveformRef> {
              co_return waveform;
            }));
      }
      const double seconds = shot.seconds;
      all.push_back(integrations::runtime::mediaDurationProvider(media).overrideWith(
          [seconds](providers::Ref&) -> async::Task<std::optional<double>> {
            // Images have 0 seconds and so report no duration instead of a duration of zero.
            co_return seconds > 0 ? std::optional(seconds) : std::nullopt;
          }));
    }
    return all;
  }

  // Writes a project with one empty sequence and the given assets, and returns the id that the
  // file was given. The file is closed again here because the constructor then opens the same path
  // through the projects notifier.
  std::string makeProject(const fs::path& path, const std::vector<AssetDocument>& assets) {
    fs::create_directories(path.parent_path());
    using namespace timeline;
    std::vector<TimelineDto> sequences;
    // The ids have to agree: the storyline "primary" is named as the sequence's storyline and also
    // listed, and "sequence-1" is named again in the document below.
    sequences.emplace_back(SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                           std::vector<StorylineDto>{StorylineDto(StorylineId("primary"), {}, TimeDomain::serial)},
                           std::vector<ElementDto>{});
    // Waited for by hand, since awaitTask would discard the result and the file is needed.
    auto creating = project::ProjectFile::create(
        executor_, path,
        project::TimelineDocument("timeline-1", "Timeline 1", std::move(sequences), SequenceId("sequence-1")),
        "Holiday film");
    (void)waitFor("the project file", [&] { return creating.done(); });
    std::unique_ptr<project::ProjectFile> file = creating.result();
    // One save finishes before the next begins, so the assets go in by the order of the list.
    for (const AssetDocument& asset : assets) awaitTask(file->saveAsset(asset));
    // Read while the file is still open.
    const std::string id = file->info().id;
    // Closing gives an object with isCompleted() instead of done(), so awaitTask does not fit.
    auto closing = file->close();
    (void)waitFor("the project file's close", [&] { return closing.isCompleted(); });
    return id;
  }

  // Members are destroyed from last to first. As the first one, the folder is removed after the
  // others are gone, and the executor outlives the container that refers to it.
  QTemporaryDir folder_;
  async_qt::QtExecutor executor_;
  // Not deleted here: the destructor ends it with shutdown().
  ui_engine::EngineMessenger* messenger_ = nullptr;
  std::unique_ptr<providers::ProviderContainer> container_;
  std::shared_ptr<MediaBrowserController> controller_;
  shared::ErrorNotificationHost* host_ = nullptr;
};

// Returns the first visible widget with this object name, passing over hidden ones of the same
// name, or null. Callers skip their step on null.
QWidget* keyed(QWidget& view, const QString& key) {
  for (QWidget* widget : view.findChildren<QWidget*>(key)) {
    if (widget->isVisible()) return widget;
  }
  return nullptr;
}

// The shot's window, with the frame clock that the progress bar and the menus run on.
class MediaShotRoot final : public ui::ThemeScope {
 public:
  // The clock takes its frames from this widget and is installed on it before any child is added.
  MediaShotRoot(Brightness brightness, async::Executor& executor)
      : ui::ThemeScope(
            ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, brightness)),
            executor),
        clock_(ui::widgetFrameSource(*this)) {
    ui::FrameClock::installOn(*this, clock_);
  }
  // Deletes the children while clock_ still exists. Left to QWidget's destructor they would go
  // after the members of this class, and so after the clock they run on. Direct children are
  // enough, as they delete their own.
  ~MediaShotRoot() override {
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
  }

 private:
  ui::FrameClock clock_;
};

using Step = std::function<void(QWidget&)>;

// Makes a shot from a state and an optional step. The tour calls the first function to build the
// view, shows it, and then calls the second, which sizes the screen, lets it settle and applies
// the step. Both capture by value because they run long after this call.
Shot mediaShot(const std::string& name, QSize size, Brightness brightness, ScreenState state, Step step = {}) {
  return Shot{name, size,
              [brightness, state](TourContext& tour) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<MediaShotRoot>(brightness, *tour.executor);
                auto* screen = new MediaScreen(state, root.get());
                // The name is how the second function finds the screen again, since it receives
                // just the root.
                screen->setObjectName(QStringLiteral("media-screen"));
                return root;
              },
              [size, step](QWidget& view) {
                if (auto* screen = view.findChild<QWidget*>(QStringLiteral("media-screen")))
                  screen->setGeometry(QRect(QPoint(), size));
                (void)settle(view, "the pane");
                // In the application the pane is not the window's first field: nothing has the focus.
                if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
                // The step comes after the pane has settled, so the widgets it looks for are
                // there; a shot without a step passes an empty function.
                if (step) step(view);
                (void)settle(view, "the pane's state");
              }};
}

}  // namespace
}  // namespace media_shots

void addMediaShots(std::vector<Shot>& shots) {
  using namespace media_shots;
  const QSize pane(400, 640);
  shots.push_back(mediaShot("media-grid-light", pane, Brightness::light, {}));
  shots.push_back(mediaShot("media-grid-dark", pane, Brightness::dark, {}));
  // The width becomes part of the name, giving media-list-239 and so on, so the three files stay
  // apart.
  for (const int width : {239, 480, 640}) {
    shots.push_back(
        mediaShot("media-list-" + std::to_string(width), QSize(width, 520), Brightness::light, {.grid = false}));
  }
  shots.push_back(mediaShot("media-empty-hint", QSize(400, 360), Brightness::light, {.assets = false}));
  shots.push_back(mediaShot("media-narrow-menu", QSize(320, 560), Brightness::light, {}, [](QWidget& view) {
    if (QWidget* button = keyed(view, QStringLiteral("media-category-button"))) {
      QTest::mouseClick(button, Qt::LeftButton);
    }
  }));
  shots.push_back(mediaShot("media-drop-overlay", pane, Brightness::dark, {}, [](QWidget& view) {
    // A file drag over the pane, as the window plug-in reports it, is not available to the tour:
    // the overlay is shown as the pane shows it then.
    if (QWidget* overlay = view.findChild<QWidget*>(QStringLiteral("media-drop-highlight"))) {
      // Raised as well as shown, so that sibling widgets do not cover it.
      overlay->show();
      overlay->raise();
    }
  }));
  shots.push_back(mediaShot("media-tile-hover", pane, Brightness::light, {}, [](QWidget& view) {
    if (QWidget* frame = keyed(view, QStringLiteral("media-asset-city"))) {
      QTest::mouseMove(frame, frame->rect().center());
      // The enter event is sent by hand as well, so the hover does not hang on the window system
      // delivering one.
      QEnterEvent enter(frame->rect().center(), frame->rect().center(), frame->mapToGlobal(frame->rect().center()));
      QApplication::sendEvent(frame, &enter);
    }
  }));
  // Clearing project has two effects: the notifier's project is closed and the panel gets no id.
  shots.push_back(mediaShot("media-sidebar-no-project", QSize(320, 420), Brightness::light,
                            {.view = ScreenState::View::sidebar, .project = false}));
  shots.push_back(
      mediaShot("media-stickers", QSize(400, 420), Brightness::dark, {.section = ResourceSection::stickers}));
  shots.push_back(
      mediaShot("media-touch-browser", QSize(390, 760), Brightness::light, {.view = ScreenState::View::touch}));
}

}  // namespace velmor::screenshots
