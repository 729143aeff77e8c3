/*
 * Puts a timeline panel on a working workspace inside the test process and drives it from the
 * test's own thread. The constructor replaces selected providers, stores the two folder settings
 * and makes the theme root; a project is then opened, its session fetched, and a view shown under
 * the notice host. Waiting goes through one loop that turns the executor and the Qt events
 * alternately, so results appear only after a pump or a settle. Commands meant for other screens
 * end up in a shared record that tests read. Two helpers stand beside this: a caption timeline
 * built in memory and a named pipe that holds up its reader.
 */
#include "timeline_panel_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QElapsedTimer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <velmor/integrations/platform/app_updates.hpp>
#include <velmor/integrations/runtime/media_browser.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::timeline::testing {

using namespace velmor::timeline;
using project::Json;
using project::PayloadDocument;

namespace {

// Completes a reveal at once, so a test that reaches this command opens no window on the desktop.
class NoFileManager final : public workspace::FileManager {
 public:
  async::Task<void> reveal(fs::path) override { co_return; }
};

// The callbacks each hold their own copy of the shared pointer, so the record stays valid for as
// long as the container keeps these overrides.
std::vector<providers::Override> slotOverrides(const std::shared_ptr<RecordedSlots>& slots) {
  MediaBrowserSelection selection;
  selection.clear = [slots](const std::string& projectId) { slots->clearedSelections.push_back(projectId); };
  ClipProcessingDialogs dialogs;
  dialogs.transcription = [slots](QWidget*, std::shared_ptr<workspace::EditorTimelineSession>,
                                  TranscriptionClipTarget target) {
    slots->transcriptions.push_back(std::move(target));
  };
  dialogs.backgroundRemoval = [slots](QWidget*, std::shared_ptr<workspace::EditorTimelineSession>,
                                      BackgroundRemovalClipTarget target) {
    slots->backgroundRemovals.push_back(std::move(target));
  };
  return {mediaBrowserSelectionProvider.overrideWithValue(
              std::make_shared<const MediaBrowserSelection>(std::move(selection))),
          clipProcessingDialogsProvider.overrideWithValue(
              std::make_shared<const ClipProcessingDialogs>(std::move(dialogs))),
          askNameProvider.overrideWithValue(std::make_shared<const AskName>(
              [slots](QWidget*, NameRequest request) -> async::Task<std::optional<std::string>> {
                // The request is recorded before the answer is given. The answer is copied from
                // nextName and not used up: later requests get the same one until the test changes
                // it, and an empty optional while none is set.
                slots->nameRequests.push_back(request);
                co_return slots->nextName;
              }))};
}

}  // namespace

// The path must be free, since mkfifo fails on an existing name. A throw here skips the
// destructor, so that other file is not removed.
HeldFile::HeldFile(fs::path p) : path(std::move(p)) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

// The release comes before the removal: a reader blocked on the pipe could no longer be reached by
// path once the name is gone, and would wait on.
HeldFile::~HeldFile() {
  (void)release();
  fs::remove(path);
}

bool HeldFile::release() {
  // For a pipe, a non-blocking open for writing fails at once when nobody has the reading end
  // open, which is how a waiting reader is told from none. When it succeeds, the reader's own open
  // returns, and the close that follows gives it an end of file with no data.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

project::TimelineDocument captionTimeline(RationalTime primary, const std::vector<CaptionCue>& cues) {
  std::vector<ElementDto> elements;
  elements.emplace_back(ElementId("a"), ElementStructure::content, TimeRange(RationalTime::zero(), primary), primary,
                        ElementDtoOptions{.payloadRef = PayloadRef("p-a"),
                                          .mediaRange = TimeRange(RationalTime::zero(), RationalTime(10, 1)),
                                          .name = std::string("a")});
  std::vector<PayloadDocument> payloads{PayloadDocument("p-a", "video", Json{{"videoTrackIndex", 0}}, {"clip"})};
  std::vector<ElementId> members;
  // Becomes the latest end among the cues, whatever their order: cues at 0 for 2 s and at 2 s for
  // 1 s give 3 s. Without cues it stays zero and the track is empty.
  RationalTime span = RationalTime::zero();
  for (const CaptionCue& cue : cues) {
    // A cue's own range starts at zero and its place comes from parallelOffset, so cues may
    // overlap or leave gaps.
    elements.emplace_back(ElementId(cue.id), ElementStructure::content, TimeRange(RationalTime::zero(), cue.duration),
                          cue.duration,
                          ElementDtoOptions{.payloadRef = PayloadRef("cue-" + cue.id),
                                            .sourceExtendable = true,
                                            .parallelOffset = cue.start,
                                            .name = cue.id});
    members.emplace_back(cue.id);
    // This id must match the payloadRef given to the cue's element above.
    payloads.emplace_back("cue-" + cue.id, "caption",
                          Json{{"text", cue.text.empty() ? cue.id : cue.text},
                               {"fontSize", 48.0},
                               {"color", "#FFFFFF"},
                               {"strokeColor", "#000000"},
                               {"strokeWidth", 0.0},
                               {"positionY", -0.3}});
    if (cue.start + cue.duration > span) span = cue.start + cue.duration;
  }
  // Added after the loop because the container's length is the span found there.
  elements.emplace_back(ElementId("track"), ElementStructure::container, TimeRange(RationalTime::zero(), span), span,
                        ElementDtoOptions{.payloadRef = PayloadRef("track-doc"),
                                          .containerStorylineId = StorylineId("cues"),
                                          .name = std::string("Track")});
  payloads.emplace_back("track-doc", "caption-role", Json{{"name", "Track"}, {"language", "en"}});
  // The cues' storyline is parallel, so that their offsets count; the primary one is serial and
  // holds the single clip.
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("primary"), {ElementId("a")}, TimeDomain::serial),
                                       StorylineDto(StorylineId("cues"), members, TimeDomain::parallel)};
  std::vector<ConnectionDto> connections{ConnectionDto(ConnectionId("link-track"), ElementId("a"), ElementId("track"),
                                                       RationalTime::zero(), RationalTime::zero(),
                                                       ConnectionSide::above)};
  TimelineDto sequence(workspace::testing::kMainSequence, TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       std::move(storylines), std::move(elements), std::move(connections));
  return project::TimelineDocument("timeline-1", "Captions", {std::move(sequence)}, workspace::testing::kMainSequence,
                                   {.payloads = std::move(payloads)});
}

