// The timeline panel over the real projects and sessions: its five states and the cached session
// on switching back, the caption split against Ctrl+B, the context menu's clip commands, the
// activation of the timeline by presses and selections, the tool bar's rebuilds, and the drop
// zone of an empty sequence through to a movie dropped from the desktop (made by the ffmpeg
// command, handed over by the window plug-in).
#include <velmor/features/timeline/timeline_panel.hpp>

#include <algorithm>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "panel/timeline_editor.hpp"
#include "timeline_panel_fixture.hpp"
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_view.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::timeline {
namespace {

using testing::CaptionCue;
using testing::TimelineFixture;
using velmor::timeline::ElementId;
using velmor::timeline::RationalTime;
using workspace::testing::kMainSequence;
using workspace::testing::kTicks;

// The clips timeline with the video clips' payloads binding an audio track as well.
project::TimelineDocument clipsWithSound() {
  // Rebuilds the payloads under their old ids, so the elements' references still hold. The added
  // index 0 is the audio stream that the context menu test expects in the transcription request.
  const project::TimelineDocument clips = workspace::testing::clipsTimeline();
  std::vector<project::PayloadDocument> payloads;
  for (const project::PayloadDocument& p : clips.payloads()) {
    project::Json data = p.data().value();
    if (p.type() == "video") data["audioTrackIndex"] = 0;
    payloads.emplace_back(p.id(), p.type(), data, p.assetIds());
  }
  return project::TimelineDocument(clips.id(), clips.name(), clips.sequences(), clips.defaultSequenceId(),
                                   {.payloads = std::move(payloads)});
}

// The panel on "timeline-1" of a project made from `document`.
struct PanelHost {
  // The media file is written before the project opens. The session is fetched before the panel is
  // built, so the panel finds it ready and the tests can look up the surface and the tool bar
  // without pumping.
  explicit PanelHost(project::TimelineDocument document, bool engine = false) : f(engine) {
    workspace::testing::makeClip(f.base.folder / "clip.mp4");
    projectId = f.open("Film", std::move(document));
    session = f.session(projectId, "timeline-1");
    panel = new EditorTimelinePanel(*f.container, {.projectId = projectId, .timelineId = "timeline-1"});
    f.show(panel, {960, 420});
    f.frame();
  }
  timeline_ui::TimelineViewController& view() { return session->view(kMainSequence); }
  // Looks the id up in the view's present version, so call it again after an edit and do not keep
  // the handle. The id must exist there.
  velmor::timeline::ElementHandle handle(const std::string& id) {
    return *view().version().kernel()->sharedQuery().elementById(ElementId(id));
  }
  // Replaces the whole selection, and an empty list clears it. Settling lets the panel's listeners
  // react before the test reads anything.
  void select(const std::vector<std::string>& ids) {
    std::vector<timeline_ui::TimelineIdentity> identities;
    for (const std::string& id : ids) identities.emplace_back(handle(id));
    view().setSelection(identities);
    f.settle();
  }
  TimelineToolbar* toolbar() {
    for (QWidget* w : f.root->findChildren<QWidget*>("timeline-toolbar")) {
      // The name alone is not enough: the pending form shows an inert bar under the same key, so
      // both the type and the visibility are checked.
      if (auto* t = dynamic_cast<TimelineToolbar*>(w); t != nullptr && t->isVisibleTo(f.root.get())) return t;
    }
    return nullptr;
  }
  QWidget* surface() { return f.find("editor-timeline-surface"); }
  // Climbs from the surface to the nearest enclosing region, which is the widget the tests focus
  // for keys.
  timeline_ui::TimelineInteractionRegion* region() {
    for (QWidget* w = surface(); w != nullptr; w = w->parentWidget()) {
      if (auto* r = dynamic_cast<timeline_ui::TimelineInteractionRegion*>(w)) return r;
    }
    return nullptr;
  }
  // The context menu's item `key`, as the menu opens; `close` closes it again.
  ui::AppMenuItem* menuItem(const QString& key) {
    ui::AppContextMenu* menu = nullptr;
    // The menu wraps the surface, so it is found among the surface's ancestors; with no surface
    // shown the result is null.
    for (QWidget* w = surface(); w != nullptr && menu == nullptr; w = w->parentWidget()) {
      menu = dynamic_cast<ui::AppContextMenu*>(w);
    }
    if (menu == nullptr) return nullptr;
    menu->openAt({40, 40}, false);
    f.frame();
    if (!menu->isOpen()) return nullptr;
    // Remembered so that close() can shut it. An item the menu does not offer gives null, while a
    // disabled one is returned, so callers can tell the two apart.
    open_ = menu;
    return menu->menu()->content()->findChild<ui::AppMenuItem*>(key);
  }
  void close() {
    if (open_ != nullptr && open_->isOpen()) open_->menu()->close();
    f.settle();
  }
  // An item counts as enabled when it has a press handler. A missing item and a disabled one both
  // give false, so this cannot show that an item is present.
  bool enabled(const QString& key) {
    ui::AppMenuItem* item = menuItem(key);
    // Read before the menu closes, since the item belongs to the menu's content.
    const bool on = item != nullptr && static_cast<bool>(item->config().onPressed);
    close();
    return on;
  }
  workspace::PreviewNavigation& navigation() {
    return f.container->notifier(workspace::previewNavigationProvider({projectId, "timeline-1"}));
  }
  bool previewsTimeline() {
    return f.container->read(workspace::previewNavigationProvider({projectId, "timeline-1"})).isTimeline();
  }
  // Moves the preview away from the timeline, so that a later return to it shows that something
  // activated the timeline. Without an asset "picture" the preview stays as it is.
  void showPicture() {
    for (const project::AssetDocument& a : f.state().assets) {
      if (a.id() == "picture") navigation().showAsset(a);
    }
    f.settle();
  }
  std::size_t primaryClips() {
    const auto& query = view().version().kernel()->sharedQuery();
    return static_cast<std::size_t>(query.storylineLength(view().storyline()));
  }
  // The caption cues' texts, in the order of their starts.
  std::vector<std::string> cueTexts() {
    const auto& query = view().version().kernel()->sharedQuery();
    std::vector<std::pair<std::int64_t, std::string>> cues;
    for (const auto storyline : query.storylineHandles()) {
      // Looks at the caption track's storyline alone, so clips on the other storylines do not mix
      // in.
      if (query.storyline(storyline).id().value() != "cues") continue;
      for (const velmor::timeline::ElementHandle cue : query.storylineElements(storyline)) {
        // A cue without a title becomes "?", which makes the comparison fail readably. The start
        // comes first in the pair, so the sort below orders by time and then by text.
        cues.emplace_back(query.absoluteStart(cue), session->contentTitle(query.element(cue)).value_or("?"));
      }
    }
    std::ranges::sort(cues);
    std::vector<std::string> texts;
    for (auto& [start, text] : cues) texts.push_back(std::move(text));
    return texts;
  }

  // Declared first and therefore destroyed last: the session pointer is dropped while the
  // fixture's container is still alive.
  TimelineFixture f;
  std::string projectId;
  std::shared_ptr<workspace::EditorTimelineSession> session;
  EditorTimelinePanel* panel;

 private:
  ui::AppContextMenu* open_ = nullptr;
};

// Judges visibility up to the panel, not the window, and any visible widget of that name is
// enough; hidden ones left over from another state do not count.
bool shownIn(QWidget* panel, const char* key) {
  for (QWidget* w : panel->findChildren<QWidget*>(key)) {
    if (w->isVisibleTo(panel)) return true;
  }
  return false;
}

// Takes one panel through its configurations in turn, so the steps also check that the parts of
// the state before are gone.
TEST(TimelinePanel, ShowsTheEmptyFormTheEditorAFailureWithRetryAndASequencelessTimeline) {
  TimelineFixture f;
  const std::string projectId = f.open("Film", workspace::testing::clipsTimeline());
  // With no timeline id and the pending flag set, the panel shows the form with the default
  // tracks. There is no pump before the checks, so the form must be there as soon as show returns.
  auto* panel =
      new EditorTimelinePanel(*f.container, {.projectId = projectId, .timelineId = {}, .timelinePending = true});
  f.show(panel, {960, 420});
  EXPECT_TRUE(shownIn(panel, "timeline-default-tracks"));
  EXPECT_TRUE(shownIn(panel, "timeline-tabs-bar"));
  EXPECT_FALSE(shownIn(panel, "editor-timeline-surface"));

  panel->setConfig({.projectId = projectId, .timelineId = "timeline-1"});
  ASSERT_TRUE(f.pump([&] { return shownIn(panel, "editor-timeline-surface"); }));
  EXPECT_TRUE(shownIn(panel, "timeline-toolbar"));
  EXPECT_TRUE(shownIn(panel, "timeline-tab-timeline-1"));
  EXPECT_FALSE(shownIn(panel, "timeline-default-tracks"));

  // The project has no timeline of this id, so opening its session fails and the panel offers the
  // retry.
  panel->setConfig({.projectId = projectId, .timelineId = "missing"});
  ASSERT_TRUE(f.pump([&] { return shownIn(panel, "timeline-retry"); }));
  EXPECT_TRUE(f.texts().contains("Could not open the timeline"));
  EXPECT_FALSE(shownIn(panel, "timeline-toolbar"));
  // The session's opening fails again at once: the provider's new round is what shows the retry.
  using SessionValue = providers::AsyncValue<std::shared_ptr<workspace::EditorTimelineSession>>;
  int rounds = 0;
  // Listening starts after the first failure, so the count covers what the click causes. The
  // subscription must stay in scope until the count is read.
  auto watch = f.container->listen(workspace::editorTimelineProvider({projectId, "missing"}),
                                   std::function<void(const SessionValue*, const SessionValue&)>(
                                       [&](const SessionValue*, const SessionValue&) { ++rounds; }));
  f.click(f.find("timeline-retry"));
  // A lower bound is enough, as one retry may report its loading and its failure separately.
  EXPECT_GE(rounds, 1) << "Retry opens the session anew";
  ASSERT_TRUE(f.pump([&] { return shownIn(panel, "timeline-retry"); })) << "the retry failed again";

  // A second fixture, because this state needs a project whose timeline was made with no
  // sequences.
  TimelineFixture bare;
  const std::string empty = bare.open("Bare", workspace::testing::emptyTimeline("timeline-1", 0));
  auto* sequenceless = new EditorTimelinePanel(*bare.container, {.projectId = empty, .timelineId = "timeline-1"});
  bare.show(sequenceless, {960, 420});
  ASSERT_TRUE(bare.pump([&] { return shownIn(sequenceless, "timeline-no-sequence"); }));
  EXPECT_TRUE(bare.texts().contains("This timeline has no sequence"));
  EXPECT_FALSE(shownIn(sequenceless, "timeline-toolbar"));
}

TEST(TimelinePanel, ViewsBuiltApartTakeTheThemeTheyArePlacedInAndFollowItsChanges) {
  TimelineFixture f(false, {}, true);
  const std::string projectId = f.open("Film", workspace::testing::clipsTimeline());
  // Built without a parent, so no theme is within reach until show places the panel under the dark
  // root.
  auto* panel = new EditorTimelinePanel(*f.container, {.projectId = projectId, .timelineId = "missing"});
  f.show(panel, {960, 420});
  ASSERT_TRUE(f.pump([&] { return shownIn(panel, "timeline-retry"); }));
  // Finds the button anew on each call, because a theme change may replace it.
  const auto retryStyle = [&] { return f.find<ui::AppStyledButton>("timeline-retry")->config().style; };
  EXPECT_EQ(retryStyle(), *ui::AppTheme::of(f.root.get()).textButton) << "the dark theme, not the default one";
  f.root->setTheme(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light)),
      false);
  f.settle();
  // The expected style is read from the root after the change, so a button that kept its dark
  // style would differ from it here.
  EXPECT_EQ(retryStyle(), *ui::AppTheme::of(f.root.get()).textButton);
}

