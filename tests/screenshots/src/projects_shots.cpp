// The editing page and its navigation: the page empty, with three tabs and compact with the
// drawer; the start-up view and the workflow page; the name dialog with an error; the chat
// history empty, full with its trash and without a match; the delete confirmation and the relink
// dialog. Each shot runs the real page over the real projects notifier, a settings database and a
// conversation tree in a temporary folder; no engine runs behind the projects.
#include <chrono>
#include <map>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "tour.hpp"
#include "tour_wait.hpp"
#include <velmor/features/projects/conversation_sidebar.hpp>
#include <velmor/features/projects/editing_page.hpp>
#include <velmor/features/projects/project_sidebar.hpp>
#include <velmor/features/projects/startup_view.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor/workspace/workspace_navigation.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_credentials/credential_store.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::screenshots {
namespace projects_shots {
namespace {

using namespace velmor::ui;
namespace fs = std::filesystem;
namespace ia = integrations::agent;

// Keeps credentials in a map that ends with the page, so a shot neither reads nor changes those
// stored on the machine. A missing key reads as nullopt, a second write replaces the first, and
// removing an unknown key does nothing.
class KeptCredentials final : public credentials::CredentialStore {
 public:
  async::Task<std::optional<std::string>> read(std::string key) override {
    auto found = entries_.find(key);
    co_return found == entries_.end() ? std::nullopt : std::optional(found->second);
  }
  async::Task<void> write(std::string key, std::string value) override {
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

// Turns a task into a plain call for the setup code. Whether the wait succeeded is dropped;
// result() is asked in either case, and callers that can live with a failure wrap the call in try.
template <class T>
T awaited(async::Task<T> task) {
  (void)waitFor("a task of the page's setup", [&] { return task.done(); });
  return task.result();
}

// Searches all widgets of the application rather than the page alone, so a dialog in a window of
// its own is found too. Hidden widgets of the same name are passed over; without a match the
// answer is nullptr, which click and typeName take as nothing to do.
QWidget* keyed(const QString& key) {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->objectName() == key && widget->isVisible()) return widget;
  }
  return nullptr;
}

void click(const QString& key) {
  QWidget* target = keyed(key);
  if (target == nullptr) return;
  // Read before the click, since the click may make the page delete the target.
  QWidget* window = target->window();
  QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
  (void)settle(*window, "the page after a click on " + key.toStdString());
}

struct PageState {
  // At most three, as the seed knows only three names; with 0 it makes no conversations or agent
  // providers either.
  int projects = 0;       // made in order "Harbour at dusk", "City timelapse", "Wedding edit"
  int conversations = 0;  // of the active project
  int trashed = 0;
  bool hold = false;  // the conversations never arrive: the start-up view stays
};

// The page with its providers over a folder of its own.
class PageScreen final : public QWidget {
 public:
  // The order matters: folders and overrides come before the container, the container before the
  // seed, and the seed before the page, so the page's first look already finds the finished
  // projects and conversations.
  PageScreen(PageState state, QWidget* parent)
      : QWidget(parent),
        messenger_(
            ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor_.post(std::move(job)); })) {
    setObjectName(QStringLiteral("projects-screen"));
    const fs::path root = folder_.path().toStdString();
    fs::create_directories(root / "Projects");
    fs::create_directories(root / "Conversations");
    std::vector<providers::Override> overrides = workspace::projectsOverrides();
    for (auto& sidebar : features::projects::conversationSidebarOverrides()) overrides.push_back(std::move(sidebar));
    // root is copied because the container keeps this function beyond the constructor. The dispose
    // handler holds the database until the container goes and closes it then, before folder_
    // removes the files.
    overrides.push_back(persistence::appDatabaseProvider.overrideWith([root](providers::Ref& ref) {
      auto database = std::make_shared<persistence::AppDatabase>(ref.container().executor(),
                                                                 persistence::appDatabaseFileOpener(root / "Velmor"));
      ref.onDispose([database] { database->closeNow(); });
      return database;
    }));
    overrides.push_back(persistence::credentialStoreProvider.overrideWithValue(
        std::shared_ptr<credentials::CredentialStore>(std::make_shared<KeptCredentials>())));
    overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&messenger_->appEnd()));
    if (state.hold) {
      overrides.push_back(ia::conversationRepositoryProvider.overrideWith(
          [](providers::Ref&) -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
            // Having no captures, the coroutine can outlive the lambda object that started it; its
            // completer lives in the coroutine's own frame. Nothing completes it, so the co_return
            // is not reached and readers keep waiting.
            return []() -> async::Task<std::shared_ptr<ia::ConversationRepository>> {
              async::Completer<> never;
              co_await never.future();
              co_return nullptr;
            }();
          }));
    }
    container_ = std::make_unique<providers::ProviderContainer>(executor_, std::move(overrides));
    seed(state, root);
    page_ = new features::projects::EditingPage(*container_, {.showSettings = [this](std::optional<int> tab) {
      container_->notifier(app::desktopContentProvider).showSettings(tab);
    }});
    host_ = new shared::ErrorNotificationHost(page_, executor_, {}, this);
  }
  // The widgets go first because the page was built on the container, then the workspace closes
  // while its providers still exist, then the container goes. The messenger's app end was handed
  // to the container, so it shuts down last.
  ~PageScreen() override {
    delete host_;
    // An exception that left a destructor would end the whole program, not just this shot.
    try {
      awaited(container_->notifier(workspace::projectsProvider).closeWorkspace());
    } catch (...) {
      // The shot is written: a failing close changes nothing.
    }
    container_.reset();
    messenger_->shutdown();
  }

  [[nodiscard]] features::projects::EditingPage& page() { return *page_; }
  [[nodiscard]] providers::ProviderContainer& container() { return *container_; }
  [[nodiscard]] const std::vector<ia::ConversationMetadata>& conversations() const { return conversations_; }

 protected:
  void resizeEvent(QResizeEvent*) override { host_->setGeometry(rect()); }

 private:
  // Fills the folder through the same container the page will use. The project and conversation
  // locations are stored before the projects load, so the state is built on the temporary folder
  // from the start.
  void seed(const PageState& state, const fs::path& root) {
    awaited(
        container_->read(persistence::projectLocationSettingsRepositoryProvider)->save((root / "Projects").string()));
    auto database = container_->read(persistence::appDatabaseProvider);
    const std::string conversations = (root / "Conversations").string();
    // Wraps whatever run returns in a plain void task, the form awaited takes. The call is a
    // by-value parameter, so it lives in the coroutine's frame until it has finished.
    awaited([](auto call) -> async::Task<void> {
      co_await std::move(call);
    }(database->run([conversations](const sqlite::Database& db) {
              db.execute("INSERT OR REPLACE INTO conversation_location_configurations (id, directory) VALUES (0, '" +
                         conversations + "')");
            })));
    // current() is dereferenced below, so the state has to be loaded before the loop.
    auto& projects = container_->notifier(workspace::projectsProvider);
    (void)awaited(projects.loadedState());
    for (const char* name : {"Harbour at dusk", "City timelapse", "Wedding edit"}) {
      // Tested before each creation: with 2 projects the loop makes "Harbour at dusk" and "City
      // timelapse" and stops at the third name; with 0 it stops at once.
      if (static_cast<int>(projects.current()->recent.size()) >= state.projects) break;
      (void)awaited(projects.createProject(name, "Timeline 1"));
    }
    if (state.projects > 0) {
      const std::string active = projects.current()->activeProject->id;
      const char* titles[] = {"Trim the opening shot", "Colour match the interviews", "Music for the montage",
                              "Subtitles in French", "Export for social"};
      // The live conversations come first, then the trashed ones. With 4 and 2, i runs from 0 to
      // 5: 4 and 5 go to the trash, and 5 takes the first title again, since 5 % 5 is 0.
      for (int i = 0; i < state.conversations + state.trashed; ++i) {
        // Ten minutes apart, going back from now: the first is 10 minutes old, the sixth 60.
        // Trashed conversations are therefore older than the live ones.
        const auto at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                        std::chrono::minutes(10 * (i + 1));
        // One repository per round, because the clock is handed over at construction and answers
        // with this round's moment.
        ia::ConversationRepository repository(executor_, root / "Conversations", [at] { return at; });
        ia::ConversationMetadata m = awaited(repository.begin(active, titles[i % 5], "prov", "m1", "timeline-1"));
        m.pending = false;
        m = awaited(repository.update(m));
        if (i >= state.conversations) awaited(repository.trash(active, m.id));
        // Trashed records are kept as well, behind the live ones, so front() is a live
        // conversation whenever the state asks for at least one.
        conversations_.push_back(m);
      }
      for (const char* name : {"Local models", "Studio server"}) {
        awaited(container_->notifier(ia::agentSettingsProvider)
                    .upsertProvider({std::nullopt,
                                     ia::AgentApiType::openAiChatCompletions,
                                     "http://127.0.0.1:11434/v1",
                                     std::nullopt,
                                     {{"m1", 32768, std::nullopt}},
                                     name}));
      }
    }
  }

  // Declared first and so destroyed last: the folder is deleted once the container has closed the
  // database in it. executor_ has to stay above messenger_ and container_, which use it.
  QTemporaryDir folder_;
  async_qt::QtExecutor executor_;
  ui_engine::EngineMessenger* messenger_;
  std::unique_ptr<providers::ProviderContainer> container_;
  features::projects::EditingPage* page_ = nullptr;
  shared::ErrorNotificationHost* host_ = nullptr;
  std::vector<ia::ConversationMetadata> conversations_;
};

