// The tools' application workspace over the real projects, a real settings database and real
// project folders: the state the tools read, a timeline's session through the timeline session
// provider, the operations, the preview target, and the assistant's editor bindings and leases.
#include <velmor/app/application_workspace_binding.hpp>

#include <any>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/app_test_support.hpp"
#include <velmor/app/agent_surface_binding.hpp>
#include <velmor/app/property_edit_binding.hpp>
#include <velmor/app/workspace_session_scope.hpp>
#include <velmor/features/assistant/agent_chat_panel.hpp>
#include <velmor/features/assistant/agent_composer_store.hpp>
#include <velmor/features/assistant/agent_conversation_registry.hpp>
#include <velmor/features/assistant/agent_panel_services.hpp>
#include <velmor/features/assistant/chat_panel_parts.hpp>
#include <velmor/features/assistant/workspace_agent_surface.hpp>
#include <velmor/features/media/media_asset_cover.hpp>
#include <velmor/features/media/media_browser_feedback.hpp>
#include <velmor/features/projects/conversation_selection.hpp>
#include <velmor/features/properties/property_edit_boundary.hpp>
#include <velmor/integrations/agent/editor_agent_binding.hpp>
#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/external_media_import.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_project/json.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/view_context.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::app {
namespace {

// Puts the application's provider overrides into a bare container, without a runtime or a window,
// on a virtual clock. It doesn't create a QApplication, so tests that build widgets call
// ensureApplication() before it. The messenger's end is handed over by address and has to outlive
// the container.
struct BindingFixture {
  testing::AppTestFolder folder;
  async::ManualExecutor executor;
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  std::unique_ptr<providers::ProviderContainer> container;

  BindingFixture() {
    // The projects' own overrides are the base; the ones added after them connect the tools, the
    // composers, the updates and the assistant to those projects.
    std::vector<providers::Override> overrides = workspace::projectsOverrides();
    overrides.push_back(folder.settingsDatabase());
    overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&messenger->appEnd()));
    overrides.push_back(applicationWorkspaceOverride());
    overrides.push_back(composerProjectsOverride());
    overrides.push_back(updateConversationsOverride());
    overrides.push_back(editorAgentWorkspaceOverride());
    overrides.push_back(agentPanelMediaViewsOverride());
    overrides.push_back(agentConversationNavigationOverride());
    container = std::make_unique<providers::ProviderContainer>(executor, std::move(overrides));
    // The folders are saved before any test can create a project, so that nothing is written
    // outside the test's folder.
    run(container->read(persistence::projectLocationSettingsRepositoryProvider)
            ->save((folder.path() / "Projects").string()));
    run(container->read(persistence::resourceLocationSettingsRepositoryProvider)
            ->save((folder.path() / "Resources").string()));
  }
  // The container goes first, since its providers use the messenger. Its disposal leaves work
  // behind, which gets 200 ms to finish before the messenger shuts down, and the last turn runs
  // what the shutdown posted.
  ~BindingFixture() {
    container.reset();
    // The condition never holds, so the executor is turned for the whole span.
    executor.runUntil([] { return false; }, std::chrono::milliseconds(200));
    messenger->shutdown();
    executor.runUntilIdle();
  }
  // Turns the executor until the task is done and hands out its result; a failed task throws its
  // exception here, which the tests below rely on. A task not done after 30 seconds throws a
  // runtime_error, which is not an AppException and so can't be mistaken for an expected refusal.
  template <class T>
  T run(async::Task<T> task) {
    if (!executor.runUntil([&] { return task.done(); }, std::chrono::seconds(30))) throw std::runtime_error("timeout");
    return task.result();
  }
  integrations::mcp::ApplicationWorkspace& tools() {
    return *container->read(integrations::mcp::applicationWorkspaceProvider);
  }
  // The assistant's call of a bound tool, as its run loop makes it.
  velmor::agent::ToolResult callAgentTool(const integrations::agent::EditorAgentBinding& binding,
                                          const std::string& name, const editor::Json& arguments) {
    // The arguments are validated before the tool runs, and a refusal comes back as an error
    // result without executing anything. A name that the binding doesn't have throws instead, so a
    // misspelt tool can't pass for a refused call.
    for (const integrations::agent::AgentTool& tool : binding.tools) {
      if (tool.name() != name) continue;
      if (auto refusal = tool.validate(arguments)) return velmor::agent::ToolResult(*refusal, true);
      return run(tool.execute(velmor::agent::ToolCall("call-1", name, arguments),
                              velmor::agent::ToolContext{"op-1", agentToken}));
    }
    throw std::runtime_error("no tool " + name);
  }
  // Shared by all calls of a test and not cancelled by any of them.
  velmor::agent::CancellationToken agentToken;
};

