// The inspector pane over a real editing session as the selection changes what it shows: the
// project's properties in both themes with its settings dialog (as opened, and refusing a size),
// a caption cue's Text view and a caption role's searched list, the hint for two selected clips
// and the Basic category of a compound clip.
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "caption_fixture.hpp"
#include "clip_session_fixture.hpp"
#include "tour.hpp"
#include <velmor/features/properties/project_settings_dialog.hpp>
#include <velmor/features/properties/properties_panel.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace inspector_shell_shots {
namespace {

using namespace velmor::ui;
namespace props = velmor::features::properties;
using props::testing::kClipSequence;
using timeline::RationalTime;

// The provider override and the panel are both given this key. An override for one key does not
// serve another, so if the two differed the panel would not get the fixture's session.
const workspace::TimelineKey kShotTimeline{"project-1", "timeline-1"};
// In the 720-wide windows the pane covers the left 340 pixels and leaves 380 of bare surface
// beside it.
constexpr int kPaneWidth = 340;

// The cues run back to back, 2 units each: c5 starts at 8 and ends at 10, so the last 2 of the
// track's 12 stay empty. The word "hello" stands in c1, c3 and c5 but not in c2 or c4, which gives
// the search shot cues of both kinds.
project::TimelineDocument captionShotDocument() {
  editor::testing::FixtureTrack track{
      .length = RationalTime(12, 1),
      .cues = {{"c1", RationalTime(0, 1), RationalTime(2, 1), "Hello and welcome to the harbour tour"},
               {"c2", RationalTime(2, 1), RationalTime(2, 1), "The boats leave every hour"},
               {"c3", RationalTime(4, 1), RationalTime(2, 1),
                "Say hello to the captain before you board, she has "
                "sailed these waters for thirty years"},
               {"c4", RationalTime(6, 1), RationalTime(2, 1), "Tickets are sold at the pier"},
               {"c5", RationalTime(8, 1), RationalTime(2, 1), "Hello again, and thank you for joining us"}}};
  return editor::testing::captionDocument(std::move(track));
}

// The editor's inspector pane (left) over a real session of the document, on the window's surface.
class InspectorShot final : public ThemeScope {
 public:
  // `executor` goes to the theme scope alone. The session, the container and the panel's provider
  // work on the fixture's own executor, which is why this class has to run that one itself in
  // `settle`.
  InspectorShot(Brightness b, async::Executor& executor, const project::TimelineDocument& document)
      : ThemeScope(AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, b)), executor),
        fixture_(document) {
    container_ = std::make_unique<providers::ProviderContainer>(
        fixture_.executor,
        std::vector<providers::Override>{
            workspace::editorTimelineProvider(kShotTimeline)
                .overrideWith(
                    [this](providers::Ref&) -> async::Task<std::shared_ptr<workspace::EditorTimelineSession>> {
                      // The fixture owns the session, so the pointer handed out has a deleter that
                      // does nothing. With the usual deleter the session would be destroyed twice,
                      // once by the container and once by the fixture.
                      co_return std::shared_ptr<workspace::EditorTimelineSession>(
                          fixture_.session.get(), [](workspace::EditorTimelineSession*) {});
                    })});
    panel_ = new props::EditorPropertiesPanel(*container_, kShotTimeline, this);
    // The provider answers through a task, so the panel has its session only after the executor
    // has run.
    settle();
  }
  // The session outlives every view of it: the pane, and the dialog the state opened over it.
  ~InspectorShot() override {
    // Qt would delete the children in the QWidget base destructor, which runs after the members
    // here are gone. Deleting them by hand keeps the session and the container alive until the
    // views have let go.
    delete panel_;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
    // Work queued by the deletions runs now, while the fixture and the container still exist.
    settle();
  }
  // A job may post Qt events and an event may queue further jobs, so the two are run in turn. The
  // rounds are fixed at four: work that needs a longer chain is still pending on return.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      fixture_.executor.runUntilIdle();
      QApplication::processEvents();
    }
  }
  // Each id must name an element of the document, as the lookup result is dereferenced directly.
  void select(std::initializer_list<const char*> ids) {
    timeline_ui::TimelineViewController& view = fixture_.view();
    const timeline::TimelineQuery& query = view.version().kernel()->sharedQuery();
    std::vector<timeline_ui::TimelineIdentity> identities;
    for (const char* id : ids) identities.emplace_back(*query.elementById(timeline::ElementId(id)));
    view.setSelection(identities);
    settle();
  }
  // The handle does not own the session, so it must not be used after this shot is destroyed.
  [[nodiscard]] std::shared_ptr<workspace::EditorTimelineSession> session() {
    return {fixture_.session.get(), [](workspace::EditorTimelineSession*) {}};
  }
  // The pane at full height, then the state settled.
  static void shown(QWidget& view) {
    auto* shot = dynamic_cast<InspectorShot*>(&view);
    if (shot == nullptr) return;
    // A focused field would put its caret and focus frame in the picture.
    if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
    // The constructor leaves the pane without a geometry, and there is no resize handler; the
    // height is taken from the window as it stands at this call.
    shot->panel_->setGeometry(0, 0, kPaneWidth, shot->height());
    shot->settle();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), QColor::fromRgba(AppTheme::of(this).scheme.surfaceContainerLowest));
  }

 private:
  // Declared before the container so that it is destroyed after it: the container uses this
  // fixture's executor.
  props::testing::ClipSessionFixture fixture_;
  std::unique_ptr<providers::ProviderContainer> container_;
  props::EditorPropertiesPanel* panel_ = nullptr;
};

