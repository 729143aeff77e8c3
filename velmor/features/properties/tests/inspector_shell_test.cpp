/*
 * Tests the frame around the clip properties: which view the inspector shows for a selection, and
 * what it remembers between views. The selection lives in the session, and a controller watches it
 * and picks the project view, a hint or the clip's panel. The chosen category lives in the
 * provider container instead, so it outlasts any single form and is shared by all of them. Most
 * tests open a form, change the selection, let the executor and Qt settle, and then read the
 * content. The last test covers the small widget slot that replaces one child with another.
 */
#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <gtest/gtest.h>

#include "clip_properties_panel.hpp"
#include "clip_session_fixture.hpp"
#include "panel_support.hpp"
#include "properties_test_support.hpp"
#include <velmor/features/properties/project_properties.hpp>
#include <velmor/features/properties/properties_content.hpp>
#include <velmor/features/properties/properties_editor_page.hpp>
#include <velmor/features/properties/properties_panel.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::features::properties {
namespace inspector_shell_test {

using namespace velmor::timeline;
using testing::kClipSequence;

using testing::kSecondSequence;
// The provider override and every form must use this same key, or a form would ask for a session
// that the override does not supply.
const workspace::TimelineKey kKey{"project-1", "timeline-1"};

// The fixture's session as editorTimelineProvider hands it out; the fixture owns it.
std::shared_ptr<workspace::EditorTimelineSession> shared(testing::ClipSessionFixture& f) {
  // The deleter does nothing, because the fixture's own pointer frees the session. No copy may be
  // used once the fixture is gone.
  return {f.session.get(), [](workspace::EditorTimelineSession*) {}};
}

class InspectorShellTest : public ::testing::Test {
 protected:
  InspectorShellTest() : f(testing::shellDocument()), window(testing::desktopTheme(), {360, 520}) {}
  ~InspectorShellTest() override {
    // The form holds a reference to the container, so it goes first. Left to member order, the
    // container would be destroyed before the window that owns the form.
    delete form;
    container.reset();
  }

  void open() {
    container = std::make_unique<providers::ProviderContainer>(
        f.executor, std::vector<providers::Override>{workspace::editorTimelineProvider(kKey).overrideWith(
                        [this](providers::Ref&) -> async::Task<std::shared_ptr<workspace::EditorTimelineSession>> {
                          co_return shared(f);
                        })});
    reopen();
  }
  // Replaces the form but keeps the container, so whatever the providers remember is still there
  // for the new form. Deleting a null form is harmless, which lets open() use this too.
  void reopen() {
    delete form;
    form = new EditorPropertiesPanel(*container, kKey, &window.root());
    form->setGeometry(0, 0, 360, 520);
    window.show();
    settle();
  }
  void settle() {
    f.executor.runUntilIdle();
    QApplication::processEvents();
  }
  [[nodiscard]] PropertiesContent& content() const { return form->content(); }
  [[nodiscard]] ElementHandle handle(const std::string& id, const SequenceId& sequence = kClipSequence) {
    // The id must name an element of that sequence, since the lookup's result is dereferenced at
    // once.
    return *f.session->view(sequence).version().kernel()->sharedQuery().elementById(ElementId(id));
  }
  // Sets the selection on the given sequence's view, whether or not that sequence is the current
  // one. An empty list clears it.
  void select(std::initializer_list<const char*> ids, const SequenceId& sequence = kClipSequence) {
    std::vector<timeline_ui::TimelineIdentity> identities;
    for (const char* id : ids) identities.emplace_back(handle(id, sequence));
    f.session->view(sequence).setSelection(identities);
    settle();
  }
  [[nodiscard]] QString message() const {
    const auto* shown = testing::descendant<detail::InspectorMessage>(content().view());
    return shown != nullptr ? shown->text() : QString();
  }
  void pressTab(PropertyCategory category) {
    auto* tab = form->findChild<QWidget*>(QString::fromStdString("property-tab-" + std::string(name(category))));
    ASSERT_NE(tab, nullptr) << name(category);
    QTest::mouseClick(tab, Qt::LeftButton, {}, tab->rect().center());
    settle();
  }
  [[nodiscard]] QString basicRow(const char* key) const {
    const auto* row = form->findChild<QWidget*>(key);
    // The marker tells a row that is missing from one whose accessible name is empty.
    return row != nullptr ? row->accessibleName() : QString("<none>");
  }