// Changes the project's id directly in the file, behind the back of the open project. Swapping
// from and to in a second call undoes it.
void replaceManifestProjectId(const std::filesystem::path& projectFolder, const std::string& from,
                              const std::string& to) {
  const std::filesystem::path manifest = projectFolder / "manifest.json";
  std::stringstream text;
  text << std::ifstream(manifest).rdbuf();
  std::string json = text.str();
  // Searching with the quotes keeps a longer string that merely contains the id from matching.
  // Only the text between them is replaced: for the id abc found at 10, three characters from 11
  // on.
  const std::size_t at = json.find('"' + from + '"');
  ASSERT_NE(at, std::string::npos);
  json.replace(at + 1, from.size(), to);
  // The temporary stream closes at the end of this statement, so the new text is in the file
  // before anyone reads it again.
  std::ofstream(manifest, std::ios::trunc) << json;
}

TEST(ApplicationWorkspaceBindingTest, ToolsSeeAndDriveTheProjectsAndTheOpenTimelinesSession) {
  BindingFixture f;
  // One entry for each state reported, with nullopt for a state that has no active project. The
  // listener runs only as long as watching is alive.
  std::vector<std::optional<std::string>> seen;
  integrations::mcp::WorkspaceSubscription watching =
      f.tools().listenProjectStates([&](const integrations::mcp::ApplicationProjectState& state) {
        seen.push_back(state.activeProject ? std::optional(state.activeProject->name) : std::nullopt);
      });
  EXPECT_FALSE(f.run(f.tools().projectState()).activeProject);
  ASSERT_TRUE(f.run(f.tools().createProject("Film", "First")));
  const integrations::mcp::ApplicationProjectState state = f.run(f.tools().projectState());
  ASSERT_TRUE(state.activeProject);
  ASSERT_TRUE(state.timeline);
  EXPECT_EQ(state.timeline->name(), "First");
  // Searches the whole list instead of checking the last entry, because creating a project may
  // report several states on the way.
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::optional<std::string>("Film")), seen.end());

  const std::string projectId = state.activeProject->id;
  const std::string timelineId = state.timeline->id();
  // Held to the end of the test, so the session taken next stays in use while other timelines are
  // created and opened.
  integrations::mcp::WorkspaceSubscription kept = f.tools().keepTimeline(projectId, timelineId);
  const auto session = f.run(f.tools().timeline(projectId, timelineId));
  EXPECT_EQ(session->document().id(), timelineId);
  ASSERT_TRUE(session->activeSequenceId());
  // Compares addresses: asking twice for the view of a sequence must give one object, or a change
  // made through one reference would be missed through the other.
  EXPECT_EQ(&session->view(*session->activeSequenceId()), &session->view(*session->activeSequenceId()));

  ASSERT_TRUE(f.run(f.tools().createTimeline("Second")));
  // A created timeline becomes the current one at once, so going back to the first takes an
  // explicit openTimeline().
  const std::string second = f.tools().currentProjectState()->timeline->id();
  EXPECT_NE(second, timelineId);
  EXPECT_TRUE(f.run(f.tools().openTimeline(projectId, timelineId)));
  EXPECT_EQ(f.tools().currentProjectState()->timeline->id(), timelineId);
  // An unknown timeline id is answered with false. Asking timeline() for a foreign project, at the
  // end of this test, throws instead.
  EXPECT_FALSE(f.run(f.tools().openTimeline(projectId, "unknown")));

  const auto preview = f.tools().preview(projectId, timelineId);
  EXPECT_EQ(preview->sourceMediaId(), std::nullopt);
  // Closing with no source open has to complete without an error; run() would throw it.
  f.run(preview->closeSource());
  // Caught by hand because the code of the rejection matters as well as its type.
  try {
    f.run(preview->control("nothing", editor::SourcePreviewAction::play, std::nullopt));
    ADD_FAILURE() << "a control without a source succeeded";
  } catch (const editor::CommandRejected& e) {
    EXPECT_EQ(e.code(), "sourceUnavailable");
  }
  EXPECT_THROW((void)f.run(f.tools().timeline("other", timelineId)), errors::AppException);
}

