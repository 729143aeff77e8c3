#pragma once
// The update state the settings page shows, and its update actions.
//
// `UpdateController` starts the update bridge when nothing else has, reads the status once and
// then follows the bridge's status events; a status read while an event arrived gives way to that
// event (the generation counter). Reading never fails the provider: any failure gives the
// unavailable status. Every action runs as the settings operation "updates" (one at a time; its
// failures are recorded and shown by the row) and ends by reading the status again. `install`
// keeps the provider alive until it ends, also when the page closes.

#include <memory>

#include <pramol/update_status.hpp>

#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::settings {

using UpdateStatusValue = providers::AsyncValue<pramol::UpdateStatus>;

class UpdateController final : public providers::Notifier<UpdateStatusValue> {
 public:
  UpdateStatusValue build(providers::Ref& ref) override;

  [[nodiscard]] async::Task<void> check();
  [[nodiscard]] async::Task<void> download();
  [[nodiscard]] async::Task<void> setAutomaticChecks(bool enabled);
  [[nodiscard]] async::Task<void> install();

  // Configured false, nothing to check, every text empty, idle.
  [[nodiscard]] static pramol::UpdateStatus unavailableStatus() { return {}; }

  struct Shared;
  enum class Action { check, download, automaticChecks };

 private:
  [[nodiscard]] async::Task<void> run(Action action, bool enabled);

  providers::ProviderContainer* container_ = nullptr;
  providers::AliveToken token_;
  std::shared_ptr<Shared> shared_;
};

// Auto-disposed: alive while a row watches it or an install holds it.
extern const providers::NotifierProvider<UpdateController> updateControllerProvider;

}  // namespace velmor::features::settings
