#pragma once
// The two folders the settings page edits: where new projects are created (with what the check
// of that folder found) and where the processing resources live. Each holder loads its folder
// when first watched and saves a chosen one; its loads, reloads and saves run one at a time
// through its own write queue, in the order asked. A load that outlives its holder stops; a save
// keeps its holder alive until it ends. A save stores the path only: nothing in the old folder
// is moved or deleted. Failures go into the state; none is logged. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor/persistence/settings/settings_repositories.hpp>
#include <velmor/persistence/settings/settings_write_queue.hpp>
#include <velmor/workspace/project_locations.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::settings {

enum class LocationSettingsError : std::uint8_t { load, save };

// Immutable by convention: a change is a copy with fields assigned.
struct LocationSettingsState {
  std::optional<std::string> directory;
  std::optional<workspace::ProjectLocationStatus> status;  // the project location only
  bool loading = true;                                     // a load runs or has not run yet
  bool saving = false;
  std::optional<LocationSettingsError> error;  // the last load's or save's failure

  friend bool operator==(const LocationSettingsState&, const LocationSettingsState&) = default;
};

class ProjectLocationSettings final : public providers::Notifier<LocationSettingsState> {
 public:
  LocationSettingsState build(providers::Ref& ref) override;
  // Loads and checks the stored folder again.
  async::Task<void> reload();
  // Stores `path`, then loads and checks it; ends normally when the save fails (error `save`).
  async::Task<void> save(std::string path);

 private:
  static async::Task<void> load(ProjectLocationSettings* self, providers::AliveToken token);
  async::Task<void> store(std::string path, providers::AliveToken token);
  void update(const providers::AliveToken& token, const std::function<void(LocationSettingsState&)>& change);

  providers::ProviderContainer* container_ = nullptr;
  providers::AliveToken token_;
  std::optional<persistence::SettingsWriteQueue> queue_;
};

class ResourceLocationSettings final : public providers::Notifier<LocationSettingsState> {
 public:
  LocationSettingsState build(providers::Ref& ref) override;
  // Makes the resource folders inside `path` and stores it; the processing resources are then
  // looked up there. Ends normally when the save fails (error `save`, the old path kept).
  async::Task<void> save(std::string path);

 private:
  static async::Task<void> load(ResourceLocationSettings* self, providers::AliveToken token);
  async::Task<void> store(std::string path, providers::AliveToken token);
  void update(const providers::AliveToken& token, const std::function<void(LocationSettingsState&)>& change);

  providers::ProviderContainer* container_ = nullptr;
  providers::AliveToken token_;
  std::optional<persistence::SettingsWriteQueue> queue_;
};

// Both disposed once nothing watches them and no save holds them.
extern const providers::NotifierProvider<ProjectLocationSettings> projectLocationSettingsProvider;
extern const providers::NotifierProvider<ResourceLocationSettings> resourceLocationSettingsProvider;

}  // namespace velmor::features::settings
