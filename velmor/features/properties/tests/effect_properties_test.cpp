/*
 * Exercises the effects and strokes panels of one clip, from the add menu and the row list down to
 * the parameter editor in a row's popover. A test usually stores layers through the property
 * commands, shows a panel, and then acts on its widgets. Results are read back from the clip's
 * record rather than from the panel, so they prove that the edit was stored. Commands and panel
 * share one session, whose queued work must settle before either side sees the other's change.
 */
#include <velmor/features/properties/effect_properties.hpp>

#include <algorithm>
#include <cmath>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include "property_session_fixture.hpp"
#include <velmor/features/properties/effect_parameter_editor.hpp>
#include <velmor/features/properties/property_color_input.hpp>
#include <velmor/features/properties/property_edit_controller.hpp>
#include <velmor/features/properties/property_layer_row.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/select.hpp>

namespace velmor::features::properties {
namespace {

using editor::ClipEffectType;
using testing::FixtureTimelineSession;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// The effects and strokes panels of clip "a" (0 to 2 s, playhead at 1 s) in an inspector.
class LayerPanelsTest : public ::testing::Test {
 public:
  LayerPanelsTest() : window(testing::inspectorTheme(), {320, 900}) { session.fixture.view->seekTo(kSecond); }

  ClipPanelConfig config(const std::string& clip = "a") {
    return {"project-1", "timeline-1", &session, nullptr, kSequence, timeline::ElementId(clip)};
  }
  editor::EditorPropertyCommands commands() { return editor::EditorPropertyCommands(session.editorSession()); }
  // Does not settle. A test that adds a layer while a panel is already showing has to call
  // settle() before it looks for the new row.
  std::string addEffect(ClipEffectType type) {
    const std::string id = editor::EditorPropertyCommands::newEffectId();
    commands().addEffect("a", kSequence, kSecond, id, type);
    return id;
  }
  std::string addStroke() {
    const std::string id = editor::EditorPropertyCommands::newEffectId();
    commands().addStroke("a", kSequence, kSecond, id);
    return id;
  }
  template <class Panel>
  Panel* show() {
    // The window's root owns the panel. It is created before window.show(), so it becomes visible
    // together with the window.
    auto* panel = new Panel(config(), &window.root());
    panel->setGeometry(0, 0, 320, 800);
    window.show();
    settle();
    return panel;
  }
  void settle() {
    // Several rounds, because executor work and Qt events can each queue more of the other.
    for (int i = 0; i < 3; ++i) {
      session.executor().runUntilIdle();
      QApplication::processEvents();
    }
  }
  // Built anew from the record on each call, at the time the fixture's playhead stands on. A copy
  // kept from before an edit does not follow it.
  [[nodiscard]] std::vector<editor::ClipEffectLayer> effects() {
    return editor::ClipEffectStack(session.record("a"), kSecond).layers();
  }
  [[nodiscard]] std::vector<editor::ClipStrokeLayer> strokes() {
    return editor::ClipStrokeStack(session.record("a"), kSecond).layers();
  }
  template <class T = QWidget>
  T* find(const std::string& key) {
    // Searches the whole top-level window, so one lookup serves both a row's buttons and the
    // fields of its open editor. Gives null when nothing carries the name.
    return window.root().window()->findChild<T*>(QString::fromStdString(key));
  }
  // The editor of a layer's row, its popover opened.
  template <class Editor>
  Editor* openEditor(PropertyLayerRow* row) {
    // Toggling a popover that is already open would close it, so it is toggled only when closed.
    if (!row->popoverOpen()) row->togglePopover();
    QApplication::processEvents();
    // An unchecked cast: the caller must name the editor type that this row's list builds, the
    // effect editor for effect rows and the stroke editor for stroke rows.
    return static_cast<Editor*>(row->editor());
  }

