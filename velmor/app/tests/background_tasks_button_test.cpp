// The background tasks button over a real workspace on the Qt loop, whose session removes a still's
// background with the built processing worker: the badge shows while the removal runs and while a
// download runs, and changes only when that answer does; a press opens the task list's popover.
#include <velmor/app/background_tasks_button.hpp>

#include <cstdlib>
#include <unistd.h>

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "loopback_runtime_plugin.hpp"
#include "support/app_test_support.hpp"
#include <velmor/app/editor_theme.hpp>
#include <velmor/workspace/project_workspace.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_native_bridge/processing/velmor_processing_client.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_ui/view_context.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::app {
namespace {

namespace fs = std::filesystem;
using namespace timeline;

// Shows and hides of a widget.
class VisibilityCount final : public QObject {
 public:
  // Counting starts when the filter is installed, so shows and hides before that are not in the
  // totals.
  explicit VisibilityCount(QWidget* widget) { widget->installEventFilter(this); }
  int shown = 0;
  int hidden = 0;

 protected:
  // Returning false passes each event on, so the watched widget still shows and hides as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shown;
    if (event->type() == QEvent::Hide) ++hidden;
    return false;
  }
};

// Runs the Qt loop on the calling thread until done() holds. The condition is tested before the
// clock, so one that already holds returns true without handling any event. The limit is looked at
// only between passes, so a slow event handler can overrun it. False means the time ran out, and
// the caller decides whether that matters.
bool spinFor(const std::function<bool()>& done, int limitMs = 120'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// "photo": 2 s of a still (asset "disc") on the primary storyline of "sequence-1".
project::TimelineDocument photoTimeline(std::int64_t revision) {
  // The ids form a chain that has to match: the storyline lists element "photo", the element
  // points to payload "p-photo", and that payload names asset "disc", which the fixture saves
  // under the same id.
  TimelineDto sequence(
      SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("photo")}, TimeDomain::serial)},
      {ElementDto(ElementId("photo"), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)),
                  RationalTime(2, 1), {.payloadRef = PayloadRef("p-photo")})});
  return project::TimelineDocument(
      "timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
      {.payloads = {project::PayloadDocument("p-photo", "image", project::Json::object(), {"disc"})},
       .revision = revision});
}

// Calls shutdown() when the scope ends, on early exits too. It does not delete the messenger.
struct MessengerShutdown {
  ui_engine::EngineMessenger* messenger;
  ~MessengerShutdown() { messenger->shutdown(); }
};

