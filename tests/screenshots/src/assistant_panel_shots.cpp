// The assistant panels in both themes: docked empty, in a conversation, streaming with the stop
// button, after the turn limit with "Continue task", with the conversation's model unavailable and
// with the model menu open; floating closed, open, half open and with its conversation menu; and
// the workspace shell with each panel in its place. The agent settings are real, over a settings
// database in a temporary folder; the chats are set to each state.
#include <map>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>

#include "tour.hpp"
#include "tour_wait.hpp"
#include <velmor/app/desktop_workspace_shell.hpp>
#include <velmor/app/editor_theme.hpp>
#include <velmor/features/assistant/agent_chat_panel.hpp>
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_model_choice.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/features/assistant/floating_agent_panel.hpp>
#include <velmor/features/assistant/workspace_agent_surface.hpp>
#include <velmor/integrations/agent/agent_runtime_factory.hpp>
#include <velmor/integrations/agent/agent_settings_service.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/shared/resize_handle.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace assistant_panel_shots {
namespace {

using namespace velmor::ui;
using namespace velmor::features::assistant;
namespace ia = velmor::integrations::agent;

// Builds the assistant panel shots and appends them to the caller's list. Each build function puts
// a PanelWorld under a ThemeScope and a panel, floating window or whole shell inside it; the world
// owns a provider container whose database, credentials, projects and conversation list are
// replaced by local ones. Each follow-up function first calls PanelWorld::showShape, which lets
// the chat finish restoring and then sets its state, and only then clicks or drags. Project "p",
// timeline "t" and draft key "shot" tie these parts together and must change together.
class HeldCredentials final : public credentials::CredentialStore {
 public:
  // The key is taken by value, so the coroutine frame holds its own copy however late the body
  // runs. A key that was never written gives an empty optional, not an error.
  async::Task<std::optional<std::string>> read(std::string key) override {
    auto found = entries_.find(key);
    co_return found == entries_.end() ? std::nullopt : std::optional(found->second);
  }
  async::Task<void> write(std::string key, std::string value) override {
    // Writing a key again replaces its value.
    entries_[key] = std::move(value);
    co_return;
  }
  async::Task<void> remove(std::string key) override {
    // Removing a key that isn't there does nothing.
    entries_.erase(key);
    co_return;
  }

 private:
  std::map<std::string, std::string> entries_;
};

// The projects the shots show: one project with its open timeline and a clip.
class ShotProjects final : public ComposerProjects {
 public:
  [[nodiscard]] std::optional<AssistantProjectState> state() const override { return shotState(); }
  [[nodiscard]] bool importLoading(const std::string&) const override { return false; }
  // Every import ends with no selection, so the files handed over are ignored and the project
  // state stays fixed.
  [[nodiscard]] async::Task<std::optional<ComposerImportSelection>> importFiles(std::string, ComposerFiles) override {
    co_return std::nullopt;
  }
  [[nodiscard]] std::unique_ptr<ComposerImportFeedback> makeImportFeedback() override { return nullptr; }

