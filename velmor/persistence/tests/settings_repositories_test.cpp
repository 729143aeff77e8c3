/*
 * Saves and loads settings through repositories over a real SQLite file, and uses direct SQL to
 * plant rows or to see what was stored. The plain repositories share one database; the MCP one
 * also splits its value between a row and a credential store, and the location ones wrap an inner
 * repository to fill in defaults. Failure cases check that a refused save or load leaves the
 * earlier data in place. The last test runs the write queue alone on a manual executor.
 */
#include <velmor/persistence/settings/settings_repositories.hpp>

#include <vector>

#include <fixture/settings_test_support.hpp>

#include <velmor/persistence/settings/settings_write_queue.hpp>

namespace velmor::persistence {
namespace {

using testing::awaitTask;
using testing::SettingsDatabaseFixture;

// The base constructor has built the database before these members are initialised from it, and
// they are destroyed before the base resets it. The store must stay declared above the MCP
// repository, whose initialiser reads it.
struct RepositoriesFixture : SettingsDatabaseFixture {
  DatabaseAppearanceSettingsRepository appearance{*database};
  DatabasePaletteSettingsRepository palette{*database};
  DatabaseLanguageSettingsRepository language{*database};
  DatabaseTimelineRulerSettingsRepository ruler{*database};
  DatabaseAgentSettingsRepository agent{*database};
  DatabaseConversationLocationSettingsRepository conversations{*database};
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
  DatabaseMcpSettingsRepository mcp{*database, store};

