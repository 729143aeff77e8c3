/*
 * Drives the two storage-location fields the way a user would, and checks the cut that shortens
 * long paths in the middle. LocationFixture replaces the settings repositories and the project
 * folder check in the provider container, so a folder goes from the database, or from a default
 * below the fixture's Documents folder, into provider state and on into the widgets. The file
 * system under the project check can be told to fail or to wait, which makes the error and busy
 * states observable. State and widgets follow a click with a delay, so the tests spin until a
 * condition holds before they compare. The last two tests cover the ellipsis itself.
 */
#include <velmor/features/settings/location_settings.hpp>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <gtest/gtest.h>

#include "support/folder_dialogs.hpp"
#include "support/settings_page_fixture.hpp"
#include <velmor/features/settings/location_fields.hpp>
#include <velmor/features/settings/middle_ellipsis_text.hpp>
#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>

namespace velmor::features::settings {
namespace {

namespace fs = std::filesystem;
using testing::SettingsPageFixture;
using testing::spinSettingsUntil;

// The real file system, but a path below `offline` cannot be reached (as a removed disk), and
// while `hold` is set every check waits.
class OfflineFileSystem final : public workspace::LocationFileSystem {
 public:
  // The wait comes first, so `offline` is read after the release and a test may change it while a
  // check is held. The wait blocks the calling thread, so checks must run on a different thread
  // from the test, which is the one that clears `hold`.
  workspace::EntryKind entryKind(const fs::path& path, bool followLinks) const override {
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Paths are compared as text, and an empty root would match every path, so `offlineRoot` has
    // to be set before `offline`.
    if (offline.load() && path.string().starts_with(offlineRoot.string())) {
      // Throwing, rather than returning a kind, is what lets the page tell an unreachable folder
      // from a missing one: the folder may well exist on the real disk at this moment.
      throw fs::filesystem_error("offline", path, std::error_code(EIO, std::generic_category()));
    }
    return real->entryKind(path, followLinks);
  }
  std::uint64_t device(const fs::path& path) const override { return real->device(path); }
  void createExclusive(const fs::path& path) const override { real->createExclusive(path); }
  void remove(const fs::path& path) const override { real->remove(path); }
  void createDirectories(const fs::path& path) const override { real->createDirectories(path); }
  std::optional<fs::path> homeFolder() const override { return real->homeFolder(); }

  std::shared_ptr<const workspace::LocationFileSystem> real = workspace::systemLocationFileSystem();
  fs::path offlineRoot;
  // Atomic because the test sets the flags while a check on another thread reads them.
  mutable std::atomic<bool> offline{false};
  mutable std::atomic<bool> hold{false};
};

struct LocationFixture {
  // `f` is the first member, so it is built before `documents` and `files` exist. The overrides
  // therefore capture `this` and use those members only when they are called, and no overridden
  // provider may be read until this constructor has finished.
  LocationFixture()
      : f({persistence::projectLocationSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
             auto database = ref.watch(persistence::appDatabaseProvider);
             auto inner = std::make_shared<persistence::DatabaseProjectLocationSettingsRepository>(*database);
             return std::shared_ptr<persistence::ProjectLocationSettingsRepository>(
                 std::make_shared<persistence::DefaultingProjectLocationSettingsRepository>(
                     inner, [this] { return documents; }));
           }),
           persistence::resourceLocationSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
             auto database = ref.watch(persistence::appDatabaseProvider);
             auto inner = std::make_shared<persistence::DatabaseResourceLocationSettingsRepository>(*database);
             return std::shared_ptr<persistence::ResourceLocationSettingsRepository>(
                 std::make_shared<persistence::DefaultingResourceLocationSettingsRepository>(
                     inner, [this] { return documents; }));
           }),
           workspace::projectLocationDirectoryProvider.overrideWith([this](providers::Ref& ref) {
             // The project check gets the test's file system here. The resource field has no such
             // override, so `offline` and `hold` act on the project field's checks.
             return std::make_shared<const workspace::ProjectLocationDirectory>(ref.container().executor(), files);
           })}) {
    documents = f.folder.path() / "Documents";
    fs::create_directories(documents);
    // Only the path is set; the folder itself is not created. A test that wants it to exist after
    // the disk returns has to create it.
    files->offlineRoot = f.folder.path() / "Removable";
  }
  // Stores the project folder as the repository does, before the page opens.
  void storeProject(const fs::path& folder) {
    // Saves through the overridden provider, so the page later loads the folder by the same route
    // as one the user chose.
    auto repository = f.container->read(persistence::projectLocationSettingsRepositoryProvider);
    testing::awaitSettings(repository->save(folder.string()));
  }
  // Adding the fields to the layout makes the column their parent, so `project` and `resource` are
  // plain pointers that stay valid as long as the column does. They are null until this has run.
  void open(int width = 900) {
    auto* field = new ProjectLocationField(*f.container);
    auto* resources = new ResourceLocationField(*f.container);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->addWidget(field);
    layout->addWidget(resources);
    layout->addStretch(1);
    f.show(column, {width, 400});
    project = field;
    resource = resources;
  }
  [[nodiscard]] const LocationSettingsState& projectState() {
    return f.container->read(projectLocationSettingsProvider);
  }
  // A key without a button counts as disabled, so a positive result proves both that the button
  // exists and that it can be used.
  [[nodiscard]] bool enabled(const QString& key) {
    auto* button = f.find<QAbstractButton>(key);
    return button != nullptr && button->isEnabled();
  }
  // Waits for the end of both loading and saving. Straight after a click neither may have started
  // yet, so a test that expects a change should first wait for the change itself and then call
  // this.
  bool settledProject() {
    return spinSettingsUntil([&] { return !projectState().loading && !projectState().saving; });
  }

  SettingsPageFixture f;
  fs::path documents;
  std::shared_ptr<OfflineFileSystem> files = std::make_shared<OfflineFileSystem>();
  ProjectLocationField* project = nullptr;
  ResourceLocationField* resource = nullptr;
};

