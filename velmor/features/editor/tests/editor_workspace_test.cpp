// The editor page over a real workspace: the project's view settings in a real settings database,
// the run's presentation choices, the header's buttons and title, and the resize handles.
#include <velmor/features/editor/editor_workspace.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "editor_test_support.hpp"
#include <velmor/features/editor/editor_content_header.hpp>
#include <velmor/features/editor/editor_layouts.hpp>
#include <velmor/features/editor/editor_presentation.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/shared/resize_handle.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor_sqlite/sqlite.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::editor {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Null when the name is not found or belongs to another kind of widget.
ui::AppStyledButton* button(EditorFixture& f, const char* key) {
  return dynamic_cast<ui::AppStyledButton*>(f.named(key));
}

// The wait's condition never holds, so it ends by its 50 ms limit and gives the change time to
// settle before the page is shown.
void openProperties(EditorFixture& f) {
  f.settings().setPropertiesOpen(true);
  (void)f.until([] { return false; }, 50ms);
}

TEST(EditorWorkspaceTest, AWideEditorDocksBothPanelsBesideThePreview) {
  EditorFixture f;
  openProperties(f);
  EditorWorkspace* w = f.show(1000);
  // The settings reach the page through a provider, so the docked state is waited for, not
  // expected right after show().
  ASSERT_TRUE(f.until([&] { return w->decision().propertiesDocked; }));
  EXPECT_EQ(f.widthOf("editor-media-region"), 260);
  EXPECT_EQ(f.widthOf("editor-properties-region"), 240);
  // What 1000 leaves after 262 for media and 242 for properties.
  EXPECT_EQ(f.widthOf("editor-preview-card"), 496);
  EXPECT_EQ(f.named("editor-tool-surface"), nullptr);
  // The placeholders are looked up as well as the cards, since a card alone would not prove that a
  // panel was placed in it.
  for (const char* name :
       {"editor-media-card", "editor-preview-card", "editor-properties-card", "editor-timeline-card",
        "editor-media-resize", "editor-timeline-resize", "editor-media-timeline-junction", "editor-media-placeholder",
        "editor-properties-placeholder", "editor-timeline-placeholder"}) {
    EXPECT_NE(f.named(name), nullptr) << name;
  }
  EXPECT_EQ(f.named("editor-content-header")->height(), 36);
}

// At 700 media take 262 and leave 438, less than the 562 that preview and properties need
// together, so the properties become the tool while media stay docked.
TEST(EditorWorkspaceTest, PropertiesThatDoNotFitLieOverTheRightEdge) {
  EditorFixture f;
  openProperties(f);
  EditorWorkspace* w = f.show(700);
  ASSERT_TRUE(f.until([&] { return f.named("editor-tool-surface") != nullptr; }));
  EXPECT_TRUE(w->decision().mediaDocked);
  EXPECT_EQ(f.widthOf("editor-tool-surface"), 240);
  // One below the header's height of 36, so the header and its buttons stay uncovered.
  EXPECT_EQ(f.named("editor-tool-surface")->y(), 37);
  EXPECT_TRUE(f.named("editor-tool-surface")->isAncestorOf(f.named("editor-properties-placeholder")));
  ui::AppStyledButton* properties = button(f, "editor-properties-button");
  ASSERT_NE(properties, nullptr);
  EXPECT_EQ(properties->config().selected, true);
  EXPECT_EQ(properties->config().tooltip, "Collapse properties");
  EXPECT_EQ(f.named("editor-properties-region"), nullptr) << "not docked";

  // Closing the surface closes the properties, and it is saved.
  dynamic_cast<ui::AppStyledButton*>(f.named("editor-tool-close"))->click();
  ASSERT_TRUE(f.until([&] { return f.named("editor-tool-surface") == nullptr; }));
  // The close button goes through closeTool(), which clears the stored flag; the surface is gone
  // as a result of that change, so flag and tooltip must agree with it.
  EXPECT_FALSE(f.settings().current().propertiesOpen);
  EXPECT_EQ(button(f, "editor-properties-button")->config().tooltip, "Expand properties");
}

TEST(EditorWorkspaceTest, WithoutMediaPropertiesNeed562ToDock) {
  EditorFixture f;
  openProperties(f);
  // Media start out open, so a single toggle closes them. The page shown next reads the same
  // controller, as both use the project's id as key.
  f.container->read(editorPresentationProvider(f.made.id))->toggleMedia();
  EditorWorkspace* w = f.show(560);
  ASSERT_TRUE(f.until([&] { return f.named("editor-tool-surface") != nullptr; }));
  EXPECT_EQ(w->decision().tool, EditorTool::properties);
  EXPECT_FALSE(w->decision().propertiesDocked);
  // Two more than before reaches 320 + 242, and the live page must move the properties from the
  // tool holder to their docked region.
  w->resize(562, 720);
  ASSERT_TRUE(f.until([&] { return w->decision().propertiesDocked; }));
  EXPECT_EQ(f.named("editor-tool-surface"), nullptr);
}

