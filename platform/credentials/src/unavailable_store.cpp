/*
 * Implements the credential store interface with calls that all fail with one stored reason, so
 * that callers get a usable object and meet the failure where they await a call.
 */
#include <utility>

#include <velmor_credentials/credential_store.hpp>

namespace velmor::credentials {

namespace {

class UnavailableStore final : public CredentialStore {
 public:
  explicit UnavailableStore(std::string reason) : reason_(std::move(reason)) {}

  // Coroutines, so that the failure arrives through the task like any other.
  async::Task<std::optional<std::string>> read(std::string) override {
    throw CredentialStoreError(reason_);
    // Not reached, but a co_return is what makes this function a coroutine.
    co_return std::nullopt;
  }
  async::Task<void> write(std::string, std::string) override {
    throw CredentialStoreError(reason_);
    co_return;
  }
  async::Task<void> remove(std::string) override {
    throw CredentialStoreError(reason_);
    co_return;
  }

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<CredentialStore> unavailableCredentialStore(std::string reason) {
  return std::make_shared<UnavailableStore>(std::move(reason));
}

}  // namespace velmor::credentials