  template <class T>
  T wait(async::Task<T> task) {
    return awaitTask(executor, std::move(task));
  }
  // A column that isn't text makes std::get throw, so a NULL can't pass for an empty string.
  std::string text(const std::string& query) { return std::get<std::string>(value(query)); }
};

TEST(SettingsRepositoriesTest, AnEmptyDatabaseLoadsTheDefaults) {
  RepositoriesFixture f;
  EXPECT_EQ(f.wait(f.appearance.load()), AppAppearance::system);
  EXPECT_EQ(f.wait(f.palette.load()), AppPalette::graphite);
  EXPECT_EQ(f.wait(f.language.load()), AppLanguage::system);
  EXPECT_EQ(f.wait(f.ruler.load()), TimelineRulerTimecodeLayout::inline_);
  // The MCP and conversation settings have no default value: a missing row loads as nullopt, so
  // callers must handle absence.
  EXPECT_EQ(f.wait(f.mcp.load()), std::nullopt);
  EXPECT_EQ(f.wait(f.agent.load()), AgentSettingsState{});
  EXPECT_EQ(f.wait(f.conversations.load()), std::nullopt);
}

// Palette, appearance and ruler layout sit in one row, so a save may change just its own column.
// Here teal is saved first and must survive the two later saves; writing the whole row from
// defaults would lose it.
TEST(SettingsRepositoriesTest, TheAppearanceRowIsSharedColumnByColumn) {
  RepositoriesFixture f;
  f.wait(f.palette.save(AppPalette::teal));
  EXPECT_EQ(f.wait(f.appearance.load()), AppAppearance::system) << "a first palette save stores the system mode";
  f.wait(f.appearance.save(AppAppearance::penDark));
  f.wait(f.ruler.save(TimelineRulerTimecodeLayout::overlay));
  EXPECT_EQ(f.wait(f.appearance.load()), AppAppearance::penDark);
  EXPECT_EQ(f.wait(f.palette.load()), AppPalette::teal);
  EXPECT_EQ(f.wait(f.ruler.load()), TimelineRulerTimecodeLayout::overlay);
  EXPECT_EQ(f.text(R"(SELECT "palette" FROM "appearance_configurations")"), "teal");
}

TEST(SettingsRepositoriesTest, AStoredNameThatMatchesNoValueLoadsTheDefault) {
  // Names are matched exactly, with no case folding or trimming: 'Teal' loads as graphite, not
  // teal, and 'PenDark' loads as system although 'penDark' is a valid name.
  const std::vector<std::pair<std::string, std::string>> rows{{"PenDark", "Teal"}, {"", "graphite "}, {"penlight", ""}};
  for (const auto& [mode, palette] : rows) {
    RepositoriesFixture f;
    f.sql(R"(INSERT INTO "appearance_configurations" VALUES (0, ')" + mode + "', '" + palette + "', 'Inline')");
    f.sql(R"(INSERT INTO "language_configurations" VALUES (0, 'German'))");
    EXPECT_EQ(f.wait(f.appearance.load()), AppAppearance::system) << mode;
    EXPECT_EQ(f.wait(f.palette.load()), AppPalette::graphite) << palette;
    EXPECT_EQ(f.wait(f.ruler.load()), TimelineRulerTimecodeLayout::inline_);
    EXPECT_EQ(f.wait(f.language.load()), AppLanguage::system);
  }
}

// Providers built here differ in id, name and models alone, so the comparisons below turn on those
// and on what a test changes afterwards.
AgentProviderSettings provider(std::string id, std::string name, std::vector<std::string> models) {
  AgentProviderSettings p{std::move(id), std::move(name), "anthropicMessages", "https://models.test/v1", {}, {}, true};
  for (auto& model : models) p.models.push_back({std::move(model), 200000, std::nullopt});
  return p;
}

TEST(SettingsRepositoriesTest, AgentSettingsLoadProvidersByNameAndModelsById) {
  RepositoriesFixture f;
  AgentSettingsState state;
  state.enabled = true;
  // Both orders are reversed on purpose: B is saved before A, and m2 before m1. The load sorts, so
  // saved index 1 (A) comes back at index 0, and B's models come back as m1, m2.
  state.providers = {provider("b", "B", {"m2", "m1"}), provider("a", "A", {"x"})};
  state.providers[0].credentialId = "velmor-agent-provider-b";
  state.providers[1].enabled = false;
  state.selectedProviderId = "b";
  state.selectedModelId = "m2";
  state.revision = 7;
  f.wait(f.agent.save(state));

  AgentSettingsState loaded = f.wait(f.agent.load());
  ASSERT_EQ(loaded.providers.size(), 2u);
  // A has one model, so it can be compared whole; B's model order changes on the way, so it is
  // checked field by field.
  EXPECT_EQ(loaded.providers[0], state.providers[1]);
  EXPECT_EQ(loaded.providers[1].id, "b");
  ASSERT_EQ(loaded.providers[1].models.size(), 2u);
  EXPECT_EQ(loaded.providers[1].models[0].id, "m1");
  EXPECT_EQ(loaded.providers[1].models[1].id, "m2");
  EXPECT_EQ(loaded.providers[1].credentialId, "velmor-agent-provider-b");
  EXPECT_TRUE(loaded.enabled);
  EXPECT_EQ(loaded.selectedModelId, "m2");
  EXPECT_EQ(loaded.revision, 7);
}

TEST(SettingsRepositoriesTest, AFailedAgentSaveKeepsTheStateSavedBefore) {
  RepositoriesFixture f;
  AgentSettingsState before;
  before.providers = {provider("a", "A", {"m"})};
  before.revision = 1;
  f.wait(f.agent.save(before));

  AgentSettingsState twins;
  // The second provider repeats the id x under another name, so the database refuses it when the
  // first may already be written. The save has to be one transaction: without the rollback, the
  // final load would find part of the new state instead of revision 1.
  twins.providers = {provider("x", "X", {"m"}), provider("x", "Y", {"n"})};
  twins.revision = 2;
  EXPECT_THROW(f.wait(f.agent.save(twins)), sqlite::SqliteException);
  AgentSettingsState sameModelTwice;
  // The same rule one level down: a model id can't occur twice within one provider.
  sameModelTwice.providers = {provider("x", "X", {"m", "m"})};
  EXPECT_THROW(f.wait(f.agent.save(sameModelTwice)), sqlite::SqliteException);
  EXPECT_EQ(f.wait(f.agent.load()), before);
}

TEST(SettingsRepositoriesTest, TheMcpTokenLivesInTheCredentialStore) {
  RepositoriesFixture f;
  const std::string token(44, 'k');
  // The value is split on save: the flag and port go to the row, the token to the store. A load
  // has to join the two again.
  f.wait(f.mcp.save({true, 47831, token}));
  EXPECT_EQ(f.store->entries.at("velmor-mcp-token"), token);
  EXPECT_EQ(f.text(R"(SELECT "token" FROM "mcp_configurations")"), "");
  EXPECT_EQ(f.wait(f.mcp.load()), (McpSettingsValue{true, 47831, token}));
  // The text form hides the token, so printing a value doesn't reveal it.
  EXPECT_EQ(McpSettingsValue({true, 1, token}).toString(),
            "McpSettingsValue(enabled: true, port: 1, token: <redacted>)");
}

TEST(SettingsRepositoriesTest, ATokenFoundInTheDatabaseMovesToTheStore) {
  RepositoriesFixture f;
  const std::string token(44, 'o');
  // The columns are id, enabled flag, port and token, with the token still in the row. The load
  // then does more than read: it copies the token to the store and clears the column.
  f.sql(R"(INSERT INTO "mcp_configurations" VALUES (0, 1, 5000, ')" + token + "')");
  EXPECT_EQ(f.wait(f.mcp.load()), (McpSettingsValue{true, 5000, token}));
  EXPECT_EQ(f.store->entries.at("velmor-mcp-token"), token);
  EXPECT_EQ(f.text(R"(SELECT "token" FROM "mcp_configurations")"), "");
}

TEST(SettingsRepositoriesTest, WithoutAStoreMcpLoadAndSaveFailAndWriteNothing) {
  RepositoriesFixture f;
  const std::string token(44, 'o');
  f.sql(R"(INSERT INTO "mcp_configurations" VALUES (0, 0, 5000, ')" + token + "')");
  // With the store down, the load must not clear the column, since the row holds the sole copy of
  // the token. The save must reach the store before it touches the row, or port 6000 would be
  // stored beside the old token.
  f.store->available = false;
  EXPECT_THROW(f.wait(f.mcp.load()), credentials::CredentialStoreError);
  EXPECT_THROW(f.wait(f.mcp.save({true, 6000, std::string(44, 'n')})), credentials::CredentialStoreError);
  EXPECT_EQ(f.text(R"(SELECT "token" FROM "mcp_configurations")"), token) << "the row is left for a later move";
  EXPECT_EQ(std::get<std::int64_t>(f.value(R"(SELECT "port" FROM "mcp_configurations")")), 5000);
}

TEST(SettingsRepositoriesTest, ALostStoreTokenLoadsAsNothingStored) {
  RepositoriesFixture f;
  // The row is there but the store has no token for it. The load gives up the whole value instead
  // of returning a flag and port without a token.
  f.sql(R"(INSERT INTO "mcp_configurations" VALUES (0, 1, 5000, ''))");
  EXPECT_EQ(f.wait(f.mcp.load()), std::nullopt);
}

// Each defaulting repository shares its inner one with the fixture, so a test can read past the
// wrapper and see what was really stored. The lambdas capture this, which holds because the folder
// member keeps the fixture from being copied.
struct LocationFixture : RepositoriesFixture {
  testing::SettingsTemporaryFolder documents;
  std::shared_ptr<DatabaseProjectLocationSettingsRepository> projectInner =
      std::make_shared<DatabaseProjectLocationSettingsRepository>(*database);
  std::shared_ptr<DatabaseResourceLocationSettingsRepository> resourceInner =
      std::make_shared<DatabaseResourceLocationSettingsRepository>(*database);
  DefaultingProjectLocationSettingsRepository projects{projectInner, [this] { return documents.path(); }};
  DefaultingResourceLocationSettingsRepository resources{resourceInner, [this] { return documents.path(); }};
};

TEST(SettingsRepositoriesTest, ABlankProjectLocationLoadsAndStoresTheDefault) {
  for (const char* stored : {"", "   ", "\t"}) {
    // A new database for each value, because the load replaces the blank row with the default.
    LocationFixture f;
    f.sql(std::string(R"(INSERT INTO "project_location_configurations" VALUES (0, ')") + stored + "')");
    const std::string expected = (f.documents.path() / "Velmor" / "Projects").string();
    EXPECT_EQ(f.wait(f.projects.load()), expected);
    EXPECT_EQ(f.wait(f.projectInner->load()), expected) << "the default is stored";
    EXPECT_FALSE(std::filesystem::exists(expected)) << "the folder is not made here";
  }
  LocationFixture f;
  // Blank means nothing but whitespace. A path with a trailing space isn't blank, and it isn't
  // trimmed either.
  f.wait(f.projects.save("/srv/projects "));
  EXPECT_EQ(f.wait(f.projects.load()), "/srv/projects ") << "a stored path is returned as stored";
}

TEST(SettingsRepositoriesTest, TheProjectLocationTurnsEveryExceptionIntoItsOwn) {
  LocationFixture f;
  // The table is empty, so the load needs the default and calls the function that throws; the
  // runtime_error must come out as the repository's own exception type.
  DefaultingProjectLocationSettingsRepository noDocuments(
      f.projectInner, []() -> std::filesystem::path { throw std::runtime_error("no HOME"); });
  EXPECT_THROW(f.wait(noDocuments.load()), ProjectLocationUnavailableException);

  LocationFixture v6;
  // The old file must be in place before the first call on this database, because its CREATE TABLE
  // statements would fail on tables that already exist.
  testing::writeLegacyDatabase(v6.file(), 6);
  EXPECT_THROW(v6.wait(v6.projects.load()), UnsupportedSchemaVersionError) << "a state error passes as it is";
}

TEST(SettingsRepositoriesTest, TheResourceLocationMakesItsFolders) {
  LocationFixture f;
  const std::filesystem::path root = f.documents.path() / "Velmor" / "Resources";
  EXPECT_EQ(f.wait(f.resources.load()), root.string());
  for (const char* name : {"Processing", "Downloads", "Cache"}) EXPECT_TRUE(std::filesystem::is_directory(root / name));
  EXPECT_EQ(f.wait(f.resourceInner->load()), root.string());

  const std::filesystem::path custom = f.documents.path() / "custom";
  f.wait(f.resources.save(custom.string()));
  EXPECT_TRUE(std::filesystem::is_directory(custom / "Downloads"));
  // One folder is removed and updates are blocked, which separates the load's two duties: it must
  // make the missing folder again, yet any UPDATE of the stored root would abort and fail the
  // test.
  std::filesystem::remove_all(custom / "Cache");
  f.sql(
      R"(CREATE TRIGGER "no_writes" BEFORE UPDATE ON "resource_location_configurations" BEGIN SELECT RAISE(ABORT, 'written'); END)");
  EXPECT_EQ(f.wait(f.resources.load()), custom.string()) << "a stored root is not written again";
  EXPECT_TRUE(std::filesystem::is_directory(custom / "Cache"));
}

TEST(SettingsWriteQueueTest, ActionsRunInOrderAndAFailureStopsNone) {
  async::ManualExecutor executor;
  SettingsWriteQueue queue(executor);
  std::vector<int> ran;
  auto first = queue.run([&]() -> async::Task<int> {
    ran.push_back(1);
    co_return 1;
  });
  // Queued actions wait for the executor, which hasn't run yet.
  EXPECT_TRUE(ran.empty()) << "an action never starts inside run";
  auto second = queue.run([&]() -> async::Task<int> {
    ran.push_back(2);
    throw std::runtime_error("second");
    // Never reached, but a co_return makes the lambda a coroutine, so the exception ends up in its
    // task instead of leaving the call.
    co_return 0;
  });
  auto third = queue.run([&]() -> async::Task<int> {
    ran.push_back(3);
    co_return 3;
  });
  // Waiting for the last task drives all three in order. The first two have ended by then and keep
  // their result or exception until asked.
  EXPECT_EQ(awaitTask(executor, std::move(third)), 3);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(awaitTask(executor, std::move(first)), 1);
  EXPECT_THROW(awaitTask(executor, std::move(second)), std::runtime_error);
}

}  // namespace
}  // namespace velmor::persistence
