/*
 * Drives the mask panel through its real widgets and checks the result on the preview controller
 * that the panel edits, and the other way round. The fixture's container hands the panel that same
 * controller, so masks, selection, canvas mode and undo history are shared between the two sides.
 * Panel work and controller work are both queued, which is why nearly every action is followed by
 * settle before anything is read. Most tests start by adding a layer from the menu, since shown
 * needs a mask to exist.
 */
#include <velmor/features/properties/mask_properties.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "preview_fixture.hpp"
#include "properties_test_support.hpp"
#include <velmor/features/properties/editor_preview_provider.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {
namespace {

using editor::ClipMask;
using editor::ClipMaskShape;
using timeline::ElementId;

// The mask panel of clip "v" (10 s, then "w") at 1 s beside a started preview on the scripted
// engine.
class MaskPropertiesTest : public ::testing::Test {
 protected:
  MaskPropertiesTest() : window(testing::desktopTheme(), {360, 900}) {
    // The preview has to be started and at 1 s before the panel is built, so that the panel opens
    // on a clip under the playhead.
    f.start();
    f.view->seekTo(preview::testing::kSecond);
    f.runUntilIdle();
    window.show();
    panel = open("v");
  }
  MaskProperties* open(const std::string& clip) {
    auto* made = new MaskProperties({"project-1", "timeline-1", &container, ElementId(clip)}, &window.root());
    made->setGeometry(0, 0, 360, 880);
    made->show();
    settle();
    return made;
  }
  void settle() {
    // Executor tasks can cause Qt events and Qt events can queue tasks, so the two are drained in
    // turn over a few rounds.
    for (int i = 0; i < 4; ++i) {
      f.runUntilIdle();
      QApplication::processEvents();
    }
  }
  template <class T = QWidget>
  T* child(const std::string& key) {
    // The search runs from the top-level window by object name and takes the first match. A widget
    // of another type ends up as null too.
    T* found = dynamic_cast<T*>(window.root().window()->findChild<QWidget*>(QString::fromStdString(key)));
    // Throwing ends the test with the missing key's name, where a null pointer would crash it at
    // the first use.
    if (found == nullptr) throw std::runtime_error("no widget " + key);
    return found;
  }
  PropertyNumberInput* input(const std::string& key) { return child<PropertyNumberInput>(key); }
  QAbstractButton* button(const std::string& key) { return child<QAbstractButton>(key); }
  // Reads through the result unchecked, so clip "v" must have a mask by now.
  ClipMask shown() { return *f.preview->maskFor(ElementId("v")); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // Without a stack the list stays empty, which is how a clip with no mask reads here.
    if (const auto stack = f.preview->maskStackFor(ElementId("v"))) {
      for (const editor::ClipMaskLayer& l : stack->layers()) out.push_back(l.id);
    }
    return out;
  }
  // Picks an entry of the add menu.
  void add(const char* shape) {
    auto* menu = dynamic_cast<ui::AppDropdownMenu*>(button("mask-add")->parentWidget());
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(menu, nullptr);
    menu->toggle();
    QApplication::processEvents();
    for (ui::AppMenuItem* item : testing::descendants<ui::AppMenuItem>(menu->menu())) {
      // The entry is found by its visible label. A label that matches nothing adds no layer and
      // reports nothing here.
      if (item->config().label == shape) item->config().onPressed();
    }
    settle();
  }
  void commitTyped(const std::string& key, const QString& text) {
    testing::typeInto(input(key)->lineEdit(), text);
    // Return hands the typed text in, and settle then lets the edit reach the controller or be
    // refused.
    QTest::keyClick(input(key)->lineEdit(), Qt::Key_Return);
    settle();
  }
  void scrub(const std::string& key, int distance) {
    ui::AppScrubLabel* label = input(key)->scrubLabel();
    ASSERT_NE(label, nullptr);
    const QPoint at = label->rect().center();
    QTest::mousePress(label, Qt::LeftButton, {}, at);
    // The drag takes two moves, both measured from the press point. Events go straight to the
    // label, so the pointer may travel far beyond it.
    QTest::mouseMove(label, at + QPoint(distance / 2, 0));
    QTest::mouseMove(label, at + QPoint(distance, 0));
    settle();
    // Kept while the button is still down, so that a test can compare the live value with the one
    // left after the release.
    scrubbed = shown();
    QTest::mouseRelease(label, Qt::LeftButton, {}, at + QPoint(distance, 0));
    settle();
  }
  // Tests compare this before and after an action: an unchanged position means no edit, one more
  // means a single undo step.
  int undo() { return f.session().undoPosition(preview::testing::kSequence); }

