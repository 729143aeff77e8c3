// The editor's timeline panel over real projects (the timeline tests' fixture): its five states,
// the drop zone of an empty sequence and the ghost of a movie dragged onto it, the tabs bar and
// its list of every timeline, a speed handle being dragged, and the clip context menu.
#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include "timeline_panel_fixture.hpp"
#include "tour.hpp"
#include "tour_media.hpp"
#include <velmor/app/editor_theme.hpp>
#include <velmor/features/timeline/timeline_panel.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_ui/menu.hpp>

namespace velmor::screenshots {
namespace timeline_panel_shots {
namespace {

using features::timeline::EditorTimelinePanel;
using features::timeline::testing::TimelineFixture;
using workspace::testing::kMainSequence;
using workspace::testing::kTicks;

// Owns the projects the panel runs over for as long as the shot lives and shows the window the
// panel lives in: the plug-in's while a desktop drag is shown (it hands the drag over), else the
// panel's own theme root made a window, as the application's root is, so that menus and popovers
// hang inside the theme.
class PanelShot final : public QWidget {
 public:
  PanelShot(bool dark, bool engine, std::vector<providers::Override> extra = {})
      : f(engine, std::move(extra), dark,
          app::EditorTheme::desktop(app::EditorTheme::forPalette(
              ui::AppPalette::graphite, dark ? ui::Brightness::dark : ui::Brightness::light))) {
    copyClip(f.base.folder / "clip.mp4");
    copyStill(f.base.folder / "picture.png");
  }
  // The panel on `config` (its project id filled in) in the fixture's window, moved in here.
  EditorTimelinePanel* show(EditorTimelinePanel::Config config, QSize size, bool inPlugin = false) {
    panel = new EditorTimelinePanel(*f.container, std::move(config));
    f.show(panel, size);
    if (!inPlugin) {
      f.root->setParent(nullptr);
      f.root->setGeometry(0, 0, size.width(), size.height());
      f.root->show();
      f.frame();
    }
    return panel;
  }
  [[nodiscard]] QWidget& window() { return f.root->parentWidget() == nullptr ? *f.root : f.native.host.top; }
  void settle() {
    for (int i = 0; i < 3; ++i) f.frame();
  }
  // The open timeline's session, asked for once (a pump's test must not pump).
  workspace::EditorTimelineSession& session() {
    if (session_ == nullptr) session_ = f.session(projectId, "timeline-1");
    return *session_;
  }
  timeline_ui::TimelineViewController& view() { return session().view(kMainSequence); }
  void select(const char* clip) {
    const auto& query = view().version().kernel()->sharedQuery();
    view().setSelection({*query.elementById(timeline::ElementId(clip))});
  }

  TimelineFixture f;
  std::string projectId;
  EditorTimelinePanel* panel = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override {
    // The fixture settles its events while it goes down, after it dropped its theme root: an expose
    // that arrives then has nothing left to show.
    if (f.root == nullptr) return;
    QPainter(this).drawPixmap(0, 0, window().grab(rect()));
  }

