// The settings screen: its four tabs in both themes, the narrow sidebar, the workspace card, the
// provider editor with its field errors, a refused MCP port and an unreachable project folder
// with Retry. Each shot runs the real screen over a settings database in a temporary folder; the
// credential store is held in memory, as no Secret Service runs for the tour.
#include <map>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>

#include "tour.hpp"
#include "tour_wait.hpp"
#include <velmor/features/settings/agent_settings_panel.hpp>
#include <velmor/features/settings/settings_content.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/value_controls.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace settings_shots {
namespace {

using namespace velmor::ui;
using features::settings::SettingsContent;

// Entries live only as long as this object, and each screen's container is given a new one, so a
// key stored for one shot is never seen by another.
class HeldCredentials final : public credentials::CredentialStore {
 public:
  // The key is taken by value so that the coroutine keeps its own copy in its frame, whatever
  // becomes of the caller's string. A key that was never written gives nullopt, not an error.
  async::Task<std::optional<std::string>> read(std::string key) override {
    auto found = entries_.find(key);
    co_return found == entries_.end() ? std::nullopt : std::optional(found->second);
  }
  async::Task<void> write(std::string key, std::string value) override {
    // Writing a key that is already there replaces its value.
    entries_[key] = std::move(value);
    co_return;
  }
  async::Task<void> remove(std::string key) override {
    entries_.erase(key);
    co_return;
  }

 private:
  std::map<std::string, std::string> entries_;
};

// The shots fill this with designated initialisers, which C++ wants in declaration order: moving a
// field can stop them compiling.
struct ScreenState {
  int tab = features::settings::kGeneralTab;
  bool card = false;
  bool routed = false;                         // the page of the route "/settings", off the desktop
  bool providers = true;                       // two stored providers
  std::optional<std::string> projectFolder{};  // stored before the screen opens
};

// The screen with its providers over a database of its own.
class SettingsScreen final : public QWidget {
 public:
  // The order matters: the container with its overrides first, then the stored state, then the
  // widgets that read it, and last the host around them. Seeding after the content was built would
  // show the change arriving instead of a screen opened on it.
  SettingsScreen(ScreenState state, QWidget* parent) : QWidget(parent) {
    const std::filesystem::path root = folder_.path().toStdString();
    std::filesystem::create_directories(root / "Documents");
    const auto documents = root / "Documents";
    container_ = std::make_unique<providers::ProviderContainer>(
        executor_,
        std::vector<providers::Override>{
            persistence::appDatabaseProvider.overrideWith([root](providers::Ref& ref) {
              // `root` is captured by value, because the container keeps this function and may
              // call it after the constructor's locals are gone.
              auto database = std::make_shared<persistence::AppDatabase>(
                  ref.container().executor(), persistence::appDatabaseFileOpener(root / "Velmor"));
              // The callback holds a reference to the database, so it is still there to be closed
              // when the container is disposed.
              ref.onDispose([database] { database->closeNow(); });
              return database;
            }),
            persistence::credentialStoreProvider.overrideWithValue(std::make_shared<HeldCredentials>()),
            persistence::projectLocationSettingsRepositoryProvider.overrideWith([documents](providers::Ref& ref) {
              auto inner = std::make_shared<persistence::DatabaseProjectLocationSettingsRepository>(
                  *ref.watch(persistence::appDatabaseProvider));
              // The fallback folder is the temporary `Documents`, so the screen does not depend on
              // the home folder of whoever runs the tour.
              return std::shared_ptr<persistence::ProjectLocationSettingsRepository>(
                  std::make_shared<persistence::DefaultingProjectLocationSettingsRepository>(
                      inner, [documents] { return documents; }));
            }),
            persistence::resourceLocationSettingsRepositoryProvider.overrideWith([documents](providers::Ref& ref) {
              auto inner = std::make_shared<persistence::DatabaseResourceLocationSettingsRepository>(
                  *ref.watch(persistence::appDatabaseProvider));
              return std::shared_ptr<persistence::ResourceLocationSettingsRepository>(
                  std::make_shared<persistence::DefaultingResourceLocationSettingsRepository>(
                      inner, [documents] { return documents; }));
            })});
    seed(state);
    // Built in its theme, then moved under the host.
    QWidget* content = nullptr;
    // A routed page takes only the tab from the state; `card` has no effect there.
    if (state.routed) {
      content = new features::settings::SettingsPage(*container_, state.tab, [] {}, /*desktop=*/false, this);
    } else {
      // Only the card gets a back callback, one that does nothing. Otherwise `onBack` is an empty
      // function, which the content can tell apart from a callback that was set.
      content = new SettingsContent(*container_,
                                    {.initialTab = state.tab,
                                     .request = 0,
                                     .card = state.card,
                                     .onBack = state.card ? [] {} : std::function<void()>()},
                                    this);
    }
    host_ = new shared::ErrorNotificationHost(content, executor_, {}, this);
  }
  // The widgets go before the container they were built on. Left to QWidget's own destructor, they
  // would be deleted only after this class's members, the container included, were gone.
  ~SettingsScreen() override {
    delete host_;
    container_.reset();
  }

