/*
 * Tests the key button and the settings menu that PropertyKeyframeControls builds for a set of
 * animated parameters. Most tests take controls from controlsAt, which fixes the playhead at an
 * offset into clip "d" and records the two callbacks in calls and seeks, so a click or a menu
 * action can be checked without editing anything. The last test wires the same callbacks to a real
 * PropertyEditController and reads the keys back from the clip. The controls get their animation
 * when they are built, so that test builds new ones after an edit.
 */
#include <velmor/features/properties/property_keyframe_controls.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include "property_session_fixture.hpp"
#include <velmor/features/properties/property_edit_controller.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::properties {
namespace {

using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// Clip "d" runs 4 s at half speed; its opacity has keys at 1, 2 and 3 s from its start.
class KeyframeControlsTest : public ::testing::Test {
 protected:
  KeyframeControlsTest() : window(testing::desktopTheme()) {}
  // The offset counts from the clip's start on the timeline, so -kSecond puts the playhead one
  // second before the clip.
  PropertyKeyframeControls controlsAt(std::int64_t offset, bool enabled = true) {
    PropertyKeyframeControls::Config c;
    c.animation = PropertyClipAnimation(session.record("d"), offset);
    c.enabled = enabled;
    // The callback takes its arguments by value because it is a coroutine: its frame then owns
    // them for as long as it runs. It never suspends, so the tests can read calls right after a
    // click without running an event loop.
    c.onKeyframes = [this](PropertyKeyframeControls::Ids ids, std::optional<editor::KeyframeAction> action,
                           std::optional<timeline::ParameterInterpolation> interpolation) -> async::Task<void> {
      calls.push_back({std::move(ids), action, interpolation});
      co_return;
    };
    c.onSeek = [this](std::int64_t offset) -> async::Task<void> {
      seeks.push_back(offset);
      co_return;
    };
    return PropertyKeyframeControls(std::move(c));
  }

  // One request from the controls. An empty action stands for the key button's toggle, while the
  // menu's interpolation entries send a definite action.
  struct Call {
    PropertyKeyframeControls::Ids ids;
    std::optional<editor::KeyframeAction> action;
    std::optional<timeline::ParameterInterpolation> interpolation;
  };
  testing::FixtureTimelineSession session;
  testing::TestWindow window;
  std::vector<Call> calls;
  std::vector<std::int64_t> seeks;
  const PropertyKeyframeControls::Ids opacity{"canvas.opacity"};
};

TEST_F(KeyframeControlsTest, ThePlayheadDecidesKeyedAndTheNeighbouringKeys) {
  struct Case {
    std::int64_t offset;
    bool keyed;
    std::optional<std::int64_t> previous, next;
  };
  // Neighbours are strictly before and after the playhead. At 2 s, itself a key, they are 1 s and
  // 3 s; at 1.5 s they are 1 s and 2 s; at 4 s only the key at 3 s is left.
  const Case cases[] = {{-kSecond, false, std::nullopt, kSecond},   // before the clip
                        {2 * kSecond, true, kSecond, 3 * kSecond},  // on a key: neither neighbour
                        {kSecond + kSecond / 2, false, kSecond, 2 * kSecond},
                        {4 * kSecond, false, 3 * kSecond, std::nullopt}};  // at the clip's end: after it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const PropertyKeyframeControls controls = controlsAt(c.offset);
    EXPECT_EQ(controls.keyed(opacity), c.keyed);
    // Being animated depends on having keys at all, not on the playhead, so it holds in all four
    // cases.
    EXPECT_TRUE(controls.animated(opacity));
    const auto entries = controls.menuEntries(&window.root(), opacity, "Opacity");
    // The entries come in a fixed order that the indexes rely on: 0 and 1 go to the previous and
    // next key, 2 to 6 set an interpolation, 7 removes all keys.
    ASSERT_EQ(entries.size(), 8U);
    EXPECT_EQ(entries[0].enabled, c.previous.has_value());
    EXPECT_EQ(entries[1].enabled, c.next.has_value());
    // An interpolation belongs to a key, so these five are enabled only with a key at the
    // playhead; removing all keys needs just one key anywhere.
    for (std::size_t i = 2; i < 7; ++i) EXPECT_EQ(entries[i].enabled, c.keyed) << i;
    EXPECT_TRUE(entries[7].enabled);
    auto* button = controls.button(&window.root(), opacity, "Opacity", "effect-opacity-key");
    EXPECT_EQ(button->isChecked(), c.keyed);
    // Only enabled entries are run, previous before next, and the expected list below is filled in
    // the same order. The offsets passed to onSeek use the same scale as the playhead offset.
    if (c.previous) entries[0].action();
    if (c.next) entries[1].action();
    std::vector<std::int64_t> expected;
    if (c.previous) expected.push_back(*c.previous);
    if (c.next) expected.push_back(*c.next);
    EXPECT_EQ(seeks, expected);
    // The record belongs to the fixture and outlives the round, so it has to be emptied before the
    // next case compares it.
    seeks.clear();
    delete button;
  }
}

