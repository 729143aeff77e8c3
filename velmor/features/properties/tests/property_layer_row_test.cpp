/*
 * Tests a row of the inspector's layer list: its grip, settings, toggle and delete parts, and the
 * popover in which its editor opens. The fixture's build puts one effect row into a section at the
 * right of the window and counts the callbacks, and the tests then drive the parts by mouse or
 * keyboard, finding them by object name. A test has to call build first, since section and row are
 * null until then. The remaining tests fix the height limits of the editor's scroll area, also in
 * a very low window.
 */
#include <velmor/features/properties/property_layer_row.hpp>

#include <QtGui/QEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include <velmor_ui/fields.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/popover.hpp>

namespace velmor::features::properties {
namespace {

// An inspector section holding one effect row, at the right of a wide window.
class LayerRowTest : public ::testing::Test {
 protected:
  explicit LayerRowTest(QSize size = {1000, 700}) : window(testing::desktopTheme(), size) {}
  void build(bool editable) {
    section = new QWidget(&window.root());
    section->setGeometry(sectionLeft, 40, 300, 200);
    PropertyLayerRow::Config c;
    c.layerId = "e1";
    c.kind = "effect";
    c.label = "Gaussian blur";
    c.menuTooltip = "Effects";
    c.index = 2;
    c.editable = editable;
    c.onToggle = [this] { ++toggles; };
    c.onRemove = [this] { ++removals; };
    c.onDragStart = [this](int index) { drags.push_back(index); };
    // The editor is made without a parent and handed over with the configuration; the row puts it
    // into its popover's scroll area.
    c.editor = new QWidget;
    c.editor->setObjectName("blur-editor");
    c.editor->setMinimumHeight(900);  // taller than any scroll area
    row = new PropertyLayerRow(std::move(c), section);
    const double padding = ui::AppTheme::propertySectionPadding(ui::AppTheme::of(section)).left;
    // The row runs from the section's left padding to 8 px before its right edge, at 292 of 300.
    // The popover's place is measured from the section, not from this indented row.
    row->setGeometry(static_cast<int>(padding), 10, 300 - static_cast<int>(padding) - 8, PropertyLayerRow::kHeight);
    window.show();
  }
  // Searches the whole window, not just the row, so that the popover's parts are found too. The
  // result is null when no widget has that name and type.
  template <class T = QWidget>
  T* part(const char* key) {
    return window.root().findChild<T*>(key);
  }
  void clickPart(const char* key) {
    QWidget* w = part(key);
    // A fatal assertion in a helper leaves only the helper. The test goes on after a missing part,
    // with the failure recorded.
    ASSERT_NE(w, nullptr) << key;
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  // Presses the grip, moves 26 px down with the button held and lets go. The row reports just the
  // start of the drag, with its index.
  void dragHandle() {
    QWidget* handle = row->dragHandle();
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(8, 14));
    QTest::mouseMove(handle, QPoint(8, 40));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(8, 40));
  }

  testing::TestWindow window;
  QWidget* section = nullptr;
  PropertyLayerRow* row = nullptr;
  const int sectionLeft = 680;
  int toggles = 0;
  int removals = 0;
  std::vector<int> drags;
};

TEST_F(LayerRowTest, PartsCarryTheirKeysAndCallTheList) {
  build(true);
  for (const char* key : {"effect-drag-e1", "effect-settings-e1", "effect-enabled-e1", "effect-remove-e1"}) {
    EXPECT_NE(part(key), nullptr) << key;
  }
  EXPECT_EQ(part("effect-enabled-e1")->toolTip().toStdString(), "Disable");
  EXPECT_EQ(part("effect-remove-e1")->toolTip().toStdString(), "Delete");
  clickPart("effect-enabled-e1");
  clickPart("effect-remove-e1");
  dragHandle();
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(removals, 1);
  // The callback passes the index from the configuration, by which the list knows the row that is
  // being dragged.
  EXPECT_EQ(drags, std::vector<int>{2});
  // The list switched the layer off: the toggle offers to enable it.
  PropertyLayerRow::Config off = row->config();
  off.layerEnabled = false;
  off.editor = nullptr;
  row->setConfig(std::move(off));
  EXPECT_EQ(part("effect-enabled-e1")->toolTip().toStdString(), "Enable");
  // The grip shows only while the pointer is over the row.
  EXPECT_FALSE(row->hovered());
  // The event is sent by hand, so the result does not depend on where the real pointer is.
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), row->mapToGlobal(QPointF(4, 4)));
  QApplication::sendEvent(row, &enter);
  EXPECT_TRUE(row->hovered());
}