// The order matters: the settings folder must exist before the database opens in it, and the
// container must exist before the two settings are saved through it.
TimelineFixture::TimelineFixture(bool engine, std::vector<providers::Override> extra, bool dark,
                                 std::optional<ui::ThemeData> theme)
    : base(engine) {
  fs::create_directories(base.folder / "settings");
  std::vector<providers::Override> overrides = workspace::projectsOverrides();
  // Opens the database in the scratch folder, apart from the user's own settings. It is closed
  // when the container disposes the provider, which the destructor brings about while the folder
  // still exists.
  overrides.push_back(persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
    auto database = std::make_shared<persistence::AppDatabase>(
        ref.container().executor(), persistence::appDatabaseFileOpener(base.folder / "settings"));
    ref.onDispose([database] { database->closeNow(); });
    return database;
  }));
  overrides.push_back(integrations::runtime::runtimeMessengerProvider.overrideWithValue(&base.messenger->appEnd()));
  overrides.push_back(
      workspace::fileManagerProvider.overrideWithValue(std::shared_ptr<workspace::FileManager>(new NoFileManager)));
  for (providers::Override& o : slotOverrides(slots)) overrides.push_back(std::move(o));
  overrides.insert(overrides.end(), extra.begin(), extra.end());
  container = std::make_unique<providers::ProviderContainer>(base.executor, std::move(overrides));
  // run waits for the save to end, so both locations lie in the scratch folder before a test makes
  // its first project.
  run(container->read(persistence::projectLocationSettingsRepositoryProvider)
          ->save((base.folder / "Projects").string()));
  run(container->read(persistence::resourceLocationSettingsRepositoryProvider)
          ->save((base.folder / "resources").string()));
  // A theme from the test wins, and `dark` then has no effect.
  if (!theme) {
    theme = ui::AppTheme::desktopWorkspaceTheme(
        ui::AppTheme::forPalette(ui::AppPalette::graphite, dark ? ui::Brightness::dark : ui::Brightness::light));
  }
  root = std::make_unique<ui::ThemeScope>(std::move(*theme), base.executor, native.host.viewWidget);
}

// Tears down from the outside in. The widgets go first, since panels refer to the container, and
// settling lets the work they leave behind run while it is still there. Then go the kept
// subscriptions, then the container.
TimelineFixture::~TimelineFixture() {
  root.reset();
  settle();
  kept_.clear();
  container.reset();
  // The predicate is never true, so this keeps the executor turning for the full 100 ms and lets
  // late work of the disposal finish before `base` is destroyed.
  base.executor.runUntil([] { return false; }, std::chrono::milliseconds(100));
}

// The executor runs before and after the Qt events because each side can queue work for the other.
// `done` is called many times, so it must have no side effects and must not pump.
bool TimelineFixture::pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  while (true) {
    base.executor.runUntilIdle();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    base.executor.runUntilIdle();
    // Asked before the clock is, so a condition met in the last turn still counts, and a limit of
    // zero allows one whole turn.
    if (done()) return true;
    if (clock.elapsed() > limit.count()) return false;
    // Replies of other threads (the engine, the database) land in the executor's inbox.
    (void)base.executor.runUntil([&] { return done(); }, std::chrono::milliseconds(2));
  }
}

// Handles work that is already queued and does not wait for other threads; for their replies use
// pump with a condition.
void TimelineFixture::settle() {
  for (int i = 0; i < 8; ++i) {
    base.executor.runUntilIdle();
    QCoreApplication::processEvents();
  }
  // The last round of Qt events may have queued more tasks.
  base.executor.runUntilIdle();
}

