// The desktop media pane by real events over the real projects notifier: the filter row by its
// width, the sections and their placeholder, the tab row's wheel and reveal, the sidebar without a
// project and while busy, and desktop file drops through the window plug-in in process.
#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_parts.hpp"
#include "media_test_support.hpp"
#include "support/native_test_host.hpp"
#include <velmor/features/media/media_browser_body.hpp>
#include <velmor/features/media/media_browser_toolbar.hpp>
#include <velmor/features/media/media_panel.hpp>
#include <velmor/features/media/resource_section.hpp>
#include <velmor_native/native_file_drop.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {
namespace panel_tests {

using namespace testing;

// Opens a project with one still image and reads its controller, but builds no panel: each test
// makes its own at the width it needs. Members are destroyed in reverse order, so root and the
// widgets under it go before the container inside f.
struct PanelCase : ::testing::Test {
  PanelCase() {
    makeStill(f.file("still.png"));
    project = f.makeProject("Pane", {{"m1", "Still", "image", f.file("still.png")}});
    EXPECT_TRUE(f.open(project));
    controller = f.controller(project.id);
    root = themedRoot(f.base.executor);
  }
  // Settling lets the first layout finish before a test measures. Call it once per test: an
  // earlier panel would stay under root, and key() throws as soon as two widgets share a name.
  MediaPanel* makePanel(int width, MediaPanel::Config config) {
    panel = new MediaPanel(*f.container, std::move(config), root.get());
    root->resize(width, 480);
    panel->setGeometry(0, 0, width, 480);
    root->show();
    f.settle();
    return panel;
  }
  MediaPanel* editorPanel(int width) { return makePanel(width, {.projectId = project.id}); }
  // Null means that no widget under root has the name, which tells a removed control from a hidden
  // one.
  QWidget* key(const char* name) const { return named(root.get(), QString::fromLatin1(name)); }
  std::vector<ui::AnchoredMenu*> openMenus() const { return ui::OverlayLayer::of(root.get()).openMenus(); }

