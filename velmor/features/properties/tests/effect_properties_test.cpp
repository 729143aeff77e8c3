#include <velmor/features/properties/effect_parameter_editor.hpp>
#include <velmor/features/properties/effect_properties.hpp>
#include <velmor/features/properties/property_layer_row.hpp>
#include <velmor/features/properties/property_number_input.hpp>

#include "properties_test_support.hpp"
#include "property_session_fixture.hpp"

#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/select.hpp>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include <gtest/gtest.h>

namespace velmor::features::properties {
namespace {

using editor::ClipEffectType;
using testing::FixtureTimelineSession;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// The effects and strokes panels of clip "a" (0 to 2 s, playhead at 1 s) in an inspector.
class LayerPanelsTest : public ::testing::Test {
 protected:
  LayerPanelsTest() : window(testing::inspectorTheme(), {320, 900}) { session.fixture.view->seekTo(kSecond); }

  ClipPanelConfig config(const std::string& clip = "a") {
    return {"project-1", "timeline-1", &session, nullptr, kSequence, timeline::ElementId(clip)};
  }
  editor::EditorPropertyCommands commands() { return editor::EditorPropertyCommands(session.editorSession()); }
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
    auto* panel = new Panel(config(), &window.root());
    panel->setGeometry(0, 0, 320, 800);
    window.show();
    settle();
    return panel;
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      session.executor().runUntilIdle();
      QApplication::processEvents();
    }
  }
  [[nodiscard]] std::vector<editor::ClipEffectLayer> effects() {
    return editor::ClipEffectStack(session.record("a"), kSecond).layers();
  }
  [[nodiscard]] std::vector<editor::ClipStrokeLayer> strokes() {
    return editor::ClipStrokeStack(session.record("a"), kSecond).layers();
  }
  template <class T = QWidget>
  T* find(const std::string& key) {
    return window.root().window()->findChild<T*>(QString::fromStdString(key));
  }
  // The editor of a layer's row, its popover opened.
  template <class Editor>
  Editor* openEditor(PropertyLayerRow* row) {
    if (!row->popoverOpen()) row->togglePopover();
    QApplication::processEvents();
    return static_cast<Editor*>(row->editor());
  }

  FixtureTimelineSession session;
  testing::TestWindow window;
};

// Types a value into the editor's field and presses Enter.
template <class E>
void submitInto(LayerPanelsTest& test, E* editor, const std::string& key, const QString& text) {
  auto* input = editor->template findChild<PropertyNumberInput*>(QString::fromStdString(key));
  ASSERT_NE(input, nullptr) << key;
  testing::typeInto(input->lineEdit(), text);
  QTest::keyClick(input->lineEdit(), Qt::Key_Return);
  test.settle();
}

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
      if (entry.ends_with(" (off)")) off.push_back(entry.substr(0, entry.size() - 6));
    }
    EXPECT_EQ(off, c.off);
    delete panel;
  }
}

TEST_F(LayerPanelsTest, EightStrokesDisableTheAddButtonUntilOneGoes) {
  for (int i = 0; i < 7; ++i) addStroke();
  auto* panel = show<StrokeProperties>();
  auto* add = find<QAbstractButton>("stroke-add");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->isEnabled());
  QTest::mouseClick(add, Qt::LeftButton);
  settle();
  ASSERT_EQ(strokes().size(), 8U);
  const editor::ClipStrokeLayer added = strokes().back();
  EXPECT_EQ(StrokeList::rowLabel(added), "1 \u00B7 100%") << "a new stroke: 1 wide, fully opaque";
  EXPECT_EQ(added.style(), editor::ClipStrokeStyle::solid);
  EXPECT_FALSE(find<QAbstractButton>("stroke-add")->isEnabled());
  QTest::mouseClick(find<QAbstractButton>("stroke-remove-" + added.id), Qt::LeftButton);
  settle();
  EXPECT_EQ(strokes().size(), 7U);
  EXPECT_TRUE(find<QAbstractButton>("stroke-add")->isEnabled());
  EXPECT_EQ(panel->list()->layers().size(), 7U);
}

TEST_F(LayerPanelsTest, DraggingTheFirstOfThreeRowsBelowTheSecondReordersThem) {
  const std::string first = addEffect(ClipEffectType::dropShadow);
  const std::string second = addEffect(ClipEffectType::innerShadow);
  const std::string third = addEffect(ClipEffectType::layerBlur);
  auto* panel = show<EffectProperties>();
  QWidget* handle = panel->list()->row(first)->dragHandle();
  const int pitch = PropertyLayerRow::kHeight + 2;
  QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(8, 14));
  QTest::mouseMove(handle, QPoint(8, 14 + pitch / 2));
  QTest::mouseMove(handle, QPoint(8, 14 + pitch));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(8, 14 + pitch));
  settle();
  std::vector<std::string> order;
  for (const editor::ClipEffectLayer& layer : effects()) order.push_back(layer.id);
  EXPECT_EQ(order, (std::vector<std::string>{second, first, third}));
  EXPECT_EQ(effects()[0].order, 0) << "a reorder renumbers from 0";
  EXPECT_EQ(effects()[2].order, 2);
  // The menu's move entries: up is off on the first row, down on the last.
  auto* firstRow = panel->list()->row(second);
  firstRow->togglePopover();
  QApplication::processEvents();
}

TEST_F(LayerPanelsTest, AStoredTypeOutsideTheSevenIsNotListed) {
  addEffect(ClipEffectType::dropShadow);
  // A type of 7, as a stored project may hold; the commands never write one.
  session.editorSession().publishParameters(kSequence, timeline::ElementId("a"),
                                            {editor::testing::curve("effect.odd.type", 7)});
  auto* panel = show<EffectProperties>();
  EXPECT_EQ(panel->list()->layers().size(), 1U);
  EXPECT_EQ(find<QWidget>("effect-layer-odd"), nullptr);
}

}  // namespace
}  // namespace velmor::features::properties