 private:
  std::shared_ptr<workspace::EditorTimelineSession> session_;
};

PanelShot& shotOf(QWidget& view) { return static_cast<PanelShot&>(view); }

using Build = std::function<void(PanelShot&, QSize)>;

Shot panelShot(std::string name, bool dark, QSize size, Build build, bool engine = false,
               std::function<void(PanelShot&)> state = {}) {
  return Shot{std::move(name), size,
              [dark, size, build, engine](TourContext&) -> std::unique_ptr<QWidget> {
                auto shot = std::make_unique<PanelShot>(dark, engine);
                build(*shot, size);
                shot->settle();
                return shot;
              },
              [state](QWidget& view) {
                PanelShot& shot = shotOf(view);
                shot.settle();
                if (state) state(shot);
                shot.settle();
              }};
}

void openClips(PanelShot& s, QSize size) {
  s.projectId = s.f.open("Film", workspace::testing::clipsTimeline());
  s.show({.projectId = s.projectId, .timelineId = "timeline-1"}, size);
  s.view().seekTo(kTicks * 3 / 2);
  s.select("video");
}

void openEmpty(PanelShot& s, QSize size) {
  s.projectId = s.f.open("Film", workspace::testing::emptyTimeline("timeline-1", 1));
  s.show({.projectId = s.projectId, .timelineId = "timeline-1"}, size);
}

void openEmptyInPlugin(PanelShot& s, QSize size) {
  s.projectId = s.f.open("Film", workspace::testing::emptyTimeline("timeline-1", 1));
  s.show({.projectId = s.projectId, .timelineId = "timeline-1"}, size, true);
}

// The workspace opens a session before the timeline is shown, so a real one is never caught
// loading: this session's provider (of a project that is not open) never answers.
Shot pendingShot(std::string name, bool dark, QSize size) {
  return Shot{std::move(name),
              size,
              [dark, size](TourContext&) -> std::unique_ptr<QWidget> {
                static async::Completer<> never;
                const workspace::TimelineKey key{"project-pending", "timeline-1"};
                auto shot = std::make_unique<PanelShot>(
                    dark, false,
                    std::vector<providers::Override>{workspace::editorTimelineProvider(key).overrideWith(
                        [](providers::Ref&) -> async::Task<std::shared_ptr<workspace::EditorTimelineSession>> {
                          co_await never.future();
                          co_return nullptr;
                        })});
                shot->show({.projectId = key.projectId, .timelineId = key.timelineId}, size);
                shot->settle();
                return shot;
              },
              {}};
}

void addStateShots(std::vector<Shot>& shots, bool dark, const std::string& suffix) {
  const QSize size(960, 360);
  shots.push_back(panelShot("timeline-panel-empty-form" + suffix, dark, size, [](PanelShot& s, QSize at) {
    s.projectId = s.f.open("Film", workspace::testing::clipsTimeline());
    s.show({.projectId = s.projectId, .timelineId = {}, .timelinePending = true}, at);
  }));
  shots.push_back(pendingShot("timeline-panel-pending" + suffix, dark, size));
  shots.push_back(panelShot("timeline-panel-failed" + suffix, dark, size, [](PanelShot& s, QSize at) {
    s.projectId = s.f.open("Film", workspace::testing::clipsTimeline());
    s.show({.projectId = s.projectId, .timelineId = "missing"}, at);
    (void)s.f.pump([&] { return s.f.find("timeline-retry") != nullptr; }, std::chrono::seconds(10));
  }));
  shots.push_back(panelShot("timeline-panel-no-sequence" + suffix, dark, size, [](PanelShot& s, QSize at) {
    s.projectId = s.f.open("Film", workspace::testing::emptyTimeline("timeline-1", 0));
    s.show({.projectId = s.projectId, .timelineId = "timeline-1"}, at);
    (void)s.f.pump([&] { return s.f.find("timeline-no-sequence") != nullptr; }, std::chrono::seconds(10));
  }));
  shots.push_back(panelShot("timeline-panel-editing" + suffix, dark, size, openClips));
  shots.push_back(panelShot("timeline-drop-zone" + suffix, dark, size, openEmpty));
}

// A movie from the desktop held over the empty sequence: its ghost clip in the primary lane.
void dragMovie(PanelShot& s) {
  const auto movie = s.f.base.folder / "Interview.mov";
  copyClip(movie);
  static QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(movie.string()))});
  QWidget* surface = s.f.find("editor-timeline-surface");
  if (surface == nullptr) return;
  QWidget* view = s.f.native.host.viewWidget;
  const QPoint at = surface->mapTo(view, QPoint(180, 140));
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(view, &enter);
  timeline_ui::TimelineViewController& controller = s.view();
  (void)s.f.pump([&] { return controller.incomingVersion().has_value(); }, std::chrono::seconds(20));
}

// The band of "video" with its handle dragged 50 pixels to the right, the preview shown.
void dragSpeed(PanelShot& s) {
  s.session().setCustomSpeedEnabled(kMainSequence, timeline::ElementId("video"), true);
  s.settle();
  QWidget* handle = s.f.find("speed-segment-handle-0");
  if (handle == nullptr) return;
  QWindow* window = s.window().windowHandle();
  const QPoint at = handle->mapTo(&s.window(), handle->rect().center());
  QTest::mousePress(window, Qt::LeftButton, {}, at);
  QTest::mouseMove(window, at + QPoint(25, 0));
  QTest::mouseMove(window, at + QPoint(50, 0));
}

void openMenu(PanelShot& s) {
  QWidget* surface = s.f.find("editor-timeline-surface");
  for (QWidget* w = surface; w != nullptr; w = w->parentWidget()) {
    if (auto* menu = dynamic_cast<ui::AppContextMenu*>(w)) {
      menu->openAt(surface->mapTo(menu, QPoint(120, 150)), false);
      return;
    }
  }
}

void addEditingShots(std::vector<Shot>& shots, bool dark, const std::string& suffix) {
  const QSize size(960, 360);
  shots.push_back(panelShot("timeline-drop-ghost" + suffix, dark, size, openEmptyInPlugin, true, dragMovie));
  shots.push_back(panelShot("timeline-speed-drag" + suffix, dark, size, openClips, false, dragSpeed));
  shots.push_back(panelShot("timeline-menu" + suffix, dark, size, openClips, false, openMenu));
  const auto tabs = [](PanelShot& s, QSize at) {
    s.projectId = s.f.openTimelines("Film", 12, {"Intro", "Interview", "Timeline 3", "B-roll with a long name"});
    (void)s.f.run(s.f.projects().setTimelinePinned("timeline-2", true));
    (void)s.f.run(s.f.projects().openTimeline(s.projectId, "timeline-3"));
    s.show({.projectId = s.projectId, .timelineId = "timeline-3"}, at);
  };
  shots.push_back(panelShot("timeline-tabs" + suffix, dark, {720, 120}, tabs));
  shots.push_back(panelShot("timeline-tabs-list" + suffix, dark, {720, 420}, tabs, false, [](PanelShot& s) {
    if (QWidget* list = s.f.find("timeline-list-button")) s.f.click(list);
  }));
}

}  // namespace
}  // namespace timeline_panel_shots

void addTimelinePanelShots(std::vector<Shot>& shots) {
  using namespace timeline_panel_shots;
  for (const bool dark : {false, true}) {
    const std::string suffix = dark ? "-dark" : "-light";
    addStateShots(shots, dark, suffix);
    addEditingShots(shots, dark, suffix);
  }
}

}  // namespace velmor::screenshots