  // Static, so the floating panel and the workspace surface can take the same state without a
  // ShotProjects object. The open timeline's id must be one of those listed.
  [[nodiscard]] static AssistantProjectState shotState() {
    AssistantProjectState state;
    state.activeProjectId = "p";
    state.timelines = {{"t", "Main cut", 1, false}};
    state.openTimelineId = "t";
    return state;
  }
};

// The default provider and the model id are the pair that PanelWorld::seed stores and selects.
// Passing a provider that seed doesn't add gives a conversation whose model can't be found.
ConversationMetadata conversation(std::string id, std::string title, std::string provider = "anthropic") {
  ConversationMetadata m;
  m.id = std::move(id);
  m.projectId = "p";
  m.title = std::move(title);
  m.providerId = std::move(provider);
  m.modelId = "claude-sonnet";
  return m;
}

// The sidebar's lists: three conversations of the project, a draft selected.
class ShotNavigation final : public AgentConversationNavigation {
 public:
  // Gives the same answer for any project: no saved conversation, and the draft key that kShotChat
  // uses.
  AgentConversationSelection selection(const std::optional<std::string>&) override {
    return {std::nullopt, "shot", true};
  }
  // Builds the same three entries on each call, whichever project is asked for.
  std::optional<std::vector<ConversationMetadata>> conversations(const std::string&) const override {
    return std::vector<ConversationMetadata>{conversation("c1", "Tighten the intro"),
                                             conversation("c2", "Beach sequence colour"),
                                             conversation("c3", "Titles for the festival cut")};
  }
  // This and the other actions below do nothing, so a click in a shot can't change the list or the
  // selection.
  void updateListing(ConversationMetadata, std::optional<std::string>) override {}
  void newConversation() override {}
  void activate(const ConversationMetadata&) override {}
  void rememberSelection(const ConversationMetadata&) override {}
};

// Names the chat that showShape writes to: project "p", no saved conversation, draft "shot". The
// panels' configs and ShotNavigation::selection use the same values; if they differed, the state
// would go to a chat that no panel shows.
const ChatKey kShotChat{"p", std::nullopt, "shot"};

enum class ChatShape : std::uint8_t { empty, conversation, streaming, turnLimit, unavailable };

// Turns a shape into a full chat state. The empty shape returns before any messages are added; the
// others share the same two exchanges and differ only in what the switch adds, which for a plain
// conversation is nothing.
ChatState chatOf(ChatShape shape) {
  ChatState state;
  if (shape == ChatShape::empty) return state;
  state.messages = {
      {"Tighten the intro and add a title card over the first two seconds", true, false, std::nullopt},
      {"I trimmed the first clip to start on the wave and added a title card, \"Summer\", over the opening "
       "two seconds. The cut now runs 1:48.",
       false, false, 41'300},
      {"Make the title fade out a little earlier", true, false, std::nullopt},
      {"Done: the title now fades out from 1.5 s.", false, false, 3'200}};
  switch (shape) {
    case ChatShape::streaming:
      state.busy = true;
      state.activity = AgentChatActivity::editing;
      state.partialResponse = "I'll move the fade-out of the title card to 1.2 s and check the timeline. ";
      break;
    case ChatShape::turnLimit:
      state.error = AgentChatError::turnLimit;
      break;
    case ChatShape::unavailable:
      // The provider "retired" is not among those that seed adds, and that is what makes the
      // conversation's model unavailable.
      state.conversation = conversation("c1", "Tighten the intro", "retired");
      break;
    default:
      break;
  }
  return state;
}

// The panels' world: agent settings over a database of its own with two providers, the shot's
// projects and sidebar, and one chat set to the shot's state.
class PanelWorld final : public QWidget {
 public:
  PanelWorld(ChatShape shape, QWidget* parent) : QWidget(parent), shape_(shape) {
    const std::filesystem::path root = folder_.path().toStdString();
    // The overrides keep the shots apart from the user's own data: settings go to a database under
    // the temporary folder and credentials stay in memory.
    container_ = std::make_unique<providers::ProviderContainer>(
        executor_, std::vector<providers::Override>{
                       persistence::appDatabaseProvider.overrideWith([root](providers::Ref& ref) {
                         auto database = std::make_shared<persistence::AppDatabase>(
                             ref.container().executor(), persistence::appDatabaseFileOpener(root / "Velmor"));
                         // The lambda's copy of the shared pointer keeps the database alive until
                         // the provider is disposed of, when it is closed.
                         ref.onDispose([database] { database->closeNow(); });
                         return database;
                       }),
                       persistence::credentialStoreProvider.overrideWithValue(std::make_shared<HeldCredentials>()),
                       composerProjectsProvider.overrideWithValue(
                           std::shared_ptr<ComposerProjects>(std::make_shared<ShotProjects>())),
                       agentConversationNavigationProvider.overrideWithValue(
                           std::shared_ptr<AgentConversationNavigation>(std::make_shared<ShotNavigation>()))});
    // Runs before the chat's provider is first listened to, so the providers and the selected
    // model are already stored when the chat starts.
    seed();
    // The listener is empty; the subscription itself is the point. It gives the chat's provider a
    // listener from before a panel exists until the destructor closes it.
    keep_ = container_->listen(chatControllerProvider(kShotChat), [](const ChatState*, const ChatState&) {});
  }
  // After the chat's first restore, which would clear it: the shot's chat state.
  static void showShape(QWidget& view) {
    (void)settle(view, "the chat's first restore");
    // The world is found by object name and then cast, so each build function has to name it
    // "panel-world". Without that name the chat's state is never set and the shot shows whatever
    // the restore left.
    if (auto* world = dynamic_cast<PanelWorld*>(view.findChild<QWidget*>(QStringLiteral("panel-world")))) {
      world->container_->notifier(chatControllerProvider(kShotChat)).setState(chatOf(world->shape_));
    }
    (void)settle(view, "the chat's state");
  }
  // The order matters. The children go first because the panels use the container; left to
  // QWidget's own destructor, they would be deleted after this class's members were gone. Then the
  // subscription is closed, and the container goes while the executor and the temporary folder it
  // relies on still exist.
  ~PanelWorld() override {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
    keep_.close();
    container_.reset();
  }
  [[nodiscard]] providers::ProviderContainer& container() { return *container_; }
  // Comes from the world's container, so the input and composer taken from it are the ones other
  // widgets on that container get too.
  [[nodiscard]] std::shared_ptr<AgentComposerStore> store() { return container_->read(agentComposerStoreProvider); }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // A resize gives each direct child the whole area and replaces any geometry it had.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
  }

 private:
  template <class T>
  void await(async::Task<T> task) {
    // A constructor can't co_await, so setup tasks are waited for in place. The shared future lets
    // the condition ask repeatedly whether the task is done.
    auto future = async::SharedFuture<T>::from(std::move(task));
    (void)waitFor("a task of the panel's setup", [&] { return future.isCompleted(); });
  }
  // Each step is finished before the next begins. The selection comes last because it refers to a
  // provider and a model that must already be stored.
  void seed() {
    auto& agent = container_->notifier(ia::agentSettingsProvider);
    using ia::AgentApiType;
    await(agent.upsertProvider({std::string("sk-shots"),
                                AgentApiType::anthropicMessages,
                                "https://api.anthropic.com/v1",
                                std::string("anthropic"),
                                {{"claude-sonnet", 200000, 8192}, {"claude-haiku", 200000, 4096}},
                                "Anthropic"}));
    // With this second provider the settings hold three models over two providers, so the model
    // menu has more than one provider to draw on.
    await(agent.upsertProvider({std::nullopt,
                                AgentApiType::openAiChatCompletions,
                                "http://127.0.0.1:11434/v1",
                                std::string("local"),
                                {{"llama3.1:8b", 32768, std::nullopt}},
                                "Local models"}));
    await(agent.selectModel("anthropic", "claude-sonnet"));
  }

  // The order of these fields matters, as they are destroyed from last to first: the container is
  // built on executor_ and on a path inside folder_, so both are declared before it.
  ChatShape shape_;
  QTemporaryDir folder_;
  async_qt::QtExecutor executor_;
  std::unique_ptr<providers::ProviderContainer> container_;
  providers::Subscription keep_;
};

// Shared by the docked and floating shots. The workspace shots build their root from EditorTheme
// instead.
std::unique_ptr<ThemeScope> themed(TourContext& context, Brightness brightness) {
  return std::make_unique<ThemeScope>(
      AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)), *context.executor);
}

// The docked panel on the sidebar's surface.
Shot dockedShot(const std::string& name, Brightness brightness, ChatShape shape, bool menu = false) {
  const QSize size(400, 640);
  return Shot{name, size,
              [brightness, shape, size](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = themed(context, brightness);
                auto* world = new PanelWorld(shape, root.get());
                world->setObjectName(QStringLiteral("panel-world"));
                world->setGeometry(QRect(QPoint(), size));
                const auto store = world->store();
                // The project, timeline and draft key repeat the ids in ShotProjects and
                // kShotChat, which is how the panel comes to show the chat that showShape fills.
                AgentChatPanel::Config config{.projectId = "p",
                                              .timelineId = "t",
                                              .input = store->input(std::string("p"), std::nullopt),
                                              .composer = store->composer(std::string("p"), "shot"),
                                              .draftKey = "shot"};
                if (shape == ChatShape::empty) {
                  // Only the empty shot has text waiting in the input, with the cursor at its
                  // start. It has to be set here, before the config is moved into the panel.
                  config.input->setValue(
                      {QStringLiteral("Cut the silences from the interview"), ComposerSelection::collapsed(0), {}});
                }
                auto* panel = new AgentChatPanel(world->container(), std::move(config), world);
                panel->setAutoFillBackground(true);
                panel->setGeometry(QRect(QPoint(), size));
                return root;
              },
              [menu](QWidget& view) {
                PanelWorld::showShape(view);
                if (!menu) return;
                // Clicked only after showShape, so the menu opens over the finished conversation.
                // If the picker isn't found, the shot is taken with no menu.
                if (auto* trigger = view.findChild<QWidget*>(QStringLiteral("agent-model-picker"))) {
                  QTest::mouseClick(trigger, Qt::LeftButton, {}, trigger->rect().center());
                }
                (void)settle(view, "the model menu");
              }};
}

// How far the conversation above the composer is shown. Both closed and half are built closed, and
// half is then reached by a drag; menu is built open and its title clicked.
enum class Reveal : std::uint8_t { closed, open, half, menu };

// The floating panel in the shell's floating window, placed as the shell places it.
Shot floatingShot(const std::string& name, Brightness brightness, Reveal reveal) {
  const QSize size(560, 640);
  return Shot{
      name, size,
      [brightness, reveal, size](TourContext& context) -> std::unique_ptr<QWidget> {
        auto root = themed(context, brightness);
        root->setAutoFillBackground(true);
        // Only the closed shot has an empty chat; the other three show the sample conversation.
        auto* world = new PanelWorld(reveal == Reveal::closed ? ChatShape::empty : ChatShape::conversation, root.get());
        world->setObjectName(QStringLiteral("panel-world"));
        world->setGeometry(QRect(QPoint(), size));
        // A plain pointer is enough: the world owns the container and deletes its child widgets,
        // this window among them, before letting it go.
        providers::ProviderContainer* container = &world->container();
        const bool open = reveal != Reveal::closed && reveal != Reveal::half;
        AppFloatingDialog::Config dialog;
        dialog.composerColor = true;
        // Captures by value because the config, with this function in it, is moved into the
        // dialog. A reference to the local variables would dangle if the function ran later.
        dialog.child = [container, open](QWidget* parent) -> QWidget* {
          const auto store = container->read(agentComposerStoreProvider);
          FloatingAgentPanel::Config config;
          config.projectState = ShotProjects::shotState();
          config.selection = {std::nullopt, "shot", true};
          config.input = store->input(std::string("p"), std::nullopt);
          config.composer = store->composer(std::string("p"), "shot");
          config.conversationOpen = open;
          auto* panel = new FloatingAgentPanel(*container, std::move(config), parent);
          // The follow-up function looks the panel up by this name; without it, it stops before
          // any drag, click or final placement.
          panel->setObjectName(QStringLiteral("floating-agent-panel"));
          return panel;
        };
        auto* window = new AppFloatingDialog(std::move(dialog), world);
        const int w = size.width() - 24;
        // Leaves 12 pixels free above and below: at most 616 in a view 640 high.
        window->setMaximumWindowHeight(size.height() - 24);
        // The widget is larger than the window it draws, by the shadow on each side. The visible
        // width is 560 - 24 = 536; the shadow is added before asking for the height and taken off
        // the answer, which leaves the visible height.
        const int h = window->heightForWidth(w + AppFloatingDialog::kShadowLeft + AppFloatingDialog::kShadowRight) -
                      AppFloatingDialog::kShadowTop - AppFloatingDialog::kShadowBottom;
        // Places the visible window 12 pixels from the left with its bottom at 640 - 12 = 628,
        // then widens the rectangle by the shadow margins to get the widget's own geometry.
        window->setGeometry(QRect(12, size.height() - 12 - h, w, h)
                                .adjusted(-AppFloatingDialog::kShadowLeft, -AppFloatingDialog::kShadowTop,
                                          AppFloatingDialog::kShadowRight, AppFloatingDialog::kShadowBottom));
        return root;
      },
      [reveal, size](QWidget& view) {
        PanelWorld::showShape(view);
        auto* panel = dynamic_cast<FloatingAgentPanel*>(view.findChild<QWidget*>("floating-agent-panel"));
        if (panel == nullptr) return;
        if (reveal == Reveal::half) {
          // Dragged halfway open and held.
          QWidget* handle = panel->resizeHandle();
          const QPoint from = handle->rect().center();
          QTest::mousePress(handle, Qt::LeftButton, {}, from);
          // Measured in the handle's coordinates, where up is negative. With a maximum region
          // height of 400, for instance, the pointer moves up by 200.
          const QPoint to = from - QPoint(0, panel->maximumRegionHeight() / 2);
          // A move event names no button as its cause, but lists the left one as held, which is
          // how Qt marks a drag. It goes straight to the handle, since the target point may lie
          // well outside it. No release follows, so the drag is still in progress when the shot is
          // taken.
          QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(handle->mapToGlobal(to)), Qt::NoButton,
                           Qt::LeftButton, {});
          QCoreApplication::sendEvent(handle, &move);
        }
        if (reveal == Reveal::menu) {
          // The trigger may be null, in which case the panel is shown open without its menu.
          if (QWidget* trigger = panel->titleTrigger()) {
            QTest::mouseClick(trigger, Qt::LeftButton, {}, trigger->rect().center());
          }
        }
        // The window follows the panel's new height, as the shell does.
        auto* window = dynamic_cast<AppFloatingDialog*>(panel->parentWidget()->parentWidget());
        const QRect at = window->geometry();
        const int h = window->heightForWidth(at.width());
        // The width from geometry() already includes the shadow, so only the bottom needs a
        // correction. The lower edge stays at 628 plus the bottom shadow, the same as when built,
        // and a taller panel therefore grows upward.
        window->setGeometry(at.left(), size.height() - 12 + AppFloatingDialog::kShadowBottom - h, at.width(), h);
        (void)settle(view, "the floating panel");
      }};
}