  [[nodiscard]] providers::ProviderContainer& container() { return *container_; }

 protected:
  // The screen has no layout, so this is what gives the host its size. `host_` is set by the end
  // of the constructor, before the shot sets the geometry.
  void resizeEvent(QResizeEvent*) override { host_->setGeometry(rect()); }

 private:
  template <class T>
  void await(async::Task<T> task) {
    // The task is turned into a future that can be polled while `waitFor` runs. What the wait
    // returns is dropped, so the setup goes on either way.
    auto future = async::SharedFuture<T>::from(std::move(task));
    (void)waitFor("a task of the settings' setup", [&] { return future.isCompleted(); });
  }
  // Goes through the same repository and notifier as the screen, so the values reach the database
  // by the usual path.
  void seed(const ScreenState& state) {
    if (state.projectFolder)
      await(container_->read(persistence::projectLocationSettingsRepositoryProvider)->save(*state.projectFolder));
    // The folder is saved before this return, so a state can have a project folder and no
    // providers, as the retry shot does.
    if (!state.providers) return;
    auto& agent = container_->notifier(integrations::agent::agentSettingsProvider);
    using integrations::agent::AgentApiType;
    // The two providers differ in their optional parts: this one has a leading string and a last
    // number for each model, the local one passes nullopt for both.
    await(agent.upsertProvider({std::string("sk-shots"),
                                AgentApiType::anthropicMessages,
                                "https://api.anthropic.com/v1",
                                std::nullopt,
                                {{"claude-sonnet", 200000, 8192}, {"claude-haiku", 200000, 4096}},
                                "Anthropic"}));
    await(agent.upsertProvider({std::nullopt,
                                AgentApiType::openAiChatCompletions,
                                "http://127.0.0.1:11434/v1",
                                std::nullopt,
                                {{"llama3.1:8b", 32768, std::nullopt}},
                                "Local models"}));
  }

  // Members are destroyed in reverse order, so the temporary folder is removed last, after the
  // container and its database are done with it.
  QTemporaryDir folder_;
  async_qt::QtExecutor executor_;
  std::unique_ptr<providers::ProviderContainer> container_;
  shared::ErrorNotificationHost* host_ = nullptr;
};

// Finds a widget by object name at any depth. Several may share a name, for example on pages that
// are hidden, so the first visible one is taken; nullptr when there is none.
QWidget* keyed(QWidget& view, const QString& key) {
  for (QWidget* widget : view.findChildren<QWidget*>(key)) {
    if (widget->isVisible()) return widget;
  }
  return nullptr;
}

// Does nothing when the key has no visible widget, so a renamed key shows up as a wrong picture
// and not as a failure here.
void click(QWidget& view, const QString& key) {
  if (QWidget* target = keyed(view, key)) QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
}

void type(QWidget& view, const QString& key, const QString& text) {
  auto* field = dynamic_cast<AppTextField*>(keyed(view, key));
  if (field == nullptr) return;
  QTest::mouseClick(field->lineEdit(), Qt::LeftButton);
  // Selecting everything first makes the typed text replace the old: a field holding 8000 ends as
  // 70000, not as 800070000.
  QTest::keyClick(field->lineEdit(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field->lineEdit(), text);
}

using StateStep = std::function<void(QWidget&, TourContext&)>;

// The setup callback is handed only the view, while a step also needs the tour's context. Both
// callbacks therefore share one slot, which the build fills; the build has to run first, or
// `**context` would follow a null pointer.
Shot settingsShot(const std::string& name, QSize size, Brightness brightness, ScreenState state, StateStep step = {}) {
  auto context = std::make_shared<TourContext*>(nullptr);
  return Shot{name, size,
              [brightness, state, context](TourContext& tour) -> std::unique_ptr<QWidget> {
                *context = &tour;
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)),
                    *tour.executor);
                auto* screen = new SettingsScreen(state, root.get());
                // The class declares no meta-object of its own, so the setup finds it by this name
                // and not by its type.
                screen->setObjectName(QStringLiteral("settings-screen"));
                return root;
              },
              [size, step, context](QWidget& view) {
                // Nothing lays the screen out inside the root, so it is sized here. The first
                // settle then lets the content load before a step looks for its widgets; the
                // second lets the step's effects arrive.
                if (auto* screen = view.findChild<QWidget*>(QStringLiteral("settings-screen")))
                  screen->setGeometry(QRect(QPoint(), size));
                (void)settle(view, "the settings");
                if (step) step(view, **context);
                (void)settle(view, "the settings' state");
              }};
}