  // The members below depend on this order. The container takes its executor from f, and the
  // widgets in the window go first on destruction, while the container and preview still exist.
  preview::testing::PreviewFixture f{{{"v", "asset-v", 10}, {"w", "asset-w", 10}}};
  // The override uses the same project and timeline ids that open passes to the panel, or the
  // panel would not find this preview. The fixture keeps owning the controller, so the callback
  // given with it is empty.
  providers::ProviderContainer container{
      f.executor(),
      {editorPreviewProvider(EditorPreviewKey{"project-1", "timeline-1"})
           .overrideWithValue(EditorPreview(f.preview.get(), [](preview::PreviewController*) {}))}};
  testing::TestWindow window;
  MaskProperties* panel = nullptr;
  ClipMask scrubbed;
};

TEST_F(MaskPropertiesTest, TheCanvasEditsThePanelsClipFromTheNextTurnAndOnlyItsOwnerReleasesIt) {
  // Built while the panel of "v" still exists, so for a moment both have a claim on the canvas
  // mode.
  auto* other = new MaskProperties({"project-1", "timeline-1", &container, ElementId("w")}, &window.root());
  EXPECT_EQ(f.preview->maskEditingElement(), ElementId("v")) << "not asked inside the build";
  // The inspector replaces the panel of "v" by that of "w": the old one's release comes later and
  // does not end the new one's mode.
  delete panel;
  panel = nullptr;
  // Both the request of "w" and the release by "v" are carried out in here.
  settle();
  EXPECT_EQ(f.preview->maskEditingElement(), ElementId("w"));
  delete other;
  settle();
  EXPECT_EQ(f.preview->maskEditingElement(), std::nullopt);
}

TEST_F(MaskPropertiesTest, ListsLayersByPositionAndTheFirstEnabledOneIsTheInitialRegion) {
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(child("mask-move-up")->isEnabled());
  EXPECT_FALSE(child("mask-move-down")->isEnabled());
  EXPECT_FALSE(input("mask-x")->isVisible()) << "no details without a mask";
  add("Rectangle");
  add("Ellipse");
  ASSERT_EQ(ids().size(), 2U);
  const std::string first = ids()[0];
  const std::string second = ids()[1];
  EXPECT_EQ(child("mask-row-" + first)->accessibleName(), "Rectangle 1");
  EXPECT_EQ(child("mask-row-" + second)->accessibleName(), "Ellipse 2");
  // A layer just added becomes the selected one, and the move buttons act on the selection.
  EXPECT_EQ(f.preview->selectedMaskId(), second);
  EXPECT_TRUE(child("mask-move-up")->isEnabled());
  EXPECT_FALSE(child("mask-move-down")->isEnabled()) << "the last layer";
  EXPECT_FALSE(child("mask-mode-" + first)->isEnabled());
  EXPECT_EQ(button("mask-mode-" + first)->toolTip(), "Initial region");
  EXPECT_TRUE(child("mask-mode-" + second)->isEnabled());
  EXPECT_EQ(button("mask-mode-" + second)->toolTip(), "Combination mode: Add");
  // Switching the first layer off leaves the selection on the second, which the move below relies
  // on.
  QTest::mouseClick(button("mask-enable-" + first), Qt::LeftButton);
  settle();
  EXPECT_EQ(button("mask-enable-" + first)->toolTip(), "Enable mask");
  EXPECT_TRUE(child("mask-mode-" + first)->isEnabled());
  EXPECT_FALSE(child("mask-mode-" + second)->isEnabled()) << "the next enabled layer";
  EXPECT_EQ(button("mask-mode-" + second)->toolTip(), "Initial region");
  QTest::mouseClick(button("mask-move-up"), Qt::LeftButton);
  settle();
  EXPECT_EQ(ids(), (std::vector<std::string>{second, first}));
  EXPECT_EQ(child("mask-row-" + second)->accessibleName(), "Ellipse 1") << "numbered by position";
}

TEST_F(MaskPropertiesTest, TypedValuesApplyWithinTheirBoundsAndScrubsCommitOnce) {
  add("Rectangle");
  // Fields show percent and the mask stores fractions, so 0.1 becomes 0.001. That is accepted,
  // while 0.05 below is refused and the width stays at 0.001.
  commitTyped("mask-width", "0.1");
  EXPECT_DOUBLE_EQ(shown().width, 0.001);
  for (const auto& [key, text] : {std::pair{"mask-width", "0.05"}, {"mask-feather", "150"}}) {
    SCOPED_TRACE(key);
    const int before = undo();
    commitTyped(key, text);
    EXPECT_EQ(undo(), before) << "refused";
    // The refused input is flagged on the field itself, not silently corrected to the nearest
    // bound.
    EXPECT_EQ(input(key)->error(), PropertyInputError::notApplied);
  }
  EXPECT_DOUBLE_EQ(shown().width, 0.001);
  EXPECT_EQ(shown().feather, 0);

  const int before = undo();
  // One degree per pixel from 0 gives 200, which wraps to 200 - 360 = -160, both during the drag
  // and after it.
  scrub("mask-rotation", 200);
  EXPECT_DOUBLE_EQ(scrubbed.rotation, -160) << "past 180 wraps around";
  EXPECT_DOUBLE_EQ(shown().rotation, -160);
  EXPECT_EQ(undo(), before + 1) << "one edit for the scrub";
  // One percent per pixel: 500 pixels add 5 to the starting 0.5.
  scrub("mask-x", 500);
  EXPECT_DOUBLE_EQ(shown().x, 5.5) << "no clamp at 100%";
  EXPECT_EQ(undo(), before + 2);
}

TEST_F(MaskPropertiesTest, ResetKeepsTheShapeAndPutsEveryValueBack) {
  add("Ellipse");
  // Every value differs from its default, so a value that the reset left out would show.
  f.preview->applyMask(ClipMask{.shape = ClipMaskShape::ellipse,
                                .x = 0.2,
                                .y = 0.7,
                                .width = 0.3,
                                .height = 0.9,
                                .rotation = 45,
                                .feather = 0.4,
                                .inverted = true});
  settle();
  EXPECT_EQ(input("mask-rotation")->config().value, 45);
  QTest::mouseClick(button("mask-reset"), Qt::LeftButton);
  settle();
  const ClipMask reset = shown();
  EXPECT_EQ(reset.shape, ClipMaskShape::ellipse);
  EXPECT_EQ(std::vector<double>({reset.x, reset.y, reset.width, reset.height, reset.rotation, reset.feather}),
            std::vector<double>({0.5, 0.5, 0.5, 0.5, 0, 0}));
  EXPECT_FALSE(reset.inverted);
  // The field has to follow as well, not only the stored mask.
  EXPECT_EQ(input("mask-rotation")->config().value, 0);
}

TEST_F(MaskPropertiesTest, AKeyPressWaitsForTheTypedValueAndIsDroppedWhenThePlayheadMoved) {
  add("Rectangle");
  QAbstractButton* key = button("mask-key-position");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->toolTip(), "Position keyframe");
  testing::typeInto(input("mask-x")->lineEdit(), "20");
  QTest::mouseClick(key, Qt::LeftButton);  // the field hands its value in as it loses the focus
  settle();
  EXPECT_DOUBLE_EQ(shown().x, 0.2);
  ASSERT_TRUE(f.preview->maskAnimation(ElementId("v")));
  // One key button covers both coordinates, although only x was typed.
  EXPECT_TRUE(f.preview->maskAnimation(ElementId("v"))->keyed(std::vector<std::string>{"center.x", "center.y"}));