// Takes pressMedia() through both branches: media wanted but out of view are chosen by the first
// press, and media over the edge are closed by the second.
TEST(EditorWorkspaceTest, TheMediaButtonOpensAnUndockableMediaPanelOverTheEdgeAndClosesIt) {
  EditorFixture f;
  (void)f.settings();
  EditorWorkspace* w = f.show(500);
  (void)f.until([] { return false; }, 50ms);
  EXPECT_EQ(button(f, "editor-media-button")->config().selected, true) << "wanted";
  EXPECT_EQ(f.named("editor-media-region"), nullptr);
  EXPECT_EQ(f.named("editor-tool-surface"), nullptr);
  // At 500 media neither dock nor are the chosen tool, so placePanels() has not called
  // ensureMedia().
  EXPECT_EQ(w->mediaPanel(), nullptr) << "not made before it is needed";

  button(f, "editor-media-button")->click();
  ASSERT_TRUE(f.until([&] { return f.named("editor-tool-surface") != nullptr; }));
  // Over the edge media get 320, not the 260 they have when docked by default.
  EXPECT_EQ(f.widthOf("editor-tool-surface"), 320);
  EXPECT_TRUE(f.named("editor-tool-surface")->isAncestorOf(w->mediaPanel()));

  button(f, "editor-media-button")->click();
  ASSERT_TRUE(f.until([&] { return f.named("editor-tool-surface") == nullptr; }));
  EXPECT_EQ(button(f, "editor-media-button")->config().selected, false);
}

TEST(EditorWorkspaceTest, TheMediaRegionIsMadeOnceAndOnlyHiddenAfterwards) {
  EditorFixture f;
  (void)f.settings();
  EditorWorkspace* w = f.show(1000);
  ASSERT_TRUE(f.until([&] { return f.named("editor-media-region") != nullptr; }));
  QWidget* region = w->expanded()->mediaRegion();
  QWidget* panel = w->mediaPanel();
  // Below the 582 that media need to dock. They are open but not chosen, so they do not turn into
  // a tool either.
  w->resize(560, 720);
  ASSERT_TRUE(f.until([&] { return f.named("editor-media-region") == nullptr; }));
  // named() passes over the hidden region, so the pointer taken earlier is what shows that it
  // still exists.
  EXPECT_EQ(w->expanded()->mediaRegion(), region) << "hidden, not removed";
  EXPECT_FALSE(region->isVisible());
  EXPECT_EQ(w->expanded()->geometry().mediaWidth, 0);
  w->resize(1000, 720);
  ASSERT_TRUE(f.until([&] { return f.named("editor-media-region") != nullptr; }));
  EXPECT_EQ(w->mediaPanel(), panel) << "the same panel, its state kept";
}

// Follows one height from the handle to the settings, back through the listener into the layout,
// and at last into the database.
TEST(EditorWorkspaceTest, HandleDragsChangeTheSettingsInMemoryAndSaveAtTheEnd) {
  EditorFixture f;
  // Set outright so that the drag starts from a known height.
  f.settings().setTimelineHeight(288);
  EditorWorkspace* w = f.show(1000, 800);
  ASSERT_TRUE(f.until([&] { return w->expanded()->geometry().timelineHeight == 288; }));
  QWidget* handle = w->expanded()->timelineHandle();
  const QPoint start = handle->rect().center();
  QTest::mousePress(handle, Qt::LeftButton, {}, start);
  // The handle lies on the timeline's upper edge, so moving up by 50 makes it taller: 288 + 50 =
  // 338.
  QTest::mouseMove(handle, start - QPoint(0, 50));
  // No wait comes between the move and these two checks: settings and layout must both follow at
  // once.
  EXPECT_EQ(f.settings().current().timelineHeight, 338);
  EXPECT_EQ(w->expanded()->geometry().timelineHeight, 338) << "laid out during the drag";
  // The release starts the save, and the wait after it gives the write time to finish before the
  // database is read below.
  QTest::mouseRelease(handle, Qt::LeftButton, {}, start - QPoint(0, 50));
  (void)f.until([] { return false; }, 100ms);

  // A stored width beyond what fits is held to it.
  f.settings().setMediaWidth(400);
  w->resize(900, 800);
  f.settings().setPropertiesOpen(true);
  ASSERT_TRUE(f.until([&] { return w->decision().propertiesDocked; }));
  // 900 − 322 − 242 = 336, which is less than the stored 400.
  EXPECT_EQ(f.widthOf("editor-media-region"), 336);

  // What was saved is what a new run reads.
  auto stored = f.base.run(f.container->read(persistence::projectViewSettingsRepositoryProvider)->load(f.made.id));
  // Read through the repository, because the notifier's value in memory would be right even if
  // nothing had been saved.
  EXPECT_EQ(stored.timelineHeight, 338);
}