using Prepare = std::function<void(InspectorShot&)>;

// `document` is a function, so the document is built when the shot is made and not when it is
// listed. `prepare` runs before the pane is placed, which suits a selection; `after` runs once it
// is placed and settled, for steps that need the widgets on show.
Shot inspectorShot(std::string name, Brightness b, QSize size, std::function<project::TimelineDocument()> document,
                   Prepare prepare, std::function<void(InspectorShot&)> after = {}) {
  return Shot{std::move(name), size,
              [b, document = std::move(document),
               prepare = std::move(prepare)](TourContext& context) -> std::unique_ptr<QWidget> {
                auto shot = std::make_unique<InspectorShot>(b, *context.executor, document());
                if (prepare) prepare(*shot);
                return shot;
              },
              [after = std::move(after)](QWidget& view) {
                InspectorShot::shown(view);
                auto* shot = dynamic_cast<InspectorShot*>(&view);
                if (shot != nullptr && after) after(*shot);
              }};
}

void openSettings(InspectorShot& shot, bool invalid) {
  // The task is detached because nothing here waits for the dialog's result; settling lets the
  // dialog appear.
  props::showProjectSettingsDialog(&shot, shot.session()).detach();
  shot.settle();
  if (!invalid) return;
  auto* width = shot.window()->findChild<QWidget*>("project-width");
  auto* edit = width != nullptr ? width->findChild<QLineEdit*>() : nullptr;
  if (edit == nullptr) return;
  // Selecting first makes the insert replace the number: 1920 would become 0, not 19200.
  edit->selectAll();
  edit->insert(QStringLiteral("0"));
  if (auto* save = shot.window()->findChild<QAbstractButton*>("project-settings-save")) save->click();
  shot.settle();
  if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
  // The first settle lets the click take effect, the second handles the loss of focus that
  // follows.
  shot.settle();
}

void typeSearch(InspectorShot& shot, const QString& text) {
  auto* search = shot.findChild<QWidget*>("caption-search");
  auto* edit = search != nullptr ? search->findChild<QLineEdit*>() : nullptr;
  if (edit == nullptr) return;
  edit->setFocus();
  // Key events take the same path as a user's typing, so the field reports an edit, which
  // `setText` would not do through `textEdited`.
  QTest::keyClicks(edit, text);
  shot.settle();
  edit->clearFocus();
  shot.settle();
}

}  // namespace
}  // namespace inspector_shell_shots

void addInspectorShellShots(std::vector<Shot>& shots) {
  using namespace inspector_shell_shots;
  const QSize pane(kPaneWidth, 560);
  const QSize room(720, 620);
  shots.push_back(inspectorShot("inspector-project-light", Brightness::light, pane, props::testing::shellDocument, {}));
  shots.push_back(inspectorShot("inspector-project-dark", Brightness::dark, pane, props::testing::shellDocument, {}));
  shots.push_back(inspectorShot("project-settings-default", Brightness::light, room, props::testing::shellDocument, {},
                                [](InspectorShot& s) { openSettings(s, false); }));
  shots.push_back(inspectorShot("project-settings-invalid", Brightness::dark, room, props::testing::shellDocument, {},
                                [](InspectorShot& s) { openSettings(s, true); }));
  shots.push_back(inspectorShot("inspector-caption-text", Brightness::dark, QSize(kPaneWidth, 900), captionShotDocument,
                                [](InspectorShot& s) { s.select({"c3"}); }));
  // The role is selected before the pane is shown, as the search field has to exist by the time
  // the text is typed. The capitals and the outer spaces differ from the cues' own "Hello" and
  // "hello".
  shots.push_back(inspectorShot(
      "inspector-caption-search", Brightness::light, pane, captionShotDocument,
      [](InspectorShot& s) { s.select({"role"}); },
      [](InspectorShot& s) { typeSearch(s, QStringLiteral(" HELLO ")); }));
  shots.push_back(inspectorShot("inspector-multi-selection", Brightness::light, QSize(kPaneWidth, 240),
                                props::testing::shellDocument, [](InspectorShot& s) { s.select({"av", "gap"}); }));
  shots.push_back(inspectorShot("inspector-basic-compound", Brightness::dark, QSize(kPaneWidth, 240),
                                props::testing::shellDocument, [](InspectorShot& s) { s.select({"compound"}); }));
}

}  // namespace velmor::screenshots
