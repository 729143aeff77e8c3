/*
 * Drags assets and desktop files onto the assistant's attachment region and checks what it
 * accepts, then checks how a single attachment card is drawn and removed. The fixture sets a
 * region and a draggable tile side by side in a native test host, backed by a test project with
 * two assets and a real composer controller. Mouse events on the tile or drag events sent to the
 * host's view reach the region, which shows its overlay for what it would take and passes a drop
 * on to the controller. The tests read the result from the overlay, the controller's attachments
 * and the imports the test project recorded.
 */
#include <filesystem>
#include <fstream>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/assistant_test_support.hpp"
#include "support/native_test_host.hpp"
#include <velmor/features/assistant/agent_attachments.hpp>
#include <velmor/shared/media_asset_drag.hpp>
#include <velmor_native/native_file_drop.hpp>
#include <velmor_project/file_uri.hpp>

namespace velmor::features::assistant {
namespace {

namespace fs = std::filesystem;
using integrations::platform::LocalMediaFile;

struct AttachmentRegions : ::testing::Test {
  // The directory comes first because uri("old.mp4") is built from it. Only the asset "old" has a
  // source file, which is what lets a desktop drop of old.mp4 be recognised as that asset.
  AttachmentRegions() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("assistant-attachments-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* name : {"new.mp4", "old.mp4"}) std::ofstream(dir / name) << "media";
    projects = std::make_shared<testing::TestProjects>(AssistantProjectState{
        "p",
        {},
        {testing::asset("m1", "Clip", "video"), testing::asset("old", "old.mp4", "video", uri("old.mp4"))},
        false});
    controller = composerControllerFactory(projects, {}, [] { return true; })(std::string("p"));
    region = new AgentAttachmentDropRegion({.projectId = std::string("p"),
                                            .controller = controller,
                                            .child = new QWidget,
                                            .fit = false,
                                            .projects = projects,
                                            .nativeFileDrop = true},
                                           native.host.viewWidget);
    region->setGeometry(0, 0, 400, 300);
    region->show();
    // A media tile beside the region that drags whatever asset the test names.
    source = new QWidget(native.host.viewWidget);
    // The tile starts at x = 420 and the region ends at 400, so a pointer brought back to the tile
    // has surely left the region.
    source->setGeometry(420, 0, 40, 40);
    source->show();
    (void)new shared::MediaAssetDragSource(
        source, {.makeDrag = [this] { return std::make_shared<shared::MediaAssetDrag>(dragged.first, dragged.second); },
                 .cardName = [] { return QStringLiteral("Clip"); },
                 .onEnded = {}});
    native.frame();
  }
  ~AttachmentRegions() override {
    // Both widgets go before the members are destroyed, because the region works with the
    // controller and the projects, and the tile's drag callback reads dragged through this.
    delete source;
    delete region;
    fs::remove_all(dir);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
  std::string uri(const char* name) const { return project::fileUri(dir / name); }

  // Drags the asset from the tile onto the region's middle with the mouse and tells whether the
  // region took it (its overlay shows); then drops it there or leaves the region and lets go.
  bool dragAsset(const std::string& projectId, const std::string& mediaId, bool drop = false) {
    // Set before the press, since makeDrag reads the pair when the drag begins.
    dragged = {projectId, mediaId};
    const QPoint start = source->rect().center();
    QTest::mousePress(source, Qt::LeftButton, {}, start);
    // Moves 2 pixels further than the platform's drag distance; a shorter move would still count
    // as a click and start no drag.
    QTest::mouseMove(source, start + QPoint(QApplication::startDragDistance() + 2, 0));
    EXPECT_NE(shared::MediaAssetDragSession::current(), nullptr) << "the drag started";
    // The pressed tile receives every mouse event until the release, so the target is given in the
    // tile's coordinates. The region's point (50, 50) becomes (-370, 50), because the tile sits
    // 420 to the right of the region's origin.
    const QPoint over = source->mapFromGlobal(region->mapToGlobal(QPoint(50, 50)));
    QTest::mouseMove(source, over);
    // Has to be read while the pointer hovers, as a drop or leaving the region hides the overlay
    // again.
    const bool accepted = region->overlayShown();
    if (drop) {
      QTest::mouseRelease(source, Qt::LeftButton, {}, over);
    } else {
      QTest::mouseMove(source, start);
      EXPECT_FALSE(region->overlayShown()) << "leaving the region hides the overlay";
      QTest::mouseRelease(source, Qt::LeftButton, {}, start);
    }
    QCoreApplication::processEvents();
    return accepted;
  }
  // Sends a desktop drag to the host's view, not to the region, at (100, 50), which lies inside
  // the region. DragEnter sends an enter event and any other type a drop. The mime data lives on
  // the stack, which works because sendEvent delivers the event before it returns.
  void desktop(QEvent::Type type, const std::vector<const char*>& names) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const char* name : names) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path(name))));
    mime.setUrls(urls);
    if (type == QEvent::DragEnter) {
      QDragEnterEvent event({100, 50}, Qt::CopyAction, &mime, Qt::LeftButton, {});
      QApplication::sendEvent(native.host.viewWidget, &event);
    } else {
      QDropEvent event({100, 50}, Qt::CopyAction, &mime, Qt::LeftButton, {});
      QApplication::sendEvent(native.host.viewWidget, &event);
    }
    native.settle();
  }
  std::vector<QString> attached() const {
    std::vector<QString> ids;
    for (const auto& a : controller->attachments()) ids.push_back(a.id);
    return ids;
  }

  // Declared first and so destroyed last: its view is the parent of the region and the tile.
  native::testing::NativeTestHost native;
  fs::path dir;
  std::shared_ptr<testing::TestProjects> projects;
  std::shared_ptr<AgentComposerController> controller;
  AgentAttachmentDropRegion* region = nullptr;
  QWidget* source = nullptr;
  std::pair<std::string, std::string> dragged;
};