TEST(ApplicationWorkspaceBindingTest, InspectorEditsRunOverTheOpenTimelinesSession) {
  BindingFixture f;
  ASSERT_TRUE(f.run(f.tools().createProject("Film", "First")));
  auto& projects = f.container->notifier(workspace::projectsProvider);
  const workspace::ProjectState& state = *projects.current();
  const auto session = f.run(projects.openTimelineSession(state.activeProject->id, state.timeline->id()));
  // Wraps the session that the projects already have open. The address check below makes sure that
  // it isn't a second one, in which the inspector's edits would be lost to the timeline on screen.
  TimelinePropertySession properties(session);
  ASSERT_EQ(properties.activeSequenceId(), session->activeSequenceId());
  EXPECT_EQ(&properties.editorSession(), session.get());

  // No element with this id has been added to the timeline: the boundary can run an edit without
  // looking it up.
  features::properties::PropertyEditBoundary boundary(properties, *session->activeSequenceId(),
                                                      timeline::ElementId("clip"));
  EXPECT_TRUE(boundary.canRun(nullptr));
  // Stays empty if the edit's callback isn't called, so the comparison after the run also proves
  // that it was.
  std::optional<std::int64_t> seenTick;
  const bool ran = f.run(boundary.run(
      nullptr,
      features::properties::PropertyEditBoundary::immediate([&](const features::properties::PropertyEditContext& c) {
        seenTick = c.playheadTick();
        return true;
      }),
      "test", [] {}, {.isCurrent = {}, .seek = true}));
  EXPECT_TRUE(ran);
  EXPECT_EQ(seenTick, session->view(*session->activeSequenceId()).playheadTick());
  // After dispose() the boundary refuses further edits, though the session underneath is still
  // open.
  boundary.dispose();
  EXPECT_FALSE(boundary.canRun(nullptr));
}

TEST(ApplicationWorkspaceBindingTest, TheComposersImportThroughTheActiveProjectsExternalImport) {
  BindingFixture f;
  const auto composer = f.container->read(features::assistant::composerProjectsProvider);
  int notified = 0;
  (void)composer->addListener([&] { ++notified; });
  ASSERT_TRUE(f.run(f.tools().createProject("Film", "First")));
  const std::string projectId = *composer->state()->activeProjectId;
  EXPECT_GT(notified, 0) << "the projects state's changes reach the composers";

  // Makes a real one second video of 160 by 90 pixels, so the import has something to probe. This
  // needs ffmpeg on the path; the quotes keep a folder name with spaces in one piece.
  const std::filesystem::path clip = f.folder.path() / "clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x90:rate=25:duration=1 -c:v libx264 "
                         "-pix_fmt yuv420p '" +
                         clip.string() + "'")
                            .c_str()),
            0);
  const features::assistant::ComposerFiles files{
      integrations::platform::ExternalMediaFile(integrations::platform::LocalMediaFile{clip.string()})};
  // The task is kept instead of being run on the spot, because the loading mark has to be visible
  // as soon as the import is asked for and gone once it has ended.
  auto importing = composer->importFiles(projectId, files);
  EXPECT_TRUE(composer->importLoading(projectId));
  const auto selection = f.run(std::move(importing));
  ASSERT_TRUE(selection);
  ASSERT_EQ(selection->selected.size(), 1U);
  // The composer passes the selection on as std::any. The cast throws unless it holds exactly this
  // type, so it also checks what the binding put in.
  EXPECT_EQ(std::any_cast<workspace::ExternalMediaSelection>(selection->selection).result->added, 1);
  EXPECT_FALSE(composer->importLoading(projectId));
  EXPECT_EQ(composer->state()->assets.size(), 1U);
  // An import for a project that isn't active gives an empty result, not an exception.
  EXPECT_EQ(f.run(composer->importFiles("other", files)), std::nullopt) << "not the active project";
  auto feedback = composer->makeImportFeedback();
  // There is no check after these calls: what counts is that both a result and a null error are
  // accepted without throwing.
  feedback->recordResult(selection);
  feedback->recordFailure(nullptr);
}

