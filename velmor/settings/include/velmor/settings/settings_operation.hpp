#pragma once
// A named settings action: whether one of that name is running (its control is then disabled),
// whether the last one failed (its control shows its failure text), and the record of every
// failure in the diagnostics log, component "settings", operation the key.
//
// One member per key; members are disposed once nothing watches them and no run holds them, so a
// later watch starts again from done. A run holds its member alive until it ends, so closing the
// page does not cancel it and its failure is still recorded.

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::settings {

// done (the initial state, and after a success), loading (a run is under way), or error.
struct SettingsOperationState {
  bool isLoading = false;
  std::exception_ptr error;
  std::optional<std::string> stackTrace;

  [[nodiscard]] bool isDone() const noexcept { return !isLoading && error == nullptr; }
  [[nodiscard]] bool hasError() const noexcept { return error != nullptr; }
  friend bool operator==(const SettingsOperationState&, const SettingsOperationState&) = default;
};

class SettingsOperation final : public providers::Notifier<SettingsOperationState> {
 public:
  explicit SettingsOperation(std::string key) : key_(std::move(key)) {}

  SettingsOperationState build(providers::Ref& ref) override;

  // True when the action finished; false when a run of this key was under way (the action is not
  // run) or the action failed. Never fails itself.
  async::Task<bool> run(std::function<async::Task<void>()> action);

  [[nodiscard]] const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
  providers::ProviderContainer* container_ = nullptr;
  providers::AliveToken token_;
};

using SettingsOperationFamily = providers::Family<std::string, providers::NotifierProvider<SettingsOperation>>;
// Auto-disposed; a member describes itself as "settingsOperationProvider(<key>)".
extern const SettingsOperationFamily settingsOperationProvider;

}  // namespace velmor::settings