TEST_F(AttachmentRegions, AnAssetOfAnotherProjectOrOneAttachedAlreadyIsRefusedWithoutOverlay) {
  EXPECT_FALSE(dragAsset("q", "m1"));
  EXPECT_FALSE(region->overlayShown());
  // The project is the right one here, but it has no asset with this id.
  EXPECT_FALSE(dragAsset("p", "missing"));
  EXPECT_TRUE(dragAsset("p", "m1"));
  EXPECT_TRUE(attached().empty()) << "let go outside the region";
  EXPECT_TRUE(dragAsset("p", "m1", true));
  EXPECT_FALSE(region->overlayShown());
  EXPECT_EQ(attached(), (std::vector<QString>{"m1"}));
  EXPECT_FALSE(dragAsset("p", "m1")) << "already attached";
  EXPECT_FALSE(region->overlayShown());
  auto other = projects->state();
  other->activeProjectId = "q";
  projects->setState(other);
  // The asset "old" belongs to "p" and is not attached yet, so nothing but the change of the
  // active project can cause this refusal.
  EXPECT_FALSE(dragAsset("p", "old")) << "the project is no longer active";
}

TEST_F(AttachmentRegions, ADesktopDropWithOneNewFileShowsTheOverlayAndImportsOnce) {
  controller->attach(projects->state()->assets.at(1));  // old.mp4
  desktop(QEvent::DragEnter, {"old.mp4", "new.mp4"});
  EXPECT_TRUE(region->overlayShown());
  desktop(QEvent::Drop, {"old.mp4", "new.mp4"});
  EXPECT_FALSE(region->overlayShown());
  ASSERT_EQ(projects->imports.size(), 1u);
  // The import receives both files, including the one attached already. The duplicate is left out
  // afterwards, when the imported assets are attached, so the list grows by one.
  EXPECT_EQ(projects->imports[0], (ComposerFiles{LocalMediaFile{path("old.mp4")}, LocalMediaFile{path("new.mp4")}}));
  EXPECT_EQ(attached(), (std::vector<QString>{"old", "imported-2"})) << "old.mp4 is not attached twice";

  desktop(QEvent::DragEnter, {"old.mp4"});
  EXPECT_FALSE(region->overlayShown()) << "only attached sources: no overlay";
  desktop(QEvent::Drop, {"old.mp4"});
  EXPECT_EQ(projects->imports.size(), 2u) << "the drop still goes to the import";
  EXPECT_EQ(attached().size(), 2u);
}

