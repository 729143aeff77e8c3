/*
 * Builds form fields, text fields, property rows, groups and sections under different themes and
 * checks their geometry, colours, accessibility and editing. A test gets a ThemeScope from
 * makeWindow, creates widgets under it, usually sizes them by hand with heightForWidth, and calls
 * show before it reads anything. The desktop and compact themes drive most differences in size, as
 * compactTheme is derived from desktopTheme. Text lives in a TextEditingController owned by the
 * test, which one or more fields display and edit.
 */
#include <velmor_ui/fields.hpp>

#include <QtGui/QAccessible>
#include <QtGui/QEnterEvent>
#include <QtGui/QIntValidator>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>
#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_ui/view_context.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::ui::fields_test {
namespace {

// One QApplication serves the whole process and is never deleted. argc and argv are static because
// QApplication goes on using them after the constructor returns.
QApplication& fieldsApplication() {
  static int argc = 1;
  static char name[] = "velmor_ui_fields_test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

class Fixed final : public QWidget {
 public:
  explicit Fixed(QSize s) : size_(s) {}
  QSize sizeHint() const override { return size_; }

 private:
  QSize size_;
};

ThemeData desktopTheme() {
  return AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::light));
}
ThemeData compactTheme() { return AppTheme::propertiesPanelTheme(desktopTheme()); }

class FieldsFixture : public ::testing::Test {
 protected:
  void SetUp() override { fieldsApplication(); }
  void TearDown() override { window.reset(); }
  // Replaces the window of an earlier call, which destroys that window with its children.
  // References and widget pointers from before the call must not be used afterwards.
  ThemeScope& makeWindow(ThemeData theme) {
    window = std::make_unique<ThemeScope>(std::move(theme), executor);
    window->resize(600, 400);
    return *window;
  }
  // Qt does not show a child that is added to a window already on screen, so the direct children
  // are shown one by one. Focus is cleared at the end so that tests start without a focused field.
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void show() {
    for (QWidget* c : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) c->show();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();
    if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
  }
  // Sends the enter or leave event straight to the widget instead of moving the pointer. sendEvent
  // returns after the widget has handled it, so the hover state can be read on the next line.
  static void hover(QWidget* w, bool inside) {
    if (inside) {
      const QPointF at(4, 4);
      QEnterEvent enter(at, at, w->mapToGlobal(at));
      QApplication::sendEvent(w, &enter);
    } else {
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(w, &leave);
    }
  }

  async::ManualExecutor executor;
  std::unique_ptr<ThemeScope> window;
};

TEST_F(FieldsFixture, HorizontalFieldStacksBelowFourHundredForty) {
  auto& root = makeWindow(desktopTheme());
  // Pairs of a width and whether the control sits beside its label: 439 is the last stacked width
  // and 440 the first with both on one line.
  const int cases[][2] = {{439, 0}, {440, 1}};
  for (const auto& [width, side] : cases) {
    auto* child = new Fixed({120, 24});
    auto* field =
        new AppField({"Frame rate", child, "Frames per second", std::nullopt, AppFieldOrientation::horizontal}, &root);
    field->setGeometry(0, 0, width, field->heightForWidth(width));
    show();
    EXPECT_EQ(field->sideBySide(), side == 1) << width;
    if (side == 1) {
      // Beside the label the control keeps its preferred 120 and ends at the field's right edge.
      // QRect::right() is the last column inside, hence width - 1.
      EXPECT_EQ(child->geometry().right(), width - 1);
      EXPECT_EQ(child->width(), 120);
    } else {
      // Stacked, the control is stretched to the full 439 and moves below the label.
      EXPECT_EQ(child->width(), width);
      EXPECT_GT(child->y(), 0);
    }
    delete field;
  }
  EXPECT_EQ(toString(AppFieldOrientation::horizontal), "AppFieldOrientation.horizontal");
}

TEST_F(FieldsFixture, FieldErrorIsAnAlertMessage) {
  auto& root = makeWindow(desktopTheme());
  // The description is left out, so the error is the only message that goes with the control.
  auto* field = new AppField({"Name", new Fixed({100, 24}), std::nullopt, "Name is taken"}, &root);
  field->setGeometry(0, 0, 300, field->heightForWidth(300));
  show();
  // The offscreen platform has no accessibility bridge to observe the alert event itself.
  ASSERT_NE(field->errorLabel(), nullptr);
  QAccessibleInterface* error = QAccessible::queryAccessibleInterface(field->errorLabel());
  EXPECT_EQ(error->role(), QAccessible::AlertMessage);
  EXPECT_EQ(error->text(QAccessible::Name), QStringLiteral("Name is taken"));
}