// Moves the tour's clock by 30 × 16 = 480 ms in frame-sized steps, handling Qt's events after each
// so that the widgets can follow.
void advanceFade(TourContext& tour) {
  for (int i = 0; i < 30; ++i) {
    tour.executor->advance(std::chrono::milliseconds(16));
    QCoreApplication::processEvents();
  }
}

}  // namespace
}  // namespace settings_shots

void addSettingsShots(std::vector<Shot>& shots) {
  using namespace settings_shots;
  const QSize screen(1280, 720);
  using features::settings::kAgentTab;
  using features::settings::kAppearanceTab;
  using features::settings::kGeneralTab;
  using features::settings::kMcpTab;
  // Four tabs in two themes give eight shots, named like `settings-general-light`.
  for (const auto& [tab, name] : {std::pair{kGeneralTab, "general"}, std::pair{kAgentTab, "agent"},
                                  std::pair{kMcpTab, "mcp"}, std::pair{kAppearanceTab, "appearance"}}) {
    for (const auto& [brightness, suffix] :
         {std::pair{Brightness::light, "light"}, std::pair{Brightness::dark, "dark"}}) {
      shots.push_back(settingsShot(std::string("settings-") + name + "-" + suffix, screen, brightness, {.tab = tab}));
    }
  }
  shots.push_back(settingsShot("settings-compact", QSize(560, 720), Brightness::light, {.tab = kGeneralTab}));
  shots.push_back(settingsShot("settings-page", screen, Brightness::light, {.tab = kMcpTab, .routed = true}));
  shots.push_back(settingsShot("settings-card", screen, Brightness::dark, {.tab = kAppearanceTab, .card = true}));
  shots.push_back(settingsShot("settings-agent-errors", screen, Brightness::light, {.tab = kAgentTab},
                               [](QWidget& view, TourContext& tour) {
                                 // The editor has to be open before its fields can be found, hence
                                 // the fade between the click and the typing. The entries are a
                                 // URL with a query and an output size equal to the context size,
                                 // 8192; Save comes last so that it meets all of them.
                                 click(view, QStringLiteral("agent-add-provider"));
                                 advanceFade(tour);
                                 type(view, QStringLiteral("agent-provider-base-url"), "http://example.com/v1?x=1");
                                 type(view, QStringLiteral("agent-model-context-0"), "8192");
                                 type(view, QStringLiteral("agent-model-output-0"), "8192");
                                 click(view, QStringLiteral("agent-save-provider"));
                               }));
  shots.push_back(
      settingsShot("settings-mcp-port", screen, Brightness::light, {.tab = kMcpTab}, [](QWidget& view, TourContext&) {
        // 70000 is above 65535, the highest TCP port. It is typed before the service is switched
        // on, so the switch meets the bad value.
        type(view, QStringLiteral("mcp-port"), "70000");
        if (auto* toggle = dynamic_cast<AppSwitch*>(keyed(view, QStringLiteral("mcp-service")))) {
          QTest::mouseClick(toggle->control(), Qt::LeftButton);
        }
      }));
  // The folder is only stored as a setting; nothing here creates it.
  shots.push_back(settingsShot(
      "settings-retry", screen, Brightness::light,
      {.tab = kGeneralTab, .providers = false, .projectFolder = "/media/velmor-tour/Offline disk/Projects"}));
}

}  // namespace velmor::screenshots