const QString kMissing = QStringLiteral("The folder does not exist. It will be created when you create a project.");
const QString kUnavailable = QStringLiteral(
    "The project save location is unavailable. Connect the disk or check the network and retry, or change the "
    "location.");

TEST(LocationFields, TheFirstRunsMissingDefaultFolderIsOnlyDescribed) {
  LocationFixture l;
  l.open();
  ASSERT_TRUE(l.settledProject());
  // Nothing was stored, so the defaulting repository supplies this path from the Documents folder.
  // The status `missing` also shows that loading did not create it.
  const fs::path expected = l.documents / "Velmor" / "Projects";
  EXPECT_EQ(l.projectState().directory, expected.string());
  EXPECT_EQ(l.projectState().status, workspace::ProjectLocationStatus::missing);
  // The text is waited for although the state has settled, since the widget may take up the new
  // state a little later.
  ASSERT_TRUE(l.f.waitForText(kMissing, l.project));
  EXPECT_EQ(l.f.find("retry-project-location"), nullptr) << "missing is no error";
  EXPECT_EQ(l.project->value()->text(), QString::fromStdString(expected.string()));
}

TEST(LocationFields, AReadyFolderShowsOnlyItsPath) {
  LocationFixture l;
  fs::create_directories(l.documents / "Films");
  l.storeProject(l.documents / "Films");
  l.open();
  ASSERT_TRUE(l.settledProject());
  EXPECT_EQ(l.projectState().status, workspace::ProjectLocationStatus::ready);
  // Comparing the whole list proves that no hint or error stands beside the title. The path is not
  // in this list; it is read through `value()` instead.
  EXPECT_EQ(l.f.texts(l.project), QStringList{QStringLiteral("Project save location")});
  EXPECT_EQ(l.f.find("retry-project-location"), nullptr);
}

TEST(LocationFields, RetryOfAnUnavailableFolderClearsTheErrorAtOnceAndChecksAgain) {
  LocationFixture l;
  const fs::path removed = l.files->offlineRoot / "Projects";
  // Created while the disk is still reachable, so that the later retry finds a ready folder and
  // not a missing one.
  fs::create_directories(removed);
  l.storeProject(removed);
  l.files->offline = true;
  l.open();
  ASSERT_TRUE(l.f.waitForText(kUnavailable, l.project));
  ASSERT_NE(l.f.find("retry-project-location"), nullptr);
  EXPECT_TRUE(l.enabled("choose-project-location"));

  l.files->offline = false;  // the disk is back
  // Held before the click, so the new check cannot finish before the busy state has been looked
  // at.
  l.files->hold = true;
  ASSERT_TRUE(l.f.click("retry-project-location"));
  // The button has to vanish while the check is still held, which proves that the error is cleared
  // by the retry itself and not by its result.
  ASSERT_TRUE(spinSettingsUntil([&] { return l.f.find("retry-project-location") == nullptr; }));
  EXPECT_FALSE(l.f.texts(l.project).contains(kUnavailable)) << "the error and Retry go together";
  EXPECT_FALSE(l.enabled("choose-project-location")) << "disabled while the check runs";
  l.files->hold = false;
  ASSERT_TRUE(l.settledProject());
  EXPECT_EQ(l.projectState().status, workspace::ProjectLocationStatus::ready);
  // Provider state is already final here; this gives the widgets time to show it.
  testing::settleSettings();
  EXPECT_EQ(l.f.texts(l.project), QStringList{QStringLiteral("Project save location")});
  EXPECT_TRUE(l.enabled("choose-project-location"));
}

