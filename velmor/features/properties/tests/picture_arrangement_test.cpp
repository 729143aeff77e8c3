// The picture panel's desktop and touch arrangements, read from the widgets' geometry after a real
// layout.
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>

#include "properties_test_support.hpp"
#include "property_session_fixture.hpp"
#include <velmor/features/properties/picture_properties.hpp>
#include <velmor/features/properties/property_number_input.hpp>

namespace velmor::features::properties {
namespace {

using testing::FixtureTimelineSession;
using timeline_ui::testing::kSecond;
using timeline_ui::testing::kSequence;

// The picture panel of clip "a" at 1 s on a 1920 × 1080 canvas, without a preview.
class PictureArrangementTest : public ::testing::Test {
 protected:
  // The playhead is set before a panel is built, so the panel opens at 1 s of the clip.
  PictureArrangementTest() { session.fixture.view->seekTo(kSecond); }

  void open(ui::ThemeData theme, bool animation = false, int width = 340) {
    // Assigning the new window destroys the previous one together with its panel, so pointers from
    // an earlier open no longer hold.
    window = std::make_unique<testing::TestWindow>(std::move(theme), QSize{420, 1600});
    panel = new PictureProperties(config(animation), &window->root());
    window->show();
    layOut(width);
  }
  PictureProperties::Config config(bool animation) {
    // The clip's record is read at this moment. The panel gets it from here, not from the test
    // later on.
    return {"project-1", "timeline-1", &session, &container, kSequence, session.record("a"), animation};
  }
  void layOut(int width) {
    // The height depends on the width and on the arrangement, which can itself change once events
    // have run, so the geometry is set again until it has settled.
    for (int i = 0; i < 3; ++i) {
      panel->setGeometry(0, 0, width, panel->heightForWidth(width));
      session.executor().runUntilIdle();
      QApplication::processEvents();
    }
  }
  template <class T = QWidget>
  T* named(const std::string& key) {
    // Gives null when the name is absent or of another type. Tests use this to show that a control
    // is missing.
    return panel->findChild<T*>(QString::fromStdString(key));
  }
  PropertyNumberInput* field(const std::string& key) { return named<PropertyNumberInput>(key); }
  // Where a widget of the panel stands, in the panel's coordinates.
  QRect at(const QWidget* w) {
    // A missing widget is recorded as a failure and read as an empty rectangle, so the remaining
    // checks still run.
    EXPECT_NE(w, nullptr);
    return w == nullptr ? QRect() : QRect(w->mapTo(panel, QPoint(0, 0)), w->size());
  }
  QRect at(const std::string& key) { return at(named(key)); }
  QLabel* title(const QString& text) {
    for (QLabel* label : panel->findChildren<QLabel*>()) {
      // Hidden labels are passed over, so null also means that the title exists but is not shown.
      if (label->text() == text && label->isVisible()) return label;
    }
    return nullptr;
  }
  // Widens the panel until `inner` is `width` wide: what the panel adds around it stays fixed.
  void layOutFor(const QWidget* inner, int width) {
    // If the panel is 340 wide and inner 290, then 50 pixels lie around it, and a wanted width of
    // 240 gives a panel of 290.
    layOut(width + panel->width() - inner->width());
    ASSERT_EQ(inner->width(), width);
  }

