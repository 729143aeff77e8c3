/*
 * Runs a settings action under a key and turns its outcome into state, a log record and a bool.
 * The family makes one auto-disposed member per key, build hands it the container and a token, and
 * run uses both: the container to hold the member, the token to guard later state changes.
 */
#include <velmor/settings/settings_operation.hpp>

#include <memory>
#include <utility>

#include <velmor/diagnostics/app_diagnostics.hpp>

namespace velmor::settings {

const SettingsOperationFamily settingsOperationProvider{
    "settingsOperationProvider", [](const std::string& key) {
      return std::make_unique<providers::NotifierProvider<SettingsOperation>>(
          "settingsOperationProvider", [key] { return std::make_unique<SettingsOperation>(key); },
          /*autoDispose=*/true);
    }};

SettingsOperationState SettingsOperation::build(providers::Ref& ref) {
  container_ = &ref.container();
  token_ = ref.token();
  return {};
}

async::Task<bool> SettingsOperation::run(std::function<async::Task<void>()> action) {
  if (state().isLoading) co_return false;
  const std::string key = key_;
  providers::AliveToken token = token_;
  // A watcher of our own keeps the member until the run ends, watched by a control or not.
  providers::Subscription keepAlive = container_->listen(
      settingsOperationProvider(key), [](const SettingsOperationState*, const SettingsOperationState&) {});
  // Set before the action starts, so a second run during its wait is refused.
  setState({true, nullptr, std::nullopt});
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (token.alive()) setState({});
    co_return true;
  }
  // Recorded whatever the token says; only the state change below needs a live build.
  diagnostics::AppDiagnostics::failure("settings", key, failure, std::nullopt);
  if (token.alive()) setState({false, failure, std::nullopt});
  co_return false;
}

}  // namespace velmor::settings