// The style of the first command of the panel's visible tool bar.
ui::ButtonStyle firstCommandStyle(QWidget* panel) {
  for (QWidget* bar : panel->findChildren<QWidget*>("timeline-toolbar")) {
    // A panel can hold more than one bar under this key; a hidden one could carry an outdated
    // style.
    if (!bar->isVisibleTo(panel)) continue;
    for (QWidget* w : bar->findChildren<QWidget*>()) {
      if (auto* b = dynamic_cast<ui::AppStyledButton*>(w); b != nullptr && b->isVisibleTo(panel)) {
        return b->config().style;
      }
    }
  }
  // A fatal gtest assertion cannot be used in a function that returns a value, so the failure is
  // recorded and a default style returned.
  ADD_FAILURE() << "no command";
  return {};
}

TEST(TimelinePanel, TheEmptyFormsCommandsTakeTheThemeTheyArePlacedInAsTheEditorsDo) {
  TimelineFixture f(false, {}, true);
  const std::string projectId = f.open("Film", workspace::testing::clipsTimeline());
  auto* window = new QWidget;
  // Both panels share one window and one theme, so the editor's bar can serve as the measure for
  // the empty form's.
  auto* form = new EditorTimelinePanel(*f.container,
                                       {.projectId = projectId, .timelineId = {}, .timelinePending = true}, window);
  auto* editing = new EditorTimelinePanel(*f.container, {.projectId = projectId, .timelineId = "timeline-1"}, window);
  form->setGeometry(0, 0, 960, 200);
  editing->setGeometry(0, 200, 960, 200);
  f.show(window, {960, 400});
  ASSERT_TRUE(f.pump([&] { return shownIn(editing, "editor-timeline-surface"); }));
  const ui::ButtonStyle dark = firstCommandStyle(editing);
  EXPECT_EQ(firstCommandStyle(form), dark) << "the dark theme, not the default one";
  f.root->setTheme(
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, ui::Brightness::light)),
      false);
  f.settle();
  // Proves that the new theme changes the style at all. Without it the next line would also pass
  // if both bars had kept the dark one.
  EXPECT_NE(firstCommandStyle(editing), dark);
  EXPECT_EQ(firstCommandStyle(form), firstCommandStyle(editing));
}