  FixtureTimelineSession session;
  // Declared after the session whose executor it uses and before the window, so panels are gone
  // before either of them.
  providers::ProviderContainer container{session.executor()};
  std::unique_ptr<testing::TestWindow> window;
  PictureProperties* panel = nullptr;
};

// QRect::bottom is the last pixel inside, top + height - 1. A box from 0 to 23 and one starting at
// 24 are on different rows, and so are two that share just one pixel line.
bool onOneRow(const QRect& a, const QRect& b) { return a.top() < b.bottom() && b.top() < a.bottom(); }

TEST_F(PictureArrangementTest, TouchPairsStandSideBySideFrom240PixelsOfTheirWidth) {
  open(testing::touchInspectorTheme());
  const struct {
    const char* first;
    const char* second;
    const char* key;
  } pairs[] = {{"picture-x", "picture-y", "picture-key-position"},
               {"picture-scale-x", "picture-scale-y", "picture-key-scale"}};
  for (const auto& pair : pairs) {
    // The common parent is what the limit of 240 is measured on, not the panel.
    const QWidget* both = field(pair.first)->parentWidget();
    for (const int width : {239, 240}) {
      SCOPED_TRACE(std::string(pair.first) + " at " + std::to_string(width));
      layOutFor(both, width);
      const QRect a = at(pair.first);
      const QRect b = at(pair.second);
      if (width >= 240) {
        EXPECT_EQ(a.top(), b.top());
        EXPECT_GT(b.left(), a.right());
        // Two fields with 8 pixels between them: at 240 each is (240 - 8) / 2 = 116 wide.
        EXPECT_EQ(a.width(), (width - 8) / 2);
      } else {
        EXPECT_GT(b.top(), a.bottom());
        EXPECT_EQ(a.left(), b.left());
        EXPECT_EQ(a.width(), width);
      }
      EXPECT_TRUE(at(both).contains(b)) << "the pair is as tall as its fields";
      // The channel's key button after the pair, on its first line.
      const QRect key = at(pair.key);
      // Taking the larger right edge covers both cases, since stacked fields end at the same x and
      // paired ones at the second.
      EXPECT_GT(key.left(), std::max(a.right(), b.right()));
      EXPECT_TRUE(onOneRow(key, a));
    }
  }
  // The alignment groups: side by side, each (width − 8) ÷ 2, from 200 pixels on.
  const QWidget* groups = named("picture-align-left")->parentWidget()->parentWidget();
  // One pixel below the limit and the limit itself, so a shift in either direction fails.
  for (const int width : {199, 200}) {
    SCOPED_TRACE("alignment at " + std::to_string(width));
    layOutFor(groups, width);
    const QRect horizontal = at(named("picture-align-left")->parentWidget());
    const QRect vertical = at(named("picture-align-top")->parentWidget());
    if (width >= 200) {
      EXPECT_EQ(horizontal.top(), vertical.top());
      EXPECT_EQ(horizontal.width(), 96);
      EXPECT_EQ(vertical.width(), 96);
    } else {
      // The 1 steps from the last pixel inside to the first one outside, and the 8 is the gap
      // between the rows.
      EXPECT_EQ(vertical.top(), horizontal.bottom() + 1 + 8);
      EXPECT_EQ(horizontal.width(), 199);
    }
    EXPECT_TRUE(at(groups).contains(vertical)) << "the wrap is as tall as its rows";
    // Were the wrap's height computed for one row only, the second group would run into the
    // Position title.
    EXPECT_LT(vertical.bottom(), at(title("Position")).top());
    EXPECT_LT(at("picture-align-left").right(), at("picture-align-horizontalCenter").left());
  }
}

TEST_F(PictureArrangementTest, BothThemesOrderTheSectionsAndPlaceTheKeys) {
  const struct {
    const char* name;
    bool desktop;
    bool animation;
  } cases[] = {{"desktop", true, false}, {"touch", false, false}, {"touch animation", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.desktop ? testing::inspectorTheme() : testing::touchInspectorTheme(), c.animation);
    std::vector<std::string> order;
    // The animation view begins with the key strip and has no alignment buttons; the other two
    // cases begin with those buttons.
    if (c.animation) order.emplace_back("picture-key-strip");
    if (!c.animation) order.emplace_back("picture-align-left");
    for (const char* key : {"picture-x", "picture-rotation", "picture-scale-x", "distortion-properties",
                            "picture-corner-radius", "stroke-properties", "effect-properties"}) {
      order.emplace_back(key);
    }
    for (std::size_t i = 1; i < order.size(); ++i) {
      // Comparing each neighbouring pair is enough to prove the whole order from top to bottom.
      EXPECT_LT(at(order[i - 1]).top(), at(order[i]).top()) << order[i - 1] << " above " << order[i];
    }
    // Fails both when the buttons are missing from a normal view and when they show in the
    // animation view.
    EXPECT_EQ(named("picture-align-left") == nullptr, c.animation);
    const QRect w = at("picture-scale-x");
    const QRect h = at("picture-scale-y");
    const QRect scaleKey = at("picture-key-scale");
    const QRect lock = at("picture-lock");
    if (c.desktop) {
      EXPECT_LT(scaleKey.bottom(), w.top()) << "the scale key is the Scale group's title action";
      EXPECT_TRUE(onOneRow(lock, h));
      EXPECT_GT(lock.left(), h.right()) << "the lock ends the W and H row";
    } else {
      EXPECT_TRUE(onOneRow(scaleKey, h));
      EXPECT_GT(scaleKey.left(), h.right()) << "the scale key follows W and H";
      EXPECT_LT(lock.bottom(), w.top()) << "the lock stands beside the Scale title";
      ASSERT_NE(title("Scale"), nullptr);
      EXPECT_TRUE(onOneRow(at(title("Scale")), lock));
      ASSERT_NE(title("Position"), nullptr);
      EXPECT_LT(at(title("Position")).bottom(), at("picture-x").top());
      EXPECT_EQ(title("Alignment") == nullptr, c.animation);
    }
    for (const auto& [fieldKey, keyKey] : {std::pair{"picture-rotation", "picture-key-rotation"},
                                           std::pair{"picture-independent-corners", "picture-key-cornerRadius"}}) {
      EXPECT_TRUE(onOneRow(at(fieldKey), at(keyKey))) << keyKey;
      EXPECT_GT(at(keyKey).left(), at(fieldKey).right()) << keyKey;
    }
    EXPECT_GT(at("picture-independent-corners").left(), at("picture-corner-radius").right());
    // The rotation and radius fields carry their glyph inside only where the group names them.
    EXPECT_EQ(field("picture-rotation")->config().prefixIcon.has_value(), c.desktop);
    EXPECT_EQ(field("picture-corner-radius")->config().inlineLabel, c.desktop);
    // A single corner's field keeps its glyph in both themes, unlike the two fields above.
    EXPECT_TRUE(field("picture-corner-top-left")->config().prefixIcon.has_value());
    // The panel goes with its window, so its pointer must not be used until the next open sets it
    // again.
    window.reset();
  }
}

TEST_F(PictureArrangementTest, APanelBuiltApartTakesTheArrangementOfItsPlace) {
  window = std::make_unique<testing::TestWindow>(testing::inspectorTheme(), QSize{420, 1600});
  // Built without a parent: the kit's default theme has no desktop controls.
  panel = new PictureProperties(config(false));
  EXPECT_NE(named("picture-touch"), nullptr);
  // Kept to show that the change of arrangement moves the same field and does not build a new one,
  // which would lose its state.
  PropertyNumberInput* x = field("picture-x");
  // From here on the root widget owns the panel and its theme applies.
  panel->setParent(&window->root());
  window->show();
  // QWidget::setParent hides the widget, so it has to be shown again, even in a visible window.
  panel->show();
  layOut(340);
  EXPECT_NE(named("picture-desktop"), nullptr);
  EXPECT_EQ(named("picture-touch"), nullptr);
  EXPECT_EQ(field("picture-x"), x) << "the controls carry over";
  EXPECT_LT(at("picture-key-scale").bottom(), at("picture-scale-x").top());
  // The canvas is 1920 wide and the record stores a fraction of it: 192 / 1920 = 0.1.
  testing::typeInto(x->lineEdit(), "192");
  QTest::keyClick(x->lineEdit(), Qt::Key_Return);
  // Serves here to run the executor, so that the edit has reached the record before it is read.
  layOut(340);
  EXPECT_DOUBLE_EQ(editor::ClipTransform::fromRecord(session.record("a")).x, 0.1);
}

}  // namespace
}  // namespace velmor::features::properties
