/*
 * Keeps credentials in the desktop's Secret Service through libsecret's blocking calls, or hands
 * out a store that fails when the build lacks libsecret. Each store method passes its texts to a
 * worker, where lookupSync, storeSync or clearSync makes the call under a CallDeadline. The
 * deadline's watchdog thread cancels a call that overruns, and fail() turns a timeout or a
 * libsecret error into the CredentialStoreError that reaches the caller through the task.
 */
#include <velmor_credentials/credential_store.hpp>

#if VELMOR_HAVE_LIBSECRET

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <libsecret/secret.h>

#include <velmor_async/worker.hpp>

namespace velmor::credentials {

namespace {

// One schema for every key: the attribute "key" names the credential.
const SecretSchema* velmorSchema() {
  static const SecretSchema schema = [] {
    // Zeroing matters: libsecret reads attributes up to the first null name, here the entry after
    // "key".
    SecretSchema s{};
    s.name = "org.velmor.Credential";
    // Without flags the schema name takes part in the match, so renaming it would hide credentials
    // stored before.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "key";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Cancels a call that has not ended within the limit; a locked collection's unlock prompt that no
// one answers would otherwise wait for ever.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::jthread([this, limit](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // Nothing notifies this wait: it ends by the stop request or the limit. False means the
      // limit passed with no stop requested, so a call that ends in time is not cancelled.
      if (!wake.wait_for(lock, stop, limit, [&] { return stop.stop_requested(); })) {
        // Set before the cancel, so that a call returning because of it already finds expired()
        // true.
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  ~CallDeadline() {
    watchdog_ = {};  // stops and joins before the cancellable goes
    g_object_unref(cancellable_);
  }

  [[nodiscard]] GCancellable* cancellable() const noexcept { return cancellable_; }
  [[nodiscard]] bool expired() const noexcept { return expired_; }

 private:
  GCancellable* cancellable_;
  std::atomic<bool> expired_{false};
  std::jthread watchdog_;
};

// Turns a failed call into the store's error; the message never holds the secret.
[[noreturn]] void fail(GError* error, const CallDeadline& deadline, const char* action) {
  // The deadline is asked first because after a cancel the GError would speak of a cancelled
  // operation, not of the time limit. error may be null here, when the limit passed just as the
  // call ended.
  std::string message = deadline.expired() ? std::string("the Secret Service did not answer within 10 s")
                                           : std::string(error != nullptr ? error->message : "unknown failure");
  if (error != nullptr) g_error_free(error);
  throw CredentialStoreError(std::string("Could not ") + action + " the credential: " + message);
}

std::optional<std::string> lookupSync(const std::string& key) {
  CallDeadline deadline(CredentialStore::kCallLimit);
  GError* error = nullptr;
  // The attribute pairs are variadic and end at the null pointer; without it libsecret would read
  // past the arguments.
  gchar* secret = secret_password_lookup_sync(velmorSchema(), deadline.cancellable(), &error, "key", key.c_str(),
                                              static_cast<char*>(nullptr));
  if (error != nullptr || deadline.expired()) {
    // fail() throws, so a secret that arrived along with the expiry must be freed here.
    if (secret != nullptr) secret_password_free(secret);
    fail(error, deadline, "read");
  }
  // Null without an error means no item matched. A stored empty text is not null and comes back as
  // an empty string.
  if (secret == nullptr) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

void storeSync(const std::string& key, const std::string& value) {
  CallDeadline deadline(CredentialStore::kCallLimit);
  GError* error = nullptr;
  // The label is for display in keyring tools; lookups go by the "key" attribute.
  const std::string label = "Velmor " + key;
  const gboolean stored =
      secret_password_store_sync(velmorSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                 deadline.cancellable(), &error, "key", key.c_str(), static_cast<char*>(nullptr));
  // An expiry counts as failure even if the item was stored at the last moment, so a failed write
  // does not prove that the old value is still there.
  if (!stored || error != nullptr || deadline.expired()) fail(error, deadline, "write");
}

void clearSync(const std::string& key) {
  CallDeadline deadline(CredentialStore::kCallLimit);
  GError* error = nullptr;
  // False without an error: there was nothing to remove, which is success.
  const gboolean removed = secret_password_clear_sync(velmorSchema(), deadline.cancellable(), &error, "key",
                                                      key.c_str(), static_cast<char*>(nullptr));
  static_cast<void>(removed);
  if (error != nullptr || deadline.expired()) fail(error, deadline, "delete");
}

// Each worker call is made before its await (g++ 12 and lambda temporaries in a co_await).
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(async::Executor& executor) : worker_(executor, "velmor-credentials") {}

  async::Task<std::optional<std::string>> read(std::string key) override {
    // The lambda owns the key, since it runs on the worker's side and not in this call.
    auto call = worker_.call([key = std::move(key)] { return lookupSync(key); });
    co_return co_await call;
  }
  async::Task<void> write(std::string key, std::string value) override {
    auto call = worker_.call([key = std::move(key), value = std::move(value)] { storeSync(key, value); });
    co_await call;
  }
  async::Task<void> remove(std::string key) override {
    auto call = worker_.call([key = std::move(key)] { clearSync(key); });
    co_await call;
  }

 private:
  async::Worker worker_;
};

}  // namespace

std::shared_ptr<CredentialStore> secretServiceCredentialStore(async::Executor& executor) {
  return std::make_shared<SecretServiceStore>(executor);
}

// Says what was built in, not whether a service answers; that shows in the calls themselves.
bool secretServiceSupported() noexcept { return true; }

}  // namespace velmor::credentials

#else

namespace velmor::credentials {

std::shared_ptr<CredentialStore> secretServiceCredentialStore(async::Executor&) {
  return unavailableCredentialStore("The credential store is unavailable: this build has no Secret Service support");
}

bool secretServiceSupported() noexcept { return false; }

}  // namespace velmor::credentials

#endif
