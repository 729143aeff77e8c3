// The MCP settings over a real settings database and the Secret Service of a private session bus,
// and the endpoint that follows them over real loopback sockets.
#include <velmor/integrations/mcp/mcp_settings.hpp>

#include <fstream>
#include <iterator>

#include <QTcpServer>
#include <QTcpSocket>
#include <fixture/secret_service_session.hpp>
#include <fixture/settings_test_support.hpp>
#include <gtest/gtest.h>

#include "workspace_fixture.hpp"
#include <velmor/integrations/mcp/mcp_endpoint.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_credentials/credential_store.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp {
namespace {

using testing::RawClient;

// Counts the saves that reach the real repository.
class CountingRepository final : public persistence::McpSettingsRepository {
 public:
  // The wrapper goes between the settings code and the real repository: loads pass through
  // uncounted, so `saves` tells a test whether a settings change was written at all.
  explicit CountingRepository(std::shared_ptr<persistence::McpSettingsRepository> inner) : inner_(std::move(inner)) {}
  async::Task<std::optional<McpSettingsValue>> load() override { return inner_->load(); }
  // This is a plain function, not a coroutine, so the count goes up at the call itself, before the
  // inner save has finished or failed.
  async::Task<void> save(McpSettingsValue value) override {
    ++saves;
    return inner_->save(std::move(value));
  }
  int saves = 0;

 private:
  std::shared_ptr<persistence::McpSettingsRepository> inner_;
};

// One private Secret Service for the process: the client library keeps its bus connection.
credentials::testing::PrivateSecretSession* secretService(testing::ToolLoop& loop) {
  // Runs once, with the loop of the first caller; later calls get the same pointer whatever loop
  // they pass. A null result, when no keyring is available, is kept as well, so every later test
  // skips too.
  static const std::unique_ptr<credentials::testing::PrivateSecretSession> session = [&] {
    std::unique_ptr<credentials::testing::PrivateSecretSession> started;
    if (!credentials::testing::privateKeyringAvailable()) {
      return started;
    }
    started = std::make_unique<credentials::testing::PrivateSecretSession>(true);
    const auto store = credentials::secretServiceCredentialStore(loop.executor);
    // The keyring takes a moment to claim its name on the bus.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Any read that does not throw shows the service is up; what it returns is ignored. With 50
      // tries and a 100 ms pause after each failure, the pauses come to about 5 s at most.
      try {
        (void)loop.run(store->read("velmor-probe"));
        break;
      } catch (const credentials::CredentialStoreError&) {
        // The condition is never true, so this is a 100 ms pause that keeps handling Qt events,
        // which a plain sleep would not do.
        testing::runLoopUntil([] { return false; }, std::chrono::milliseconds(100));
      }
    }
    return started;
  }();
  return session.get();
}

// One profile: the settings database in a folder and the credential store of the private bus.
struct ProfileFixture {
  // Without a store, `session` and `store` stay null; such a test must hand its own store to
  // `start`.
  explicit ProfileFixture(bool withStore = true) {
    if (!withStore) return;
    session = secretService(loop);
    if (session == nullptr) return;
    store = credentials::secretServiceCredentialStore(loop.executor);
    // The private service outlives each test, so a token left by an earlier one would make this
    // profile look used.
    loop.run(store->remove("velmor-mcp-token"));
  }

  // Each call builds a new container over the same folder and store, so calling it twice on one
  // fixture acts as an application restart. The overrides capture `this`: the fixture must outlive
  // its containers, which is why tests declare it first.
  std::unique_ptr<providers::ProviderContainer> start(std::shared_ptr<credentials::CredentialStore> with = nullptr) {
    return std::make_unique<providers::ProviderContainer>(
        loop.executor,
        std::vector<providers::Override>{
            persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
              auto database = std::make_shared<persistence::AppDatabase>(
                  ref.container().executor(), persistence::appDatabaseFileOpener(folder.path() / "Velmor"));
              // The callback holds its own shared pointer, so the database is still alive when it
              // is closed.
              ref.onDispose([database] { database->closeNow(); });
              return database;
            }),
            persistence::credentialStoreProvider.overrideWithValue(with ? with : store),
            persistence::mcpSettingsRepositoryProvider.overrideWith([this](providers::Ref& ref) {
              // Keeps the typed pointer for the test while handing out the interface. It is null
              // until the provider is first built, and each new container replaces it, so the
              // count starts again at 0.
              return std::shared_ptr<persistence::McpSettingsRepository>(
                  counting =
                      std::make_shared<CountingRepository>(std::make_shared<persistence::DatabaseMcpSettingsRepository>(
                          *ref.watch(persistence::appDatabaseProvider),
                          ref.watch(persistence::credentialStoreProvider))));
            })});
  }
  // The read comes first so that the provider is built. `ToolLoop::run` takes a task, so a small
  // coroutine awaits the shared future, and a failed load reaches the test as an exception.
  McpSettingsValue loaded(providers::ProviderContainer& container) {
    container.read(mcpSettingsProvider);
    return loop.run([](async::SharedFuture<McpSettingsValue> f) -> async::Task<McpSettingsValue> {
      co_return co_await f;
    }(container.notifier(mcpSettingsProvider).loaded()));
  }
  // Writes through the repository and not through `saveSettings`, so a test can plant a row that
  // the settings themselves would refuse.
  void storeRow(providers::ProviderContainer& container, McpSettingsValue value) {
    loop.run(container.read(persistence::mcpSettingsRepositoryProvider)->save(std::move(value)));
  }

  // Declared first and so destroyed last: the credential store below was given this loop's
  // executor.
  testing::ToolLoop loop;
  persistence::testing::SettingsTemporaryFolder folder;
  // Not owned, since the static in `secretService` owns it. Null makes REQUIRE_SECRET_SERVICE skip
  // the test.
  credentials::testing::PrivateSecretSession* session = nullptr;
  std::shared_ptr<credentials::CredentialStore> store;
  std::shared_ptr<CountingRepository> counting;
};