// Some ids keyed at the playhead: not keyed (the button offers to add), animated, no interpolations.
TEST_F(KeyframeControlsTest, APartlyKeyedGroupOffersToAdd) {
  const PropertyKeyframeControls controls = controlsAt(2 * kSecond);
  // At 2 s opacity has a key and the horizontal scale has none. Being keyed takes a key on each id
  // of the set, being animated takes a key on one of them.
  const PropertyKeyframeControls::Ids group{"canvas.opacity", "canvas.scale.x"};
  EXPECT_FALSE(controls.keyed(group));
  EXPECT_TRUE(controls.animated(group));
  const auto entries = controls.menuEntries(&window.root(), group, "Scale");
  for (std::size_t i = 2; i < 7; ++i) EXPECT_FALSE(entries[i].enabled) << i;
  EXPECT_TRUE(entries[7].enabled);
  auto* button = controls.button(&window.root(), group, "Scale", "stroke-width-key");
  EXPECT_EQ(button->toolTip().toStdString(), "Add Scale keyframe");
  EXPECT_EQ(button->objectName().toStdString(), "stroke-width-key");
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(calls.size(), 1U);
  // The click passes on the whole group, including the id that already has a key, and leaves the
  // choice between adding and removing to the receiver.
  EXPECT_EQ(calls[0].ids, group);
  EXPECT_FALSE(calls[0].action.has_value());  // a toggle
  // No key at all: nothing to go to or remove.
  const auto bare = controls.menuEntries(&window.root(), {"canvas.scale.y"}, "Scale");
  // The three flags are joined so that a single enabled entry fails the check.
  EXPECT_FALSE(bare[0].enabled || bare[1].enabled || bare[7].enabled);
  delete button;
}

TEST_F(KeyframeControlsTest, TextsAndTheMenuWithoutBezier) {
  const PropertyKeyframeControls controls = controlsAt(2 * kSecond);
  auto* keyed = controls.button(&window.root(), opacity, "Scale", "k1");
  EXPECT_EQ(keyed->toolTip().toStdString(), "Delete Scale keyframe");
  // With no ids there is nothing to key, so the button is off although the controls themselves are
  // enabled.
  auto* empty = controls.button(&window.root(), {}, "Scale", "k2");
  EXPECT_FALSE(empty->isEnabled());
  // The controls here are a temporary that is gone after this statement. The button has to work on
  // without them, so it must not point back to them.
  auto* off = controlsAt(2 * kSecond, false).button(&window.root(), opacity, "Scale", "k3");
  EXPECT_FALSE(off->isEnabled());
  std::vector<std::string> labels;
  for (const auto& entry : controls.menuEntries(&window.root(), opacity, "Scale")) {
    labels.push_back(entry.label.toStdString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Previous Scale keyframe", "Next Scale keyframe", "Linear", "Hold",
                                              "Ease in", "Ease out", "Ease in and out", "Remove all keyframes"}));

  ui::AppDropdownMenu* menu = controls.menu(&window.root(), opacity, "Scale", "effect-scale");
  menu->setGeometry(10, 10, 24, 24);
  window.show();
  QWidget* trigger = menu->trigger();
  EXPECT_EQ(trigger->objectName().toStdString(), "effect-scale-menu");
  EXPECT_EQ(trigger->toolTip().toStdString(), "Scale keyframe settings");
  QTest::mouseClick(trigger, Qt::LeftButton);
  ASSERT_TRUE(menu->isOpen());
  // Choosing "Hold" sets that interpolation on the keys at the playhead.
  ui::AppMenuItem* hold = nullptr;
  // The item is looked up by type and label instead of by position, so the test holds if the popup
  // wraps its items in other widgets.
  for (QWidget* w : menu->menu()->findChildren<QWidget*>()) {
    auto* item = dynamic_cast<ui::AppMenuItem*>(w);
    if (item != nullptr && item->config().label == "Hold") hold = item;
  }
  ASSERT_NE(hold, nullptr);
  hold->activate();
  ASSERT_EQ(calls.size(), 1U);
  // The menu sends set, not the button's empty action: a toggle on a key that exists would delete
  // it instead of changing its interpolation.
  EXPECT_EQ(calls[0].action, editor::KeyframeAction::set);
  EXPECT_EQ(calls[0].interpolation, timeline::ParameterInterpolation::hold);
  // A disabled menu does not open.
  ui::AppDropdownMenu* closed = controlsAt(2 * kSecond, false).menu(&window.root(), opacity, "Scale", "x");
  QTest::mouseClick(closed->trigger(), Qt::LeftButton);
  EXPECT_FALSE(closed->isOpen());
}