// Members are built from top to bottom and destroyed in reverse, and several take references or
// pointers to earlier ones, so their order matters. The base class is built before all of them.
struct TasksButtonFixture : testing::ApplicationFirst {
  TasksButtonFixture() {
    const fs::path still = folder / "disc.png";
    // Paints a red disc of radius 25 on blue: the centre (48,48) has distance 0 and gets r=255,
    // b=0, while the corner (0,0) is about 68 away and gets r=0, b=255. The single quotes keep the
    // commas inside the expressions from being read by ffmpeg as filter separators.
    const std::string paint = "geq=r='if(lt(hypot(X-48,Y-48),25),255,0)':g=0:b='if(lt(hypot(X-48,Y-48),25),0,255)'";
    // The colour source has no end of its own, so the limit of one frame is what makes ffmpeg
    // finish.
    if (std::system(("ffmpeg -v error -y -f lavfi -i color=c=blue:s=96x96 -vf \"" + paint + "\" -frames:v 1 '" +
                     still.string() + "'")
                        .c_str()) != 0) {
      // Throwing here skips the fixture's destructor, which would use a workspace that does not
      // exist yet. Members already built are still destroyed.
      throw std::runtime_error("ffmpeg failed");
    }
    const fs::path path = folder / "Tasks.velmor";
    {
      // The file starts with an empty storyline. The asset is saved next, and the timeline that
      // uses it comes last.
      TimelineDto bare(SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), {}, TimeDomain::serial)}, {});
      auto file = run(project::ProjectFile::create(
          executor, path, project::TimelineDocument("timeline-1", "Main", {std::move(bare)}, SequenceId("sequence-1")),
          "Tasks"));
      run(file->saveAsset(project::AssetDocument("disc", "disc.png", project::AssetStorage::external,
                                                 project::fileUri(still), std::nullopt,
                                                 project::Json{{"kind", "image"}})));
      // The replacement timeline carries the revision just read back from the file, not an assumed
      // starting number.
      const std::int64_t revision = run(file->loadTimeline("timeline-1")).revision();
      (void)run(file->saveTimeline(photoTimeline(revision)));
      projectId = file->info().id;
      // The project file is closed, and its handle dropped at the end of this block, before the
      // workspace opens the same path.
      const async::SharedFuture<> closing = file->close();
      (void)spinFor([&] { return closing.isCompleted(); });
    }
    const fs::path root = fs::path(VELMOR_BINARY_DIR) / "processing";
    integrations::runtime::ProcessingConfiguration configuration;
    // The processing worker and the model both come from the build tree, so that "processing"
    // folder must be built before these tests run.
    configuration.processing = native_bridge::VelmorProcessingClient::fromPackage(executor, root.string());
    configuration.backgroundRemovalModel = native_bridge::fileUriOf((root / "models/matting/grabcut.json").string());
    workspace = std::make_unique<workspace::ProjectWorkspace>(
        workspace::ProjectWorkspaceOptions{.executor = executor,
                                           .messenger = messenger->appEnd(),
                                           .names = {"Timeline 1", "Main sequence", "Main storyline"},
                                           .configuration = std::move(configuration),
                                           .diagnostics = [](const native_bridge::DiagnosticEvent&) {}});
    (void)run(workspace->open(path, projectId));
    // The cached document is dereferenced unchecked, so this relies on the open above having
    // finished and loaded "timeline-1".
    session =
        run(workspace->openTimelineSession(projectId, *workspace->cachedTimelineDocument(projectId, "timeline-1")));
  }
  // The close needs the Qt loop to be turned, so it is waited for here while every member still
  // exists. The session is released before the workspace that opened it. A close that outlasts the
  // limit does not stop the teardown.
  ~TasksButtonFixture() {
    const async::SharedFuture<> closing = workspace->close();
    (void)spinFor([&] { return closing.isCompleted(); });
    session.reset();
    workspace.reset();
  }
  template <class T>
  T run(async::Task<T> task) {
    // The task is owned by this call for the whole wait, and its result is read only once it is
    // done. Running out of time throws, which ends the test instead of blocking it.
    if (!spinFor([&] { return task.done(); })) throw std::runtime_error("the task did not end in time");
    return task.result();
  }

  // New for each test: the project file an earlier process of the same id left would stop the create.
  test_folder::TemporaryFolder scratch{"velmor-tasks-button"};
  // Initialised from scratch, so it has to be declared after it.
  fs::path folder = scratch.path();
  async_qt::QtExecutor executor;
  // The callback posts jobs to executor through this, so the executor is declared first and
  // outlives the messenger's shutdown.
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  // Shuts the messenger down after the engine's plug-in has let go of it.
  MessengerShutdown shutdown{messenger};
  // The engine answers the removal's probe of the still.
  native_bridge::testing::LoopbackRuntimePlugin engine{
      messenger->platformEnd(), executor, native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)};
  std::unique_ptr<workspace::ProjectWorkspace> workspace;
  std::string projectId;
  std::shared_ptr<workspace::EditorTimelineSession> session;
};

// Hosts the button in a shown, themed window. The root owns the button as its Qt parent, so the
// plain pointer is valid as long as this object lives.
struct ScopedButton {
  ScopedButton(async::Executor& executor, BackgroundTasksButton::Config config)
      : root(EditorTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light), executor) {
    root.resize(600, 600);
    button = new BackgroundTasksButton(std::move(config), &root);
    button->move(400, 20);
    root.show();
    // Handles the events of the first show now, so that they do not mix with what a test does
    // next.
    QApplication::processEvents();
  }
  ui::ThemeScope root;
  BackgroundTasksButton* button;
};