// Must be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it would
// leave the test running.
#define REQUIRE_SECRET_SERVICE(f) \
  if (!(f).session) GTEST_SKIP() << "no Secret Service (libsecret, dbus-daemon, gnome-keyring) here"

// A file that does not exist gives an empty string, so a missing write-ahead log adds nothing to
// the search.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(McpSettingsTest, AFreshProfileStoresTheDefaultsWithTheTokenInTheSecretService) {
  ProfileFixture f;
  REQUIRE_SECRET_SERVICE(f);
  std::string token;
  {
    auto container = f.start();
    const McpSettingsValue value = f.loaded(*container);
    EXPECT_FALSE(value.enabled);
    EXPECT_EQ(value.port, 47831);
    // An ASSERT, so that `back()` on the next line is never called on an empty token.
    ASSERT_EQ(value.token.size(), 44u);
    EXPECT_EQ(value.token.back(), '=');
    EXPECT_EQ(value.toString().find(value.token), std::string::npos);
    EXPECT_EQ(container->read(editorMcpConfigurationProvider).port, 0) << "off until enabled";
    EXPECT_EQ(container->read(editorMcpConfigurationProvider).toString().find(value.token), std::string::npos);
    token = value.token;
  }
  EXPECT_EQ(f.loop.run(f.store->read("velmor-mcp-token")), token);
  // SQLite may hold recent writes in the write-ahead log before they reach the main file, so both
  // are searched.
  const std::string database =
      fileText(f.folder.path() / "Velmor" / "app.sqlite") + fileText(f.folder.path() / "Velmor" / "app.sqlite-wal");
  EXPECT_EQ(database.find(token), std::string::npos) << "the token is not in app.sqlite";
  auto later = f.start();
  EXPECT_EQ(f.loaded(*later).token, token) << "a later start keeps the token";
  // `counting` now belongs to the second container, so zero means that loading an existing profile
  // writes nothing.
  EXPECT_EQ(f.counting->saves, 0);
}

TEST(McpSettingsTest, ChangesAreValidatedAndAnUnchangedSaveWritesNothing) {
  ProfileFixture f;
  REQUIRE_SECRET_SERVICE(f);
  auto container = f.start();
  const McpSettingsValue first = f.loaded(*container);
  McpSettings& settings = container->notifier(mcpSettingsProvider);
  // Taken after the first load, which may itself have saved the defaults.
  const int before = f.counting->saves;
  f.loop.run(settings.saveSettings(false, 47831));
  EXPECT_EQ(f.counting->saves, before) << "an unchanged save writes nothing";
  f.loop.run(settings.saveSettings(true, 6100));
  // No port is given here, so 6100 from the line before must survive, as must the token from the
  // first load.
  f.loop.run(settings.saveSettings(false));
  EXPECT_EQ(container->read(mcpSettingsProvider).value, (McpSettingsValue{false, 6100, first.token}))
      << "disabling keeps the port";
  // The two values just outside the accepted range of 1 to 65535.
  for (const std::int64_t port : {std::int64_t{0}, std::int64_t{65536}}) {
    try {
      f.loop.run(settings.saveSettings(true, port));
      ADD_FAILURE() << "port " << port << " accepted";
    } catch (const timeline::ArgumentFailure& e) {
      EXPECT_EQ(e.message(), "Invalid MCP configuration");
    }
  }
  EXPECT_EQ(container->read(mcpSettingsProvider).value->port, 6100) << "a refused change changes nothing";
}