TEST(TimelinePanel, WhileItsSessionLoadsThePanelShowsTheTabsOverThePendingForm) {
  // The workspace opens a session before its timeline is shown: this one never answers.
  static async::Completer<> never;
  // The override and the panel must use the same key; otherwise the panel would ask for a session
  // that is not held back.
  const workspace::TimelineKey key{"project-pending", "timeline-1"};
  TimelineFixture f(false, {workspace::editorTimelineProvider(key).overrideWith(
                               [](providers::Ref&) -> async::Task<std::shared_ptr<workspace::EditorTimelineSession>> {
                                 // The completer is static, so the lambda can use it without a
                                 // capture and it outlives the fixture, whose teardown finds this
                                 // coroutine still waiting.
                                 co_await never.future();
                                 co_return nullptr;
                               })});
  auto* panel = new EditorTimelinePanel(*f.container, {.projectId = key.projectId, .timelineId = key.timelineId});
  f.show(panel, {960, 420});
  EXPECT_TRUE(shownIn(panel, "timeline-pending"));
  EXPECT_TRUE(shownIn(panel, "timeline-tabs-bar"));
  EXPECT_TRUE(shownIn(panel, "timeline-toolbar")) << "the inert one";
  const QList<QWidget*> bars = panel->findChildren<QWidget*>("timeline-tabs-bar");
  // Counts the visible rows, since shownIn would be just as content with two.
  EXPECT_EQ(std::count_if(bars.begin(), bars.end(), [&](QWidget* w) { return w->isVisibleTo(panel); }), 1)
      << "the pending form has no tabs row of its own";
  EXPECT_FALSE(shownIn(panel, "editor-timeline-surface"));
}