TEST_F(AttachmentRegions, DuringAnImportHoveringShowsNothingWhileTheRegionStaysEnabled) {
  // Keeps the import pending until release(), so that the states in between can be checked.
  projects->hold();
  desktop(QEvent::DragEnter, {"new.mp4"});
  desktop(QEvent::Drop, {"new.mp4"});
  ASSERT_TRUE(controller->importing());
  // A busy project normally closes the region, but not while the controller's own import is the
  // reason. The flag stays set past release(), when importing() has turned false, and from then on
  // it does close the region.
  auto busy = projects->state();
  busy->projectBusy = true;
  projects->setState(busy);
  EXPECT_TRUE(region->nativeRegion()->dropEnabled()) << "busy with this composer's own import";
  desktop(QEvent::DragEnter, {"new.mp4"});
  EXPECT_FALSE(region->overlayShown());
  projects->release();
  EXPECT_FALSE(controller->importing());
  EXPECT_FALSE(region->nativeRegion()->dropEnabled()) << "the project is busy with something else";
  busy->projectBusy = false;
  projects->setState(busy);
  EXPECT_TRUE(region->nativeRegion()->dropEnabled());
}

TEST(AgentAttachmentCardTest, ShowsTheKindsIconAndARemoveButtonThatIsNotCut) {
  QWidget window;
  window.resize(200, 200);
  int removed = 0;
  auto* card =
      new AgentAttachmentCard(testing::asset("m7", "Notes without a kind", ""), [&] { ++removed; }, {}, &window);
  // No remove callback is passed, and the card then has no remove button at all.
  auto* video = new AgentAttachmentCard(testing::asset("m8", "Clip", "video"), {}, {}, &window);
  window.show();
  EXPECT_EQ(card->size(), QSize(140, 130));
  EXPECT_EQ(card->fallbackIcon(), char32_t{57904});
  EXPECT_EQ(video->fallbackIcon(), char32_t{59282}) << "without the media browser's cover, the placeholder";
  EXPECT_EQ(video->removeButton(), nullptr);
  ASSERT_NE(card->removeButton(), nullptr);
  EXPECT_EQ(card->removeButton()->objectName(), QStringLiteral("agent-attachment-remove-m7"));
  // The button covers x from 120 to 139 and y from 0 to 19, so it touches the top and end edges of
  // the 140 wide card. A smaller card widget would cut it off.
  EXPECT_EQ(card->removeButton()->geometry(), QRect(120, 0, 20, 20)) << "4 beyond the card's top and end";
  const QImage shot = card->grab().toImage();
  // The grabbed image is measured in device pixels. At a ratio of 2 the card's x of 130 is found
  // at pixel 260.
  const double scale = shot.devicePixelRatio();
  EXPECT_GT(qAlpha(shot.pixel(static_cast<int>(130 * scale), 0)), 0) << "the button's top edge is painted";
  EXPECT_GT(qAlpha(shot.pixel(static_cast<int>(139 * scale), static_cast<int>(10 * scale))), 0) << "and its end edge";
  QTest::mouseClick(card->removeButton(), Qt::LeftButton);
  EXPECT_EQ(removed, 1);
}

}  // namespace
}  // namespace velmor::features::assistant