  MediaFixture f;
  MadeProject project;
  std::shared_ptr<MediaBrowserController> controller;
  std::unique_ptr<ui::ThemeScope> root;
  MediaPanel* panel = nullptr;
};

// Each limit is checked on both sides: at 400 the sort and size buttons stand alone and at 399
// they are gone; at 160 the search field has its icon and at 159 it has none. One panel goes
// through all four widths, so a row already shown has to change.
TEST_F(PanelCase, TheFilterRowCombinesItsMenusBelow400AndDropsTheMagnifierBelow160) {
  struct Case {
    int row;
    bool separate;
    bool magnifier;
  };
  editorPanel(600);
  // The limits apply to the filter row, not the panel. The toolbar pads the row on both sides, so
  // the panel gets the wanted row width plus this sum, and the ASSERT below guards that
  // arithmetic.
  const int padding = 2 * MediaBrowserToolbar::kPadding;
  for (const Case c :
       {Case{400, true, true}, Case{399, false, true}, Case{160, false, true}, Case{159, false, false}}) {
    root->resize(c.row + padding, 480);
    panel->resize(c.row + padding, 480);
    f.settle();
    ASSERT_EQ(panel->toolbar()->filterRow()->width(), c.row);
    EXPECT_NE(key("media-category-button"), nullptr) << c.row;
    // In the combined form these two buttons do not exist at all, so the lookup gives null.
    EXPECT_EQ(key("media-sort-button") != nullptr, c.separate) << c.row;
    EXPECT_EQ(key("media-size-button") != nullptr, c.separate) << c.row;
    EXPECT_EQ(descendants<detail::MediaIcon>(panel->toolbar()->searchField()).size(), c.magnifier ? 1U : 0U) << c.row;
  }
}

TEST_F(PanelCase, TheCombinedMenuHoldsThreeGroupsAndItsItemsDriveTheController) {
  // A 300 pixel panel leaves the row under 400, so the category button opens the combined menu.
  // List layout is set first because the size items must be disabled outside the grid.
  editorPanel(300);
  controller->setGrid(false);
  f.settle();
  QTest::mouseClick(key("media-category-button"), Qt::LeftButton);
  f.settle();
  ASSERT_EQ(openMenus().size(), 1U);
  const QWidget* content = openMenus().front()->content();
  EXPECT_EQ(descendants<ui::AppMenuLabel>(content).size(), 3U);
  EXPECT_EQ(descendants<ui::AppMenuSeparator>(content).size(), 2U);
  for (const char* size : {"media-size-small", "media-size-medium", "media-size-large"}) {
    EXPECT_FALSE(named(content, QString::fromLatin1(size))->isEnabled()) << size << ": only in the grid";
  }
  auto* sort = dynamic_cast<ui::AppMenuItem*>(named(content, QStringLiteral("media-sort-nameDescending")));
  ASSERT_NE(sort, nullptr);
  sort->activate();
  f.settle();
  EXPECT_EQ(controller->sort(), MediaSort::nameDescending);
  EXPECT_TRUE(openMenus().empty());

  QTest::mouseClick(key("media-layout-toggle"), Qt::LeftButton);
  f.settle();
  EXPECT_TRUE(controller->grid());
  // The tooltip names the layout that the next click gives, so in the grid it offers the list.
  EXPECT_EQ(static_cast<ui::AppStyledButton*>(key("media-layout-toggle"))->config().tooltip, "List view");
  auto* search = panel->toolbar()->searchField()->lineEdit();
  search->setFocus();
  // Typing has to reach the controller at once, with no settle before the check. The other
  // direction, from controller to field, is checked after settling.
  QTest::keyClicks(search, "sti");
  EXPECT_EQ(controller->query(), "sti");
  controller->setQuery("");
  f.settle();
  EXPECT_EQ(search->text(), QString()) << "clearing the query empties the field";
}

TEST_F(PanelCase, AnotherSectionHidesTheFilterRowShowsItsPlaceholderAndClosesTheDrop) {
  editorPanel(480);
  ASSERT_NE(panel->dropRegion(), nullptr);
  EXPECT_TRUE(panel->dropRegion()->dropEnabled());
  EXPECT_TRUE(panel->body()->isVisible());
  // Kept to compare at the end: hiding the body for another section and showing it again must not
  // build a second one.
  const int bodies = panel->bodiesMade();

  QTest::mouseClick(key("resource-tab-stickers"), Qt::LeftButton);
  f.settle();
  EXPECT_EQ(controller->resourceSection(), ResourceSection::stickers);
  // The filter row is taken away altogether, while the body stays alive and is merely invisible.
  EXPECT_EQ(panel->toolbar()->filterRow(), nullptr);
  ASSERT_NE(panel->placeholder(), nullptr);
  EXPECT_EQ(panel->placeholder()->text(), QStringLiteral("No Stickers resources available"));
  EXPECT_EQ(panel->placeholder()->hint(), QString());
  EXPECT_FALSE(panel->body()->isVisible());
  EXPECT_FALSE(panel->dropRegion()->dropEnabled());
  EXPECT_FALSE(panel->dropOverlay()->isVisible());

  controller->setResourceSection(ResourceSection::audio);
  f.settle();
  EXPECT_EQ(panel->placeholder()->hint(), QStringLiteral("Imported audio is in My media."));
  controller->setResourceSection(ResourceSection::imported);
  f.settle();
  EXPECT_EQ(panel->placeholder(), nullptr);
  EXPECT_TRUE(panel->dropRegion()->dropEnabled());
  EXPECT_EQ(panel->bodiesMade(), bodies) << "the same body throughout";
}

TEST_F(PanelCase, TheWheelScrollsTheTabsClaimingOnlyWhatMovesThemAndASelectedEndTabIsRevealed) {
  editorPanel(220);
  ResourceSectionTabs* tabs = panel->toolbar()->tabs();
  const int max = tabs->maxScrollOffset();
  ASSERT_GT(max, 0) << "six tabs do not fit in 204 pixels";
  QWidget* viewport = tabs->list()->viewport();
  // Sends one wheel step and reports whether it was accepted. Qt offers an unaccepted wheel event
  // to the parent widgets in turn, so false means that none of them took it either.
  const auto wheel = [&](int angle) {
    const QPointF at(20, 10);
    QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
    return event.isAccepted();
  };
  EXPECT_FALSE(wheel(120)) << "at the start, up moves nothing and is not claimed";
  EXPECT_TRUE(wheel(-120));
  EXPECT_EQ(tabs->scrollOffset(), std::min(max, 48));
  // Each step moves up to 48 pixels, so 20 steps reach 960; the count ends the loop if the offset
  // sticks. A last step cut short by the end must still be claimed.
  for (int i = 0; i < 20 && tabs->scrollOffset() < max; ++i) EXPECT_TRUE(wheel(-120));
  EXPECT_EQ(tabs->scrollOffset(), max) << "clamped at the end";
  EXPECT_FALSE(wheel(-120));
  EXPECT_EQ(tabs->scrollOffset(), max);

  controller->setResourceSection(ResourceSection::imported);
  // Back at the start the last tab is at least partly out of view, so the reveal has to bring the
  // offset to its maximum. QTest hands the click straight to the widget, which works even while it
  // is scrolled away.
  tabs->list()->horizontalScrollBar()->setValue(0);
  QTest::mouseClick(tabs->tabs().back(), Qt::LeftButton);
  f.settle();
  EXPECT_EQ(controller->resourceSection(), ResourceSection::transitions);
  EXPECT_EQ(panel->toolbar()->tabs()->scrollOffset(), panel->toolbar()->tabs()->maxScrollOffset());
  controller->setResourceSection(ResourceSection::imported);
  f.settle();
  EXPECT_EQ(panel->toolbar()->tabs()->scrollOffset(), 0);
}

TEST_F(PanelCase, TheSidebarWithoutAProjectOffersOnlyTheChooserWhichStaysShutWhileAProjectIsBusy) {
  std::vector<workspace::RecentProject> chosen;
  makePanel(320, {.showResourceSections = false,
                  .onSelectProject = [&](const workspace::RecentProject& p) { chosen.push_back(p); }});
  // With no project id the button carries the prompt instead of a name, and the body is not made
  // at all, unlike the hidden body of another section.
  EXPECT_EQ(key("media-project-button")->accessibleName(), QStringLiteral("Select project"));
  EXPECT_FALSE(key("media-import-button")->isEnabled());
  EXPECT_FALSE(panel->toolbar()->searchField()->lineEdit()->isEnabled());
  EXPECT_EQ(static_cast<QLabel*>(key("media-select-project"))->text(), QStringLiteral("Select project"));
  EXPECT_EQ(panel->body(), nullptr);

  QTest::mouseClick(key("media-project-button"), Qt::LeftButton);
  f.settle();
  ASSERT_EQ(openMenus().size(), 1U);
  auto* item = dynamic_cast<ui::AppMenuItem*>(
      named(openMenus().front()->content(), QString::fromStdString("media-project-" + project.id)));
  ASSERT_NE(item, nullptr);
  item->activate();
  f.settle();
  ASSERT_EQ(chosen.size(), 1U);
  EXPECT_EQ(chosen[0].id, project.id);

  panel->setConfig({.projectId = project.id,
                    .showResourceSections = false,
                    .onSelectProject = [&](const workspace::RecentProject& p) { chosen.push_back(p); }});
  f.settle();
  EXPECT_EQ(key("media-project-button")->accessibleName(), QStringLiteral("Pane"));
  EXPECT_TRUE(key("media-import-button")->isEnabled());
  // Reopening holds the project busy while it loads.
  EXPECT_TRUE(f.run(f.projects().closeActiveProject()));
  workspace::ProjectOpenRequest request;
  request.expectedId = project.id;
  // Started but not awaited, so the project is still busy in the lines that follow; the ASSERT
  // proves it before the click.
  auto opening = f.projects().open(project.path.string(), std::move(request));
  ASSERT_TRUE(f.state().projectBusy);
  // No settle comes between the click and the checks, since draining the executor could let the
  // open finish and end the busy state.
  QTest::mouseClick(key("media-project-button"), Qt::LeftButton);
  EXPECT_TRUE(openMenus().empty()) << "busy: the chooser does not open";
  EXPECT_FALSE(key("media-import-button")->isEnabled());
  EXPECT_TRUE(f.run(std::move(opening)));
}

// ---- Desktop drops through the window plug-in ------------------------------------------------------

struct DropCase : ::testing::Test {
  // Root sits inside the native host's view, so drag events sent to that view land over the panel.
  // The project starts without assets, which lets names() list exactly what a drop imported.
  DropCase() {
    makeTone(f.file("tone.wav"));
    makeStill(f.file("still.png"));
    project = f.makeProject("Drops", {});
    EXPECT_TRUE(f.open(project));
    controller = f.controller(project.id);
    root = themedRoot(f.base.executor, false, native.host.viewWidget);
    root->setGeometry(0, 0, 480, 400);
    panel = new MediaPanel(*f.container, {.projectId = project.id}, root.get());
    panel->setGeometry(0, 0, 480, 400);
    root->show();
    turn();
  }
  // Each round gives the host a frame and then drains the executor and Qt's queue, so work that
  // one side leaves for the other is picked up in a later round.
  void turn() {
    for (int i = 0; i < 3; ++i) {
      native.frame();
      f.settle();
    }
  }
  // A type other than DragEnter is sent as a drop. The mime data lives on this stack, so it stays
  // valid through turn() but not after the return.
  void desktop(QEvent::Type type, const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    if (type == QEvent::DragEnter) {
      QDragEnterEvent event({100, 200}, Qt::CopyAction, &mime, Qt::LeftButton, {});
      QApplication::sendEvent(native.host.viewWidget, &event);
    } else {
      QDropEvent event({100, 200}, Qt::CopyAction, &mime, Qt::LeftButton, {});
      QApplication::sendEvent(native.host.viewWidget, &event);
    }
    turn();
  }
  [[nodiscard]] std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const AssetDocument& asset : f.state().assets) out.push_back(asset.name());
    return out;
  }

  // Members are initialised in this order, and widgets need a QApplication. The comma expression
  // makes it ahead of the native host; the constructor of f would do so too late.
  bool app = (mediaApplication(), true);
  native::testing::NativeTestHost native;
  // False leaves out the manual frame clock, so settle() pumps no frames of its own.
  MediaFixture f{false};
  MadeProject project;
  std::shared_ptr<MediaBrowserController> controller;
  std::unique_ptr<ui::ThemeScope> root;
  MediaPanel* panel = nullptr;
};