TEST(TimelinePanel, SwitchingToATimelineTheProjectOpenedShowsItsSessionAtOnce) {
  TimelineFixture f;
  const std::string projectId = f.openTimelines("Film", 2);
  auto* panel = new EditorTimelinePanel(*f.container, {.projectId = projectId, .timelineId = "timeline-1"});
  f.show(panel, {960, 420});
  ASSERT_TRUE(f.pump([&] { return shownIn(panel, "editor-timeline-surface"); }));
  // Goes to the second timeline and back, so a first switch and a return to a session already
  // shown are both covered.
  for (const char* id : {"timeline-2", "timeline-1"}) {
    // The workspace finishes opening the timeline before the panel is told of it. Nothing is
    // pumped after setConfig, so a placeholder shown even for one turn would fail the checks.
    ASSERT_TRUE(f.run(f.projects().openTimeline(projectId, id)));
    panel->setConfig({.projectId = projectId, .timelineId = id});
    EXPECT_FALSE(shownIn(panel, "timeline-pending")) << id;
    EXPECT_TRUE(shownIn(panel, "editor-timeline-surface")) << id << ": the workspace's session, with no placeholder";
  }
}

TEST(TimelinePanel, TheCaptionSplitRunsStrictlyInsideOneSelectedCueAndCtrlBCutsInstead) {
  // Cue "c" covers 0 to 2 s and "w" covers 2 to 3 s, above a clip of 4 s. Positions below are in
  // ticks, with kTicks to the second.
  PanelHost h(
      testing::captionTimeline(RationalTime(4, 1), {CaptionCue{"c", RationalTime(0, 1), RationalTime(2, 1), "one two"},
                                                    CaptionCue{"w", RationalTime(2, 1), RationalTime(1, 1), "w"}}));
  // Leaves its selection and playhead in place, and the clicks and keys below depend on them. The
  // tool bar is looked up on each call, as an edit may have replaced it.
  const auto splittable = [&](std::int64_t tick, const std::vector<std::string>& ids) {
    h.select(ids);
    h.view().seekTo(tick);
    h.f.settle();
    return h.toolbar()->record().canSplitCaption;
  };
  EXPECT_FALSE(splittable(0, {"c"})) << "the cue's first tick";
  EXPECT_FALSE(splittable(2 * kTicks, {"c"})) << "its end";
  EXPECT_FALSE(splittable(kTicks, {"c", "a"})) << "a cue and a clip";
  // An assertion that also prepares the click: "c" is selected and the playhead stands at 1 s, in
  // its middle.
  ASSERT_TRUE(splittable(kTicks, {"c"}));

  // The caption split is the third leading button; a command inserted before it would shift this
  // index.
  h.f.click(h.toolbar()->toolbar()->leadingButtons().at(2));
  EXPECT_EQ(h.cueTexts(), (std::vector<std::string>{"one", "two", "w"})) << "split between its words";
  // Takes the split back, so the shortcut is tried on the same two cues.
  h.view().undo();
  h.f.settle();
  ASSERT_EQ(h.cueTexts(), (std::vector<std::string>{"one two", "w"}));

  // Ctrl+B is the clip split, whatever is selected: the cue alone has nothing to cut.
  ASSERT_TRUE(splittable(kTicks, {"c"}));
  // Qt gives a widget the keyboard focus only while its window is active, so the window is
  // activated first.
  h.f.native.host.top.activateWindow();
  h.region()->setFocus();
  h.f.settle();
  QTest::keyClick(h.region(), Qt::Key_B, Qt::ControlModifier);
  h.f.settle();
  EXPECT_EQ(h.cueTexts(), (std::vector<std::string>{"one two", "w"}));
  // The playhead is still at 1 s, inside the 4 s clip, so with the clip selected the same key cuts
  // it in two.
  h.select({"a"});
  QTest::keyClick(h.region(), Qt::Key_B, Qt::ControlModifier);
  h.f.settle();
  EXPECT_EQ(h.primaryClips(), 2U) << "the video clip is cut";
  EXPECT_EQ(h.cueTexts(), (std::vector<std::string>{"one two", "w"}));

  // A one-letter cue cannot be split: the rejection is a notice and the cue stays.
  ASSERT_TRUE(splittable(kTicks * 5 / 2, {"w"}));
  h.f.click(h.toolbar()->toolbar()->leadingButtons().at(2));
  EXPECT_TRUE(h.f.noticeText().startsWith("Could not edit captions: ")) << h.f.noticeText().toStdString();
  EXPECT_EQ(h.cueTexts(), (std::vector<std::string>{"one two", "w"}));
}