  testing::typeInto(input("mask-feather")->lineEdit(), "30");
  QTest::mouseClick(button("mask-key-feather"), Qt::LeftButton);
  f.view->seekTo(2 * preview::testing::kSecond);  // before the typed value has been applied
  settle();
  EXPECT_DOUBLE_EQ(f.preview->maskFor(ElementId("v"))->feather, 0.3) << "the typed value still applies";
  // Whether a channel is keyed is asked at the playhead, so the test returns to the time at which
  // the button was pressed.
  f.view->seekTo(preview::testing::kSecond);
  settle();
  EXPECT_FALSE(f.preview->maskAnimation(ElementId("v"))->keyed(std::vector<std::string>{"feather"}))
      << "the key toggle was dropped";
}

TEST_F(MaskPropertiesTest, EveryControlIsOffWhileTheCanvasEditsAnotherClipsMasks) {
  add("Rectangle");
  const std::string id = ids().front();
  // Only the address matters: it identifies the owner, and the release at the end must pass the
  // same one.
  const int owner = 0;
  f.preview->setMaskEditing(ElementId("w"), &owner);
  settle();
  for (const std::string& key : std::vector<std::string>{"mask-add", "mask-enable-" + id, "mask-delete-" + id,
                                                         "mask-shape-ellipse", "mask-reset", "mask-key-position"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(child(key)->isEnabled());
  }
  EXPECT_FALSE(child<ui::AppSwitch>("mask-invert")->control()->isEnabled());
  EXPECT_FALSE(input("mask-x")->config().enabled);
  f.preview->releaseMaskEditing(&owner);
}

TEST_F(MaskPropertiesTest, TheFieldsFollowKeyedValuesAndTheCanvasLiveEditWithoutTheFocus) {
  add("Rectangle");
  // Keys at 1 s (x 20%) and 3 s (x 60%): halfway between, the playhead alone moves the value.
  f.preview->applyMask(shown().copyWith({.x = 0.2}));
  settle();
  // Puts the first key at 1 s. With position keyed, the value applied at 3 s below becomes a
  // second key instead of moving the whole clip.
  QTest::mouseClick(button("mask-key-position"), Qt::LeftButton);
  settle();
  f.view->seekTo(3 * preview::testing::kSecond);
  settle();
  f.preview->applyMask(shown().copyWith({.x = 0.6}));
  settle();
  // Back to the first key, then played on: the engine's position alone moves.
  f.view->seekTo(preview::testing::kSecond);
  settle();
  EXPECT_NEAR(input("mask-x")->config().value, 20, 1e-6);
  // Reports a playing engine at 2 s without a seek. Halfway between the keys x is 0.2 + (0.6 -
  // 0.2) / 2 = 0.4, shown as 40.
  f.engine->snapshot("playing", f.revision(), native_bridge::MediaTime(2, 1));
  settle();
  ASSERT_EQ(f.view->playheadTick(), 2 * preview::testing::kSecond);
  // With the focus in the panel the fields would be refreshed anyway, and the check below would
  // not prove that keyed values do it.
  ASSERT_EQ(QApplication::focusWidget(), nullptr);
  EXPECT_NEAR(input("mask-x")->config().value, 40, 1e-6);
  // A drag on the canvas shows in the fields as it goes.
  const std::shared_ptr<preview::testing::Outcome> begun = preview::testing::watch(
      [](preview::PreviewController& p) -> async::Task<void> { (void)co_await p.beginMaskEdit(); }(*f.preview));
  settle();
  ASSERT_TRUE(begun->done);
  // The edit is begun but not committed, so 25 in the field can only come from the live value.
  f.preview->updateMask(shown().copyWith({.y = 0.25}));
  settle();
  EXPECT_NEAR(input("mask-y")->config().value, 25, 1e-6);
  // Ends the edit begun above without keeping its value.
  f.preview->cancelMaskEdit();
}

TEST_F(MaskPropertiesTest, PlaybackOverAnUnkeyedClipUpdatesNothingUnlessThePanelHasTheFocus) {
  add("Rectangle");
  // The first seek after the mask was added prepares the preview again: it cannot play meanwhile.
  f.view->seekTo(preview::testing::kSecond / 2);
  settle();
  // Read after the preparing seek, so that updates caused by it do not count.
  const int before = panel->updates();
  for (int i = 1; i <= 20; ++i) {
    // Twenty steps from 1.1 s to 3 s, all inside the 10 s clip, so the panel's clip never leaves
    // the playhead.
    f.view->seekTo(preview::testing::kSecond + i * preview::testing::kSecond / 10);
    settle();
  }
  EXPECT_EQ(panel->updates(), before);
  input("mask-y")->lineEdit()->setFocus();
  settle();
  // Taking the focus may itself cause updates, so the count starts again here; the five seeks then
  // add one each.
  const int focused = panel->updates();
  for (int i = 1; i <= 5; ++i) {
    f.view->seekTo(4 * preview::testing::kSecond + i * preview::testing::kSecond / 10);
    settle();
  }
  EXPECT_EQ(panel->updates(), focused + 5);
}

}  // namespace
}  // namespace velmor::features::properties