TEST(ApplicationWorkspaceBindingTest, AComposersFailedImportShowsThroughTheMediaBrowsersListenerAndCardsUseItsCovers) {
  testing::ensureApplication();
  BindingFixture f;
  ASSERT_TRUE(f.run(f.tools().createProject("Film", "First")));
  const std::string projectId = f.container->notifier(workspace::projectsProvider).current()->activeProject->id;
  const auto composer = f.container->read(features::assistant::agentComposerStoreProvider)->composer(projectId, "d");
  ASSERT_NE(composerFeedbackController(*composer), nullptr);
  const auto views = f.container->read(features::assistant::agentPanelMediaViewsProvider);
  // The functions are called further down, and calling an empty std::function would throw, so all
  // four are checked first.
  ASSERT_TRUE(views && views->feedbackListener && views->previews.cover && views->previews.audioTile);

  // Frames come only when the test pumps them, which keeps animations from running on their own.
  ui::ManualFrameSource frames;
  ui::FrameClock clock(frames);
  ui::FrameClock::setDefault(&clock);
  // A guard for the end of the scope: a shared_ptr runs its deleter even when it holds null. It
  // stands after clock and before root, so the widgets go first, then the default is unset, and
  // only then does the clock end.
  const std::shared_ptr<void> unsetClock(nullptr, [](void*) { ui::FrameClock::setDefault(nullptr); });
  ui::ThemeScope root(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light)),
      f.executor);
  // Owned by root as its Qt parent, so it isn't deleted by hand. The text expected below depends
  // on this locale.
  new l10n::LocalizationScope(&root, l10n::AppLocale("en"));
  // The listener is put around an empty widget in place of the panel. The host above it is where a
  // notice raised by the composer has to arrive.
  auto* host =
      new shared::ErrorNotificationHost(views->feedbackListener(composer, new QWidget), f.executor, nullptr, &root);
  root.resize(400, 300);
  host->setGeometry(0, 0, 400, 300);
  root.show();
  // A text file is refused for its kind, which is the simplest import failure to bring about
  // without a broken media file.
  const std::filesystem::path notes = f.folder.path() / "notes.txt";
  std::ofstream(notes) << "text";
  (void)f.run(composer->importAttachments(
      {integrations::platform::ExternalMediaFile(integrations::platform::LocalMediaFile{notes.string()})}));
  // The executor turns neither the Qt loop nor the frame source, so the condition does both each
  // time it is checked. It ends as soon as a notice is shown.
  f.executor.runUntil(
      [&] {
        QApplication::processEvents();
        frames.pumpFrame();
        return host->current() != nullptr;
      },
      std::chrono::seconds(10));
  ASSERT_NE(host->current(), nullptr) << "the composer's feedback reached the listener around the panel";
  EXPECT_EQ(host->current()->text, QStringLiteral("notes.txt: Only video, audio, and image files can be imported."));
  // The refused file must not stay behind as an attachment of the draft.
  EXPECT_TRUE(composer->attachments().empty());

  // The address points to a file that the test doesn't create, so no cover can be ready and the
  // placeholder is what shows.
  const project::AssetDocument video("m1", "Clip", project::AssetStorage::external, "file:///clip.mp4", std::nullopt,
                                     project::Json{{"kind", "video"}});
  auto* cover = dynamic_cast<features::media::MediaAssetCover*>(views->previews.cover(video, 59282, 59304, &root));
  ASSERT_NE(cover, nullptr);
  EXPECT_NE(cover->placeholder(), nullptr) << "the kind's icon until the cover is there";
  auto* tile = dynamic_cast<features::media::AudioAssetTile*>(views->previews.audioTile(video, &root));
  ASSERT_NE(tile, nullptr);
  EXPECT_DOUBLE_EQ(tile->aspectRatio(), 1.375);

  // Built directly and not through the store, so the projects' binding has never given it a
  // feedback controller; the lookup has to answer null instead of failing.
  features::assistant::AgentComposerController foreign({});
  EXPECT_EQ(composerFeedbackController(foreign), nullptr) << "no feedback of the projects' own";
}