TEST(EditorWorkspaceTest, ThePropertiesButtonWaitsForTheViewSettings) {
  EditorFixture f;
  // The settings the project's open loaded load again, and wait.
  f.holdSettings();
  // The hold has to be in place first, or the reload could finish before the page is checked.
  f.container->invalidate(workspace::projectViewSettingsProvider(f.made.id));
  EditorWorkspace* w = f.show(1000);
  (void)f.until([] { return false; }, 100ms);
  EXPECT_FALSE(f.settingsLoaded());
  EXPECT_FALSE(button(f, "editor-properties-button")->isEnabled());
  // Whether media are open is kept in the presentation controller, so this button does not depend
  // on the settings.
  EXPECT_TRUE(button(f, "editor-media-button")->isEnabled());
  f.releaseSettings();
  ASSERT_TRUE(f.until([&] { return button(f, "editor-properties-button")->isEnabled(); }));
  // The properties are closed at this point, so the press sets the flag to true, and 1000 is wide
  // enough to dock them.
  button(f, "editor-properties-button")->click();
  ASSERT_TRUE(f.until([&] { return w->decision().propertiesDocked; }));
  EXPECT_TRUE(f.settings().current().propertiesOpen);
  EXPECT_EQ(button(f, "editor-properties-button")->config().tooltip, "Collapse properties");
}

// The tooltip is the timeline's name with the save state on its last line, which goes from Saved
// through Pending save to Unsaved.
TEST(EditorWorkspaceTest, TheTitleNamesTheTimelineAndAFailedSaveEndsItsTooltipInUnsaved) {
  EditorFixture f;
  f.show(1000);
  const auto key = workspace::TimelineKey{f.made.id, "timeline-1"};
  std::shared_ptr<workspace::EditorTimelineSession> session;
  // The provider's value may be absent or hold a null session, so both are checked before the
  // session is kept for the edit below.
  ASSERT_TRUE(f.until([&] {
    const auto& value = f.container->read(workspace::editorTimelineProvider(key));
    if (value.value && *value.value) session = *value.value;
    return session != nullptr;
  }));
  auto* title = dynamic_cast<PreviewHeaderTitle*>(f.named("editor-preview-title"));
  ASSERT_NE(title, nullptr);
  ASSERT_TRUE(f.until([&] { return title->toolTip().endsWith("\nSaved"); })) << title->toolTip().toStdString();
  EXPECT_EQ(title->text(), "Clips");

  // Another connection holds the project database's write lock: the save fails.
  sqlite::Database lock = sqlite::Database::open((f.made.path / "project.sqlite").string());
  // SQLite lets no other connection write while this transaction is open.
  lock.execute("BEGIN EXCLUSIVE");
  (void)session->insertAsset("clip", "clip.mp4", std::nullopt, timeline::RationalTime(1, 1), false, "video",
                             timeline::RationalTime(1, 1), 0, workspace::testing::kMainSequence,
                             timeline::RationalTime(0, 1), "file:///media/clip.mp4");
  // Checked without a wait: the edit alone must mark the title as pending.
  EXPECT_TRUE(title->toolTip().endsWith("\nPending save")) << title->toolTip().toStdString();
  // Moves the executor's clock on by a second so that the delayed save comes due.
  f.base.executor.advance(1s);
  // The long limit leaves room for a save that waits on the lock before it gives up.
  ASSERT_TRUE(f.until([&] { return title->toolTip().endsWith("\nUnsaved"); }, 30s)) << title->toolTip().toStdString();
  EXPECT_TRUE(title->toolTip().startsWith("Clips\n"));
  lock.execute("ROLLBACK");
}

// With the timeline pending, build() and ensureMedia() take emptyPanel() in place of the real
// properties and media panels, and the preview shows its default frame.
TEST(EditorWorkspaceTest, AnEditorWithoutATimelineShowsItsEmptyForm) {
  EditorFixture f;
  EditorWorkspace* w = f.show(1000, 720, EditorInputs{"", "", true, false});
  (void)f.until([] { return false; }, 50ms);
  EXPECT_EQ(w->header()->title()->text(), "Preview");
  EXPECT_FALSE(button(f, "editor-properties-button")->isEnabled()) << "no view settings without a project";
  EXPECT_NE(f.named("editor-empty-panel-placeholder"), nullptr);
  EXPECT_NE(f.named("preview-default-frame"), nullptr);
}

}  // namespace
}  // namespace velmor::features::editor