  // The session is declared first so that it is destroyed last, after the window and the panels
  // that point to it.
  FixtureTimelineSession session;
  testing::TestWindow window;
};

// Types a value into the editor's field and presses Enter.
template <class E>
void submitInto(LayerPanelsTest& test, E* editor, const std::string& key, const QString& text) {
  auto* input = editor->template findChild<PropertyNumberInput*>(QString::fromStdString(key));
  // A failed assertion leaves only this helper. The calling test goes on, so its later checks may
  // fail as well.
  ASSERT_NE(input, nullptr) << key;
  testing::typeInto(input->lineEdit(), text);
  QTest::keyClick(input->lineEdit(), Qt::Key_Return);
  test.settle();
}

// Opens the menu, lists its entries in order and closes it again. An entry without an onPressed
// handler counts as disabled and gets the suffix " (off)", as in "Glass (off)".
std::vector<std::string> entryStates(ui::AppDropdownMenu* menu) {
  std::vector<std::string> states;
  menu->toggle();
  QApplication::processEvents();
  for (ui::AppMenuItem* item : testing::descendants<ui::AppMenuItem>(menu->menu())) {
    states.push_back(item->config().label + (item->config().onPressed ? "" : " (off)"));
  }
  menu->toggle();
  return states;
}

// Each case stores some effects and names the entries that must then be disabled. A full type
// disables just itself: eight drop shadows, two noises or one texture. Glass and background blur
// exclude each other, so storing either one disables both.
TEST_F(LayerPanelsTest, TheAddMenuFollowsEachTypesLimitAndConflict) {
  struct Case {
    const char* name;
    std::vector<ClipEffectType> stored;
    std::vector<std::string> off;  // the entries that are disabled
  };
  using T = ClipEffectType;
  const std::vector<Case> cases{
      {"eight drop shadows", std::vector<T>(8, T::dropShadow), {"Drop shadow"}},
      {"inner shadows apart", std::vector<T>(7, T::innerShadow), {}},
      {"glass", {T::glass}, {"Background blur", "Glass"}},
      {"background blur", {T::backgroundBlur}, {"Background blur", "Glass"}},
      {"two noise", {T::noise, T::noise}, {"Noise"}},
      {"one texture", {T::texture}, {"Texture"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session for each case, so that effects stored by one case do not count towards the limits
    // of the next.
    FixtureTimelineSession fresh;
    fresh.fixture.view->seekTo(kSecond);
    for (const T type : c.stored) {
      editor::EditorPropertyCommands(fresh.editorSession())
          .addEffect("a", kSequence, kSecond, editor::EditorPropertyCommands::newEffectId(), type);
    }
    auto* panel = new EffectProperties(
        {"project-1", "timeline-1", &fresh, nullptr, kSequence, timeline::ElementId("a")}, &window.root());
    panel->setGeometry(0, 0, 320, 800);
    window.show();
    fresh.executor().runUntilIdle();
    auto* add = testing::descendant<ui::AppDropdownMenu>(panel);
    ASSERT_NE(add, nullptr);
    std::vector<std::string> off;
    for (const std::string& entry : entryStates(add)) {
      // The suffix " (off)" is six characters long, so "Noise (off)" becomes "Noise".
      if (entry.ends_with(" (off)")) off.push_back(entry.substr(0, entry.size() - 6));
    }
    EXPECT_EQ(off, c.off);
    // The panel points to this case's session, which ends with the loop body, while the window
    // that owns the panel lives on. It therefore has to be deleted here.
    delete panel;
  }
}

TEST_F(LayerPanelsTest, EightStrokesDisableTheAddButtonUntilOneGoes) {
  // One short of the limit, so that the click below stores the eighth stroke and reaches it.
  for (int i = 0; i < 7; ++i) addStroke();
  auto* panel = show<StrokeProperties>();
  auto* add = find<QAbstractButton>("stroke-add");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->isEnabled());
  QTest::mouseClick(add, Qt::LeftButton);
  settle();
  ASSERT_EQ(strokes().size(), 8U);
  // Copied, because strokes() returns a temporary list and the id is needed after later edits.
  const editor::ClipStrokeLayer added = strokes().back();
  EXPECT_EQ(StrokeList::rowLabel(added), "1 \u00B7 100%") << "a new stroke: 1 wide, fully opaque";
  EXPECT_EQ(added.style(), editor::ClipStrokeStyle::solid);
  EXPECT_FALSE(find<QAbstractButton>("stroke-add")->isEnabled());
  QTest::mouseClick(find<QAbstractButton>("stroke-remove-" + added.id), Qt::LeftButton);
  settle();
  EXPECT_EQ(strokes().size(), 7U);
  EXPECT_TRUE(find<QAbstractButton>("stroke-add")->isEnabled());
  // The panel's own list must agree with the record after the removal, not just the button.
  EXPECT_EQ(panel->list()->layers().size(), 7U);
}

TEST_F(LayerPanelsTest, DraggingTheFirstOfThreeRowsBelowTheSecondReordersThem) {
  const std::string first = addEffect(ClipEffectType::dropShadow);
  const std::string second = addEffect(ClipEffectType::innerShadow);
  const std::string third = addEffect(ClipEffectType::layerBlur);
  auto* panel = show<EffectProperties>();
  QWidget* handle = panel->list()->row(first)->dragHandle();
  // The distance of the drag: a row's height plus 2, which carries the first row one place down
  // and no further.
  const int pitch = PropertyLayerRow::kHeight + 2;
  QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(8, 14));
  // Moves in two steps, half the distance and then all of it, so the handle sees movement under
  // way before the release.
  QTest::mouseMove(handle, QPoint(8, 14 + pitch / 2));
  QTest::mouseMove(handle, QPoint(8, 14 + pitch));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(8, 14 + pitch));
  settle();
  std::vector<std::string> order;
  for (const editor::ClipEffectLayer& layer : effects()) order.push_back(layer.id);
  EXPECT_EQ(order, (std::vector<std::string>{second, first, third}));
  EXPECT_EQ(effects()[0].order, 0) << "a reorder renumbers from 0";
  EXPECT_EQ(effects()[2].order, 2);
}

TEST_F(LayerPanelsTest, AStoredTypeOutsideTheSevenIsNotListed) {
  addEffect(ClipEffectType::dropShadow);
  // A type of 7, as a stored project may hold; the commands never write one.
  session.editorSession().publishParameters(kSequence, timeline::ElementId("a"),
                                            {editor::testing::curve("effect.odd.type", 7)});
  auto* panel = show<EffectProperties>();
  // The drop shadow is still listed, so an unknown type is skipped without hiding the layers
  // beside it.
  EXPECT_EQ(panel->list()->layers().size(), 1U);
  EXPECT_EQ(find<QWidget>("effect-layer-odd"), nullptr);
}

// The names of a layer's fields, in stored order, and one value.
template <class Layer>
std::vector<std::string> fieldNames(const Layer& layer) {
  std::vector<std::string> names;
  for (const auto& [field, value] : layer.values) names.push_back(field);
  return names;
}
template <class Layer>
double fieldOf(const Layer& layer, const std::string& field) {
  for (const auto& [name, value] : layer.values) {
    if (name == field) return value;
  }
  // NaN compares unequal to every number, itself included, so a missing field fails an EXPECT_EQ
  // instead of passing for a stored 0.
  return std::nan("");
}

// The effect editor of the one effect of clip "a", through its row's popover.
class EffectEditorTest : public LayerPanelsTest {
 protected:
  EffectParameterEditor* editorOf(EffectProperties* panel, const std::string& id) {
    return openEditor<EffectParameterEditor>(panel->list()->row(id));
  }
  // AppSelect is a class template, and Qt's typed findChild needs a meta-object that templates
  // cannot declare. The widget is therefore found by name and then cast, which gives null for a
  // missing widget as well as for one of another type.
  ui::AppSelect<int>* selectOf(const std::string& key) { return dynamic_cast<ui::AppSelect<int>*>(find<QWidget>(key)); }
  // Chooses an option of a select as its menu does.
  void choose(const std::string& key, int value) {
    ui::AppSelect<int>* select = selectOf(key);
    ASSERT_NE(select, nullptr) << key;
    // Calls the handler directly, without checking that the select offers this value, so the
    // caller must pass a valid one.
    select->config().onChanged(value);
    settle();
  }
  // Tells whether the widget exists, not whether it is visible. The editor tests rely on fields
  // that do not apply being absent rather than hidden.
  bool shown(const std::string& key) { return find<QWidget>(key) != nullptr; }
};

TEST_F(EffectEditorTest, ProgressiveBlurAddsItsFiveFields) {
  const std::string id = addEffect(ClipEffectType::layerBlur);
  auto* panel = show<EffectProperties>();
  ASSERT_NE(editorOf(panel, id), nullptr);
  // Widget names follow the pattern effect-<id>-<field>, while the stored parameters use dots, as
  // in effect.<id>.<field>.
  const std::string p = "effect-" + id + "-";
  EXPECT_TRUE(shown(p + "type"));
  EXPECT_TRUE(shown(p + "progressive"));
  EXPECT_TRUE(shown(p + "blur"));
  for (const char* field : {"blurEnd", "start.x", "start.y", "end.x", "end.y"}) EXPECT_FALSE(shown(p + field)) << field;
  // The five fields appear only after the choice is stored and the panel has taken in the change,
  // both of which happen while choose() settles.
  choose(p + "progressive", 1);
  EXPECT_EQ(fieldOf(effects()[0], "progressive"), 1);
  for (const char* field : {"blurEnd", "start.x", "start.y", "end.x", "end.y"}) EXPECT_TRUE(shown(p + field)) << field;
}

TEST_F(EffectEditorTest, NoiseShowsOneColourInMonoTwoInDuoNoneInMulti) {
  const std::string id = addEffect(ClipEffectType::noise);
  auto* panel = show<EffectProperties>();
  ASSERT_NE(editorOf(panel, id), nullptr);
  const std::string p = "effect-" + id + "-";
  const struct {
    int mode;
    bool color;
    bool second;
  } cases[] = {{0, true, false}, {1, true, true}, {2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    choose(p + "noiseMode", c.mode);
    // The name ends in a dot because one colour input stands for several stored fields, such as
    // color.r and color.g.
    EXPECT_EQ(shown(p + "color."), c.color);
    EXPECT_EQ(shown(p + "color2."), c.second);
  }
}

// The cases run in order and build on each other. Typing 50 stores 0.5; typing 150 would mean 1.5,
// is refused, and leaves that 0.5 in place. In the same way the seed stays 0 after 2.5 and becomes
// 7 only with the last case.
TEST_F(EffectEditorTest, TypedValuesAreCheckedAgainstTheFieldsDefinitionBeforeSending) {
  const std::string shadow = addEffect(ClipEffectType::dropShadow);
  const std::string noise = addEffect(ClipEffectType::noise);
  auto* panel = show<EffectProperties>();
  const struct {
    const char* name;
    std::string layer;
    std::string field;
    QString typed;
    double stored;  // the value stored afterwards
    PropertyInputError error;
  } cases[] = {
      {"a percent is divided by 100", shadow, "opacity", "50", 0.5, PropertyInputError::none},
      {"above the maximum", shadow, "opacity", "150", 0.5, PropertyInputError::notApplied},
      {"a fraction in a whole field", noise, "seed", "2.5", 0, PropertyInputError::notApplied},
      {"a whole seed", noise, "seed", "7", 7, PropertyInputError::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = session.fixture.undoPosition();
    auto* editor = editorOf(panel, c.layer);
    ASSERT_NE(editor, nullptr);
    const std::string key = "effect-" + c.layer + "-" + c.field;
    submitInto(*this, editor, key, c.typed);
    const std::vector<editor::ClipEffectLayer> now = effects();
    const auto layer = std::find_if(now.begin(), now.end(), [&](const auto& l) { return l.id == c.layer; });
    EXPECT_EQ(fieldOf(*layer, c.field), c.stored);
    EXPECT_EQ(find<PropertyNumberInput>(key)->error(), c.error);
    // An accepted value makes exactly one undo step. A refused one makes none, which shows that it
    // was stopped before becoming an edit.
    EXPECT_EQ(session.fixture.undoPosition(), before + (c.error == PropertyInputError::none ? 1 : 0));
    // Closes the popover this case opened, so the next case opens its editor afresh even when it
    // uses the same row.
    panel->list()->row(c.layer)->togglePopover();
    settle();
  }
}

TEST_F(EffectEditorTest, ATypeChangeKeepsSharedFieldsAndTheTypesOfferedKeepEveryLimit) {
  const std::string shadow = addEffect(ClipEffectType::dropShadow);
  // A changed value and a key give the shadow something to lose, so the type change below can show
  // that both survive.
  commands().setEffect("a", kSequence, kSecond, shadow, {{"x", 5}});
  commands().editKeyframeChannel("a", {"effect." + shadow + ".opacity"}, kSequence, kSecond,
                                 editor::KeyframeAction::set, std::nullopt);
  auto* panel = show<EffectProperties>();
  ASSERT_NE(editorOf(panel, shadow), nullptr);
  choose("effect-" + shadow + "-type", static_cast<int>(ClipEffectType::innerShadow));
  ASSERT_EQ(effects()[0].type, ClipEffectType::innerShadow);
  EXPECT_EQ(fieldOf(effects()[0], "x"), 5) << "a shadow kept its values";
  const editor::ClipParameterAnimation keys(session.record("a"), kSecond);
  EXPECT_TRUE(keys.keyed(std::vector<std::string>{"effect." + shadow + ".opacity"})) << "and its keys";

  // Glass shares no field with a shadow. The stored names must be exactly its own seven, with
  // nothing of the shadow left, and refraction holds a starting value that no edit here has set.
  choose("effect-" + shadow + "-type", static_cast<int>(ClipEffectType::glass));
  ASSERT_EQ(effects()[0].type, ClipEffectType::glass);
  EXPECT_EQ(fieldNames(effects()[0]), (std::vector<std::string>{"lightAngle", "lightIntensity", "refraction", "depth",
                                                                "dispersion", "frost", "splay"}));
  EXPECT_EQ(fieldOf(effects()[0], "refraction"), 12);

  // Beside that glass, a new shadow's type offers neither glass nor background blur.
  const std::string second = addEffect(ClipEffectType::dropShadow);
  // The panel was already showing when the effect was added, so its row exists only once the
  // change has been delivered.
  settle();
  ASSERT_NE(editorOf(panel, second), nullptr);
  std::vector<int> offered;
  for (const auto& option : selectOf("effect-" + second + "-type")->config().options) offered.push_back(option.value);
  // The types are numbered 0 to 6, and the two that conflict with the stored glass, 3 and 4, are
  // left out.
  EXPECT_EQ(offered, (std::vector<int>{0, 1, 2, 5, 6}));
}

TEST_F(EffectEditorTest, AFailedEditShowsItsSentenceUntilTheNextEdit) {
  const std::string id = addEffect(ClipEffectType::dropShadow);
  auto* panel = show<EffectProperties>();
  // Gone underneath before the panel heard of it: the row's remove fails.
  commands().removeEffect("a", kSequence, kSecond, id);
  QTest::mouseClick(find<QAbstractButton>("effect-remove-" + id), Qt::LeftButton);
  settle();
  EXPECT_TRUE(panel->controller().failed());
  EXPECT_EQ(panel->list()->config().error, std::optional<QString>("Could not update effect"));
  // The next good edit clears it.
  commands().addEffect("a", kSequence, kSecond, "another", ClipEffectType::noise);
  settle();
  // The add above went past the panel and only supplies a row. This removal is sent by the panel
  // itself, and its success clears the sentence.
  QTest::mouseClick(find<QAbstractButton>("effect-remove-another"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(panel->controller().failed());
  EXPECT_EQ(panel->list()->config().error, std::nullopt);
}

TEST_F(EffectEditorTest, AStoredColourOutsideZeroToOneStillReadsAsSixHexDigits) {
  const std::string id = addEffect(ClipEffectType::dropShadow);
  // Values the commands never write, as a stored project may hold them.
  session.editorSession().publishParameters(kSequence, timeline::ElementId("a"),
                                            {editor::testing::curve("effect." + id + ".color.r", 1.5),
                                             editor::testing::curve("effect." + id + ".color.g", -0.2),
                                             editor::testing::curve("effect." + id + ".color.b", 0.5)});
  auto* panel = show<EffectProperties>();
  ASSERT_NE(editorOf(panel, id), nullptr);
  auto* color = find<PropertyColorInput>("effect-" + id + "-color.");
  ASSERT_NE(color, nullptr);
  // Red 1.5 is limited to 1 and reads FF, green -0.2 is limited to 0 and reads 00, and blue is 0.5
  // × 255 = 127.5, rounded to 128, which is 80 in hex.
  EXPECT_EQ(color->text(), "FF0080");
}

// Adds nothing to the fixture and only gives the stroke tests a suite of their own.
class StrokeEditorTest : public LayerPanelsTest {};

TEST_F(StrokeEditorTest, RowsReadWidthAndOpacityAndDashedAddsDashAndGap) {
  const std::string id = addStroke();
  // The label prints the width as it is and the opacity as a whole percent, so 0.333 reads 33%.
  commands().setStroke("a", kSequence, kSecond, id, {{"width", 2.5}, {"opacity", 0.333}});
  auto* panel = show<StrokeProperties>();
  EXPECT_EQ(StrokeList::rowLabel(strokes()[0]), "2.5 \u00B7 33%");
  auto* editor = openEditor<StrokeParameterEditor>(panel->list()->row(id));
  ASSERT_NE(editor, nullptr);
  const std::string p = "stroke-" + id + "-";
  EXPECT_FALSE(find<QWidget>(p + "dashLength"));
  auto* style = dynamic_cast<ui::AppSelect<int>*>(find<QWidget>(p + "style"));
  ASSERT_NE(style, nullptr);
  // Option 1 is the dashed style. The dash fields do not exist before it is chosen.
  style->config().onChanged(1);
  settle();
  ASSERT_NE(find<QWidget>(p + "dashLength"), nullptr);
  ASSERT_NE(find<QWidget>(p + "dashGap"), nullptr);
  EXPECT_EQ(find<QWidget>(p + "dashLength-key"), nullptr) << "whole fields are never keyed";
  EXPECT_NE(find<QWidget>(p + "width-key"), nullptr);
  // A dash length of 0 is refused and the stored 8 stays, whereas a gap of 0 is valid, as the next
  // entry shows.
  submitInto(*this, editor, p + "dashLength", "0");
  EXPECT_EQ(find<PropertyNumberInput>(p + "dashLength")->error(), PropertyInputError::notApplied);
  EXPECT_EQ(fieldOf(strokes()[0], "dashLength"), 8);
  submitInto(*this, editor, p + "dashGap", "0");
  EXPECT_EQ(find<PropertyNumberInput>(p + "dashGap")->error(), PropertyInputError::none);
  EXPECT_EQ(fieldOf(strokes()[0], "dashGap"), 0);
}

}  // namespace
}  // namespace velmor::features::properties