  // The fixture is declared first and so destroyed last, since the window, the container and the
  // form all depend on its session or executor.
  testing::ClipSessionFixture f;
  testing::TestWindow window;
  std::unique_ptr<providers::ProviderContainer> container;
  EditorPropertiesPanel* form = nullptr;
};

TEST_F(InspectorShellTest, TheSelectionChoosesProjectHintOrClip) {
  open();
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::project) << "nothing selected";
  EXPECT_NE(dynamic_cast<ProjectProperties*>(content().view()), nullptr);

  select({"gap"});
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::project) << "a gap alone counts as no selection";
  EXPECT_TRUE(content().controller()->selectedClips().empty());

  // A gap is ignored when it is alone, yet it counts beside a clip, so this selection of one gap
  // and one clip reads as two.
  select({"gap", "av"});
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::hint);
  EXPECT_EQ(message(), "2 clips selected\nSelect one clip to view its properties") << "the gap counts";

  select({"av"});
  ASSERT_EQ(content().shown(), PropertiesContent::Shown::clip);
  EXPECT_EQ(content().category(), PropertyCategory::picture);
  auto* clip = dynamic_cast<detail::ClipPropertiesPanel*>(content().view());
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->categories(), (std::vector<PropertyCategory>{PropertyCategory::picture, PropertyCategory::color,
                                                               PropertyCategory::mask, PropertyCategory::audio,
                                                               PropertyCategory::speed, PropertyCategory::animation}));
  EXPECT_NE(form->findChild<QWidget*>("property-tab-animation"), nullptr) << "tabs keyed by the category's name";
}

TEST_F(InspectorShellTest, ADeletedSelectedClipDropsOut) {
  open();
  select({"av", "still"});
  ASSERT_EQ(content().shown(), PropertiesContent::Shown::hint);
  // The test never touches the selection again. The inspector itself has to drop the deleted clip,
  // going from the hint for two, to the clip, to the project.
  editor::EditorPropertyCommands(*f.session).applyEdit(kClipSequence, editor::DeleteClip("still"));
  settle();
  ASSERT_EQ(content().shown(), PropertiesContent::Shown::clip) << "the remaining clip";
  EXPECT_EQ(content().controller()->selectedClips().front().id(), ElementId("av"));
  editor::EditorPropertyCommands(*f.session).applyEdit(kClipSequence, editor::DeleteClip("av"));
  settle();
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::project);
}

TEST_F(InspectorShellTest, OnlyStructureAndMediaChangesOfTheSelectionNotify) {
  // Uses the controller without any form, so only its own notifications are counted.
  PropertiesInspectorController controller(shared(f));
  int notified = 0;
  (void)controller.addListener([&] { ++notified; });
  select({"silent"});
  ASSERT_EQ(notified, 1) << "a new selection";

  notified = 0;
  editor::EditorPropertyCommands(*f.session)
      .setTransform([](const editor::ClipTransform& t) { return t.copyWith({.x = 0.25}); }, "silent", kClipSequence, 0);
  settle();
  EXPECT_EQ(notified, 0) << "a transform edit";

  // Rewrites the clip's payload so that it names an audio track. This alters what the clip offers,
  // unlike the transform above, which alters only a value.
  f.session->commit(
      [&] {
        f.session->putPayload(
            project::PayloadDocument("p-silent", "video", {{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"clip"}));
      },
      kClipSequence);
  settle();
  EXPECT_EQ(notified, 1) << "a new audio track binding";

  // Taken once the commit has settled, so any difference afterwards comes from the thousand seeks
  // alone.
  const std::int64_t reads = controller.recordReads();
  for (int tick = 1; tick <= 1000; ++tick) f.session->view(kClipSequence).seekTo(tick * 1000);
  EXPECT_EQ(controller.recordReads(), reads) << "playhead moves read no element record";
  EXPECT_EQ(notified, 1);
}

TEST_F(InspectorShellTest, ASequenceSwitchRebindsAndRecaptures) {
  open();
  // Selects in the second sequence while the first is still current, so the inspector must not
  // react yet.
  select({"b"}, kSecondSequence);
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::project) << "another sequence's selection is not shown";
  f.session->selectSequence(kSecondSequence);
  settle();
  ASSERT_EQ(content().shown(), PropertiesContent::Shown::clip);
  EXPECT_EQ(content().controller()->selectedClips().front().id(), ElementId("b"));
  // Clearing the new sequence's selection shows that its view is being followed; the selection
  // made in the old sequence afterwards must have no effect.
  select({}, kSecondSequence);
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::project) << "bound to the new sequence's view";
  select({"av"});
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::project) << "no longer bound to the old one";
}

