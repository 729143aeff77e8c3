#pragma once
// What the projects feature's tests share: the application on the Qt loop, a settings database,
// project and conversation folders in a temporary folder, the real projects notifier over an
// engine messenger (no engine behind it), the conversation sidebar's overrides, a desktop theme
// root with a frame clock and a notification host, and waiting with real events. The folder
// picker is the real file-access plug-in with its dialog answered by a script.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QtCore/QString>
#include <QtWidgets/QWidget>
#include <fixture/settings_test_support.hpp>

#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui_engine {
class EngineMessenger;
}

namespace velmor::features::projects::testing {

namespace fs = std::filesystem;
namespace ia = integrations::agent;

void projectsApplication();
// Spins the Qt loop until `done`, at most 20 s.
bool spinUntil(const std::function<bool()>& done);
// A few turns of the loop, for work that shows nothing to wait for.
void settle(int turns = 10);

// The visible widget of the key anywhere in the application (menus and dialogs included).
[[nodiscard]] QWidget* shown(const QString& key);
// The text of the visible label of the key, or empty.
[[nodiscard]] QString labelText(const QString& key);
// Waits for the widget of the key and clicks its centre; false when it never showed.
bool click(const QString& key);

template <class T>
T await(async::Task<T> task) {
  if (!spinUntil([&] { return task.done(); })) throw std::runtime_error("the task did not end");
  return task.result();
}

// The file-access plug-in in this process; every folder dialog goes into `folder` and accepts
// (an empty path cancels).
class FolderPicks {
 public:
  FolderPicks();
  ~FolderPicks();
  FolderPicks(const FolderPicks&) = delete;
  FolderPicks& operator=(const FolderPicks&) = delete;
  void choose(const fs::path& folder);
  [[nodiscard]] int shown() const noexcept { return *shown_; }

 private:
  plugin_testing::PluginHost host_;
  std::shared_ptr<int> shown_ = std::make_shared<int>(0);
};

struct ProjectsWorld {
  struct Options {
    std::vector<providers::Override> overrides{};
    bool dark = false;
    // The conversations' folder as stored in the settings; none: <temporary>/Conversations.
    std::optional<std::string> conversationLocation{};
  };
  ProjectsWorld() : ProjectsWorld(Options{}) {}
  explicit ProjectsWorld(Options options);
  ~ProjectsWorld();

  [[nodiscard]] fs::path projectsFolder() const { return folder.path() / "Projects"; }
  [[nodiscard]] fs::path conversationsFolder() const { return folder.path() / "Conversations"; }
  workspace::Projects& projects();
  [[nodiscard]] const workspace::ProjectState& state();
  // A new project made and opened by the projects notifier; the active project afterwards.
  workspace::RecentProject makeProject(const std::string& name);
  // A project folder made in the projects folder by the project store alone, as an earlier run
  // or another machine left it: never open in this run's workspace. Its id.
  std::string storeProject(const fs::path& folder, const std::string& name);
  // A finished conversation of the project stored through a repository of its own over the same
  // folder, `minutesAgo` before now.
  ia::ConversationMetadata storeConversation(const std::string& projectId, const std::string& title, int minutesAgo = 0,
                                             bool trashed = false);
  // A repository of the test's own over the conversations' folder, as another window would be.
  ia::ConversationRepository& seedRepository();
  // The text of the project's "state.json", or empty when there is none.
  [[nodiscard]] std::string stateFile(const std::string& projectId) const;
  // The view shown in the root at `size`, under the notification host.
  void show(QWidget* view, QSize size);
  // The notice the host shows now: its text, or empty.
  [[nodiscard]] QString notice() const;
  template <class W = QWidget>
  [[nodiscard]] W* find(const QString& key) const {
    for (W* widget : root->findChildren<W*>(key)) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }

  persistence::testing::SettingsTemporaryFolder folder;
  async_qt::QtExecutor executor;
  ui_engine::EngineMessenger* messenger;
  std::shared_ptr<persistence::testing::MemoryCredentialStore> credentials =
      std::make_shared<persistence::testing::MemoryCredentialStore>();
  std::unique_ptr<providers::ProviderContainer> container;
  std::unique_ptr<ui::ThemeScope> root;
  std::unique_ptr<ui::FrameClock> clock;
  shared::ErrorNotificationHost* host = nullptr;
  std::vector<providers::Subscription> watching;
  std::unique_ptr<ia::ConversationRepository> seed;
};

}  // namespace velmor::features::projects::testing