// The frame clock of one shot's window.
class ShotClock final : public QObject {
 public:
  explicit ShotClock(QWidget& window) : QObject(&window), clock_(widgetFrameSource(window)) {
    FrameClock::installOn(window, clock_);
  }

 private:
  FrameClock clock_;
};

using Step = std::function<void(PageScreen&)>;

// Lets the root's transitions (the tabs' colours) run to their end.
void finishTransitions(TourContext& tour) {
  // 20 steps of 16 ms move the clock by 320 ms; events are handled after each step, so what one
  // step causes is dealt with before the next.
  for (int i = 0; i < 20; ++i) {
    tour.executor->advance(std::chrono::milliseconds(16));
    QCoreApplication::processEvents();
  }
}

// The shot's two functions run apart: the first builds the page, the second brings it into its
// state. They share one slot for the tour, empty until the first writes it, so the first must have
// run before the second, and the tour must outlive both.
Shot pageShot(const std::string& name, QSize size, Brightness brightness, PageState state, Step step = {}) {
  auto context = std::make_shared<TourContext*>(nullptr);
  return Shot{name, size,
              [brightness, state, context](TourContext& tour) -> std::unique_ptr<QWidget> {
                *context = &tour;
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)),
                    *tour.executor);
                // Clock and page both belong to the root through their parent. The clock is
                // installed before the page exists, so it is in place when the page's widgets are
                // built.
                new ShotClock(*root);
                new PageScreen(state, root.get());
                return root;
              },
              [size, state, step, context](QWidget& view) {
                auto* screen = view.findChild<PageScreen*>(QStringLiteral("projects-screen"));
                if (screen == nullptr) return;
                screen->setGeometry(QRect(QPoint(), size));
                // Held conversations keep the start-up view, shown at the height of its pulse;
                // else it fades out once they arrive.
                const auto loaded = [&view, state] {
                  auto* startup = dynamic_cast<features::projects::StartupLoading*>(
                      view.findChild<QWidget*>(QStringLiteral("startup-loading")));
                  // A held page with no start-up view yet gives false, so the wait goes on until
                  // the view appears and its opacity reaches 0.99.
                  return state.hold ? startup != nullptr && startup->opacity() >= 0.99 : startup == nullptr;
                };
                (void)settle(view, "the page", loaded);
                // The step runs even when the first wait gave up. The same condition is waited for
                // again afterwards, because a step may set off new changes.
                if (step) step(*screen);
                (void)settle(view, "the page's state", loaded);
                finishTransitions(**context);
              }};
}