TEST_F(FieldsFixture, CompactOneLetterLabelSitsInATwentyFourBox) {
  auto& root = makeWindow(compactTheme());
  TextEditingController x("12"), y("4");
  auto* plain = new AppTextField({.controller = &x, .label = "X"}, &root);
  auto* unit = new AppTextField({.controller = &y, .label = "X", .suffix = "px"}, &root);
  auto* bare = new AppTextField({.controller = &y, .labelAbove = true}, &root);
  plain->setGeometry(0, 0, 120, plain->heightForWidth(120));
  unit->setGeometry(0, 40, 120, unit->heightForWidth(120));
  bare->setGeometry(0, 80, 120, bare->heightForWidth(120));
  show();
  EXPECT_EQ(plain->startSlot().width(), 24);
  // The first inset is 0 because the label slot already fills the start, so the editor begins at
  // 24. The third is 8 without a suffix and drops to 0 for unit, whose suffix slot reaches the
  // right edge at 119.
  EXPECT_EQ(plain->contentPadding(), (Insets{0, 4, 8, 4}));
  EXPECT_TRUE(plain->endSlot().isEmpty());
  EXPECT_EQ(unit->contentPadding(), (Insets{0, 4, 0, 4}));
  EXPECT_GE(unit->endSlot().width(), 16);
  EXPECT_EQ(unit->endSlot().right(), 119);
  // The suffix is part of the accessible name, so the unit is announced along with the label.
  EXPECT_EQ(unit->accessibleName(), QStringLiteral("X px"));
  // Above with nothing to show: the input alone, 8 in from the start.
  EXPECT_FALSE(bare->labelShownAbove());
  EXPECT_TRUE(bare->startSlot().isEmpty());
  EXPECT_EQ(bare->contentPadding().left, 8);
  EXPECT_EQ(bare->lineEdit()->geometry().left(), 8);
  EXPECT_EQ(plain->lineEdit()->geometry().left(), 24);
}

TEST_F(FieldsFixture, DisabledFieldDrawsTextLabelAndSuffixAtThirtyEightPercent) {
  auto& root = makeWindow(desktopTheme());
  TextEditingController c("0.5");
  auto* field = new AppTextField({.controller = &c, .label = "Gain", .suffix = "dB", .enabled = false}, &root);
  field->setGeometry(0, 0, 200, field->heightForWidth(200));
  show();
  const Argb dim = atAlpha(root.theme().scheme.onSurface, 0.38);
  EXPECT_EQ(field->textColor(), dim);
  EXPECT_EQ(field->mutedColor(), dim);
  // Qt draws a disabled widget from the Disabled colour group, so that group is the one that has
  // to hold the dimmed colour.
  EXPECT_EQ(field->lineEdit()->palette().color(QPalette::Disabled, QPalette::Text).rgba(), dim);
  EXPECT_FALSE(field->lineEdit()->isEnabled());
}

TEST_F(FieldsFixture, HoverTurnsTheOutlineToOutlineUnlessTheThemeIsBorderless) {
  auto& root = makeWindow(desktopTheme());
  TextEditingController c;
  auto* field = new AppTextField({.controller = &c, .label = "Title"}, &root);
  field->setGeometry(50, 50, 200, field->heightForWidth(200));
  show();
  const ThemeData& t = root.theme();
  const Argb rest = t.input->enabledBorder->side->color;
  // If the two colours were equal, the hover checks below would pass without any change taking
  // place.
  ASSERT_NE(rest, t.scheme.outline);
  EXPECT_EQ(field->outline()->color, rest);
  EXPECT_EQ(field->outlineRadius(), 6);
  hover(field, true);
  EXPECT_TRUE(field->hovered());
  EXPECT_EQ(field->outline()->color, t.scheme.outline);
  const QImage img = window->grab().toImage();
  // Reads the middle of the box's top edge, away from the rounded corners, where blending would
  // change the colour. The point is mapped into the window because the whole window is grabbed,
  // and it fits the image only at one pixel per logical unit.
  EXPECT_EQ(img.pixel(field->mapTo(window.get(), field->boxRect().topLeft()) + QPoint(field->boxRect().width() / 2, 0)),
            t.scheme.outline);
  hover(field, false);
  EXPECT_EQ(field->outline()->color, rest);

  // This destroys the first window, so root, field and t are no longer valid. Only the controller
  // carries over to the new field.
  auto& compact = makeWindow(compactTheme());
  auto* borderless = new AppTextField({.controller = &c, .label = "X"}, &compact);
  borderless->setGeometry(50, 50, 200, borderless->heightForWidth(200));
  show();
  EXPECT_EQ(borderless->outline(), std::nullopt);
  hover(borderless, true);
  EXPECT_EQ(borderless->outline(), std::nullopt);
}

