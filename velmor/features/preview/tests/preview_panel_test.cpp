// The preview panel over a real workspace: real project folders and a real settings database, the
// engine itself behind the runtime channel, and media made by the ffmpeg command.
#include <QtGui/QShortcut>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include "editor_preview_content.hpp"
#include "preview_surfaces.hpp"
#include "preview_test_support.hpp"
#include "preview_toolbar.hpp"
#include "source_preview_panel.hpp"
#include "tabular_text.hpp"
#include "timeline_preview.hpp"
#include "workspace_test_support.hpp"
#include <velmor/features/preview/editor_preview_panel.hpp>
#include <velmor/features/preview/editor_preview_provider.hpp>
#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_editor/commands/clip_mask.hpp>
#include <velmor_editor/session/session_startup.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>
#include <velmor_preview/preview_policy.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::preview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::named;
using velmor::preview::PreviewController;
using workspace::testing::kMainSequence;
using workspace::testing::kTicks;

// Gives each test a live project on disk. The constructor makes the media, builds a container
// whose settings database and runtime messenger are the test's own, then opens project "A" and
// makes the window. show() puts a panel in that window, and the accessors below reach through it,
// so they need show() first. The database override captures `this`, so the fixture has to stay
// where it was built.
struct PanelFixture {
  explicit PanelFixture(project::TimelineDocument document = workspace::testing::clipsTimeline(), bool withStill = true)
      : base(true) {
    workspace::testing::makeClip(base.folder / "clip.mp4");
    // Without the still, the asset "picture" has no file behind it, which is what the
    // unavailable-placeholder test needs.
    if (withStill) workspace::testing::makeStill(base.folder / "picture.png");
    fs::create_directories(base.folder / "settings");
    std::vector<providers::Override> overrides = workspace::projectsOverrides();
    overrides.push_back(persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
      auto database = std::make_shared<persistence::AppDatabase>(
          ref.container().executor(), persistence::appDatabaseFileOpener(base.folder / "settings"));
      // Closing is tied to the container's disposal, so the database goes when the destructor
      // resets the container, while the executor is still there.
      ref.onDispose([database] { database->closeNow(); });
      return database;
    }));
    overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&base.messenger->appEnd()));
    container = std::make_unique<providers::ProviderContainer>(base.executor, std::move(overrides));
    base.run(container->read(persistence::projectLocationSettingsRepositoryProvider)
                 ->save((base.folder / "Projects").string()));
    base.run(container->read(persistence::resourceLocationSettingsRepositoryProvider)
                 ->save((base.folder / "resources").string()));
    made = base.makeProject("A", std::move(document));
    auto& projects = container->notifier(workspace::projectsProvider);
    (void)base.run(projects.loadedState());
    // EXPECT rather than ASSERT: a fatal assertion returns from the enclosing function, which a
    // constructor does not allow. A project that fails to open therefore shows up again in later
    // waits.
    EXPECT_TRUE(base.run(projects.open(made.path.string(), {.expectedId = made.id})));
    window = std::make_unique<testing::TestWindow>(base.executor, QSize(640, 420));
  }
  ~PanelFixture() {
    // The order matters. The panel refers to the container, so the window goes first and settle()
    // delivers the deletions it left pending. Then the container is disposed of, and the last run
    // lets work posted by that disposal finish before `base` and its executor go.
    window.reset();
    testing::settle();
    container.reset();
    base.executor.runUntilIdle();
  }

  EditorPreviewPanel* show(std::string timeline = "timeline-1", bool pending = false) {
    // The window's body becomes the panel's parent and so its owner; `panel` is a plain pointer
    // that dangles once the window is reset.
    panel = new EditorPreviewPanel(*container, made.id, std::move(timeline), pending);
    window->hold(panel);
    window->show();
    return panel;
  }
  // Runs the executor and the Qt loop until `done`, at most `limit` of real time.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      (void)base.executor.runUntil(done, 20ms);
      QApplication::processEvents();
      testing::settle();
      if (done()) return true;
    }
    return done();
  }
  [[nodiscard]] workspace::TimelineKey key(std::string timeline = "timeline-1") const { return {made.id, timeline}; }
  [[nodiscard]] detail::TimelinePreview* timeline() const { return panel->content()->timelinePreview(); }
  [[nodiscard]] detail::PreviewToolbar* toolbar() const {
    // An asset's preview has a tool bar of its own and comes first; otherwise the timeline preview
    // must exist, as it is not checked for null.
    if (auto* source = panel->content()->sourcePanel()) return source->toolbar();
    return timeline()->toolbar();
  }
  // Null both when an asset is on show instead of the timeline and while the timeline preview has
  // no controller yet.
  [[nodiscard]] std::shared_ptr<PreviewController> controller() const {
    return timeline() != nullptr ? timeline()->state().controller : nullptr;
  }
  // Until the program preview is ready to play in its native view, wherever the panel's content is.
  bool untilPlaying() {
    // The controller is fetched anew on each pass, because a provider that starts again may bring
    // another one. The native view is looked up under the content rather than the panel, which
    // lets the pending-timeline test call this in full screen.
    return until([&] {
      const auto c = controller();
      return c != nullptr && c->runtimeSession() != nullptr && c->canPlay() &&
             named(panel->content(), "preview-native") != nullptr;
    });
  }
  [[nodiscard]] QString readout() const { return toolbar()->readout()->text(); }
  // A button that is not found counts as disabled, so a false result alone does not prove that the
  // button is there.
  [[nodiscard]] bool enabled(const char* key) const {
    auto* button = named<ui::AppStyledButton>(panel, key);
    return button != nullptr && button->isEnabled();
  }
  std::shared_ptr<workspace::EditorTimelineSession> session() {
    // Null until the provider holds a value, so tests wait for a session before they edit through
    // it.
    const auto& value = container->read(workspace::editorTimelineProvider(key()));
    return value.value ? *value.value : nullptr;
  }

  // Members are destroyed in reverse order, so `base`, with the executor and the project folder,
  // outlives the container and window that use it.
  workspace::testing::WorkspaceFixture base;
  std::unique_ptr<providers::ProviderContainer> container;
  workspace::testing::WorkspaceFixture::MadeProject made;
  std::unique_ptr<testing::TestWindow> window;
  EditorPreviewPanel* panel = nullptr;
};