TEST(ApplicationWorkspaceBindingTest, TheAssistantPlacesFollowThePagesSelectionAndItsFloatingPresentation) {
  testing::ensureApplication();
  BindingFixture f;
  ASSERT_TRUE(f.run(f.tools().createProject("Film", "First")));
  // A copy, because the surfaces below are given its address. It is declared before root and so
  // outlives the widgets that point to it.
  const workspace::ProjectState state = *f.container->notifier(workspace::projectsProvider).current();
  const std::string projectId = state.activeProject->id;
  const auto navigation = f.container->read(features::assistant::agentConversationNavigationProvider);
  ASSERT_NE(navigation, nullptr);
  int notified = 0;
  (void)navigation->addListener([&] { ++notified; });
  // Reads the selection from the page's own provider, as the yardstick for what the navigation
  // reports.
  const auto page = [&] { return f.container->read(features::projects::conversationSelectionProvider({projectId})); };
  (void)navigation->selection(projectId);
  // The selection is restored in the background, and its draft key can be compared only once it is
  // initialized.
  f.executor.runUntil([&] { return page().initialized; }, std::chrono::seconds(10));
  const features::assistant::AgentConversationSelection first = navigation->selection(projectId);
  ASSERT_TRUE(first.initialized);
  EXPECT_EQ(first.draftKey, page().draftKey) << "the page's selection";
  EXPECT_FALSE(first.selectedId);

  ui::ManualFrameSource frames;
  ui::FrameClock clock(frames);
  ui::FrameClock::setDefault(&clock);
  const std::shared_ptr<void> unsetClock(nullptr, [](void*) { ui::FrameClock::setDefault(nullptr); });
  ui::ThemeScope root(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light)),
      f.executor);
  new l10n::LocalizationScope(&root, l10n::AppLocale("en"));
  // The surface comes without a parent; setParent() hands it to root, which deletes it at the end
  // of the test.
  features::projects::AssistantSurfaceView* place =
      makeAgentSurface(*f.container, features::projects::AssistantPlacement::docked);
  place->setParent(&root);
  place->setInputs({&state, features::projects::AssistantPlacement::docked});
  root.resize(400, 640);
  place->setGeometry(0, 0, 400, 640);
  root.show();
  // The place's surface (the widgets have no meta-object of their own: found by their name).
  auto* surface = dynamic_cast<features::assistant::WorkspaceAgentSurface*>(
      place->findChild<QWidget*>(QStringLiteral("workspace-agent-surface")));
  ASSERT_NE(surface, nullptr);
  // Asked anew each time instead of being kept in a variable, because a new draft replaces the
  // panel and an old pointer would dangle.
  const auto docked = [&] { return surface->dockedPanel(); };
  ASSERT_NE(docked(), nullptr);
  EXPECT_EQ(docked()->config().draftKey, first.draftKey);
  EXPECT_EQ(docked()->config().projectId, projectId);

  // Earlier steps may have notified already, so only the growth from here on counts.
  const int before = notified;
  navigation->newConversation();
  f.executor.runUntil([&] { return page().draftKey != first.draftKey; }, std::chrono::seconds(10));
  // The wait above ends as soon as the provider has the new draft; the widgets take it over on a
  // turn of the Qt loop.
  QApplication::processEvents();
  EXPECT_GT(notified, before) << "the panels hear of the new selection";
  const std::string second = page().draftKey;
  EXPECT_NE(second, first.draftKey);
  ASSERT_NE(docked(), nullptr);
  EXPECT_EQ(docked()->config().draftKey, second) << "a new panel for the new draft";

  // The floating place shows the floating panel under the page's presentation.
  int toggled = 0;
  // A second surface over the same container: placement alone decides between the docked and the
  // floating panel, and the one that doesn't apply stays null.
  features::projects::AssistantSurfaceView* floating =
      makeAgentSurface(*f.container, features::projects::AssistantPlacement::floating);
  floating->setParent(&root);
  floating->setInputs({&state, features::projects::AssistantPlacement::floating, false, [&] { ++toggled; }, [] {}});
  auto* floatingSurface = dynamic_cast<features::assistant::WorkspaceAgentSurface*>(
      floating->findChild<QWidget*>(QStringLiteral("workspace-agent-surface")));
  ASSERT_NE(floatingSurface, nullptr);
  EXPECT_EQ(floatingSurface->dockedPanel(), nullptr);
  ASSERT_NE(floatingSurface->floatingPanel(), nullptr);
  EXPECT_TRUE(floating->hasHeightForWidth()) << "the floating window takes the height of its content";
  // Looked up from the surface, the way a widget inside the panel would find it. Its toggle must
  // end in the callback given to setInputs().
  const auto* presentation = features::assistant::AgentPanelPresentation::of(floatingSurface);
  ASSERT_NE(presentation, nullptr);
  presentation->toggleConversation();
  EXPECT_EQ(toggled, 1) << "the page's toggle";
}