TEST_F(FieldsFixture, TextFieldEditsTheCallersControllerAndReportsThroughCallbacks) {
  auto& root = makeWindow(desktopTheme());
  TextEditingController c("7");
  std::vector<std::string> changed, submitted;
  int outside = 0;
  auto* other = new QLineEdit(&root);
  other->setGeometry(300, 0, 100, 24);
  auto* field = new AppTextField({.controller = &c,
                                  .label = "Count",
                                  .inputFormatters = {new QIntValidator(0, 999)},
                                  .onChanged = [&](const std::string& s) { changed.push_back(s); },
                                  .onSubmitted = [&](const std::string& s) { submitted.push_back(s); },
                                  .onTapOutside = [&](QPointF) { ++outside; }},
                                 &root);
  field->setGeometry(0, 0, 200, field->heightForWidth(200));
  show();
  EXPECT_EQ(field->lineEdit()->text(), QStringLiteral("7"));
  field->lineEdit()->setFocus();
  // The cursor goes to the end so that typing appends: 7 becomes 72. Typed at the start, the same
  // key would give 27.
  field->lineEdit()->end(false);
  QTest::keyClicks(field->lineEdit(), "2x");  // the letter is filtered out
  EXPECT_EQ(c.text(), "72");
  // One entry for two keys: the rejected letter changes nothing and so reports nothing.
  EXPECT_EQ(changed, std::vector<std::string>{"72"});
  QTest::keyClick(field->lineEdit(), Qt::Key_Return);
  EXPECT_EQ(submitted, std::vector<std::string>{"72"});
  // Setting the controller from code has to update the editor as well. changed is not compared
  // after this point, so whether such a change is reported stays open here.
  c.setText("5");
  EXPECT_EQ(field->lineEdit()->text(), QStringLiteral("5"));
  QTest::mouseClick(other, Qt::LeftButton);
  // Press and release together count as one tap outside.
  EXPECT_EQ(outside, 1);
}

// A press on the label inside the box focuses the editor, unless the field cannot take the focus.
TEST_F(FieldsFixture, APressOnTheInlineLabelFocusesTheEditor) {
  auto& root = makeWindow(desktopTheme());
  TextEditingController c("47831");
  auto* field = new AppTextField({.controller = &c, .label = "127.0.0.1 : "}, &root);
  auto* locked = new AppTextField({.controller = &c, .label = "127.0.0.1 : ", .enabled = false}, &root);
  field->setGeometry(0, 0, 144, field->heightForWidth(144));
  locked->setGeometry(0, 100, 144, locked->heightForWidth(144));
  show();
  // The disabled field is pressed last. Had it taken the focus, the check after the loop would
  // find its editor instead of the enabled one.
  for (AppTextField* f : {field, locked}) {
    ASSERT_FALSE(f->startSlot().isEmpty());
    // The point must lie outside the editor. Otherwise the press would focus the editor directly
    // and prove nothing about the label.
    ASSERT_FALSE(f->lineEdit()->geometry().contains(f->startSlot().center()));
    // Delivered as the window delivers it: to the widget under the point.
    QWidget* under = f->childAt(f->startSlot().center());
    ASSERT_NE(under, nullptr);
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(f, f->startSlot().center()));
  }
  // The window's own focus widget is asked, which does not depend on the window being the active
  // one.
  EXPECT_EQ(root.focusWidget(), field->lineEdit());
}

TEST_F(FieldsFixture, PropertyRowKeepsAnEmptyTrailingSlotAndItemGroupsStackOneApart) {
  auto& root = makeWindow(compactTheme());
  auto* a = new Fixed({50, 24});
  auto* b = new Fixed({50, 24});
  auto* row = new AppPropertyRow({{a, b}, nullptr, true}, &root);
  row->setGeometry(0, 0, 232, row->heightForWidth(232));
  std::vector<AppItem*> items;
  for (const char* title : {"Mask 1", "Mask 2", "Mask 3"}) {
    // The title is compared as a std::string because comparing two const char* values would
    // compare addresses. Only the second item is selected.
    items.push_back(new AppItem({title, new Fixed({24, 24}), {}, title == std::string("Mask 2"), [] {}}));
  }
  auto* group = new AppItemGroup(items, &root);
  group->setGeometry(0, 60, 200, group->sizeHint().height());
  show();
  // 24 for the controls and 4 above and below.
  EXPECT_EQ(row->height(), 32);
  // The row has no trailing widget, yet the flag keeps its 24 wide slot at the end: 232 - 24 =
  // 208.
  EXPECT_EQ(row->trailingSlot(), QRect(208, 4, 24, 24));
  // Before the slot comes a gap of 8, which leaves 200. With another 8 between the two controls
  // each gets (200 - 8) / 2 = 96, so the second starts at 104.
  EXPECT_EQ(a->geometry(), QRect(0, 4, 96, 24));
  EXPECT_EQ(b->geometry(), QRect(104, 4, 96, 24));
  // Three items of 32 and two gaps of 1 make 98, and the third item starts at 2 * (32 + 1) = 66.
  EXPECT_EQ(group->height(), 98);
  EXPECT_EQ(items[2]->y(), 66);
  EXPECT_EQ(items[1]->background(), atAlpha(root.theme().scheme.onSurface, 0.05));
  EXPECT_EQ(items[0]->background(), kTransparent);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(items[1])->state().selected);
}