TEST(TimelinePanel, TheContextMenuOffersTheClipCommandsOfASingleAvailableClip) {
  // The sound variant is needed here, because generating captions has to name an audio stream.
  PanelHost h(clipsWithSound());
  h.select({"video"});
  ui::AppMenuItem* removal = h.menuItem("timeline-context-remove-background");
  ASSERT_NE(removal, nullptr);
  h.f.click(removal);
  // The dialog's slot is a recorder, so the click shows which clip and which media the command
  // hands over.
  ASSERT_EQ(h.f.slots->backgroundRemovals.size(), 1U);
  EXPECT_EQ(h.f.slots->backgroundRemovals[0].clipId, "video");
  EXPECT_EQ(h.f.slots->backgroundRemovals[0].mediaId, "clip");
  EXPECT_EQ(h.f.slots->backgroundRemovals[0].name, "video");
  ui::AppMenuItem* captions = h.menuItem("timeline-context-generate-captions");
  ASSERT_NE(captions, nullptr);
  h.f.click(captions);
  ASSERT_EQ(h.f.slots->transcriptions.size(), 1U);
  EXPECT_EQ(h.f.slots->transcriptions[0].audioStream, 0);
  EXPECT_FALSE(h.enabled("timeline-context-separate-vocals"));
  EXPECT_TRUE(h.enabled("timeline-context-delete"));

  // With two clips selected the commands for a single clip must go, while delete still applies to
  // both.
  h.select({"video", "over"});
  for (const char* key : {"timeline-context-detach-audio", "timeline-context-remove-background",
                          "timeline-context-generate-captions", "timeline-context-separate-vocals"}) {
    EXPECT_FALSE(h.enabled(key)) << key << " with two clips";
  }
  EXPECT_TRUE(h.enabled("timeline-context-delete"));

  h.select({"video"});
  // Marks the media of the selected clip as missing; the selection itself does not change, so the
  // media alone accounts for the difference.
  h.session->setUnavailableAssets({{"clip", "Missing"}});
  EXPECT_FALSE(h.enabled("timeline-context-remove-background")) << "unavailable media";
  EXPECT_FALSE(h.enabled("timeline-context-generate-captions"));
  // Cleared again, so that the audio commands below are tried with the media available.
  h.session->setUnavailableAssets({});

  // The flag mutes the clip, which is what makes the menu offer to restore its audio.
  editor::EditorPropertyCommands(*h.session).setAudio("video", true, kMainSequence);
  h.f.settle();
  ui::AppMenuItem* restore = h.menuItem("timeline-context-restore-audio");
  ASSERT_NE(restore, nullptr) << "a muted video clip";
  EXPECT_EQ(restore->config().label, "Restore audio");
  h.f.click(restore);
  // After the restore the offer is gone, and the menu has its detach command again.
  EXPECT_FALSE(offersRestoreAudio(*h.session, h.view(), h.handle("video")));
  EXPECT_NE(h.menuItem("timeline-context-detach-audio"), nullptr);
}

