// The editing root, selection and identity rules of the view controller.
#include <gtest/gtest.h>

#include "timeline_view_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_cascade_delete_edit.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline_ui::testing {
namespace {

using layout::LayoutBodyId;

// Deletes the clip through the planner and the session, without the view: a layout published
// behind the view's back.
layout::LayoutApplyResult deleteBehind(ViewFixture& v, const std::string& id) {
  // The edit is planned against the current kernel version and scene, then committed through the
  // session. The result is handed back so that a test decides when, or whether, the view gets it
  // through applyLayout.
  layout::TimelineLayoutEngine& engine = v.engine();
  const std::vector<ElementHandle> elements{v.handle(id)};
  auto preview = layout::LayoutCascadeDeleteEdit::selection(elements, v.view->storyline(), engine.kernel().current())
                     .preview(engine, engine.kernel(), engine.currentComponents()->sceneProjection());
  return v.session().commit([&] { return preview.commit(); }, kSequence);
}

TEST(TimelineViewControllerTest, EditableNeedsAPublishedLayout) {
  editor::testing::SessionFixture f;
  timeline::TimelineKernel kernel = timeline::TimelineKernel::importDto(editor::testing::editorSequence());
  // An engine over a valid kernel that has not solved a layout yet, so there is nothing published
  // for the view to show. It replaces the session's engine in the options below.
  layout::TimelineLayoutEngine empty(kernel);
  TimelineViewController::EditableOptions options = editableOptions(*f.session, TimelineCamera(0, 1e-7));
  options.engine = &empty;
  try {
    (void)TimelineViewController::editable(std::move(options));
    FAIL() << "no failure";
  } catch (const timeline::ArgumentFailure& e) {
    // The message is compared as well, since the same failure type is also used for other bad
    // arguments.
    EXPECT_EQ(e.message(), "editable view requires a published definition component root");
  }
}

TEST(TimelineViewControllerTest, ApplyLayoutRemapsTheSelectionInOrder) {
  ViewFixture v;
  const LayoutBodyId c = LayoutBodyId::element(v.handle("c"));
  const TimelineIdentity transition = timeline::TransitionId("ab");
  // Mixes a connected clip, a transition and two primary clips in an order unlike the timeline's,
  // so a remap that sorted them would show up.
  v.view->setSelection(
      {TimelineIdentity(c), transition, TimelineIdentity(v.handle("b")), TimelineIdentity(v.handle("a"))});
  ASSERT_EQ(v.view->selectedIdentities().size(), 4u);

  const layout::LayoutApplyResult result = deleteBehind(v, "b");
  // Hand the result over before reading the view's version: such a read would take the new layout
  // over by itself and empty the selection.
  v.view->applyLayout(result);
  const std::vector<TimelineIdentity> expected{TimelineIdentity(LayoutBodyId::element(v.handle("c"))), transition,
                                               TimelineIdentity(v.handle("a"))};
  EXPECT_EQ(v.view->selectedIdentities(), expected) << "b is gone; the rest keep their order";
  EXPECT_TRUE(v.view->version().isIdenticalTo(result.layout()));
}

TEST(TimelineViewControllerTest, RemapRebuildsElementBodiesAndKeepsOtherIdentities) {
  ViewFixture v;
  const LayoutBodyId e = LayoutBodyId::element(v.handle("e"));
  v.view->setSelection({TimelineIdentity(e)});
  const int before = v.notifications;
  // "e" hangs below "b" and is not affected by the deleted gap, so its identity must survive,
  // rebuilt for the new version.
  const layout::LayoutApplyResult result = deleteBehind(v, "gap");
  v.view->applyLayout(result);
  ASSERT_EQ(v.view->selectedIdentities().size(), 1u);
  EXPECT_EQ(v.view->selectedIdentities()[0], TimelineIdentity(LayoutBodyId::element(v.handle("e"))));
  // The new layout and the remapped selection arrive together in one notification.
  EXPECT_EQ(v.notifications, before + 1);
}

TEST(TimelineViewControllerTest, ApplyLayoutRefusesAResultThatIsNotCurrent) {
  ViewFixture v;
  // The second delete replaces this result as the engine's current layout before the view has seen
  // it, so applying it would take the view back to an old version.
  const layout::LayoutApplyResult first = deleteBehind(v, "gap");
  (void)deleteBehind(v, "e");
  EXPECT_THROW(v.view->applyLayout(first), timeline::StateFailure);
}

TEST(TimelineViewControllerTest, ApplyingTheDisplayedVersionAgainDoesNothing) {
  ViewFixture v;
  const layout::LayoutApplyResult result = deleteBehind(v, "gap");
  v.view->applyLayout(result);
  const int before = v.notifications;
  // Passes the same geometry the fixture's options use, so neither the version nor the geometry
  // differs from what is shown.
  v.view->applyLayout(result, TimelineViewportGeometry({}, 88, 0));
  EXPECT_EQ(v.notifications, before);
}

TEST(TimelineViewControllerTest, ALayoutTakenOverDuringAReadClearsAtOnceAndNotifiesOnceAfter) {
  ViewFixture v;
  v.view->setSelection({TimelineIdentity(v.handle("a"))});
  v.view->setHoveredIdentity(TimelineIdentity(v.handle("b")));
  const layout::LayoutApplyResult result = deleteBehind(v, "gap");
  const int before = v.notifications;
  // This read is what makes the view notice the new layout. Without an apply result to remap by,
  // it drops the selection and hover, even though "a" and "b" still exist.
  EXPECT_TRUE(v.view->version().isIdenticalTo(result.layout()));
  EXPECT_TRUE(v.view->selectedIdentities().empty());
  EXPECT_FALSE(v.view->hoveredIdentity().has_value());
  EXPECT_EQ(v.notifications, before) << "nothing is notified inside the read";
  (void)v.view->version();
  // The notification was posted to the executor instead of being sent from within the read. The
  // second read above adds no other, so running the queue delivers exactly one.
  v.f.executor.runUntilIdle();
  EXPECT_EQ(v.notifications, before + 1);
}

TEST(TimelineViewControllerTest, SetSelectionKeepsResolvableIdentities) {
  ViewFixture v;
  // A handle that matches no element; setSelection leaves it out silently and keeps the others in
  // their order.
  const ElementHandle stale(9999, 1);
  v.view->setSelection(
      {TimelineIdentity(stale), TimelineIdentity(v.handle("b")), TimelineIdentity(timeline::TransitionId("ab"))});
  ASSERT_EQ(v.view->selectedIdentities().size(), 2u);
  EXPECT_EQ(v.view->selectedIdentities()[0], TimelineIdentity(v.handle("b")));
  const int before = v.notifications;
  // The same two identities in reverse order: selections are compared as sets, so listeners are
  // not called.
  v.view->setSelection({TimelineIdentity(timeline::TransitionId("ab")), TimelineIdentity(v.handle("b"))});
  EXPECT_EQ(v.notifications, before) << "the same set notifies nothing";
}

TEST(TimelineViewControllerTest, NotificationsFireInTheirOrder) {
  ViewFixture v;
  std::vector<std::string> order;
  v.view->playheadChanges().addListener([&] { order.push_back("playhead"); });
  v.view->viewportChanges().addListener([&] { order.push_back("viewport"); });
  v.view->editingChanges().addListener([&] { order.push_back("editing"); });
  v.view->addListener([&] { order.push_back("controller"); });
  // A full notification goes through the four channels in a fixed order, with the controller's own
  // listeners last.
  v.view->notifyListeners();
  EXPECT_EQ(order, (std::vector<std::string>{"playhead", "viewport", "editing", "controller"}));
  order.clear();
  v.view->seekTo(kSecond);
  // Seeking leaves the camera alone, so the viewport channel stays quiet.
  EXPECT_EQ(order, (std::vector<std::string>{"playhead", "editing", "controller"}));
  order.clear();
  v.view->beginScrubbing();
  // Scrubbing is already on, so the second call is silent; the first reaches only the playhead
  // channel.
  v.view->beginScrubbing();
  EXPECT_EQ(order, (std::vector<std::string>{"playhead"}));
}

}  // namespace
}  // namespace velmor::timeline_ui::testing