TEST(LocationFields, ChoosingAProjectFolderStoresAndChecksItAndCancellingChangesNothing) {
  LocationFixture l;
  testing::FolderDialogs dialogs;
  l.open();
  ASSERT_TRUE(l.settledProject());
  const auto before = l.projectState().directory;

  // An empty path stands for a cancelled dialog.
  dialogs.choose({});
  ASSERT_TRUE(l.f.click("choose-project-location"));
  // A cancel leaves no change to wait for, so the test waits for the dialog to have been shown and
  // then lets pending work run. A wrong change would have appeared by then.
  ASSERT_TRUE(spinSettingsUntil([&] { return dialogs.shown() == 1; }));
  testing::settleSettings();
  EXPECT_EQ(l.projectState().directory, before);

  const fs::path chosen = l.documents / "Chosen";
  fs::create_directories(chosen);
  dialogs.choose(chosen);
  ASSERT_TRUE(l.f.click("choose-project-location"));
  // Waits for the new directory first: the old state was already settled, so `settledProject`
  // alone could return before the save began.
  ASSERT_TRUE(spinSettingsUntil([&] { return l.projectState().directory == chosen.string(); }));
  ASSERT_TRUE(l.settledProject());
  EXPECT_EQ(l.projectState().status, workspace::ProjectLocationStatus::ready);
  EXPECT_FALSE(l.f.texts(l.project).contains(kMissing));
  // Reads through the plain database repository, without the defaulting wrapper, so a default
  // cannot pass for a stored value.
  auto stored = testing::awaitSettings(
      persistence::DatabaseProjectLocationSettingsRepository(*l.f.container->read(persistence::appDatabaseProvider))
          .load());
  EXPECT_EQ(stored, chosen.string());
}

TEST(LocationFields, ANewResourceFolderGainsItsFoldersAndTheResourcesLoadFromIt) {
  LocationFixture l;
  testing::FolderDialogs dialogs;
  l.open();
  // Reads the provider again on each call, so the spinning conditions below see new state. Binding
  // the lambda to a const reference keeps it alive until the test ends.
  const auto& resources = [&]() -> const LocationSettingsState& {
    return l.f.container->read(resourceLocationSettingsProvider);
  };
  ASSERT_TRUE(spinSettingsUntil([&] { return !resources().loading; }));
  const fs::path old = l.documents / "Velmor" / "Resources";
  EXPECT_EQ(resources().directory, old.string());
  // A file stream does not create folders, so this relies on the load having made the default
  // resource folders already. The project default, in contrast, is left missing.
  std::ofstream(old / "Processing" / "kept.bin") << "x";

  const fs::path chosen = l.documents / "Models";
  fs::create_directories(chosen);
  dialogs.choose(chosen);
  ASSERT_TRUE(l.f.click("choose-resource-location"));
  // Both conditions are tested together, because the directory alone does not show that the save
  // has ended.
  ASSERT_TRUE(spinSettingsUntil([&] { return resources().directory == chosen.string() && !resources().saving; }));
  for (const char* sub : {"Processing", "Downloads", "Cache"}) EXPECT_TRUE(fs::is_directory(chosen / sub)) << sub;
  EXPECT_TRUE(fs::exists(old / "Processing" / "kept.bin")) << "nothing is moved";
  // The repository is loaded asynchronously: its value may be absent or hold a null pointer at
  // first, so both are ruled out before it is dereferenced below.
  ASSERT_TRUE(spinSettingsUntil([&] {
    const auto& repository = l.f.container->read(integrations::runtime::processingResourceRepositoryProvider);
    return repository.value && *repository.value != nullptr;
  }));
  const auto& repository = l.f.container->read(integrations::runtime::processingResourceRepositoryProvider);
  EXPECT_EQ((*repository.value)->processingRoot(), chosen / "Processing");
}

TEST(LocationFields, AResourceFolderThatCannotBeMadeShowsTheSaveErrorAndKeepsThePath) {
  LocationFixture l;
  testing::FolderDialogs dialogs;
  l.open();
  const auto& resources = [&]() -> const LocationSettingsState& {
    return l.f.container->read(resourceLocationSettingsProvider);
  };
  ASSERT_TRUE(spinSettingsUntil([&] { return !resources().loading; }));
  const auto before = resources().directory;
  // A file where its Processing folder would go: the resource folders cannot be made.
  const fs::path blocked = l.documents / "Blocked";
  fs::create_directories(blocked);
  // A regular file with that name makes creating the directory fail on the real file system, with
  // no need for a faked error.
  std::ofstream(blocked / "Processing") << "not a folder";
  dialogs.choose(blocked);
  ASSERT_TRUE(l.f.click("choose-resource-location"));
  ASSERT_TRUE(l.f.waitForText(QStringLiteral("Could not save the resource storage location."), l.resource));
  EXPECT_EQ(resources().directory, before);
  // The old path must stay on display as well as in the state. `before` holds a value here because
  // loading has supplied the default.
  EXPECT_EQ(l.resource->value()->text(), QString::fromStdString(*before));
}