TEST(TimelinePanel, APressOrANewSelectionActivatesTheTimelineAndAClearedOneDoesNot) {
  PanelHost h(workspace::testing::clipsTimeline());
  h.showPicture();
  ASSERT_FALSE(h.previewsTimeline());
  QWidget* surface = h.surface();
  // A point 20 pixels in from the bottom right corner of the surface. It is mapped to the top
  // window because the press goes to the native window and finds its widget by hit testing, unlike
  // the fixture's click.
  const QPoint below = surface->mapTo(&h.f.native.host.top, QPoint(surface->width() - 20, surface->height() - 20));
  QTest::mousePress(h.f.native.host.top.windowHandle(), Qt::LeftButton, {}, below);
  h.f.settle();
  QTest::mouseRelease(h.f.native.host.top.windowHandle(), Qt::LeftButton, {}, below);
  h.f.settle();
  EXPECT_TRUE(h.previewsTimeline()) << "a press anywhere on the timeline";
  // The activation also clears the media browser's selection, and does so once for the press and
  // release together.
  EXPECT_EQ(h.f.slots->clearedSelections, std::vector<std::string>{h.projectId});

  h.showPicture();
  h.select({"video"});
  EXPECT_TRUE(h.previewsTimeline()) << "a new selection";
  h.showPicture();
  // The picture stays in the preview: an empty selection gives no reason to return to the
  // timeline.
  h.view().clearSelection();
  h.f.settle();
  EXPECT_FALSE(h.previewsTimeline()) << "a cleared selection";
  h.select({"video"});
  EXPECT_TRUE(h.previewsTimeline());
  // One clear for the press and one for each of the two selections; the cleared selection adds
  // none.
  EXPECT_EQ(h.f.slots->clearedSelections.size(), 3U);
}

