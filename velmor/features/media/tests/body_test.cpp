// The browser body inside the pane, by real events over the real projects notifier: the anchor
// across a change of layout, selection by the primary and secondary button, a tile dragged to a
// drop target, the menu and the drag while an import runs, the menu by keyboard with its rename, the remove dialog's
// plain text, and a file found missing when the application becomes active again.
#include <cstdio>

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include "media_test_support.hpp"
#include <velmor/features/media/desktop_media_asset_tile.hpp>
#include <velmor/features/media/media_browser_body.hpp>
#include <velmor/features/media/media_browser_layout.hpp>
#include <velmor/features/media/media_panel.hpp>
#include <velmor/shared/media_asset_drag.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {
namespace body_tests {

using namespace testing;

// The fixture opens a project of 41 assets in a 480 by 600 media panel. The tests then send Qt
// events to its widgets and read the outcome back from the controller, the preview provider, the
// project state or the widgets themselves. Much of the work finishes on the executor, so tests
// usually send an event, call f.settle() or f.waitFor(), and then check. Items are looked up by
// asset id among those the body has built, so settleAvailability() must run again after a change
// of layout or a scroll brings new items in.
struct BodyCase : ::testing::Test {
  BodyCase() {
    makeStill(f.file("still.png"));
    std::vector<AssetSpec> assets;
    for (int i = 0; i < 40; ++i) {
      char id[8];
      // For i = 7 the id is a07, and id + 1 skips the letter, so the name reads Asset 07.
      std::snprintf(id, sizeof id, "a%02d", i);
      // Nothing here writes gone.png, so a03 is the asset with a missing file. The others share
      // still.png, which means that deleting that one file makes them missing too.
      assets.push_back({id, std::string("Asset ") + (id + 1), "image", f.file(i == 3 ? "gone.png" : "still.png")});
    }
    // Added last, so it has index 40 and sits at the end of the import order; a test has to scroll
    // down to reach it.
    assets.push_back({"odd", R"(<img src="file:///etc/passwd">)", "image", f.file("still.png")});
    project = f.makeProject("Body", assets);
    EXPECT_TRUE(f.open(project));
    controller = f.controller(project.id);
    root = themedRoot(f.base.executor);
    panel = new MediaPanel(*f.container, {.projectId = project.id}, root.get());
    root->resize(480, 600);
    panel->setGeometry(0, 0, 480, 600);
    root->show();
    settleAvailability();
  }
  // Until every built item knows whether its file is there.
  void settleAvailability() {
    // Lets the body build its items first. With no items built yet, the loop below would have
    // nothing to check and would report success at once.
    f.settle();
    (void)f.waitFor([&] {
      for (const std::string& id : body()->builtItemIds()) {
        auto tiles = descendants<DesktopMediaAssetTile>(body()->itemFor(id));
        // An item without a tile, or a tile whose check has not answered yet, keeps the wait
        // going.
        if (tiles.empty() || !tiles[0]->availability()) return false;
      }
      return true;
    });
    // The last answer can still cause updates of its own, so these run before a test reads the
    // widgets.
    f.settle();
  }
  MediaBrowserBody* body() const { return panel->body(); }
  // Finds the frame by its object name inside the item, so the item of that id must already be
  // built.
  QWidget* frameOf(const std::string& id) const {
    return named(body()->itemFor(id), QString::fromStdString("media-asset-" + id));
  }
  QWidget* window() const { return root.get(); }
  // A left-button event as the grab delivers it: straight to `frame`, which the drag grabs.
  static void mouse(QWidget* frame, QEvent::Type type, QPoint inFrame, Qt::MouseButtons buttons) {
    // The buttons argument is the state after the event: the left button is held for a press and
    // for the moves, and none is held for the release.
    QMouseEvent event(type, QPointF(inFrame), QPointF(frame->mapToGlobal(inFrame)), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    // sendEvent runs the handlers before it returns, so a caller can check the drag session right
    // after it without settling.
    QApplication::sendEvent(frame, &event);
  }
  std::vector<ui::AnchoredMenu*> openMenus() const { return ui::OverlayLayer::of(root.get()).openMenus(); }
  // Searches the current state on each call and gives null for an unknown id, which lets a wait
  // loop notice a rename as well as a removal.
  [[nodiscard]] const AssetDocument* asset(const std::string& id) {
    for (const AssetDocument& a : f.state().assets) {
      if (a.id() == id) return &a;
    }
    return nullptr;
  }

  MediaFixture f;
  MadeProject project;
  std::shared_ptr<MediaBrowserController> controller;
  // Declared after f and the controller, so the widgets are destroyed before the executor and the
  // container they were built on.
  std::unique_ptr<ui::ThemeScope> root;
  MediaPanel* panel = nullptr;
};

TEST_F(BodyCase, SwitchingTheListToTheGridKeepsTheAnchoredAssetInTheTopRow) {
  controller->setGrid(false);
  settleAvailability();
  QScrollBar* list = body()->scrollView()->verticalScrollBar();
  const double listStride = body()->metrics().stride();
  // Past the top padding of 16, seven whole rows (a00 to a06) and half of the eighth are scrolled
  // away. That leaves a07 at the top with a fraction of 0.5; the scroll bar holds whole pixels,
  // hence the tolerance of 0.02 below.
  list->setValue(static_cast<int>(std::round(16 + 7.5 * listStride)));
  f.settle();
  ASSERT_TRUE(controller->browseAnchor());
  EXPECT_EQ(controller->browseAnchor()->mediaId, "a07");
  EXPECT_NEAR(controller->browseAnchor()->fraction, 0.5, 0.02);
  // Copied before the switch, so the last check compares against the old value and not against
  // whatever the controller holds by then.
  const BrowseAnchor anchor = *controller->browseAnchor();

  controller->setGrid(true);
  settleAvailability();
  const MediaBodyMetrics grid = body()->metrics();
  // With a single column a07 would stay in row 7, and the switch would not test how an index maps
  // to a new row.
  ASSERT_GT(grid.columns, 1);
  const int height = body()->scrollView()->viewport()->height();
  // The 41 counts the forty numbered assets and the one with the markup name. With three columns,
  // for example, index 7 falls in row 2, so the offset is 2.5 strides plus the padding.
  const double expected = mediaAnchorOffset(7, grid.columns, anchor.fraction, 41, grid.rowExtent, height, true);
  EXPECT_NEAR(body()->scrollView()->verticalScrollBar()->value(), expected, 1.0);
  QWidget* item = body()->itemFor("a07");
  ASSERT_NE(item, nullptr);
  // Measured against the viewport, so a row that starts above the visible edge gives a negative
  // number, here about half a stride.
  const int top = item->mapTo(body()->scrollView()->viewport(), QPoint(0, 0)).y();
  EXPECT_NEAR(top, -anchor.fraction * grid.stride(), 2.0) << "the anchored row at the top, half scrolled past";
  EXPECT_EQ(controller->browseAnchor(), anchor) << "placing the view stored no anchor";
}

TEST_F(BodyCase, APrimaryClickShowsTheAssetAndASecondaryPressOnlySelects) {
  const workspace::TimelineKey key{project.id, "timeline-1"};
  // The callback does nothing; it is there so that the preview entry is being listened to while
  // the test reads it.
  auto watching = f.container->listen(workspace::previewNavigationProvider(key), [](const auto*, const auto&) {});
  const auto shown = [&] { return f.container->read(workspace::previewNavigationProvider(key)).mediaId(); };
  QTest::mouseClick(frameOf("a01"), Qt::LeftButton);
  f.settle();
  EXPECT_EQ(controller->selectedAssetId(), "a01");
  EXPECT_EQ(shown(), "a01");
  EXPECT_EQ(body()->footerShowsSelected(), true);

  // Press and release are sent apart because each has its own effect: the press moves the
  // selection and the release opens the menu.
  QTest::mousePress(frameOf("a02"), Qt::RightButton);
  f.settle();
  EXPECT_EQ(controller->selectedAssetId(), "a02");
  EXPECT_EQ(shown(), "a01") << "the preview stays";
  QTest::mouseRelease(frameOf("a02"), Qt::RightButton);
  f.settle();
  EXPECT_EQ(openMenus().size(), 1U) << "the release opens the menu";
}

TEST_F(BodyCase, WhileAnImportRunsNoMenuEntryNorDragWorks) {
  // Checked before the import starts, so the refusal further down can be put down to the import
  // and not to the file.
  ASSERT_TRUE(body()->canDrag("a01"));
  EXPECT_FALSE(body()->canDrag("a03")) << "its file is missing";
  PickerScript picker;
  // Holding the picker keeps the pick open, and with it the busy state, until picker.release() is
  // called.
  picker.hold();
  picker.give({f.file("still.png")});
  auto picking = controller->pickFiles();
  f.settle();
  for (const MediaBrowserBody::MenuEntry& entry : body()->menuEntriesFor("a01")) {
    EXPECT_FALSE(entry.enabled) << entry.label.toStdString();
  }
  EXPECT_FALSE(body()->canDrag("a01"));
  QWidget* frame = frameOf("a01");
  const QPoint start = frame->rect().center();
  mouse(frame, QEvent::MouseButtonPress, start, Qt::LeftButton);
  // Forty pixels is well past Qt's default start distance of 10, so it is the running import that
  // keeps a session from starting.
  mouse(frame, QEvent::MouseMove, start + QPoint(40, 0), Qt::LeftButton);
  EXPECT_EQ(shared::MediaAssetDragSession::current(), nullptr);
  // Ends the press, so the frame is not left waiting for a drag when the import finishes.
  mouse(frame, QEvent::MouseButtonRelease, start + QPoint(40, 0), Qt::NoButton);
  picker.release();
  (void)f.run(std::move(picking));
  f.settle();
  EXPECT_TRUE(body()->canDrag("a01"));
  // Index 1 is the rename entry. Using at() makes a list that is too short throw instead of being
  // read past its end.
  EXPECT_TRUE(body()->menuEntriesFor("a01").at(1).enabled) << "rename again";
}

TEST_F(BodyCase, ATileDraggedBeyondTheStartDistanceCarriesItsAssetToATarget) {
  std::vector<std::string> dropped;
  // This target accepts whatever is dragged over it and notes each drop as project id, slash,
  // media id, so the test can check both with one string.
  auto* target =
      new shared::MediaAssetDropTarget({.accepts = [](const std::shared_ptr<shared::MediaAssetDrag>&) { return true; },
                                        .onMove = {},
                                        .onLeave = {},
                                        .onDrop = [&](shared::MediaAssetDragDetails d) -> async::Task<void> {
                                          dropped.push_back(d.drag->projectId() + "/" + d.drag->mediaId());
                                          co_return;
                                        }},
                                       new QWidget, root.get());
  // Widens the window by 200 pixels, so the target lies beside the panel, from x = 480 to 680, and
  // does not cover it.
  root->resize(680, 600);
  target->setGeometry(480, 0, 200, 600);
  target->show();
  QWidget* frame = frameOf("a01");
  const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) { mouse(frame, type, at, buttons); };
  const QPoint start = frame->rect().center();
  send(QEvent::MouseButtonPress, start, Qt::LeftButton);
  // Both moves are measured from the press. With a start distance of 10, this one is 9 pixels away
  // and does nothing, while the next is 12 away and starts the drag.
  send(QEvent::MouseMove, start + QPoint(QApplication::startDragDistance() - 1, 0), Qt::LeftButton);
  EXPECT_EQ(shared::MediaAssetDragSession::current(), nullptr) << "within the start distance";
  send(QEvent::MouseMove, start + QPoint(QApplication::startDragDistance() + 2, 0), Qt::LeftButton);
  shared::MediaAssetDragSession* session = shared::MediaAssetDragSession::current();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->drag()->mediaId(), "a01");
  EXPECT_EQ(session->card()->name(), QStringLiteral("Asset 01"));
  EXPECT_EQ(controller->selectedAssetId(), "a01");
  // Shares ownership of the drag, so its feedback flag can still be read once the session has
  // ended.
  const std::shared_ptr<shared::MediaAssetDrag> drag = session->drag();
  // Hides the card by hand. Without this the flag might never have been false, and the last check
  // on it would prove nothing about the end of the drag.
  drag->feedback().set(false);
  // The point lies inside the target but is expressed in the frame's coordinates, because the
  // events keep going to the frame that grabbed the mouse.
  const QPoint over = frame->mapFrom(root.get(), QPoint(560, 300));
  send(QEvent::MouseMove, over, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, over, Qt::NoButton);
  f.settle();
  EXPECT_EQ(dropped, std::vector<std::string>{project.id + "/a01"});
  EXPECT_EQ(shared::MediaAssetDragSession::current(), nullptr);
  EXPECT_TRUE(drag->feedback().value()) << "the card shows again for the next drag";
  const workspace::TimelineKey key{project.id, "timeline-1"};
  EXPECT_EQ(f.container->read(workspace::previewNavigationProvider(key)).mediaId(), "a01")
      << "starting a drag shows the asset as a click does";
}

TEST_F(BodyCase, ShiftF10OpensTheMenuWhoseRenameStoresTheTrimmedName) {
  QWidget* menu = named(body()->itemFor("a01"), QStringLiteral("media-menu-a01"));
  menu->setFocus();
  QTest::keyClick(menu, Qt::Key_F10, Qt::ShiftModifier);
  f.settle();
  ASSERT_EQ(openMenus().size(), 1U);
  // The cast gives null when the entry is not found or is of another type, and the assertion then
  // stops the test before it is used.
  auto* rename = dynamic_cast<ui::AppMenuItem*>(named(openMenus().front()->content(), "media-menu-rename"));
  ASSERT_NE(rename, nullptr);
  rename->activate();
  f.settle();
  auto* field = dynamic_cast<ui::AppTextField*>(named(window(), QStringLiteral("media-rename-field")));
  ASSERT_NE(field, nullptr);
  QLineEdit* line = field->lineEdit();
  // Selecting the old name makes the typed text replace it. The spaces around Clip are typed on
  // purpose: the stored name must come out without them.
  line->selectAll();
  QTest::keyClicks(line, " Clip ");
  QTest::keyClick(line, Qt::Key_Return);
  ASSERT_TRUE(f.waitFor([&] { return asset("a01") != nullptr && asset("a01")->name() == "Clip"; }));
}

TEST_F(BodyCase, TheRemoveDialogShowsAMarkupNameAsItsCharactersAndRemovesOnConfirm) {
  // The item of the last asset has to be built before itemFor("odd") can be used, so the view goes
  // to its end and settles first.
  body()->scrollView()->verticalScrollBar()->setValue(body()->scrollView()->verticalScrollBar()->maximum());
  settleAvailability();
  QWidget* menu = named(body()->itemFor("odd"), QStringLiteral("media-menu-odd"));
  menu->setFocus();
  QTest::keyClick(menu, Qt::Key_Menu);
  f.settle();
  ASSERT_EQ(openMenus().size(), 1U);
  dynamic_cast<ui::AppMenuItem*>(named(openMenus().front()->content(), "media-menu-remove"))->activate();
  f.settle();
  auto* message = dynamic_cast<QLabel*>(named(window(), QStringLiteral("media-remove-message")));
  ASSERT_NE(message, nullptr);
  // A QLabel guesses the format of its text by default and could render this name as an image tag;
  // the plain format shows it character by character.
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  EXPECT_TRUE(message->text().contains(QStringLiteral(R"(<img src="file:///etc/passwd">)")));
  QTest::mouseClick(named(window(), QStringLiteral("media-remove-confirm")), Qt::LeftButton);
  ASSERT_TRUE(f.waitFor([&] { return asset("odd") == nullptr; }));
}

TEST_F(BodyCase, AFileDeletedMeanwhileReadsMissingOnceTheApplicationIsActiveAgain) {
  // Looks the tile up on each call instead of keeping a pointer, so a tile rebuilt in the meantime
  // is not a problem. Taking element 0 needs the item to be built.
  const auto tileOf = [&](const std::string& id) { return descendants<DesktopMediaAssetTile>(body()->itemFor(id))[0]; };
  EXPECT_EQ(tileOf("a03")->metadataText(), QStringLiteral("Missing media")) << "checked when shown";
  EXPECT_EQ(tileOf("a01")->metadataText(), QStringLiteral("Image"));
  fs::remove(f.file("still.png"));
  f.settle();
  EXPECT_EQ(tileOf("a01")->metadataText(), QStringLiteral("Image")) << "not checked again yet";
  // Raises Qt's own signal by hand, in place of a real return to the application. The new check
  // takes time, so the text is waited for.
  Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(f.waitFor([&] { return tileOf("a01")->metadataText() == QStringLiteral("Missing media"); }));
  EXPECT_FALSE(body()->canDrag("a01"));
}

}  // namespace body_tests
}  // namespace velmor::features::media
