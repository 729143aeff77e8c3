/*
 * Gives the media tests one application with fixed fonts, a file picker that answers from a
 * script, and a fixture that runs the projects and media providers on a folder of its own. The
 * fixture writes a project file to disk first and then opens it through the projects notifier.
 * Work posted to the manual executor waits until settle() drains it or waitFor() pumps it up to a
 * condition. Widgets go under a themed root, where named() finds them.
 */
#include "media_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <kestrune/kestrune.hpp>
#include <kestrune/picked_entry.hpp>

#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/persistence/app_database.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media::testing {

namespace {

// Names just these three folders, so text widths do not change with whatever other fonts a machine
// has.
constexpr const char* kFontsConf = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/opentype/inter</dir>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>/usr/share/fonts/opentype/noto</dir>
  <alias binding="same"><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
</fontconfig>
)";

// The process id keeps test programs that run side by side out of each other's folder.
const fs::path& fontsFolder() {
  static const fs::path folder = fs::temp_directory_path() / ("velmor-media-fonts-" + std::to_string(::getpid()));
  return folder;
}

}  // namespace

QApplication& mediaApplication() {
  // Has to run before the application is made, because Qt picks its platform then. The font file
  // replaces an existing setting, while the platform is set only if the environment names none.
  static const bool pinned = [] {
    fs::create_directories(fontsFolder());
    // Registered after the first fontsFolder() call, so at exit this handler runs before the
    // static path is destroyed.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fontsFolder(), ignored);
    });
    const fs::path file = fontsFolder() / "fonts.conf";
    std::ofstream(file) << kFontsConf;
    ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return true;
  }();
  (void)pinned;
  QApplication& application = plugin_testing::scaledApplication();
  // As the application's entry does: the kit's families (Inter among them) and the icon fonts.
  static const bool registered = [] {
    ui::registerKitFonts();
    (void)ui::registerIconFonts();
    return true;
  }();
  (void)registered;
  return application;
}

void makeTone(const fs::path& file) {
  workspace::testing::copyOfMade("media_tone", "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1", file);
}

// ---- The picker ----------------------------------------------------------------------------------

struct PickerScript::Script final : kestrune::KestrunePlatform {
  // No value stands for a cancelled pick, which is also the answer until give() is called.
  std::optional<std::vector<fs::path>> files;
  int picks = 0;
  std::optional<async::Completer<>> held;
  // Counts the pick before it waits, so a test can see that the picker was opened while it is
  // held. The files are read after the wait, so give() or cancel() can still decide the answer
  // during a hold.
  async::Task<std::optional<std::vector<kestrune::PickedEntry>>> pick(kestrune::KestrunePickOptions) override {
    ++picks;
    if (held) co_await held->future();
    if (!files) co_return std::nullopt;
    ui_engine::ChannelList entries;
    for (const fs::path& file : *files) {
      entries.push_back(
          ui_engine::ChannelMap{{"path", file.string()}, {"name", file.filename().string()}, {"kind", "file"}});
    }
    co_return kestrune::decodePickedEntries(entries);
  }
  std::unique_ptr<kestrune::FileReadSession> openRead(std::string path) override {
    return std::make_unique<kestrune::FileReadSession>(std::move(path));
  }
};

PickerScript::PickerScript() : script_(std::make_shared<Script>()) { kestrune::KestrunePlatform::setInstance(script_); }
// Leaves no platform behind instead of restoring an earlier one, so two scripts must not overlap.
PickerScript::~PickerScript() { kestrune::KestrunePlatform::setInstance(nullptr); }
void PickerScript::give(std::vector<fs::path> files) { script_->files = std::move(files); }
void PickerScript::cancel() { script_->files.reset(); }
void PickerScript::hold() { script_->held.emplace(); }
void PickerScript::release() {
  if (!script_->held) return;
  // Moved out and cleared before it is completed, so code resumed by it finds no hold and may set
  // a new one.
  async::Completer<> done = std::move(*script_->held);
  script_->held.reset();
  done.complete();
}
int PickerScript::picks() const noexcept { return script_->picks; }

// ---- The fixture ---------------------------------------------------------------------------------