TEST(McpSettingsTest, StoredValuesAreValidatedAndABadRowLeavesTheEndpointOff) {
  // Each refused case is one step past a single limit while the other field is valid: ports run
  // from 1 to 65535, token lengths from 32 to 1024. The accepted cases sit exactly on those
  // limits.
  const struct {
    std::int64_t port;
    std::size_t tokenLength;
    bool accepted;
  } cases[] = {{0, 44, false}, {65536, 44, false}, {6000, 31, false}, {6000, 1025, false},
               {1, 44, true},  {65535, 44, true},  {6000, 32, true},  {6000, 1024, true}};
  for (const auto& c : cases) {
    const McpSettingsValue value{true, c.port, std::string(c.tokenLength, 'k')};
    EXPECT_EQ(isAcceptableMcpToken(value.token) && value.port >= 1 && value.port <= 65535, c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW(validateMcpSettings(value)) << c.port << " " << c.tokenLength;
    } else {
      EXPECT_THROW(validateMcpSettings(value), timeline::ArgumentFailure) << c.port << " " << c.tokenLength;
    }
  }
  ProfileFixture f;
  REQUIRE_SECRET_SERVICE(f);
  {
    auto container = f.start();
    // The token is one character too short. The container ends with this block, so the next start
    // has to read the row back from storage.
    f.storeRow(*container, {true, 6000, std::string(31, 'k')});
  }
  auto container = f.start();
  EXPECT_THROW((void)f.loaded(*container), timeline::ArgumentFailure);
  EXPECT_EQ(container->read(editorMcpConfigurationProvider), EditorMcpConfiguration{});
  // The port is fine, yet the save is refused as well: the stored row that failed to load still
  // stands in the way.
  EXPECT_THROW(f.loop.run(container->notifier(mcpSettingsProvider).saveSettings(true, 6000)),
               timeline::ArgumentFailure);
}

TEST(McpSettingsTest, WithoutACredentialStoreTheSettingsFailAndTheEndpointStaysOff) {
  // Needs no Secret Service, so this test runs on machines where the others skip.
  ProfileFixture f(false);
  auto container = f.start(credentials::unavailableCredentialStore("The Secret Service is not running"));
  EXPECT_THROW((void)f.loaded(*container), credentials::CredentialStoreError);
  EXPECT_EQ(container->read(editorMcpConfigurationProvider).port, 0);
  EXPECT_TRUE(container->read(mcpSettingsProvider).hasError());
}

// A port free now on the loopback address.
std::int64_t freePort() {
  QTcpServer probe;
  // Port 0 lets the system choose. The probe stops listening when it is destroyed on return, which
  // leaves the port for the endpoint to bind.
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// The application's connection provider, as the root view declares it.
const providers::FutureProvider<std::monostate> testConnectionProvider{"applicationMcpConnectionProvider",
                                                                       applicationMcpConnection};

// Sends the token line and one request over a new connection. A line coming back counts as served;
// a close or 10 s of silence does not.
bool servedWithToken(std::int64_t port, const std::string& token) {
  RawClient client(static_cast<std::uint16_t>(port));
  client.write(QByteArray::fromStdString(token + "\n" + testing::requestLine(1, "tools/list")));
  return client.readLine().has_value();
}

TEST(McpEndpointTest, TheConnectionFollowsTheSettingsClosingRebindingAndKeepingTheToken) {
  ProfileFixture f;
  REQUIRE_SECRET_SERVICE(f);
  auto container = f.start();
  const std::string token = f.loaded(*container).token;
  // The selector always gives 0, so there is no change to report; the subscription is there to
  // keep the connection provider in use while the settings change.
  providers::Subscription kept =
      container->listenSelect(testConnectionProvider, [](const auto&) { return 0; }, [](const int&) {});
  const auto endpoint = container->read(detail::editorMcpEndpointProvider);
  // The bridge follows a save with some delay, so this waits. Comparing the port tells a new
  // bridge from the old one still in place.
  const auto listeningOn = [&](std::int64_t port) {
    return testing::runLoopUntil([&] { return endpoint->bridge() && endpoint->bridge()->port() == port; });
  };
  McpSettings& settings = container->notifier(mcpSettingsProvider);

  const std::int64_t first = freePort();
  f.loop.run(settings.saveSettings(true, first));
  ASSERT_TRUE(listeningOn(first));
  // Stays open after sending only its token, so there is a live connection for the disabling below
  // to close.
  RawClient connected(static_cast<std::uint16_t>(first));
  connected.write(QByteArray::fromStdString(token + "\n"));
  EXPECT_TRUE(servedWithToken(first, token));

  f.loop.run(settings.saveSettings(false));
  EXPECT_TRUE(testing::runLoopUntil([&] { return endpoint->bridge() == nullptr; }));
  EXPECT_TRUE(connected.waitClosed()) << "disabling closes every connection";
  RawClient refused(static_cast<std::uint16_t>(first));
  EXPECT_FALSE(refused.connected()) << "and the listener";

  f.loop.run(settings.saveSettings(true));
  ASSERT_TRUE(listeningOn(first)) << "enabling binds anew";
  RawClient held(static_cast<std::uint16_t>(first));
  held.write(QByteArray::fromStdString(token + "\n"));
  // Asked for while the first port is still bound, so the system gives a different one.
  const std::int64_t second = freePort();
  f.loop.run(settings.saveSettings(true, second));
  ASSERT_TRUE(listeningOn(second));
  EXPECT_TRUE(held.waitClosed()) << "a port change destroys the old port's connections";
  EXPECT_TRUE(servedWithToken(second, token)) << "the new port takes the same token";
  kept.close();
  // Runs the stop to its end while the container and the loop still exist.
  f.loop.run(container->read(detail::editorMcpEndpointProvider)->stop());
}

}  // namespace
}  // namespace velmor::integrations::mcp