TEST(ApplicationWorkspaceBindingTest, TheSessionScopeLeasesTheActiveTimelinesSessionWhileShown) {
  testing::ensureApplication();
  BindingFixture f;
  ASSERT_TRUE(f.run(f.tools().createProject("Film", "First")));
  auto& projects = f.container->notifier(workspace::projectsProvider);
  const workspace::ProjectState state = *projects.current();
  // Opening a session takes no view lease by itself, which is why the count can be 0 below
  // although the session is open.
  const auto session = f.run(projects.openTimelineSession(state.activeProject->id, state.timeline->id()));
  auto* child = new QWidget;
  WorkspaceSessionScope scope(*f.container, state, child);
  EXPECT_EQ(scope.child(), child);
  EXPECT_EQ(session->viewLeases(), 0) << "not shown yet";
  scope.show();
  // The lease is taken asynchronously after the show event. The outcome of the wait is not checked
  // here, so a wait that ran out shows in the next line.
  f.executor.runUntil([&] { return session->viewLeases() == 1; }, std::chrono::seconds(5));
  EXPECT_EQ(session->viewLeases(), 1);
  // An empty state has no project and no timeline, so the scope has to give its lease back while
  // it is still visible.
  scope.setProjectState(workspace::ProjectState{});
  f.executor.runUntilIdle();
  EXPECT_EQ(session->viewLeases(), 0) << "no active timeline, no lease";
  scope.setProjectState(state);
  // Waits for the lease to return, so that hide() has one to release.
  f.executor.runUntil([&] { return session->viewLeases() == 1; }, std::chrono::seconds(5));
  scope.hide();
  f.executor.runUntilIdle();
  EXPECT_EQ(session->viewLeases(), 0);
}