TEST_F(DropCase, DroppedFilesAreImportedAndTheOverlayShowsOnlyWhileTheyAreOver) {
  const QList<QUrl> files{QUrl::fromLocalFile(QString::fromStdString(f.file("tone.wav").string())),
                          QUrl::fromLocalFile(QString::fromStdString(f.file("still.png").string()))};
  desktop(QEvent::DragEnter, files);
  EXPECT_TRUE(panel->dragging());
  EXPECT_TRUE(panel->dropOverlay()->isVisible());
  desktop(QEvent::Drop, files);
  EXPECT_FALSE(panel->dropOverlay()->isVisible());
  // The import goes on after the drop has been handled, so the test waits for both assets to
  // appear.
  ASSERT_TRUE(f.waitFor([&] { return names().size() == 2; }));
  EXPECT_THAT(names(), ::testing::UnorderedElementsAre("tone.wav", "still.png"))
      << "the import may finish them in any order";
  EXPECT_FALSE(controller->busy());
}

TEST_F(DropCase, ARemoteAddressImportsNothing) {
  desktop(QEvent::Drop, {QUrl(QStringLiteral("https://example.com/clip.mp4"))});
  f.settle();
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(controller->importFeedback()->hasPending()) << "nothing reached the import";
}

}  // namespace panel_tests
}  // namespace velmor::features::media