TEST_F(InspectorShellTest, AClipsChosenCategoryReturnsWithIt) {
  open();
  select({"av"});
  pressTab(PropertyCategory::audio);
  EXPECT_EQ(content().category(), PropertyCategory::audio);
  select({"still"});
  EXPECT_EQ(content().category(), PropertyCategory::picture) << "a clip never shown starts on its first";
  select({"av"});
  EXPECT_EQ(content().category(), PropertyCategory::audio);

  // Closing the panel releases the inspector, not the choice; another timeline's inspector and
  // back: the choice stays.
  const PropertiesInspector kept = container->read(propertiesInspectorProvider(kKey));
  ASSERT_FALSE(kept->disposed());
  delete form;
  // Both reopen() and the destructor delete this pointer, so it must not keep the old address.
  form = nullptr;
  settle();
  EXPECT_TRUE(kept->disposed()) << "released with its last watcher";
  // The choice is stored per project, timeline and clip, with the clip written as its sequence id,
  // a slash and its element id.
  EXPECT_EQ(container->read(propertyCategoryProvider({kKey.projectId, kKey.timelineId, "sequence-1/av"})),
            PropertyCategory::audio);
  EXPECT_EQ(container->read(propertyCategoryProvider({kKey.projectId, "timeline-2", "sequence-1/av"})), std::nullopt)
      << "kept per timeline";
  reopen();
  EXPECT_EQ(content().category(), PropertyCategory::audio);

  // An image does not offer audio: its first category shows, the remembered one stays.
  container->notifier(propertyCategoryProvider({kKey.projectId, kKey.timelineId, "sequence-1/still"}))
      .choose(PropertyCategory::audio);
  select({"still"});
  EXPECT_EQ(content().category(), PropertyCategory::picture);
}

TEST_F(InspectorShellTest, ACompoundClipOffersOnlyBasic) {
  open();
  select({"compound"});
  auto* clip = dynamic_cast<detail::ClipPropertiesPanel*>(content().view());
  ASSERT_NE(clip, nullptr);
  // The clip panel opened for "av" lists six categories; a compound clip has this single one, and
  // its rows are read by accessible name.
  EXPECT_EQ(clip->categories(), std::vector<PropertyCategory>{PropertyCategory::basic});
  EXPECT_EQ(basicRow("property-type"), "Compound clip");
  EXPECT_EQ(basicRow("property-status"), "Enable");
}

TEST_F(InspectorShellTest, ScrollOffsetsAreKeptPerClipAndCategory) {
  open();
  // A low pane makes the content overflow, since without a scroll range there would be no offset
  // to remember.
  form->setGeometry(0, 0, 360, 200);
  select({"av"});
  // Looked up on each use, because a change of selection may replace the view and its scroll bar
  // with it.
  auto offset = [this] {
    return dynamic_cast<detail::ClipPropertiesPanel*>(content().view())->scrollArea()->verticalScrollBar();
  };
  // Qt limits a scroll bar's value to its maximum, so with a shorter range the 40 set next would
  // not hold.
  ASSERT_GT(offset()->maximum(), 40) << "the picture view is taller than the pane";
  offset()->setValue(40);
  select({"still"});
  EXPECT_EQ(offset()->value(), 0) << "another clip starts at the top";
  select({"av"});
  EXPECT_EQ(offset()->value(), 40);
  pressTab(PropertyCategory::mask);
  EXPECT_EQ(offset()->value(), 0) << "another category";
}

