#pragma once
// The one secure credential store: texts kept under keys in the desktop's Secret Service (through
// libsecret), never in a file or database of ours.
//
// Every call runs off the calling thread and resumes on the executor. Reading a key that holds
// nothing gives none; removing a missing key succeeds. A store that cannot be reached (no Secret
// Service on the session bus, a locked collection, a call taking more than 10 s) fails with
// CredentialStoreError; there is no fallback.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>

namespace velmor::credentials {

class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  static constexpr std::chrono::seconds kCallLimit{10};

  CredentialStore() = default;
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;
  virtual ~CredentialStore() = default;

  [[nodiscard]] virtual async::Task<std::optional<std::string>> read(std::string key) = 0;
  [[nodiscard]] virtual async::Task<void> write(std::string key, std::string value) = 0;
  [[nodiscard]] virtual async::Task<void> remove(std::string key) = 0;
};

// The Secret Service store; where this build has no libsecret, a store whose every call fails.
[[nodiscard]] std::shared_ptr<CredentialStore> secretServiceCredentialStore(async::Executor& executor);
// A store whose every call fails with CredentialStoreError(reason).
[[nodiscard]] std::shared_ptr<CredentialStore> unavailableCredentialStore(std::string reason);
// True when this build talks to the Secret Service.
[[nodiscard]] bool secretServiceSupported() noexcept;

}  // namespace velmor::credentials