// The controls over a real edit controller: the key button keys both scale axes at the playhead and
// the menu's interpolation reaches the stored keys.
TEST_F(KeyframeControlsTest, KeysAndInterpolationsReachTheClip) {
  session.fixture.view->seekTo(kSecond);
  PropertyEditController controller({.clipId = timeline::ElementId("a"),
                                     .operation = "setTransform",
                                     .projectId = "project-1",
                                     .sequenceId = kSequence,
                                     .session = &session,
                                     .timelineId = "timeline-1"});
  const PropertyKeyframeControls::Ids scale{"canvas.scale.x", "canvas.scale.y"};
  // Builds controls from the controller's animation as it is at the time of the call. Controls
  // made before an edit would not be a valid check of what the edit stored.
  auto controlsNow = [&] {
    PropertyKeyframeControls::Config c;
    c.animation = controller.animation();
    c.enabled = true;
    c.onKeyframes = [&](PropertyKeyframeControls::Ids ids, std::optional<editor::KeyframeAction> action,
                        std::optional<timeline::ParameterInterpolation> interpolation) -> async::Task<void> {
      std::optional<editor::KeyInterpolation> key;
      // A toggle carries no interpolation, so key stays empty for it and is converted only when
      // the menu has sent one.
      if (interpolation) key = keyInterpolationOf(*interpolation);
      // The edit refers to ids, action and key, which live in this coroutine's frame. Awaiting the
      // run below keeps that frame alive until the edit is done; without the await they could
      // dangle.
      PropertyEditController::Edit edit = [&](editor::EditorPropertyCommands& commands, std::int64_t tick) {
        commands.editKeyframeChannel("a", ids, kSequence, tick, action, key);
      };
      async::Task<bool> run = controller.run(nullptr, std::move(edit));
      (void)co_await std::move(run);
    };
    return PropertyKeyframeControls(std::move(c));
  };
  auto* add = controlsNow().button(&window.root(), scale, "Scale", "picture-scale-key");
  QTest::mouseClick(add, Qt::LeftButton);
  // The awaited result is dropped in the callback, so a failed edit shows up only here.
  EXPECT_FALSE(controller.failed());
  const PropertyKeyframeControls keyed = controlsNow();
  EXPECT_TRUE(keyed.keyed(scale));
  keyed.menuEntries(&window.root(), scale, "Scale")[5].action();  // "Ease out"
  const timeline::ElementRecord record = session.record("a");
  // The second id of the pair is read back, which shows that the edit reached the whole group and
  // not just its first channel.
  const auto curve = editor::storedCurve(record, "canvas.scale.y");
  ASSERT_TRUE(curve);
  // Stored keys are looked up by source tick, not by timeline position, so the playhead is first
  // converted through the animation's keys.
  const std::int64_t source = controller.animation()->keys().sourceTick();
  const auto key = curve->keyframeAt(source);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->interpolation(), timeline::ParameterInterpolation::easeOut);
  delete add;
}

}  // namespace
}  // namespace velmor::features::properties
