// Provider keys in the desktop's Secret Service: a private session bus with an unlocked keyring,
// and the same bus without one.
#include <fstream>
#include <iterator>

#include <fixture/secret_service_session.hpp>
#include <gtest/gtest.h>

#include "support/agent_test_support.hpp"
#include <velmor/integrations/agent/agent_settings_service.hpp>

namespace velmor::integrations::agent {
namespace {

// Whether any file under the folder holds the text (the database, its journal and WAL alike).
bool anyFileHolds(const std::filesystem::path& folder, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

struct SecretServiceSettings {
  explicit SecretServiceSettings(bool withKeyring) : session(withKeyring) {}
  credentials::testing::PrivateSecretSession session;
  persistence::testing::SettingsDatabaseFixture db;
  std::shared_ptr<credentials::CredentialStore> platform = credentials::secretServiceCredentialStore(db.executor);
  std::shared_ptr<persistence::AgentSettingsRepository> repository =
      std::make_shared<persistence::DatabaseAgentSettingsRepository>(*db.database);
  AgentSettingsService service{repository, std::make_shared<PlatformAgentCredentialStore>(platform)};
};

TEST(AgentCredentialsTest, ASavedKeyIsInTheSecretServiceAndInNoByteOfTheDatabase) {
  if (!credentials::testing::privateKeyringAvailable()) GTEST_SKIP() << "no libsecret, dbus-daemon or gnome-keyring";
  SecretServiceSettings s(true);
  credentials::testing::PrivateSecretSession::waitForKeyring(s.db.executor, *s.platform);
  const std::string key = "sk-velmor-secret-5f3a9c";
  const AgentSettingsState state =
      testing::awaitTask(s.db.executor, s.service.upsertProvider({}, testing::providerInput("Example", key, "p")));
  EXPECT_EQ(state.providers.at(0).credentialId, "velmor-agent-provider-p");
  EXPECT_EQ(testing::awaitTask(s.db.executor, s.platform->read("velmor-agent-provider-p")), key);
  s.db.database.reset();  // the connection closed: every page is in the files
  EXPECT_TRUE(anyFileHolds(s.db.folder.path(), "velmor-agent-provider-p")) << "the credential id is stored";
  EXPECT_FALSE(anyFileHolds(s.db.folder.path(), key));
}

TEST(AgentCredentialsTest, WithoutASecretServiceAKeyedChangeFailsAndNothingIsStored) {
  if (!credentials::testing::onPath("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  SecretServiceSettings s(false);
  EXPECT_THROW((void)testing::awaitTask(s.db.executor,
                                        s.service.upsertProvider({}, testing::providerInput("Example", "sk-1", "p"))),
               credentials::CredentialStoreError);
  const AgentSettingsState stored = testing::awaitTask(s.db.executor, s.repository->load());
  EXPECT_TRUE(stored.providers.empty());
  EXPECT_EQ(stored.revision, 0);
}

}  // namespace
}  // namespace velmor::integrations::agent