TEST(BackgroundTasksButtonTest, TheBadgeFollowsWhetherTasksRunAndChangesOnlyWithThatAnswer) {
  TasksButtonFixture f;
  const std::shared_ptr<workspace::BackgroundTaskRegistry> registry = f.workspace->registry();
  ScopedButton shown(f.executor, {.registry = registry});
  BackgroundTasksButton& button = *shown.button;
  QWidget* badge = button.findChild<QWidget*>(QStringLiteral("background-tasks-badge"));
  ASSERT_NE(badge, nullptr);
  EXPECT_FALSE(button.badgeVisible());
  // Installed after the badge was found hidden, so the counts cover only what the notifications
  // and the removal cause.
  VisibilityCount changes(badge);
  int notifications = 0;
  registry->addListener([&] { ++notifications; });
  // Two notifications with no task running: they must not make the badge appear, which the single
  // show counted at the end confirms.
  f.session->notifyListeners();
  f.session->notifyListeners();

  // This waits only for the start to finish. The removal itself goes on afterwards, which is why
  // the badge is expected straight away.
  const auto removal =
      f.run(f.session->backgroundRemovals().start("photo", "disc", "disc.png", SequenceId("sequence-1")));
  EXPECT_TRUE(button.badgeVisible());
  // Waits for both conditions, because the removal can reach its end before the badge has been
  // updated.
  ASSERT_TRUE(spinFor([&] { return removal->terminal() && !button.badgeVisible(); }));
  // A failed removal may be terminal too, so success is checked separately and the error text is
  // printed if there is one.
  EXPECT_EQ(removal->status, editor::BackgroundRemovalStatus::succeeded) << removal->error.value_or("");
  EXPECT_GE(notifications, 5) << "sessions notify on every change";
  // At least five notifications, yet one show and one hide: the badge is not toggled again while
  // the answer stays the same.
  EXPECT_EQ(changes.shown, 1);
  EXPECT_EQ(changes.hidden, 1);
}

TEST(BackgroundTasksButtonTest, ARunningDownloadShowsTheBadgeAndAPressOpensTheTaskList) {
  testing::ApplicationFirst application;
  async_qt::QtExecutor executor;
  // Declared before the button, which is given its address, so the notifier outlives it.
  providers::ChangeNotifier downloads;
  bool running = false;
  QWidget* listed = nullptr;
  // The registry is new and has no tasks, so only the download can light the badge. The content
  // callback records the widget it makes, which later proves that the popover asked for its list.
  ScopedButton shown(executor, {.registry = std::make_shared<workspace::BackgroundTaskRegistry>(),
                                .downloads = {&downloads, [&] { return running; }},
                                .alignEnd = true,
                                .content = [&]() -> QWidget* { return listed = new QWidget; }});
  BackgroundTasksButton& button = *shown.button;
  EXPECT_FALSE(button.badgeVisible());
  // The flag changes before the notification because the notifier carries no value: the button has
  // to ask the callback.
  running = true;
  downloads.notifyListeners();
  EXPECT_TRUE(button.badgeVisible());

  auto* trigger = button.findChild<QAbstractButton*>(QStringLiteral("background-tasks-button"));
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(trigger->toolTip(), QStringLiteral("Background tasks"));
  QTest::mouseClick(trigger, Qt::LeftButton);
  QApplication::processEvents();
  ASSERT_TRUE(button.popover()->isOpen());
  ASSERT_NE(listed, nullptr) << "the popover holds the task list";
  EXPECT_EQ(button.popover()->panel()->width(), 384);
  // A second press on the same trigger closes the popover again.
  QTest::mouseClick(trigger, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(button.popover()->isOpen());
}

}  // namespace
}  // namespace velmor::app