TEST(LocationFields, AFolderDialogThatFailsShowsTheNoticeAndChangesNothing) {
  LocationFixture l;
  testing::FolderDialogs dialogs;
  // Makes the dialog end in a failure, which must lead to a notice. The cancelled dialog in the
  // earlier test leaves the state alone too, but is no failure.
  dialogs.giveRemoteLocation();
  l.open();
  ASSERT_TRUE(l.settledProject());
  const auto before = l.projectState().directory;
  ASSERT_TRUE(l.f.click("choose-project-location"));
  ASSERT_TRUE(spinSettingsUntil([&] { return l.f.host->current() != nullptr; }));
  EXPECT_EQ(l.f.host->current()->text, QStringLiteral("Could not select a directory. Check system permissions."));
  EXPECT_TRUE(l.f.host->current()->isFailure);
  EXPECT_EQ(l.projectState().directory, before);
}

// ---- the middle ellipsis ----

TEST(MiddleEllipsis, KeepsHeadAndTailAroundTheEllipsisAndFitsTheRow) {
  LocationFixture l;
  // Far longer than the control is wide, and the season numbers differ along the path, so a head
  // or tail taken from the wrong place would not match.
  QString deep = QStringLiteral("/mnt/studio-share");
  for (int i = 0; i < 20; ++i) deep += QStringLiteral("/season-%1/episode").arg(i);
  deep += QStringLiteral("/final-cut");
  fs::create_directories(l.documents / "short");
  l.open();
  ASSERT_TRUE(l.settledProject());
  MiddleEllipsisText* value = l.project->value();
  EXPECT_GT(value->width(), 200);
  EXPECT_LT(value->width(), LocationField::kControlWidth) << "the row less the button and gap";
  value->setText(deep);
  const QString shown = value->shownText();
  ASSERT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  // The index of the ellipsis is also the length of the head: everything before it must start the
  // path, and everything after it must end it.
  const qsizetype cut = shown.indexOf(QChar(0x2026));
  EXPECT_TRUE(deep.startsWith(shown.left(cut)));
  EXPECT_TRUE(deep.endsWith(shown.mid(cut + 1)));
  EXPECT_GT(cut, 4);
  EXPECT_LE(QFontMetrics(value->font()).horizontalAdvance(shown), value->width());
  // Inserts the next two characters of the path beside the ellipsis. The result must be too wide,
  // so the shown text is within two characters of the longest that fits.
  EXPECT_FALSE(fitsOneLine(shown.left(cut + 1) + deep.mid(cut, 2) + shown.mid(cut + 1), value->font(), value->width()))
      << "one more unit does not fit";

  value->setText(QStringLiteral("/srv/a"));
  EXPECT_EQ(value->shownText(), QStringLiteral("/srv/a"));
  value->setText(deep);
  // Resizing alone must cut the text anew. At 4 pixels no character of the path is kept, but the
  // ellipsis still shows that there is one.
  value->resize(4, value->height());
  EXPECT_EQ(value->shownText(), QString(QChar(0x2026)));
}

TEST(MiddleEllipsis, LaysOutAtMostOnceAndOncePerHalving) {
  // Qt needs its application object before fonts can be used, so this comes ahead of the QFont.
  testing::settingsApplication();
  const QFont font;
  for (const int length : {1, 7, 64, 255, 4096}) {
    const QString text(length, QLatin1Char('w'));
    // The widths run from one where nothing fits to one where even 4096 letters do, so both ends
    // of the search are covered.
    for (const double width : {0.0, 30.0, 200.0, 420.0, 1e6}) {
      std::size_t layouts = 0;
      (void)middleEllipsis(text, width, [&](const QString& c) { return fitsOneLine(c, font, width, &layouts); });
      // One layout for the whole text, and one for each halving of the range of lengths to keep.
      // For 7 characters that is log2(8) = 3, plus 1, so 4; for 64 it is log2(65), rounded up to
      // 7, plus 1, so 8; for 4096 it is 14.
      const auto bound = static_cast<std::size_t>(std::ceil(std::log2(length + 1.0))) + 1;
      EXPECT_LE(layouts, bound) << length << " at " << width;
    }
  }
  std::size_t layouts = 0;
  // The callback says that nothing fits, so a single call would both raise the count and risk a
  // shortened result.
  EXPECT_EQ(middleEllipsis(QStringLiteral("abc"), std::numeric_limits<double>::infinity(),
                           [&](const QString&) { return ++layouts, false; }),
            QStringLiteral("abc"));
  EXPECT_EQ(layouts, 0U) << "an unbounded width lays nothing out";
}

}  // namespace
}  // namespace velmor::features::settings