TEST(TimelinePanel, TheToolBarIsRebuiltOnlyWhenItsRecordChanges) {
  PanelHost h(workspace::testing::clipsTimeline());
  h.select({"video"});
  TimelineToolbar* toolbar = h.toolbar();
  ASSERT_NE(toolbar, nullptr);
  // Taken after the selection has settled, so the builds that it caused are not counted.
  const std::int64_t builds = toolbar->builds();
  std::int64_t changes = 0;
  TimelineToolbarRecord last = toolbar->record();
  for (int i = 0; i < 1000; ++i) {
    // Steps of 5 ms from 0 to 4.995 s. Multiplying before dividing keeps the integer positions
    // exact to the tick.
    h.view().seekTo(static_cast<std::int64_t>(i) * 5 * kTicks / 1000);
    // Works out the record apart from the bar, as the measure of how many rebuilds are due.
    // Nothing settles inside the loop, so the bar has to follow a seek at once.
    const TimelineToolbarRecord now = toolbarRecord(*h.session, h.view());
    if (!(now == last)) ++changes;
    last = now;
  }
  EXPECT_EQ(toolbar->builds() - builds, changes);
  EXPECT_GE(changes, 1) << "leaving the selected clip stops the cut";
  // Without this limit the equality above would also hold for a record that changed with the
  // position, with a rebuild at nearly all of the 1000 steps.
  EXPECT_LE(changes, 4);
}

