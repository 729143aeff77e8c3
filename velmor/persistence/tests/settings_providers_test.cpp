/*
 * Reads three settings repositories and the database from one provider container, saves through
 * them, and checks that a single database was built for all of them. The database provider is
 * overridden to use a file in a temporary folder and the credential store to stay in memory.
 * Destroying the container closes the database, after which a second one on the same file must
 * find the saved language.
 */
#include <velmor/persistence/settings/settings_providers.hpp>

#include <fixture/settings_test_support.hpp>

namespace velmor::persistence {
namespace {

using testing::awaitTask;

TEST(SettingsProvidersTest, EveryRepositoryWorksOnTheOneDatabaseOfTheContainer) {
  testing::SettingsTemporaryFolder folder;
  async::ManualExecutor executor;
  auto store = std::make_shared<testing::MemoryCredentialStore>();
  int databasesBuilt = 0;
  {
    // The block bounds the container's life: its end runs the dispose callback, and the reopening
    // below depends on that.
    providers::ProviderContainer container(executor, {appDatabaseProvider.overrideWith([&](providers::Ref& ref) {
                                                        ++databasesBuilt;
                                                        auto database = std::make_shared<AppDatabase>(
                                                            ref.container().executor(),
                                                            appDatabaseFileOpener(folder.path() / "Velmor"));
                                                        // The callback holds a shared pointer, so the
                                                        // database is still alive when the container closes
                                                        // it.
                                                        ref.onDispose([database] { database->closeNow(); });
                                                        return database;
                                                      }),
                                                      credentialStoreProvider.overrideWithValue(store)});
    awaitTask(executor, container.read(mcpSettingsRepositoryProvider)->save({true, 47831, std::string(44, 't')}));
    awaitTask(executor, container.read(languageSettingsRepositoryProvider)->save(AppLanguage::japanese));
    awaitTask(executor, container.read(workspaceViewSettingsRepositoryProvider)
                            ->save({false, settings::WorkspaceMode::cut, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(awaitTask(executor, container.read(languageSettingsRepositoryProvider)->load()), AppLanguage::japanese);
    EXPECT_EQ(awaitTask(executor, container.read(workspaceViewSettingsRepositoryProvider)->load()).mode,
              settings::WorkspaceMode::cut);
    // Of the three saves, just the MCP one puts something in the credential store: its token.
    EXPECT_EQ(store->entries.size(), 1u);
    EXPECT_EQ(container.read(appDatabaseProvider).get(), container.read(appDatabaseProvider).get());
  }
  EXPECT_EQ(databasesBuilt, 1);
  // The container closed the connection: the file opens again, with what was written.
  AppDatabase reopened(executor, appDatabaseFileOpener(folder.path() / "Velmor"));
  // Built directly on the new database, without a container, so the value can come from nowhere
  // but the file.
  DatabaseLanguageSettingsRepository language(reopened);
  EXPECT_EQ(awaitTask(executor, language.load()), AppLanguage::japanese);
}

}  // namespace
}  // namespace velmor::persistence
