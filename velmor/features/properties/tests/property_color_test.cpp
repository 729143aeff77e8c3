/*
 * Drives the colour field and its picker with key and mouse events, and checks which texts parse,
 * which values are submitted and where the picker's thumb is painted. The fixture plays the owner
 * of the colour: it builds the field's configuration from its own stored colour, text and enabled
 * flag, and collects submissions that stay pending until a test answers them. To act as an owner
 * that took a new colour, a test changes those members and calls rebuild(); a refusal needs only
 * the answer.
 */
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include <velmor/features/properties/property_color_input.hpp>
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor_ui/popover.hpp>

namespace velmor::features::properties {
namespace {

using testing::ScriptedSubmit;
using testing::TestWindow;

TEST(PropertyColorText, OneMarkAnywhereAndSixHexDigitsOfEitherCase) {
  // With one mark taken out, exactly six hex digits must remain, so "ff#00aa" reads as ff00aa.
  // "0xff00" has six characters too, but x is not a hex digit.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"#ff00Aa", 0xFF00AA},     {"FF00AA", 0xFF00AA},       {"ff#00aa", 0xFF00AA},      {"000000#", 0},
      {"ff00a", std::nullopt},   {"ff00aa00", std::nullopt}, {"##ff00aa", std::nullopt}, {"gg00aa", std::nullopt},
      {" ff00aa", std::nullopt}, {"", std::nullopt},         {"0xff00", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseHexColor(text), expected);
  }
}

class ColorInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<TestWindow>(testing::desktopTheme(), QSize(420, 420));
    input = new PropertyColorInput(configure(), &window->root());
    input->setGeometry(10, 10, 220, input->heightForWidth(220));
    window->show();
  }
  // The input is a child of the window's root and is deleted with it, so it has no delete of its
  // own.
  void TearDown() override { window.reset(); }
  PropertyColorInput::Config configure() {
    PropertyColorInput::Config c;
    c.key = "stroke-color";
    c.text = text;
    // `stored` holds only red, green and blue; the top byte makes it opaque, so 0x3366CC is passed
    // as 0xFF3366CC.
    c.color = 0xFF000000u | stored;
    c.enabled = enabled;
    // The key stays the same across rebuilds, so a new configuration counts as the same target and
    // not as a switch to another one.
    c.operationKey = {{std::string("stroke-1")}};
    c.onSubmit = submit.function();
    return c;
  }
  void rebuild() { input->setConfig(configure()); }
  // A missing label and an empty one both read as "", so tests need not tell them apart.
  [[nodiscard]] std::string errorShown() const {
    QLabel* label = input->field()->errorLabel();
    return label != nullptr ? label->text().toStdString() : "";
  }
  // Returns null when the click opened nothing, so callers assert on it first.
  PropertyColorPicker* openPicker() {
    QTest::mouseClick(input->swatch(), Qt::LeftButton);
    QApplication::processEvents();
    return input->picker();
  }

  std::unique_ptr<TestWindow> window;
  PropertyColorInput* input = nullptr;
  ScriptedSubmit<std::uint32_t> submit;
  std::uint32_t stored = 0x3366CC;
  std::string text = "3366CC";
  bool enabled = true;
};

TEST_F(ColorInputTest, TypedColoursSubmitTheirValueAndInvalidTextStays) {
  for (const char* typed : {"#ff00Aa", "FF00AA", "ff#00aa"}) {
    SCOPED_TRACE(typed);
    testing::typeInto(input->lineEdit(), typed);
    QTest::keyClick(input->lineEdit(), Qt::Key_Return);
    ASSERT_EQ(submit.pending(), 1U);
    EXPECT_EQ(submit.values().back(), 0xFF00AAu);
    // Each submission waits for its answer; the refusal brings up the message and puts the stored
    // text back, ready for the next case.
    submit.answer(false);
    EXPECT_EQ(errorShown(), "Not applied");
    EXPECT_EQ(input->text(), "3366CC");
  }
  for (const char* typed : {"ff00a", "ff00aa00", "##ff00aa"}) {
    SCOPED_TRACE(typed);
    testing::typeInto(input->lineEdit(), typed);
    // Leaving the field checks the text just as Return does. Invalid text is kept for correction
    // and is not submitted.
    testing::focusElsewhere(input);
    EXPECT_EQ(errorShown(), "Invalid value");
    EXPECT_EQ(input->text(), typed);
  }
  // Still the three from the first loop.
  EXPECT_EQ(submit.values().size(), 3U);
}