TEST(TimelineDropZone, FollowsTheLaneInsideTheSurfaceAndItsOutlineIsDashed) {
  struct Case {
    double height;
    double offset;
    QRectF zone;
  };
  // The surface is 800 by 300 with the lane at 48, and 16 is left free on both sides, hence a
  // width of 768. Scrolling by 100 would put the top at -52, so it stops at 0; by -500 it would be
  // 548, so it stops at 300 - 88 = 212. A height of 400 is cut to 300 and one of -5 becomes 0.
  for (const Case& c :
       {Case{88, 0, {16, 48, 768, 88}}, Case{88, 100, {16, 0, 768, 88}}, Case{88, -500, {16, 212, 768, 88}},
        Case{400, 0, {16, 0, 768, 300}}, Case{-5, 0, {16, 48, 768, 0}}}) {
    EXPECT_EQ(emptyDropZoneRect(800, 300, 48, c.height, c.offset), c.zone) << c.height << " " << c.offset;
  }
  // The outline lies 1 inside the edge all round, so 18 by 10 becomes 16 by 8; a size with no
  // width has no outline.
  EXPECT_EQ(dropZoneOutlineRect({18, 10}), QRectF(1, 1, 16, 8));
  EXPECT_EQ(dropZoneOutlineRect({0, 10}), std::nullopt);

  QPainterPath line;
  line.moveTo(0, 0);
  line.lineTo(20, 0);
  // Dashes of 5 with gaps of 3 start at 0, 8 and 16 on a line of 20. The third would reach 21 and
  // so ends at 20.
  const QList<QPolygonF> dashes = dashedContours(line).toSubpathPolygons();
  ASSERT_EQ(dashes.size(), 3);
  EXPECT_EQ(dashes[0].first(), QPointF(0, 0));
  EXPECT_EQ(dashes[0].last(), QPointF(5, 0));
  EXPECT_EQ(dashes[1].first(), QPointF(8, 0));
  EXPECT_EQ(dashes[2].first(), QPointF(16, 0));
  EXPECT_EQ(dashes[2].last(), QPointF(20, 0)) << "the last dash is cut at the end";
}

TEST(TimelineDropZone, AMovieDroppedOnAnEmptySequenceIsInsertedSelectedAndPreviewed) {
  // This test runs with the engine, since the dropped movie has to be read.
  PanelHost h(workspace::testing::emptyTimeline("timeline-1", 1), true);
  QWidget* zone = h.f.find("timeline-empty-drop-zone");
  ASSERT_NE(zone, nullptr);
  const QWidget* stack = zone->parentWidget();
  // The expected rectangle is worked out from the same lane height and scroll offset as the
  // view's. toAlignedRect rounds outwards to whole pixels, as a widget's geometry must be.
  EXPECT_EQ(zone->geometry(), emptyDropZoneRect(stack->width(), stack->height(), 48,
                                                static_cast<double>(h.view().geometry().primaryHeight()),
                                                h.view().camera().verticalOffset())
                                  .toAlignedRect())
      << "over the primary lane";
  // Kept now, because the zone is hidden while the drag is under way.
  const int lane = zone->y();
  h.showPicture();

  const auto movie = h.f.base.folder / "Dropped.mov";
  workspace::testing::makeClip(movie);
  // Drag and drop events do not own their data, so this object must live until both have been
  // sent.
  auto mime = std::make_unique<QMimeData>();
  mime->setUrls({QUrl::fromLocalFile(QString::fromStdString(movie.string()))});
  QWidget* view = h.f.native.host.viewWidget;
  // A point 20 pixels below the top of the lane, in the coordinates of the view widget that
  // receives the events.
  const QPoint at = h.surface()->mapTo(view, QPoint(200, lane + 20));
  QDragEnterEvent enter(at, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
  QApplication::sendEvent(view, &enter);
  // The drop waits until the dragged movie shows up as an incoming version, which takes some turns
  // of the loop.
  ASSERT_TRUE(h.f.pump([&] { return h.view().incomingVersion().has_value(); }));
  h.f.frame();
  EXPECT_FALSE(h.f.find("timeline-empty-drop-zone")) << "hidden while a clip comes in";
  QDropEvent drop(at, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
  QApplication::sendEvent(view, &drop);
  // Waits for the content and the selection together, as the checks after it need both.
  ASSERT_TRUE(h.f.pump([&] { return h.view().contentEndTick() > 0 && !h.view().selectedIdentities().empty(); }));
  h.f.frame();
  EXPECT_TRUE(h.previewsTimeline());
  EXPECT_EQ(h.f.find("timeline-empty-drop-zone"), nullptr) << "the sequence has content";
  EXPECT_EQ(h.f.noticeText(), "");

  // Deletes the inserted clip, which is still selected from the drop, so the sequence is empty
  // again.
  h.view().deleteSelection();
  h.f.frame();
  EXPECT_NE(h.f.find("timeline-empty-drop-zone"), nullptr) << "the emptied sequence invites a drop again";
}

}  // namespace
}  // namespace velmor::features::timeline