TEST(PreviewPanelTest, AnEmptyTimelineShowsNoCanvasUntilItsFirstClipStartsThePreview) {
  PanelFixture f(workspace::testing::emptyTimeline("timeline-1", 1));
  f.show();
  // The session is awaited along with the empty area because the insertion further down goes
  // through it.
  ASSERT_TRUE(f.until([&] { return named(f.panel, "empty-preview-area") != nullptr && f.session() != nullptr; }));
  EXPECT_EQ(f.controller(), nullptr);
  EXPECT_EQ(named(f.panel, "preview-default-frame"), nullptr);
  EXPECT_EQ(f.readout(), "00:00:00:00 / 00:00:00:00");
  for (const char* key : {"preview-previous-frame", "preview-play", "preview-next-frame"}) {
    EXPECT_FALSE(f.enabled(key)) << key;
  }

  (void)f.session()->insertAsset("clip", "clip.mp4", std::nullopt, timeline::RationalTime(1, 1), true, "video",
                                 timeline::RationalTime(1, 1), 0, kMainSequence, timeline::RationalTime(0, 1),
                                 project::fileUri(f.base.folder / "clip.mp4"));
  ASSERT_TRUE(f.untilPlaying()) << "no user action";
  EXPECT_EQ(named(f.panel, "empty-preview-area"), nullptr);
  EXPECT_TRUE(f.enabled("preview-play"));
  // The inserted clip lasts 1/1 second, so the total grows from zero to one second while the
  // position stays at the start.
  EXPECT_EQ(f.readout(), "00:00:00:00 / 00:00:01:00");
}

TEST(PreviewPanelTest, SeeksLandWithinTheTimelineAndStepsKeepTheirOffset) {
  PanelFixture f;
  f.show();
  ASSERT_TRUE(f.untilPlaying());
  const auto c = f.controller();
  const std::int64_t frame = f.toolbar()->frameLength();
  // The timeline runs at 25 frames a second, so its 4 seconds hold 100 frames, numbered 0 to 99.
  EXPECT_EQ(frame, kTicks / 25);
  EXPECT_EQ(f.readout(), "00:00:00:00 / 00:00:04:00");

  f.toolbar()->seek(kTicks);
  ASSERT_TRUE(f.until([&] { return c->positionTick() == kTicks; }));
  EXPECT_EQ(f.readout(), "00:00:01:00 / 00:00:04:00");

  // Twice the duration is 8 s, well past the end. The seek lands on the start of frame 99, which
  // is 3 × 25 + 24 and so reads 00:00:03:24, not on the end at 4 s, where no frame starts.
  f.toolbar()->seek(c->durationTicks() * 2);
  const std::int64_t last = velmor::preview::lastFrameStart(c->durationTicks(), frame);
  ASSERT_TRUE(f.until([&] { return c->positionTick() == last; })) << c->positionTick();
  EXPECT_EQ(f.readout(), "00:00:03:24 / 00:00:04:00");

  // 100 ticks past the start of frame 3, so that a step which snapped to frame starts would miss
  // the positions expected below.
  f.toolbar()->seek(3 * frame + 100);
  ASSERT_TRUE(f.until([&] { return c->positionTick() == 3 * frame + 100; })) << c->positionTick();
  f.toolbar()->stepFrame(1);
  ASSERT_TRUE(f.until([&] { return c->positionTick() == 4 * frame + 100; })) << c->positionTick();
  // Two steps back with no wait between them. The second has to count from the first one's target:
  // 4 frames + 100 becomes 3, then 2. Were both to start from the same position, they would end at
  // 3 frames + 100 and the wait would run out.
  f.toolbar()->stepFrame(-1);
  f.toolbar()->stepFrame(-1);
  ASSERT_TRUE(f.until([&] { return c->positionTick() == 2 * frame + 100; })) << c->positionTick();
}

