#pragma once
// What the application's tests share: the one application object, an app host over a given
// messenger and view (frames end when the test says so), a temporary folder that holds the
// settings file and the diagnostics store, and the scope's overrides for that settings file.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_ui_engine/app_host.hpp>

namespace velmor::app::testing {

// The process's application (offscreen, the plug-in tests' 1.5 scale).
void ensureApplication();
// The first member of a fixture that holds widgets.
struct ApplicationFirst {
  ApplicationFirst() { ensureApplication(); }
};

class TestAppHost final : public ui_engine::AppHost {
 public:
  TestAppHost(ui_engine::BinaryMessenger& messenger, QWidget* view) : messenger_(messenger), view_(view) {}

  QWidget* viewWidget() noexcept override { return view_; }
  ui_engine::BinaryMessenger& messenger() noexcept override { return messenger_; }
  void addPostFrameCallback(std::function<void()> callback) override { callbacks_.push_back(std::move(callback)); }
  void scheduleFrame() override { ++frameRequests; }
  void setFrameTimingsCallback(std::function<void(const ui_engine::FrameTiming&)>) override {}
  void reportError(const ui_engine::ErrorReport& report) override {
    if (reporter_) reporter_(report);
  }
  ErrorReporter setErrorReporter(ErrorReporter reporter) override {
    return std::exchange(reporter_, std::move(reporter));
  }
  void setExitHandler(ExitHandler handler) override { exit_ = std::move(handler); }

  // Ends one frame: the callbacks registered before it run.
  void pumpFrame();
  // Asks the application to get ready to exit; the flag turns true when it answers.
  std::shared_ptr<bool> requestExit();

  int frameRequests = 0;

 private:
  ui_engine::BinaryMessenger& messenger_;
  QWidget* view_;
  std::vector<std::function<void()>> callbacks_;
  ErrorReporter reporter_;
  ExitHandler exit_;
};

class AppTestFolder {
 public:
  // Also points XDG_DATA_HOME at it, for the diagnostics the entry opens.
  AppTestFolder();
  ~AppTestFolder();
  AppTestFolder(const AppTestFolder&) = delete;
  AppTestFolder& operator=(const AppTestFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return folder_.path(); }

  // The settings database over <folder>/settings/app.sqlite.
  [[nodiscard]] providers::Override settingsDatabase() const;
  // "component/operation/level" of every record the diagnostics wrote so far.
  [[nodiscard]] std::vector<std::string> diagnosticRecords(const std::function<void()>& settle) const;

 private:
  test_folder::TemporaryFolder folder_{"velmor-app"};
};

}  // namespace velmor::app::testing