TEST_F(InspectorShellTest, TheFormsSelectWithTheirOwnControls) {
  open();
  select({"still"});
  // The selection is kept by the session and not by the form, so the clip is still selected when
  // the tool panel opens.
  delete form;
  form = nullptr;
  // A local with a parent is fine here: it is destroyed at the end of the test, before the window,
  // and Qt then takes it off the parent's list of children.
  PropertiesToolPanel tool(*container, kKey, &window.root());
  settle();
  EXPECT_EQ(tool.objectName(), "properties-tool-panel");
  auto* button = tool.findChild<QAbstractButton*>("property-tab-mask");
  ASSERT_NE(button, nullptr);
  button->click();
  settle();
  EXPECT_EQ(tool.content().category(), PropertyCategory::mask);
  // Opened while the tool panel still exists. The mask category pressed there must show here
  // without any click on this page.
  PropertiesEditorPage page(*container, kKey, &window.root());
  settle();
  EXPECT_EQ(page.objectName(), "properties-editor-page");
  EXPECT_NE(page.findChild<QWidget*>("property-category-picker"), nullptr);
  EXPECT_EQ(page.content().category(), PropertyCategory::mask) << "one remembered choice for every form";
}

TEST_F(InspectorShellTest, TheContentWaitsForTheSessionAndReportsItsFailure) {
  // Leaves the opening of the session in the test's hands: the provider waits on this future until
  // the test completes it.
  async::Completer<std::shared_ptr<workspace::EditorTimelineSession>> opened;
  async::SharedFuture<std::shared_ptr<workspace::EditorTimelineSession>> future = opened.future();
  container = std::make_unique<providers::ProviderContainer>(
      f.executor, std::vector<providers::Override>{workspace::editorTimelineProvider(kKey).overrideWith(
                      [future](providers::Ref&) -> async::Task<std::shared_ptr<workspace::EditorTimelineSession>> {
                        co_return co_await future;
                      })});
  // Calls reopen() and not open(), which would replace this container with one whose session is
  // ready at once.
  reopen();
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::pending);
  EXPECT_NE(form->findChild<QWidget*>("properties-pending"), nullptr);
  // The provider rethrows this error. The content shows its own fixed sentence and not the error's
  // text.
  opened.fail(std::make_exception_ptr(std::runtime_error("no timeline")));
  settle();
  EXPECT_EQ(content().shown(), PropertiesContent::Shown::failure);
  EXPECT_EQ(message(), "Could not read clip properties");
}

// A replaced child leaves the panel at once but not its window (leaving the window walks the
// window's whole focus chain, at every refresh of a full inspector), and goes after the event.
TEST(WidgetSlotTest, AReplacedChildLeavesThePanelButNotItsWindowAndGoesAfterTheEvent) {
  // Qt needs its application object before the first widget is created.
  testing::application();
  QWidget window;
  auto* panel = new QWidget(&window);
  auto* slot = new detail::WidgetSlot(QSize(24, 24), panel);
  window.show();
  // A QPointer turns null when its object is deleted, which lets the end of the test ask whether
  // the old child is gone.
  const QPointer<QWidget> old = new QWidget;
  old->setObjectName("slot-child");
  slot->setChild(old);
  auto* next = new QWidget;
  // Both children carry the same name, so the search below would find two if the old one were
  // still under the panel.
  next->setObjectName("slot-child");
  slot->setChild(next);
  EXPECT_EQ(panel->findChildren<QWidget*>("slot-child"), QList<QWidget*>{next});
  ASSERT_TRUE(old);
  // A widget taken off its parent altogether would become a window of its own. The old child must
  // instead be hidden and still belong to this window.
  EXPECT_FALSE(old->isWindow());
  EXPECT_EQ(old->window(), &window);
  EXPECT_TRUE(old->isHidden());
  // No event loop is running here, so the pending deletion is delivered by hand. Until then the
  // old child must stay alive, as the replacement may come from one of its own events.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(old);
}

}  // namespace inspector_shell_test
}  // namespace velmor::features::properties