TEST(PreviewPanelTest, ACanvasOfNoPresetShowsTheLabelAndAPresetSetsItsSize) {
  PanelFixture f;
  f.show();
  ASSERT_TRUE(f.untilPlaying());
  const auto c = f.controller();
  c->setCanvas({1280, 720});
  auto* select = named<ui::AppSelect<int>>(f.panel, "preview-canvas-ratio");
  ASSERT_TRUE(f.until([&] {
    // Looked up on each pass instead of kept, since a tool bar that rebuilds its views would leave
    // the earlier pointer dangling. The value -1 marks a canvas that matches no preset, and the
    // label then takes the place of a ratio.
    select = named<ui::AppSelect<int>>(f.panel, "preview-canvas-ratio");
    return select != nullptr && select->config().value == -1;
  }));
  EXPECT_EQ(select->triggerText(), "Canvas aspect ratio");
  ASSERT_TRUE(select->config().onChanged);
  // Calls the select's handler directly, without opening its menu. Choice 3 is the 9:16 preset,
  // which sets the canvas to 1080 × 1920.
  select->config().onChanged(3);
  ASSERT_TRUE(f.until([&] {
    select = named<ui::AppSelect<int>>(f.panel, "preview-canvas-ratio");
    return c->canvas().width == 1080 && c->canvas().height == 1920 && select != nullptr &&
           select->triggerText() == "9:16";
  }));
}

TEST(PreviewPanelTest, ASizeChangedWhileHiddenReachesTheCanvasWhenShown) {
  PanelFixture f;
  f.show();
  ASSERT_TRUE(f.untilPlaying());
  f.panel->hide();
  // Qt holds back the resize event of a hidden widget until it is shown, so the canvas has to pick
  // up the new size on show().
  f.panel->resize(600, 380);
  f.panel->show();
  testing::settle();
  QWidget* region = named(f.panel, "preview-canvas-region");
  QWidget* inset = named(f.panel, "preview-canvas-inset");
  ASSERT_NE(region, nullptr);
  ASSERT_NE(inset, nullptr);
  // The tool bar takes 32 of the 380 pixels, which leaves a region of 600 × 348.
  EXPECT_EQ(region->size(), QSize(600, 380 - 32)) << "all but the tool bar's band";
  EXPECT_EQ(inset->geometry(), region->rect());
}

TEST(PreviewPanelTest, WhileTheProviderStartsAgainTheRegistrysControllerStaysOnScreen) {
  PanelFixture f;
  f.show();
  ASSERT_TRUE(f.untilPlaying());
  const auto first = f.controller();
  // What Retry does after a native failure: the registry prepares a new controller, which
  // initialises while the provider waits for it.
  const auto registry = f.container->read(workspace::previewControllerRegistryProvider);
  (void)registry->invalidate({f.made.id, "timeline-1"});
  f.container->invalidate(editorPreviewProvider(f.key()));
  // Takes up the restarted provider's state at once. No executor or Qt turn runs before the checks
  // that follow, so they see the loading stage itself and not its outcome.
  f.panel->content()->applyNow();
  ASSERT_TRUE(f.timeline()->state().loading);
  const auto shown = f.controller();
  EXPECT_NE(shown, nullptr) << "the registry's controller, not the black frame";
  // Being non-null is not enough: the old controller would pass that too, so it must differ from
  // the first and equal the one the registry now caches.
  EXPECT_NE(shown, first);
  EXPECT_EQ(shown, registry->cached({f.made.id, "timeline-1"}));
  EXPECT_EQ(named(f.panel, "preview-default-frame"), nullptr);
  ASSERT_TRUE(f.until([&] { return !f.timeline()->state().loading; }));
  EXPECT_EQ(f.controller(), shown) << "the provider settles on the same controller";
  EXPECT_TRUE(f.untilPlaying());
}