// The popover hangs beside the inspector: 240 wide, its right edge 8 px left of the section.
TEST_F(LayerRowTest, ThePopoverOpensBesideTheSectionWithTheEditor) {
  build(true);
  clickPart("effect-settings-e1");
  ASSERT_TRUE(row->popoverOpen());
  QWidget* content = part("effect-editor-e1");
  ASSERT_NE(content, nullptr);
  ui::AnchoredMenu* panel = row->popover()->panel();
  const QRect placed = panel->geometry();  // in the window
  EXPECT_EQ(placed.width(), PropertyLayerRow::kPopoverWidth);
  // With the section at 680, the right edge is at 672 and the 240 px wide panel starts at 432.
  EXPECT_EQ(placed.x() + placed.width(), sectionLeft - 8);
  // The tops line up: the section is at 40 and the row 10 below it, so both are at 50 in the
  // window.
  EXPECT_EQ(placed.y(), row->mapTo(&window.root(), QPoint(0, 0)).y());
  EXPECT_EQ(row->editorScrollArea()->widget()->objectName().toStdString(), "blur-editor");
  // The limit is the window's height less 120, here 580. The editor asks for 900, so it has to
  // scroll.
  EXPECT_EQ(row->editorScrollArea()->maximumHeight(), 700 - 120);
  EXPECT_NE(part("effect-editor-close-e1"), nullptr);
  EXPECT_EQ(part("effect-editor-close-e1")->toolTip().toStdString(), "Close");
  // The close button closes it; the editor survives to the next opening.
  clickPart("effect-editor-close-e1");
  EXPECT_FALSE(row->popoverOpen());
  clickPart("effect-settings-e1");
  ASSERT_TRUE(row->popoverOpen());
  EXPECT_EQ(row->editorScrollArea()->widget()->objectName().toStdString(), "blur-editor");
}

TEST_F(LayerRowTest, EscapeClosesThePopoverAndReturnsToTheRow) {
  build(true);
  QWidget* settings = part("effect-settings-e1");
  // The whole path is done by keyboard. Focus starts on the settings button, moves into the panel
  // when it opens, and has to come back to that same button afterwards.
  settings->setFocus(Qt::TabFocusReason);
  QTest::keyClick(settings, Qt::Key_Space);
  ASSERT_TRUE(row->popoverOpen());
  QWidget* focused = QApplication::focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(row->popover()->panel()->isAncestorOf(focused));
  QTest::keyClick(focused, Qt::Key_Escape);
  EXPECT_FALSE(row->popoverOpen());
  EXPECT_EQ(QApplication::focusWidget(), settings);
}

TEST_F(LayerRowTest, AListThatIsNotEditableStillOpensThePopover) {
  build(false);
  clickPart("effect-enabled-e1");
  clickPart("effect-remove-e1");
  dragHandle();
  // Neither count can go below zero, so a sum of zero means that both callbacks stayed silent.
  EXPECT_EQ(toggles + removals, 0);
  EXPECT_TRUE(drags.empty());
  EXPECT_FALSE(part("effect-drag-e1")->isEnabled());
  clickPart("effect-settings-e1");
  EXPECT_TRUE(row->popoverOpen());
}

TEST(LayerRowScroll, TheEditorAreaKeepsEightyToSixHundredPixels) {
  // The height is the window's less 120, held between 80 and 600. A window of 199 would give 79
  // and gets 80, 500 gives 380, and 720 just reaches 600.
  const std::pair<int, int> cases[] = {{150, 80}, {199, 80}, {200, 80}, {500, 380}, {720, 600}, {2000, 600}};
  for (const auto& [window, height] : cases) EXPECT_EQ(PropertyLayerRow::editorScrollHeight(window), height) << window;
}

// A window 150 high still gives the editor its 80 pixels.
class LowWindowLayerRowTest : public LayerRowTest {
 protected:
  LowWindowLayerRowTest() : LayerRowTest({1000, 150}) {}
};

TEST_F(LowWindowLayerRowTest, TheEditorAreaKeepsItsEightyPixels) {
  build(true);
  // Row and section both move to the top, so the panel, which lines up with the row, has the full
  // 150 px below it.
  row->move(row->x(), 0);
  section->move(sectionLeft, 0);
  clickPart("effect-settings-e1");
  ASSERT_TRUE(row->popoverOpen());
  EXPECT_EQ(row->editorScrollArea()->maximumHeight(), 80);
  // The maximum alone is only a limit. The actual height shows that the low window did not squeeze
  // the area below 80.
  EXPECT_EQ(row->editorScrollArea()->height(), 80);
}

}  // namespace
}  // namespace velmor::features::properties
