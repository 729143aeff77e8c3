// The touch browser over the real projects notifier and editor session: the layout switch, "Add to
// timeline" following the selected asset's availability, an insertion that lands on the timeline,
// and a tile made again for its availability that still follows its frame.
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include "media_test_support.hpp"
#include <velmor/features/media/media_browser_body.hpp>
#include <velmor/features/media/media_browser_page.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor/workspace/external_media_import.hpp>
#include <velmor/workspace/preview_target.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::media {
namespace touch_tests {

using namespace testing;

// Each test gets a project with two image assets: m1 has a real file behind it, while m2 points at
// gone.png, which nothing here writes. That gives one available and one missing asset on the same
// page. The page goes inside the notification host, which hangs under the themed root at a phone's
// width of 390.
struct TouchCase : ::testing::Test {
  TouchCase() {
    makeStill(f.file("still.png"));
    project = f.makeProject(
        "Touch", {{"m1", "Still", "image", f.file("still.png")}, {"m2", "Gone", "image", f.file("gone.png")}});
    EXPECT_TRUE(f.open(project));
    controller = f.controller(project.id);
    root = themedRoot(f.base.executor);
    page = new MediaBrowserPage(*f.container, project.id);
    host = new shared::ErrorNotificationHost(page, f.base.executor, {}, root.get());
    root->resize(390, 700);
    host->setGeometry(0, 0, 390, 700);
    root->show();
    f.settle();
  }
  TouchMediaBrowser* browser() const { return page->browser(); }
  // Finds the tile's frame by its object name, so "m2" looks up media-asset-m2. A failed ASSERT
  // leaves only this helper, and the calling test runs on.
  void tap(const char* mediaId) {
    QWidget* frame = named(browser()->body(), QString::fromLatin1("media-asset-") + QString::fromLatin1(mediaId));
    ASSERT_NE(frame, nullptr) << mediaId;
    QTest::mouseClick(frame, Qt::LeftButton);
    f.settle();
  }

  // Declaration order matters here: members are destroyed in reverse, so root goes before the
  // controller and the fixture, while the container that the page was built on still exists.
  MediaFixture f;
  MadeProject project;
  std::shared_ptr<MediaBrowserController> controller;
  std::unique_ptr<ui::ThemeScope> root;
  MediaBrowserPage* page = nullptr;
  shared::ErrorNotificationHost* host = nullptr;
};

TEST_F(TouchCase, TheLayoutSwitchInvertsTheGridAndNamesTheOtherLayout) {
  ASSERT_TRUE(controller->grid());
  EXPECT_EQ(browser()->layoutToggle()->toolTip(), QStringLiteral("List view"));
  QTest::mouseClick(browser()->layoutToggle(), Qt::LeftButton);
  f.settle();
  EXPECT_FALSE(controller->grid());
  EXPECT_EQ(browser()->layoutToggle()->toolTip(), QStringLiteral("Grid view"));
  EXPECT_FALSE(browser()->body()->config().grid) << "the body follows the controller";
}

TEST_F(TouchCase, AddToTimelineWaitsForAnAvailableSelectionAndPutsItOnTheTimeline) {
  EXPECT_FALSE(browser()->addButton()->isEnabled()) << "nothing selected";
  tap("m2");
  EXPECT_EQ(controller->selectedAssetId(), "m2");
  // Assets keep the order given in the constructor, so index 1 is m2; the next line guards that
  // assumption.
  const AssetDocument gone = f.state().assets.at(1);
  ASSERT_EQ(gone.id(), "m2");
  const auto& availability = workspace::mediaAvailabilityProvider({project.id, gone});
  // The button is also disabled while nothing is known about the file. Waiting for a value first
  // makes the later check speak about a missing file and not about a pending answer.
  ASSERT_TRUE(f.waitFor([&] { return f.container->read(availability).value.has_value(); }));
  f.settle();
  EXPECT_FALSE(browser()->addButton()->isEnabled()) << "its file is missing";
  const workspace::TimelineKey key{project.id, "timeline-1"};
  auto watching = f.container->listen(workspace::previewNavigationProvider(key), [](const auto*, const auto&) {});
  const auto preview = [&] { return f.container->read(workspace::previewNavigationProvider(key)); };
  tap("m1");
  ASSERT_TRUE(f.waitFor([&] { return browser()->addButton()->isEnabled(); }));
  EXPECT_EQ(preview().mediaId(), "m1") << "a tap shows the asset";

  QTest::mouseClick(browser()->addButton(), Qt::LeftButton);
  // The preview showed m1 just before the click, so the change to the timeline can only follow
  // from the insertion.
  ASSERT_TRUE(f.waitFor([&] { return preview().isTimeline(); })) << "a landed insertion shows the timeline";
  EXPECT_EQ(host->current(), nullptr) << "no failure shown";
}

TEST_F(TouchCase, ATileMadeAgainForItsAvailabilityFollowsItsFrame) {
  const AssetDocument gone = f.state().assets.at(1);
  const auto& availability = workspace::mediaAvailabilityProvider({project.id, gone});
  // The resize must come after the availability has arrived, so that it meets the tile made again
  // for that result and not the first one.
  ASSERT_TRUE(f.waitFor([&] { return f.container->read(availability).value.has_value(); }));
  f.settle();
  QWidget* frame = named(browser()->body(), QStringLiteral("media-asset-m2"));
  ASSERT_NE(frame, nullptr);
  const QSize before = frame->size();
  root->resize(700, 700);
  host->setGeometry(0, 0, 700, 700);
  f.settle();
  // Without a real size change the geometry check below could pass on a tile that never followed
  // its frame.
  ASSERT_NE(frame->size(), before) << "the grid's tiles grow with the page";
  // Only direct children count, and there must be exactly one: a leftover earlier tile would make
  // it two.
  const QList<QWidget*> tiles = frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(tiles.size(), 1);
  EXPECT_EQ(tiles.front()->geometry(), frame->rect()) << "the frame lays out the tile it shows now";
}

}  // namespace touch_tests
}  // namespace velmor::features::media