void TimelineFixture::frame() {
  native.frames.pumpFrame();
  settle();
}

workspace::Projects& TimelineFixture::projects() {
  workspace::Projects& notifier = container->notifier(workspace::projectsProvider);
  // Once loaded it is read without pumping, so that pump predicates may read it.
  if (notifier.current() == nullptr) (void)run(notifier.loadedState());
  return notifier;
}

// Needs no null check, because projects() has waited for the load.
const workspace::ProjectState& TimelineFixture::state() { return *projects().current(); }

std::string TimelineFixture::open(const std::string& name, project::TimelineDocument document) {
  const auto made = base.makeProject(name, std::move(document));
  workspace::ProjectOpenRequest request;
  request.expectedId = made.id;
  // A refused open throws, so a test stops here and does not go on without a project.
  if (!run(projects().open(made.path.string(), std::move(request)))) throw std::runtime_error("open failed");
  return made.id;
}

std::string TimelineFixture::openTimelines(const std::string& name, int count, std::vector<std::string> names) {
  const auto made = base.makeProject(name, workspace::testing::emptyTimeline("timeline-1", 1));
  auto file = base.run(project::ProjectFile::open(base.executor, made.path));
  for (int i = 1; i <= count; ++i) {
    const std::string id = "timeline-" + std::to_string(i);
    // Names run out before timelines do: a count of 3 with names {"A"} gives "A", "Timeline 2" and
    // "Timeline 3".
    const std::string title = i <= static_cast<int>(names.size()) ? names[i - 1] : "Timeline " + std::to_string(i);
    const project::TimelineDocument empty = workspace::testing::emptyTimeline(id, 1);
    // makeProject has already stored "timeline-1", so saving over it carries the stored revision;
    // the others are new and start from 0.
    const std::int64_t revision = i == 1 ? base.run(file->loadTimeline(id)).revision() : 0;
    (void)base.run(file->saveTimeline(project::TimelineDocument(id, title, empty.sequences(), empty.defaultSequenceId(),
                                                                {.payloads = empty.payloads(), .revision = revision})));
  }
  // The file is closed before the projects open the same path.
  base.await(file->close());
  workspace::ProjectOpenRequest request;
  request.expectedId = made.id;
  if (!run(projects().open(made.path.string(), std::move(request)))) throw std::runtime_error("open failed");
  return made.id;
}

std::string TimelineFixture::create(const std::string& name) {
  if (!run(projects().createProject(name, "Timeline 1"))) throw std::runtime_error("create failed");
  return state().activeProject->id;
}

std::string TimelineFixture::timelineId() { return state().timeline->id(); }

std::shared_ptr<workspace::EditorTimelineSession> TimelineFixture::session(const std::string& projectId,
                                                                           const std::string& timelineId) {
  using Value = providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>;
  const auto& provider = workspace::editorTimelineProvider(workspace::TimelineKey{projectId, timelineId});
  // The listener does nothing; its subscription is what matters, and it stays in kept_ until the
  // destructor.
  kept_.push_back(container->listen(provider, std::function<void(const Value*, const Value&)>([](auto*, auto&) {})));
  if (!pump([&] {
        const Value& v = container->read(provider);
        return !v.isLoading || v.hasError();
      })) {
    throw std::runtime_error("the session did not open");
  }
  return *container->read(provider).value;
}

void TimelineFixture::show(QWidget* view, QSize size) {
  host = new shared::ErrorNotificationHost(view, base.executor, {}, root.get());
  // No layout joins these widgets, so window, view, root and host are all sized by hand.
  native.host.top.resize(size);
  native.host.viewWidget->resize(size);
  root->setGeometry(0, 0, size.width(), size.height());
  host->setGeometry(0, 0, size.width(), size.height());
  root->show();
  host->show();
  frame();
}

QWidget* TimelineFixture::find(const QString& key) const {
  if (root == nullptr) return nullptr;
  for (QWidget* w : root->findChildren<QWidget*>(key)) {
    // Visibility is judged up to the root, so a hidden view holding a widget of the same name is
    // passed over.
    if (w->isVisibleTo(root.get())) return w;
  }
  return nullptr;
}

QStringList TimelineFixture::texts() const {
  QStringList found;
  for (auto* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root.get())) found << label->text();
  }
  return found;
}

// The point (-1, -1) stands for the centre. Events go straight to the widget without hit testing,
// so one that is covered by another receives them too.
void TimelineFixture::click(QWidget* widget, QPoint at) {
  if (at == QPoint(-1, -1)) at = widget->rect().center();
  const QPointF global = widget->mapToGlobal(QPointF(at));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  // Qt reports the buttons still held after the event, hence the left button for the press and
  // none for the release.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
  settle();
}

QString TimelineFixture::noticeText() const {
  // No host yet and no notice showing both read as an empty text.
  const shared::ErrorNotification* current = host != nullptr ? host->current() : nullptr;
  return current != nullptr ? current->text : QString();
}

}  // namespace velmor::features::timeline::testing