// The workspace shell with the surface docked in the sidebar, or floating over the editor.
Shot workspaceShot(const std::string& name, Brightness brightness, bool floating) {
  const QSize size(1100, 680);
  return Shot{name, size,
              [brightness, floating, size](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(
                    app::EditorTheme::desktop(app::EditorTheme::forPalette(AppPalette::graphite, brightness)),
                    *context.executor);
                auto* world = new PanelWorld(ChatShape::conversation, root.get());
                world->setObjectName(QStringLiteral("panel-world"));
                world->setGeometry(QRect(QPoint(), size));
                providers::ProviderContainer* container = &world->container();
                // Static, so one controller serves all the workspace shots and carries its state
                // from one build to the next. That is why the floating flag is set on each build.
                static app::DesktopWorkspaceController controller;
                controller.setAgentFloating(floating);
                // The conversation may still be open from an earlier floating shot in the same
                // process, and toggling it then would close it. Checking first makes every
                // floating build end up open.
                if (floating && !controller.floatingConversation()) {
                  controller.toggleFloatingConversation();
                }
                // The source is declared before the clock that refers to it, so it is also
                // destroyed after it. The statics also outlive each shell that is given the clock.
                static ManualFrameSource frames;
                static FrameClock clock(frames);
                // Returns a factory, not a widget, so the shell decides when to create the surface
                // and supplies the arguments, which are ignored here. The controller needs no
                // capture because it is static.
                const auto surface = [container](bool presented) {
                  return
                      [container, presented](const app::DesktopWorkspaceGeometry&, std::function<void()>) -> QWidget* {
                        auto* view = new WorkspaceAgentSurface(*container, ShotProjects::shotState());
                        if (presented) {
                          // Added for the floating surface only. Whether the conversation is open
                          // is read when the factory runs, so the controller must be set up before
                          // the shell is built.
                          new AgentPanelPresentation(view, {controller.floatingConversation(), [] {}, [] {}});
                        }
                        return view;
                      };
                };
                app::DesktopWorkspaceShell::Config config;
                // The two callbacks do nothing, so a change to the sidebar isn't stored anywhere
                // and the width stays at the 380 given here.
                config.onSidebarCollapsedChanged = [](bool) {};
                config.onSidebarWidthChanged = [](double) {};
                config.sidebarWidth = 380;
                // The two factories are passed in a fixed order: the plain surface first, then the
                // one with the presentation. Swapping them compiles, as both have the same type.
                auto* shell = new app::DesktopWorkspaceShell(controller, config, surface(false), surface(true),
                                                             *context.executor, clock, world);
                // A blank widget fills the editor's place, since these shots are about where the
                // assistant sits.
                shell->setEditor(new QWidget);
                shell->setGeometry(QRect(QPoint(), size));
                return root;
              },
              [](QWidget& view) {
                PanelWorld::showShape(view);
                (void)settle(view, "the workspace shell");
              }};
}

}  // namespace
}  // namespace assistant_panel_shots

