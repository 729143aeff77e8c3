#pragma once
// What the settings page's tests share: the application, the Qt loop's executor, a settings
// database in a temporary folder, a container over it (with the test's own overrides), a root
// theme (desktop, light or dark) with a frame clock, and waiting, clicking and choosing with real
// events.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QtWidgets/QWidget>
#include <fixture/settings_test_support.hpp>

#include <velmor/shared/error_notification_host.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::settings::testing {

void settingsApplication();

// Spins the Qt loop until `done`, at most 10 s.
bool spinSettingsUntil(const std::function<bool()>& done);
// A few turns of the loop, for work that shows nothing to wait for.
void settleSettings();

// Spins the loop until the task ends and gives its result (or rethrows its failure).
template <class T>
T awaitSettings(async::Task<T> task) {
  auto future = async::SharedFuture<T>::from(std::move(task));
  if (!spinSettingsUntil([&] { return future.isCompleted(); })) throw std::runtime_error("The task did not end");
  auto awaiter = future.operator co_await();
  return awaiter.await_resume();
}

// Starts the process's private Secret Service (once) so that the credential store answers; false
// when this machine cannot run one.
bool settingsSecretService();

[[nodiscard]] ui::ThemeData settingsTheme(bool dark = false, bool desktop = true);

struct SettingsPageFixture {
  // With `manualAnimations` the root's animations (and what runs on its clock) run only when the
  // test advances `animations`.
  explicit SettingsPageFixture(std::vector<providers::Override> overrides = {}, bool dark = false, bool desktop = true,
                               bool manualAnimations = false);
  ~SettingsPageFixture();

  // The widget `view` shown in the root at `size`, under a notification host.
  void show(QWidget* view, QSize size);
  [[nodiscard]] QWidget* find(const QString& key) const;
  template <class W>
  [[nodiscard]] W* find(const QString& key) const {
    return dynamic_cast<W*>(find(key));
  }
  // The visible labels' texts below `under` (the root when null).
  [[nodiscard]] QStringList texts(const QWidget* under = nullptr) const;
  bool waitForText(const QString& text, const QWidget* under = nullptr);
  bool waitForNoText(const QString& text, const QWidget* under = nullptr);
  // Clicks the widget with the key; false when there is none.
  bool click(const QString& key);
  // Opens the select (a ui::AppSelect) and clicks the entry with `label`.
  bool choose(QWidget* select, const QString& label);
  [[nodiscard]] static QString triggerText(QWidget* select);
  // Whether a click on the select opens its menu (which is closed again): false while disabled.
  bool opens(QWidget* select);

  persistence::testing::SettingsTemporaryFolder folder;
  std::filesystem::path databaseFolder;
  async_qt::QtExecutor executor;
  async::ManualExecutor animations;
  std::unique_ptr<providers::ProviderContainer> container;
  std::unique_ptr<ui::ThemeScope> root;
  std::unique_ptr<ui::FrameClock> clock;
  shared::ErrorNotificationHost* host = nullptr;
};

}  // namespace velmor::features::settings::testing
