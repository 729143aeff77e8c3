/*
 * Runs the credential store through whole calls, once against a working keyring and once where no
 * call can succeed. Both tests start a store on a ManualExecutor, and awaitStore drives that
 * executor until the task is done, then hands on its result or its exception.
 */
#include <velmor_credentials/credential_store.hpp>

#include <memory>
#include <string>

#include <fixture/secret_service_session.hpp>
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>

namespace velmor::credentials {
namespace {

template <class T>
T awaitStore(async::ManualExecutor& executor, async::Task<T> task) {
  // The 30 s lie well above the store's own 10 s limit, so a call that times out is seen as
  // CredentialStoreError and not as "hung".
  if (!executor.runUntil([&] { return task.done(); }, std::chrono::seconds(30))) throw std::runtime_error("hung");
  return task.result();
}

TEST(CredentialStoreTest, AKeyRoundTripsThroughTheSecretService) {
  if (!testing::privateKeyringAvailable()) GTEST_SKIP() << "no libsecret, dbus-daemon or gnome-keyring";
  testing::PrivateSecretSession session(true);
  async::ManualExecutor executor;
  auto store = secretServiceCredentialStore(executor);
  testing::PrivateSecretSession::waitForKeyring(executor, *store);
  EXPECT_EQ(awaitStore(executor, store->read("velmor-test-key")), std::nullopt);
  awaitStore(executor, store->write("velmor-test-key", "first"));
  // The second write under the same key must replace the first; the other key shows later that
  // remove takes only its own.
  awaitStore(executor, store->write("velmor-test-key", "second"));
  awaitStore(executor, store->write("velmor-other-key", "other"));
  EXPECT_EQ(awaitStore(executor, store->read("velmor-test-key")), "second");
  awaitStore(executor, store->remove("velmor-test-key"));
  EXPECT_EQ(awaitStore(executor, store->read("velmor-test-key")), std::nullopt);
  EXPECT_NO_THROW(awaitStore(executor, store->remove("velmor-test-key"))) << "removing a missing key succeeds";
  EXPECT_EQ(awaitStore(executor, store->read("velmor-other-key")), "other");
}

TEST(CredentialStoreTest, WithoutASecretServiceEveryCallFailsClearly) {
  // Declared outside the branch so that the session lasts to the end of the test. A build without
  // libsecret needs none, as its store fails without a bus.
  std::unique_ptr<testing::PrivateSecretSession> session;
  if (secretServiceSupported()) {
    if (!testing::onPath("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    session = std::make_unique<testing::PrivateSecretSession>(false);
  }
  async::ManualExecutor executor;
  auto store = secretServiceCredentialStore(executor);
  EXPECT_THROW(awaitStore(executor, store->read("velmor-test-key")), CredentialStoreError);
  EXPECT_THROW(awaitStore(executor, store->write("velmor-test-key", "value")), CredentialStoreError);
  EXPECT_THROW(awaitStore(executor, store->remove("velmor-test-key")), CredentialStoreError);
}

}  // namespace
}  // namespace velmor::credentials
