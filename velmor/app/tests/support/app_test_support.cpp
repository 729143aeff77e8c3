/*
 * Implements the shared test helpers: a host whose frames and exit requests the test triggers by
 * hand, and a temporary folder that receives settings and diagnostics. Creating the folder object
 * redirects the data directory, so it has to exist before the application opens its diagnostics.
 */
#include "app_test_support.hpp"

#include <cstdlib>
#include <fstream>

#include <velmor/persistence/app_database.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_base/json.hpp>
#include <velmor_plugin_test/plugin_host.hpp>

namespace velmor::app::testing {

namespace fs = std::filesystem;

void ensureApplication() { (void)plugin_testing::scaledApplication(); }

void TestAppHost::pumpFrame() {
  // The list is emptied before it runs, so a callback that registers another one defers it to the
  // next frame.
  auto callbacks = std::exchange(callbacks_, {});
  for (auto& callback : callbacks) callback();
}

std::shared_ptr<bool> TestAppHost::requestExit() {
  auto answered = std::make_shared<bool>(false);
  // With no handler there is nothing to wait for, so the request counts as answered.
  if (!exit_) {
    *answered = true;
    return answered;
  }
  exit_([answered] { *answered = true; });
  return answered;
}

AppTestFolder::AppTestFolder() { ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1); }

// The body runs before the folder member is destroyed, so the diagnostics instance is reset first.
AppTestFolder::~AppTestFolder() { diagnostics::AppDiagnostics::resetInstance(); }

providers::Override AppTestFolder::settingsDatabase() const {
  const fs::path folder = folder_ / "settings";
  return persistence::appDatabaseProvider.overrideWith([folder](providers::Ref& ref) {
    auto database = std::make_shared<persistence::AppDatabase>(ref.container().executor(),
                                                               persistence::appDatabaseFileOpener(folder));
    ref.onDispose([database] { database->closeNow(); });
    return database;
  });
}

std::vector<std::string> AppTestFolder::diagnosticRecords(const std::function<void()>& settle) const {
  std::vector<std::string> records;
  auto diagnostics = diagnostics::AppDiagnostics::instance();
  if (!diagnostics) return records;
  // The caller's settle function must advance the flush, otherwise the loop does not end.
  auto flushed = diagnostics->store().flush();
  while (!flushed.isCompleted()) settle();
  std::ifstream in(diagnostics->store().folder() / "events-0.jsonl");
  for (std::string line; std::getline(in, line);) {
    const auto record = nlohmann::json::parse(line);
    records.push_back(record.value("component", "") + "/" + record.value("operation", "") + "/" +
                      record.value("level", ""));
  }
  return records;
}

}  // namespace velmor::app::testing