MediaFixture::MediaFixture(bool withClock, std::vector<providers::Override> extra, bool engine) : base(engine) {
  (void)mediaApplication();
  // Installed before the container and the widgets, so the default clock they find is the one that
  // settle() advances.
  if (withClock) {
    frames = std::make_unique<ui::ManualFrameSource>();
    clock = std::make_unique<ui::FrameClock>(*frames);
    ui::FrameClock::setDefault(clock.get());
  }
  fs::create_directories(base.folder / "settings");
  std::vector<providers::Override> overrides = workspace::projectsOverrides();
  overrides.insert(
      overrides.end(),
      {persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
         auto database = std::make_shared<persistence::AppDatabase>(
             ref.container().executor(), persistence::appDatabaseFileOpener(base.folder / "settings"));
         ref.onDispose([database] { database->closeNow(); });
         return database;
       }),
       integrations::runtime::runtimeMessengerProvider.overrideWithValue(&base.messenger->appEnd()),
       workspace::fileManagerProvider.overrideWithValue(std::static_pointer_cast<workspace::FileManager>(files))});
  overrides.insert(overrides.end(), extra.begin(), extra.end());
  container = std::make_unique<providers::ProviderContainer>(base.executor, std::move(overrides));
  // Both locations are saved before a test starts, so projects and resources belong in the
  // fixture's folder.
  base.run(container->read(persistence::projectLocationSettingsRepositoryProvider)
               ->save((base.folder / "Projects").string()));
  base.run(container->read(persistence::resourceLocationSettingsRepositoryProvider)
               ->save((base.folder / "resources").string()));
}

MediaFixture::~MediaFixture() {
  // The container goes first, then work posted by its disposal is drained, and the default clock
  // is cleared while the clock object still exists.
  container.reset();
  base.executor.runUntilIdle();
  QCoreApplication::processEvents();
  if (clock) ui::FrameClock::setDefault(nullptr);
}

// Waits for the notifier's first load and so runs the executor: even a plain read through state()
// can move pending work on.
workspace::Projects& MediaFixture::projects() {
  workspace::Projects& notifier = container->notifier(workspace::projectsProvider);
  (void)run(notifier.loadedState());
  return notifier;
}

const workspace::ProjectState& MediaFixture::state() { return *projects().current(); }

MadeProject MediaFixture::makeProject(const std::string& name, const std::vector<AssetSpec>& assets) {
  const fs::path path = base.folder / (name + ".velmor");
  const workspace::TimelineDocument timeline = workspace::testing::emptyTimeline("timeline-1", 1);
  std::unique_ptr<project::ProjectFile> file =
      base.run(project::ProjectFile::create(base.executor, path, timeline, name));
  const std::string id = file->info().id;
  for (const AssetSpec& asset : assets) {
    // The asset's own kind is written after this copy, so it wins over a kind in extra.
    project::Json metadata = asset.extra;
    metadata["kind"] = asset.kind;
    base.run(file->saveAsset(project::AssetDocument(asset.id, asset.name, project::AssetStorage::external,
                                                    project::fileUri(asset.file), std::nullopt, metadata)));
  }
  base.await(file->close());
  return {path, id};
}

bool MediaFixture::open(const MadeProject& project) {
  workspace::ProjectOpenRequest request;
  request.expectedId = project.id;
  return run(projects().open(project.path.string(), std::move(request)));
}

std::shared_ptr<MediaBrowserController> MediaFixture::controller(const std::string& projectId) {
  return container->read(mediaBrowserProvider(projectId));
}

// The condition is checked before the deadline, so one that already holds returns without pumping.
// Qt's events and up to 5 ms of executor work take turns, which leaves real time for slow work to
// arrive.
bool MediaFixture::waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents();
    (void)base.executor.runUntil(done, std::chrono::milliseconds(5));
  }
  return true;
}

void MediaFixture::settle() {
  // Quiet is judged by the executor alone, so at least four rounds run even when it is idle, to
  // give Qt's queue and the frames a chance to post work. After 50 rounds it returns anyway,
  // without a promise that all is done.
  for (int round = 0; round < 50; ++round) {
    std::size_t ran = base.executor.runUntilIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (frames) frames->pumpFrame();
    ran += base.executor.runUntilIdle();
    if (ran == 0 && round > 2) return;
  }
}

std::unique_ptr<ui::ThemeScope> themedRoot(async::Executor& executor, bool dark, QWidget* parent) {
  const ui::Brightness brightness = dark ? ui::Brightness::dark : ui::Brightness::light;
  auto root = std::make_unique<ui::ThemeScope>(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, brightness)), executor,
      parent);
  new l10n::LocalizationScope(root.get(), l10n::AppLocale("en"));
  return root;
}

// Gives null for no match and throws on a second one, so a test cannot act on the wrong widget
// unnoticed. Root itself is not looked at.
QWidget* named(const QWidget* root, const QString& name) {
  QWidget* found = nullptr;
  for (QWidget* child : root->findChildren<QWidget*>(name)) {
    if (found != nullptr) throw std::logic_error("two widgets named " + name.toStdString());
    found = child;
  }
  return found;
}

}  // namespace velmor::features::media::testing