// The thumb's painted box: a white ring, 12 pixels across, kept inside the plane.
TEST_F(ColorInputTest, PickerThumbSitsAtSaturationAndValueInsideThePlane) {
  PropertyColorPicker* picker = openPicker();
  ASSERT_NE(picker, nullptr);
  QWidget* plane = picker->plane();
  const int w = plane->width();
  ASSERT_GT(w, 100);
  ASSERT_EQ(plane->height(), 140);
  struct Case {
    std::uint32_t rgb;
    int left, top;
  };
  // The thumb is centred on the saturation, hence minus half its 12 pixels, then kept within the
  // plane. On a plane 200 wide, s 0.5 gives 94, and s 1 gives 194, held at 188.
  const auto clampLeft = [w](double s) { return std::clamp(static_cast<int>(std::lround(s * w - 6)), 0, w - 12); };
  // The tops follow (1 - v) * 140 - 6 in the same way: v 0.8 gives 28 - 6 = 22, v 0 gives 134,
  // held at 128, and v 1 gives -6, held at 0.
  const Case cases[] = {{0x804040, clampLeft(0.5), 64},    // s 0.5, v 0.5
                        {0xFF0000, w - 12, 0},             // s 1, v 1: both clamped
                        {0x000000, 0, 128},                // s 0, v 0
                        {0x3399CC, clampLeft(0.75), 22}};  // s 0.75, v 0.8
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rgb);
    stored = c.rgb;
    rebuild();
    QImage image(plane->size(), QImage::Format_ARGB32);
    plane->render(&image);
    // The bounds start inside out, so the first white pixel sets all four; if none is found they
    // stay impossible and the checks below fail.
    int minX = w, minY = 140, maxX = -1, maxY = -1;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        // The plane's own near-whites lie in its top-left corner, away from every case's thumb.
        if (x < 8 && y < 5) continue;
        if (qRed(p) > 250 && qGreen(p) > 250 && qBlue(p) > 250) {
          minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
      }
    }
    // The computed box must match exactly, while the painted ring may be a pixel off because its
    // soft edges can fall below the threshold. Twelve pixels from `left` end at left + 11.
    EXPECT_EQ(PropertyColorPicker::thumbRect(picker->picked(), w), QRect(c.left, c.top, 12, 12));
    EXPECT_NEAR(minX, c.left, 1);
    EXPECT_NEAR(minY, c.top, 1);
    EXPECT_NEAR(maxX, c.left + 11, 1);
    EXPECT_NEAR(maxY, c.top + 11, 1);
  }
}

TEST_F(ColorInputTest, ADragOnADisabledPickerChangesNothing) {
  PropertyColorPicker* picker = openPicker();
  ASSERT_NE(picker, nullptr);
  // Disabled only after the picker is open, since a disabled swatch would not react to the click
  // that opens it.
  enabled = false;
  rebuild();
  const HsvColor before = picker->picked();
  QWidget* plane = picker->plane();
  QTest::mousePress(plane, Qt::LeftButton, {}, QPoint(10, 100));
  QTest::mouseMove(plane, QPoint(60, 20));
  QTest::mouseRelease(plane, Qt::LeftButton, {}, QPoint(60, 20));
  EXPECT_EQ(picker->picked(), before);
  EXPECT_TRUE(submit.values().empty());
  EXPECT_FALSE(input->swatch()->isEnabled());
}

// The owner refuses: the configuration keeps the stored colour and the thumb goes back to it.
TEST_F(ColorInputTest, ARefusedPickReturnsTheThumbToTheStoredColour) {
  PropertyColorPicker* picker = openPicker();
  ASSERT_NE(picker, nullptr);
  // Taken before the drag, as the place the thumb must return to.
  const QRect home = PropertyColorPicker::thumbRect(picker->picked(), picker->plane()->width());
  QWidget* plane = picker->plane();
  QTest::mousePress(plane, Qt::LeftButton, {}, QPoint(20, 120));
  QTest::mouseMove(plane, QPoint(30, 110));
  QTest::mouseRelease(plane, Qt::LeftButton, {}, QPoint(30, 110));
  // Press, move and release together make one submission, not one for each step.
  ASSERT_EQ(submit.values().size(), 1U);
  // The release point decides the colour: x 30 over the width is the saturation, and y 110 of 140
  // gives a value of about 0.21. The plane does not change the hue.
  const HsvColor picked{picker->picked().hue, 30.0 / plane->width(), 1 - 110.0 / 140, 1};
  EXPECT_EQ(submit.values().front(), picked.toArgb() & 0xFFFFFFu);
  EXPECT_NE(PropertyColorPicker::thumbRect(picker->picked(), plane->width()), home);
  submit.answer(false);
  EXPECT_EQ(PropertyColorPicker::thumbRect(picker->picked(), plane->width()), home);
  EXPECT_EQ(errorShown(), "");  // the field shows nothing of a pick's answer
}

// A pick while text is typed: the pick goes out, the typed text stays and is submitted on leaving.
// (A click into the popover takes the focus in this toolkit, so the pick is made directly.)
TEST_F(ColorInputTest, APickLeavesTypedTextToBeSubmittedOnLeaving) {
  PropertyColorPicker* picker = openPicker();
  ASSERT_NE(picker, nullptr);
  testing::typeInto(input->lineEdit(), "00FF00");
  ASSERT_TRUE(input->lineEdit()->hasFocus());
  QWidget* plane = picker->plane();
  // The top right corner is saturation 1 and value 1, the pure hue. finishPick() then ends the
  // gesture as a mouse release would.
  picker->pickOnPlane(QPointF(plane->width(), 0));
  picker->finishPick();
  ASSERT_EQ(submit.values().size(), 1U);
  stored = submit.values().front();
  // Differs from both the old text and the typed one, so a rebuild that overwrote the field would
  // show.
  text = "applied";
  rebuild();  // the owner applied the pick; the key is the same
  submit.answer(true);
  EXPECT_EQ(input->text(), "00FF00");
  testing::focusElsewhere(input);
  ASSERT_EQ(submit.values().size(), 2U);
  EXPECT_EQ(submit.values().back(), 0x00FF00u);
}

}  // namespace
}  // namespace velmor::features::properties
