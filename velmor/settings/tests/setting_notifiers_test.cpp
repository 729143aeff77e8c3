/*
 * Drives the setting notifiers against a real database in a temporary folder, with an executor
 * that the tests run by hand. Work stays pending until a test settles or awaits it, which lets a
 * test ask for a change while the load is still under way. Most results are checked twice, in the
 * provider's state and in the stored row.
 */
#include <velmor/settings/setting_notifiers.hpp>

#include <fixture/settings_test_support.hpp>
#include <gtest/gtest.h>

namespace velmor::settings {
namespace {

using persistence::AppDatabase;
using persistence::appDatabaseProvider;
using persistence::testing::awaitTask;

// Members are destroyed in reverse order: the container goes first and closes the database, while
// the executor and the folder still exist.
struct NotifierFixture {
  persistence::testing::SettingsTemporaryFolder folder;
  async::ManualExecutor executor;
  std::filesystem::path databaseFolder = folder.path() / "Velmor";
  // Replaces the application's database with one in the temporary folder, opened on the
  // container's executor.
  providers::ProviderContainer container{executor, {appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
                                           auto database = std::make_shared<AppDatabase>(
                                               ref.container().executor(),
                                               persistence::appDatabaseFileOpener(databaseFolder));
                                           ref.onDispose([database] { database->closeNow(); });
                                           return database;
                                         })}};

  AppearanceSettings& appearance() { return container.notifier(appearanceSettingsProvider); }
  const providers::AsyncValue<AppAppearance>& state() { return container.read(appearanceSettingsProvider); }
  void settle() {
    // The condition is never true, so this runs the executor until the 50 ms limit instead of
    // waiting for a particular result.
    executor.runUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  // The stored theme mode, or none without a row.
  std::optional<std::string> stored() {
    auto& database = *container.read(appDatabaseProvider);
    // Reads the row directly, past the notifier, so it shows what was really saved.
    auto row = awaitTask(executor, database.appearanceConfigurations().selectSingle("\"id\" = 0", {}));
    if (!row) return std::nullopt;
    return row->themeMode;
  }
};

TEST(SettingNotifiersTest, LoadsThenShowsTheStoredValue) {
  NotifierFixture f;
  // The first read builds the notifier and starts its load, which cannot finish before the
  // executor runs.
  EXPECT_TRUE(f.state().isLoading);
  auto loaded = f.appearance().loaded();
  // The future is passed as a parameter because a coroutine keeps its parameters in its frame,
  // while captures would stay in the temporary lambda.
  EXPECT_EQ(awaitTask(f.executor,
                      [](async::SharedFuture<AppAppearance> l) -> async::Task<AppAppearance> {
                        co_return co_await l;
                      }(loaded)),
            AppAppearance::system);
  f.settle();
  EXPECT_FALSE(f.state().isLoading);
  EXPECT_EQ(f.state().value, AppAppearance::system);
}

TEST(SettingNotifiersTest, AChangeDuringTheLoadWaitsAndComparesWithTheLoadedValue) {
  NotifierFixture f;
  ASSERT_TRUE(f.state().isLoading);
  // Without a row the load gives `system`, so this change equals the loaded value and ends before
  // the save.
  awaitTask(f.executor, f.appearance().setMode(AppAppearance::system));
  EXPECT_EQ(f.stored(), std::nullopt) << "the current value writes nothing";
  EXPECT_EQ(f.state().value, AppAppearance::system);

  awaitTask(f.executor, f.appearance().setMode(AppAppearance::penDark));
  EXPECT_EQ(f.stored(), "penDark");
  EXPECT_EQ(f.state().value, AppAppearance::penDark);
}

TEST(SettingNotifiersTest, QuickChangesLandInOrder) {
  NotifierFixture f;
  auto first = f.appearance().setMode(AppAppearance::penLight);
  auto second = f.appearance().setMode(AppAppearance::penDark);
  auto third = f.appearance().setMode(AppAppearance::penDark);
  // Awaiting the last change is enough, since the queue runs them in order. By then the value is
  // already penDark, so the third has nothing to save.
  awaitTask(f.executor, std::move(third));
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(second.done());
  EXPECT_EQ(f.stored(), "penDark");
  EXPECT_EQ(f.state().value, AppAppearance::penDark);

  // The other settings of the shared row are untouched.
  awaitTask(f.executor, f.container.notifier(paletteSettingsProvider).setPalette(AppPalette::violet));
  awaitTask(f.executor,
            f.container.notifier(timelineRulerSettingsProvider).setLayout(TimelineRulerTimecodeLayout::centered));
  awaitTask(f.executor, f.container.notifier(languageSettingsProvider).setLanguage(AppLanguage::korean));
  EXPECT_EQ(f.stored(), "penDark");
}

TEST(SettingNotifiersTest, ARebuiltProviderWritesNothing) {
  NotifierFixture f;
  f.settle();
  // The queued change carries the token of the current build, and nothing has run it yet.
  auto change = f.appearance().setMode(AppAppearance::penLight);
  f.container.invalidate(appearanceSettingsProvider);
  static_cast<void>(f.state());  // the rebuild ends the old notifier's build before its change runs
  // The change ends without an error: it finds its token dead and returns before it reaches the
  // repository.
  awaitTask(f.executor, std::move(change));
  EXPECT_EQ(f.stored(), std::nullopt);
  f.settle();
  EXPECT_EQ(f.state().value, AppAppearance::system);
}

TEST(SettingNotifiersTest, AChangeAfterAFailedLoadFailsWithTheLoadsError) {
  NotifierFixture f;
  // Must be in place before the first read below, which leads to the database being opened.
  persistence::testing::writeLegacyDatabase(f.databaseFolder / "app.sqlite", 6);
  static_cast<void>(f.state());
  f.settle();
  EXPECT_TRUE(f.state().hasError());
  // The change awaits the load's future, which rethrows the stored error before any save.
  EXPECT_THROW(awaitTask(f.executor, f.appearance().setMode(AppAppearance::penDark)),
               persistence::UnsupportedSchemaVersionError);
  // The failed change never reached its state update, so the load's error is still shown.
  EXPECT_TRUE(f.state().hasError());
}

}  // namespace
}  // namespace velmor::settings