TEST_F(FieldsFixture, PropertyGroupAndSectionFollowTheDensity) {
  struct Case {
    ThemeData theme;
    int header;
    int above;
  };
  // The compact theme has the taller header, 40 against 28, but less space above the content, 4
  // against 8. The content therefore starts at 44 and at 36.
  const Case cases[] = {{compactTheme(), 40, 4}, {desktopTheme(), 28, 8}};
  for (const Case& c : cases) {
    auto& root = makeWindow(c.theme);
    auto* content = new Fixed({100, 30});
    auto* group = new AppPropertyGroup({"Transform", nullptr, {new Fixed({24, 24})}, true, content}, &root);
    auto* section = new AppPropertySection({group, 2.0}, &root);
    section->setGeometry(0, 0, 300, section->heightForWidth(300));
    show();
    EXPECT_EQ(group->headerHeight(), c.header);
    EXPECT_EQ(content->y(), c.header + c.above);
    const Insets pad = AppTheme::propertySectionPadding(c.theme);
    // Only the top of the theme's padding counts here. The space below the group is the 2.0 passed
    // to the section.
    EXPECT_EQ(section->height(), static_cast<int>(pad.top) + group->height() + 2);
  }
}

// An error line that appears later grows the field, and the row, group and section around it, up
// to the layout that holds them; the field keeps its focus and text.
TEST_F(FieldsFixture, AnErrorLineShownInPlaceGrowsTheInspectorAroundIt) {
  auto& root = makeWindow(compactTheme());
  TextEditingController c("12");
  auto* field = new AppTextField({.controller = &c, .label = "X"});
  auto* row = new AppPropertyRow({{field}, nullptr, false});
  auto* section = new AppPropertySection({new AppPropertyGroup({"Position", nullptr, {}, false, row}), std::nullopt});
  auto* column = new QWidget(&root);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(section);
  // The stretch takes the spare height, so the section stays at the height it asks for. Without it
  // the section would fill all 400 both before and after the error.
  layout->addStretch(1);
  column->setGeometry(0, 0, 300, 400);
  show();
  field->lineEdit()->setFocus();
  const int before = section->height();
  field->setErrorText("Invalid value");
  // The error line changes the field's preferred height, and several event rounds let the new
  // layout pass through row, group and section to the column.
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
  ASSERT_NE(field->errorLabel(), nullptr);
  EXPECT_TRUE(field->errorLabel()->isVisible());
  EXPECT_GT(section->height(), before);
  EXPECT_GE(field->height(), field->errorLabel()->geometry().bottom() + 1);
  EXPECT_TRUE(field->lineEdit()->hasFocus());
  EXPECT_EQ(field->lineEdit()->text(), QStringLiteral("12"));
  field->setErrorText(std::nullopt);
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
  // Clearing the error must give back the exact height, with no space left behind for the removed
  // line.
  EXPECT_EQ(section->height(), before);
}

// A field built apart and placed under a theme later, or under a theme that switches, draws its
// text in that theme's colour.
TEST_F(FieldsFixture, TheTextTakesTheColourOfTheThemeItIsUnder) {
  auto& root = makeWindow(AppTheme::forPalette(AppPalette::graphite, Brightness::dark));
  TextEditingController c("12");
  auto* field = new AppTextField({.controller = &c});
  // The field was built without a parent, so it could not know this theme earlier. setParent also
  // leaves it hidden, and show makes it visible.
  field->setParent(&root);
  field->setGeometry(0, 0, 200, field->heightForWidth(200));
  show();
  // Reads the palette afresh on each call, so the same check works before and after the switch.
  const auto textOf = [&] { return field->lineEdit()->palette().color(QPalette::Active, QPalette::Text).rgba(); };
  EXPECT_EQ(textOf(), root.theme().scheme.onSurface);
  root.setTheme(AppTheme::forPalette(AppPalette::graphite, Brightness::light), false);
  QApplication::processEvents();
  EXPECT_EQ(textOf(), root.theme().scheme.onSurface);
}

}  // namespace
}  // namespace velmor::ui::fields_test