TEST(ApplicationWorkspaceBindingTest, AnUpdatesPauseIsTheConversationRegistrysOwn) {
  BindingFixture f;
  // The updates reach the conversations only through this provider, while the registry read next
  // is the object that should be acted on. Comparing the two shows that the pause isn't a separate
  // one.
  const auto conversations = f.container->read(integrations::platform::updateConversationsProvider);
  const auto registry = f.container->read(features::assistant::agentConversationRegistryProvider);
  // With no conversation running there is nothing to cancel, and the call still has to complete.
  f.run(conversations->cancelAll());

  bool ran = false;
  bool pausedMeanwhile = false;
  bool nestedRefused = false;
  // Captures the flags by reference, which holds because run() doesn't return before the whole
  // pause is over.
  f.run(conversations->whilePaused([&]() -> async::Task<void> {
    ran = true;
    pausedMeanwhile = registry->paused();
    // A second pause inside the first fails with agentLocationBusy instead of waiting, since
    // waiting for the outer one from within it could never end. The error is caught here, so the
    // outer pause finishes normally.
    auto nested = conversations->whilePaused([]() -> async::Task<void> { co_return; });
    try {
      co_await nested;
    } catch (const errors::AppException& e) {
      nestedRefused = e.failure().code() == errors::AppErrorCode::agentLocationBusy;
    }
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(pausedMeanwhile) << "no turn may start while the install runs";
  EXPECT_TRUE(nestedRefused);
  // The pause must end with the task, or no turn could start afterwards.
  EXPECT_FALSE(registry->paused());
}

TEST(ApplicationWorkspaceBindingTest, TheAssistantsBindingLeasesTheActiveTimelineAndEditsItsSession) {
  BindingFixture f;
  ASSERT_TRUE(f.run(f.tools().createProject("Film", "First")));
  auto& projects = f.container->notifier(workspace::projectsProvider);
  const workspace::ProjectState state = *projects.current();
  const std::string projectId = state.activeProject->id;
  const std::string timelineId = state.timeline->id();
  const auto workspace = f.container->read(features::assistant::editorAgentWorkspaceProvider);
  ASSERT_TRUE(workspace) << "a turn needing the editor's tools would fail";

  integrations::agent::EditorAgentBinding binding =
      f.run(integrations::agent::createEditorAgentBinding(workspace, projectId, timelineId));
  // Asks only for a session that is already there and doesn't open one, so a result proves that
  // creating the binding opened the timeline.
  const auto session = projects.cachedTimelineSession(projectId, timelineId);
  ASSERT_TRUE(session);
  // Tools address a sequence by its id with this prefix, for example sequence:abc for the id abc.
  // The list has the application first and then the active sequence, and the comparison covers the
  // order too.
  const std::string sequence = "sequence:" + session->activeSequenceId()->value();
  const editor::Json listed =
      editor::Json::parse(f.callAgentTool(binding, "velmor_workspaces", editor::Json::object()).text());
  std::vector<std::string> ids;
  for (const editor::Json& target : listed["targets"]) ids.push_back(target["workspaceId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"application", sequence}));

  // The version is read from the projects' session, not from the tool's answer, so an edit applied
  // to some other copy of the timeline would leave it unchanged.
  const std::string before = session->version();
  const velmor::agent::ToolResult edited = f.callAgentTool(
      binding, "project_setCanvas", editor::Json{{"workspaceId", sequence}, {"width", 1280}, {"height", 720}});
  ASSERT_FALSE(edited.isError()) << edited.text();
  EXPECT_NE(session->version(), before) << "the edit reached the workspace's own session";
  const velmor::agent::ToolResult queried =
      f.callAgentTool(binding, "timeline_query", editor::Json{{"workspaceId", sequence}});
  // The answer carries the bare sequence id, without the prefix used to address the workspace.
  EXPECT_EQ(queried.data()->at("data").at("sequenceId"), session->activeSequenceId()->value());
  // Released twice on purpose: the second call has nothing left to give back and must complete
  // without an error.
  f.run(binding.release());
  f.run(binding.release());
}

TEST(ApplicationWorkspaceBindingTest, TheAssistantsLeasesRefuseAnotherOrAClosedProjectAndAForeignManifest) {
  BindingFixture f;
  ASSERT_TRUE(f.run(f.tools().createProject("Film", "First")));
  auto& projects = f.container->notifier(workspace::projectsProvider);
  const workspace::ProjectState state = *projects.current();
  const std::string projectId = state.activeProject->id;
  const std::string timelineId = state.timeline->id();
  const auto workspace = f.container->read(features::assistant::editorAgentWorkspaceProvider);
  // Turns a task into the code of its AppException, or nullopt when it succeeds, so refusals can
  // be compared in one line. Other exceptions, such as the timeout of run(), pass through and fail
  // the test.
  const auto failureOf = [&]<class T>(async::Task<T> task) {
    try {
      (void)f.run(std::move(task));
    } catch (const errors::AppException& e) {
      return std::optional(e.failure().code());
    }
    return std::optional<errors::AppErrorCode>();
  };
  EXPECT_EQ(failureOf(workspace->leaseTimeline("other", timelineId)), errors::AppErrorCode::openTimelineFailed);

  f.run(workspace->openTimeline(projectId, timelineId));
  const auto lease = f.run(workspace->leaseTimeline(projectId, timelineId));
  // The lease is valid before the manifest is touched, so the mismatch found next can only come
  // from the changed id. It also shows that validate() reads the file again instead of relying on
  // the open project.
  EXPECT_EQ(failureOf(lease->validate()), std::nullopt);
  replaceManifestProjectId(state.activeProject->path, projectId, "someone-else");
  EXPECT_EQ(failureOf(lease->validate()), errors::AppErrorCode::projectMismatch);
  // The id is put back before the release and the close, so that those steps run on a project that
  // matches its folder.
  replaceManifestProjectId(state.activeProject->path, "someone-else", projectId);

  f.run(lease->release());
  // As with the binding, a repeated release has to be harmless.
  f.run(lease->release());
  // The ids stay usable after the close because state is a copy. They still name a real timeline,
  // so the refusal below comes from the project being closed and not from an unknown id.
  ASSERT_TRUE(f.run(projects.closeActiveProject()));
  EXPECT_EQ(failureOf(workspace->leaseTimeline(projectId, timelineId)), errors::AppErrorCode::openTimelineFailed)
      << "a closed project's timeline";
}

}  // namespace
}  // namespace velmor::app