TEST(PreviewPanelTest, APendingTimelineShowsTheBlackFrameADisabledToolBarAndNoSpace) {
  PanelFixture f;
  f.show("timeline-1", true);
  // Waits the full 300 ms, as the condition never holds, to give a panel that wrongly started its
  // preview the time to show it.
  f.until([] { return false; }, 300ms);
  EXPECT_NE(named(f.panel, "preview-default-frame"), nullptr);
  EXPECT_FALSE(f.container->exists(editorPreviewProvider(f.key()))) << "nothing is watched";
  for (const char* key : {"preview-previous-frame", "preview-play", "preview-next-frame"}) {
    EXPECT_FALSE(f.enabled(key)) << key;
  }
  EXPECT_EQ(f.readout(), "00:00:00:00 / 00:00:00:00");
  // Space is tested in full screen, with the timeline still pending: the shortcut has to stay off
  // there until setTimelinePending(false) lets the preview start.
  f.panel->host()->toggle();
  ASSERT_TRUE(f.panel->host()->fullscreen());
  EXPECT_FALSE(f.panel->content()->spaceShortcut()->isEnabled());

  // Once the timeline is open, Space plays it in full screen.
  f.panel->setTimelinePending(false);
  ASSERT_TRUE(f.untilPlaying());
  EXPECT_TRUE(f.panel->content()->spaceShortcut()->isEnabled());
}

TEST(PreviewPanelTest, AnAssetWhoseFileIsMissingShowsTheUnavailablePlaceholder) {
  // The project document still lists "picture"; just its file is left out.
  PanelFixture f(workspace::testing::clipsTimeline(), false);
  f.show();
  ASSERT_TRUE(f.until([&] { return f.session() != nullptr && f.controller() != nullptr; }));
  const auto& state = f.container->read(workspace::projectsProvider).value;
  ASSERT_TRUE(state);
  const auto picture = std::find_if(state->assets.begin(), state->assets.end(),
                                    [](const project::AssetDocument& a) { return a.id() == "picture"; });
  ASSERT_NE(picture, state->assets.end());
  // Navigation is shared through a provider keyed by project and timeline, so showing an asset
  // here swaps the panel's timeline preview for a source panel, and showTimeline() swaps it back.
  f.container->notifier(workspace::previewNavigationProvider(f.key())).showAsset(*picture);
  ASSERT_TRUE(f.until([&] { return named(f.panel, "unavailable-media-placeholder") != nullptr; }));
  ASSERT_NE(f.panel->content()->sourcePanel(), nullptr);
  EXPECT_EQ(f.panel->content()->sourcePanel()->mediaId(), "picture");
  EXPECT_EQ(named(f.panel, "preview-timeline"), nullptr);

  f.container->notifier(workspace::previewNavigationProvider(f.key())).showTimeline();
  ASSERT_TRUE(f.until([&] { return f.timeline() != nullptr && f.controller() != nullptr; }));
}

TEST(PreviewPanelTest, EachStartUpFailureReadsItsSentenceWithRetry) {
  PanelFixture f;
  f.show();
  ASSERT_TRUE(f.untilPlaying());
  // The type of the error picks the sentence, and for a RuntimeException its code does:
  // "unsupported" has its own text, while "platform/closed" gets the general one.
  const struct {
    std::exception_ptr error;
    QString sentence;
  } cases[] = {
      {std::make_exception_ptr(editor::EditorSessionStartupException(std::make_exception_ptr(std::runtime_error("x")))),
       "Could not open the timeline editor"},
      {std::make_exception_ptr(native_bridge::RuntimeException("unsupported", "no")),
       "Native preview is unavailable on this platform"},
      {std::make_exception_ptr(native_bridge::RuntimeException("platform/closed", "gone")),
       "Could not start native preview"},
  };
  // On the stack although hold() makes it a child of the window's body. Declared after `f`, it is
  // destroyed first and leaves its parent then, so the window does not delete it a second time.
  detail::TimelinePreview side(*f.container, f.key());
  f.window->hold(&side);
  for (const auto& c : cases) {
    detail::TimelinePreviewState failed;
    failed.error = c.error;
    side.setState(failed);
    // Lets a failure view replaced by the new state go, so that the lookup does not find the
    // previous case's view.
    testing::settle();
    auto* view = named<detail::StartupFailureView>(&side, "preview-startup-failure");
    ASSERT_NE(view, nullptr);
    auto* sentence = named<QLabel>(view, "preview-startup-message");
    ASSERT_NE(sentence, nullptr);
    EXPECT_EQ(sentence->text(), c.sentence);
    EXPECT_NE(named(view, "preview-startup-retry"), nullptr);
  }
  side.hide();
  side.setParent(nullptr);
}