void typeName(const QString& text) {
  auto* field = dynamic_cast<AppTextField*>(keyed(QStringLiteral("name-dialog-field")));
  if (field == nullptr) return;
  // Selecting first lets the typed text replace a name already in the field rather than extend it.
  field->lineEdit()->selectAll();
  QTest::keyClicks(field->lineEdit(), text);
  QTest::keyClick(field->lineEdit(), Qt::Key_Return);
}

void openHistory(PageScreen&) { click(QStringLiteral("project-chat-history")); }

// A project becomes a tab when it becomes active: each recent project is opened in turn.
void openEveryProject(PageScreen& p) {
  auto& navigation = p.container().notifier(workspace::workspaceNavigationProvider);
  // A copy, because opening a project may change the notifier's list during the loop.
  const std::vector<workspace::RecentProject> recent = p.container().read(workspace::projectsProvider).value->recent;
  for (const auto& project : recent) {
    try {
      awaited(navigation.openProject(project));
    } catch (...) {
      // A project that does not open stays out of the tabs.
    }
  }
  (void)settle(*p.window(), "the tabs");
}

}  // namespace
}  // namespace projects_shots

// Adds eleven shots for each brightness. Each one seeds a PageScreen of its own, so no step sees
// what another did.
void addProjectsShots(std::vector<Shot>& shots) {
  using namespace projects_shots;
  const QSize screen(1280, 720);
  for (const auto& [brightness, suffix] :
       {std::pair{Brightness::light, "light"}, std::pair{Brightness::dark, "dark"}}) {
    const std::string s = suffix;
    shots.push_back(pageShot("projects-page-empty-" + s, screen, brightness, {}));
    shots.push_back(
        pageShot("projects-page-tabs-" + s, screen, brightness, {.projects = 3, .conversations = 3}, openEveryProject));
    shots.push_back(pageShot("projects-page-compact-drawer-" + s, QSize(560, 720), brightness,
                             {.projects = 3, .conversations = 2}, [](PageScreen& p) { p.page().toggleSidebar(); }));
    shots.push_back(pageShot("projects-startup-" + s, screen, brightness, {.projects = 1, .hold = true}));
    shots.push_back(pageShot("projects-workflow-" + s, screen, brightness, {.projects = 1},
                             [](PageScreen&) { click(QStringLiteral("desktop-rail-workflow")); }));
    shots.push_back(pageShot("projects-name-dialog-error-" + s, screen, brightness, {.projects = 1}, [](PageScreen& p) {
      // Detached, not awaited: the step itself has to type into the dialog this opens, and waiting
      // for the answer first would never get there.
      p.page().selectProject(true).detach();
      (void)waitFor("the name dialog", [] { return keyed(QStringLiteral("name-dialog-field")) != nullptr; });
      (void)settle(*p.window(), "the name dialog");
      // The slash makes this a name the dialog refuses, which brings up the error.
      typeName(QStringLiteral("Cut/final"));
    }));
    shots.push_back(pageShot("projects-history-empty-" + s, screen, brightness, {.projects = 1}, openHistory));
    shots.push_back(pageShot("projects-history-trash-" + s, screen, brightness,
                             {.projects = 2, .conversations = 4, .trashed = 2}, openHistory));
    shots.push_back(pageShot(
        "projects-history-no-match-" + s, screen, brightness, {.projects = 1, .conversations = 3}, [](PageScreen& p) {
          openHistory(p);
          // The search field is looked up only after the history is open. None of the three seeded
          // titles contains "storyboard", so the list has no match.
          if (auto* field = dynamic_cast<AppTextField*>(keyed(QStringLiteral("project-chat-search")))) {
            QTest::keyClicks(field->lineEdit(), QStringLiteral("storyboard"));
          }
        }));
    // front() needs at least one conversation in the state; here it is the newest of two. The call
    // is detached since the confirmation has to stay open for the shot.
    shots.push_back(
        pageShot("projects-delete-confirmation-" + s, screen, brightness, {.projects = 1, .conversations = 2},
                 [](PageScreen& p) { p.page().sidebar()->deleteForever(p.conversations().front()).detach(); }));
    shots.push_back(
        pageShot("projects-relink-" + s, screen, brightness, {.projects = 1, .conversations = 2},
                 [](PageScreen& p) { p.page().sidebar()->relinkProvider(p.conversations().front()).detach(); }));
  }
}

}  // namespace velmor::screenshots