// Appends twelve shots for each theme, 24 in all: six docked, four floating and two of the
// workspace. The theme's name ends each shot's name, which keeps the names distinct.
void addAssistantPanelShots(std::vector<Shot>& shots) {
  using namespace assistant_panel_shots;
  for (const auto& [suffix, b] : {std::pair{"light", Brightness::light}, std::pair{"dark", Brightness::dark}}) {
    // Made a std::string because the pair holds a plain character pointer, and a literal can't be
    // joined to one with +.
    const std::string s = suffix;
    shots.push_back(dockedShot("agent-docked-empty-" + s, b, ChatShape::empty));
    shots.push_back(dockedShot("agent-docked-conversation-" + s, b, ChatShape::conversation));
    shots.push_back(dockedShot("agent-docked-streaming-" + s, b, ChatShape::streaming));
    shots.push_back(dockedShot("agent-docked-turn-limit-" + s, b, ChatShape::turnLimit));
    shots.push_back(dockedShot("agent-docked-unavailable-" + s, b, ChatShape::unavailable));
    // The same chat as the docked conversation shot; the last argument asks for the click that
    // opens the model menu.
    shots.push_back(dockedShot("agent-docked-model-menu-" + s, b, ChatShape::conversation, true));
    shots.push_back(floatingShot("agent-floating-closed-" + s, b, Reveal::closed));
    shots.push_back(floatingShot("agent-floating-open-" + s, b, Reveal::open));
    shots.push_back(floatingShot("agent-floating-half-" + s, b, Reveal::half));
    shots.push_back(floatingShot("agent-floating-menu-" + s, b, Reveal::menu));
    shots.push_back(workspaceShot("agent-workspace-docked-" + s, b, false));
    shots.push_back(workspaceShot("agent-workspace-floating-" + s, b, true));
  }
}

}  // namespace velmor::screenshots