TEST(PreviewPanelTest, RetryAfterAFailedSessionOpensItAgain) {
  PanelFixture f;
  f.show("timeline-missing");
  ASSERT_TRUE(f.until([&] { return named(f.panel, "preview-startup-failure") != nullptr; }));
  // The failure view is already on screen before the click and comes back after it, so seeing it
  // proves nothing. A higher build count shows that Retry opened the session again.
  const std::size_t builds = f.container->buildCount(workspace::editorTimelineProvider(f.key("timeline-missing")));
  auto* retry = named<ui::AppStyledButton>(f.panel, "preview-startup-retry");
  ASSERT_NE(retry, nullptr);
  retry->click();
  ASSERT_TRUE(f.until([&] {
    return f.container->buildCount(workspace::editorTimelineProvider(f.key("timeline-missing"))) > builds &&
           named(f.panel, "preview-startup-failure") != nullptr;
  }));
}

TEST(PreviewPanelTest, AMaskEditDroppedByATimelineMoveIsToldOnce) {
  PanelFixture f;
  f.show();
  ASSERT_TRUE(f.untilPlaying());
  const auto c = f.controller();
  const auto session = f.session();
  auto& view = session->view(kMainSequence);
  view.seekTo(kTicks / 2);
  session->publishParameters(kMainSequence, timeline::ElementId("video"),
                             {editor::maskConstant("mask.m.order", 0), editor::maskConstant("mask.m.center.x", 0.5)});
  ASSERT_TRUE(f.until([&] { return c->maskFor(timeline::ElementId("video")).has_value() && c->canPlay(); }));
  // Its address serves as the identity of whoever edits the mask; the value is not used. Being
  // static, it outlives the controller.
  static const int owner = 0;
  c->setMaskEditing(timeline::ElementId("video"), &owner);
  bool began = false;
  // Starts the edit as a coroutine without waiting here. The lambda captures nothing, because the
  // closure is a temporary that is gone before the coroutine ends; the task and the reference to
  // `began` travel as parameters, which live in the coroutine's frame.
  auto beginning = [](async::Task<bool> t, bool& out) -> async::Task<void> { out = co_await std::move(t); }(
                                                          c->beginMaskEdit(), began);
  ASSERT_TRUE(f.until([&] { return beginning.done(); }));
  ASSERT_TRUE(began);
  editor::ClipMask moved = *c->maskFor(timeline::ElementId("video"));
  moved.x = 0.1;
  c->updateMask(moved);
  // The edit began at half a second, and the timeline now moves to one second before it ends.
  // Ending it then drops the change, and the controller records that in droppedCanvasEdit(), from
  // which the notice follows.
  view.seekTo(kTicks);
  (void)f.until([] { return false; }, 200ms);
  c->endMaskEdit();
  ASSERT_TRUE(f.until([&] { return c->droppedCanvasEdit().has_value(); }));
  ASSERT_TRUE(f.until([&] { return f.window->notices().current() != nullptr; }));
  EXPECT_EQ(f.window->notices().current()->text, "The timeline has changed. Select the target clip again.");
  EXPECT_TRUE(f.window->notices().current()->isFailure);
}

TEST(PreviewPanelTest, TheInspectorReadsThePanelsController) {
  PanelFixture f;
  const auto& inspector = properties::editorPreviewProvider({f.made.id, "timeline-1"});
  // The subscription is held until the test ends, so the provider stays watched before and while
  // the panel starts. The callback has nothing to do, as the test reads the value itself.
  auto watch = f.container->listen(
      inspector, std::function<void(const properties::EditorPreview*, const properties::EditorPreview&)>(
                     [](const auto*, const auto&) {}));
  EXPECT_EQ(f.container->read(inspector), nullptr) << "none while the preview starts";
  f.show();
  ASSERT_TRUE(f.untilPlaying());
  EXPECT_TRUE(f.until([&] { return f.container->read(inspector) == f.controller(); }));
}

}  // namespace
}  // namespace velmor::features::preview
