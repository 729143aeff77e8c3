/*
 * Real key, mouse and input method events are sent to the composer's field, and the tests check
 * the document, the suggestion menu and the painted result. An edit in the field goes to the
 * shared document controller, whose filter may alter it, and the field then shows what the
 * document holds. The surface derives a query from the text between an "@" and the caret and opens
 * the menu for it. Choosing a row replaces that query with a reference. Enter goes to the menu
 * while it is open and otherwise sends.
 */
#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QInputMethodEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/assistant_test_support.hpp"
#include <velmor/features/assistant/composer_suggestion_surface.hpp>
#include <velmor_ui/menu.hpp>

namespace velmor::features::assistant {
namespace {

// The default top of 300 leaves enough room for the menu above the field. The extra widget is a
// sibling of the surface and serves as the target for presses outside it.
struct SurfaceFixture : ::testing::Test {
  explicit SurfaceFixture(int top = 300) {
    window.resize(480, 400);
    other = new QWidget(&window);
    other->setGeometry(0, 0, 100, 30);
    surface = new ComposerSuggestionSurface(config(), &window);
    surface->setGeometry(20, top, 440, 60);
    window.show();
  }
  // A new config is built on each call, so a test can change one part and pass the result to
  // setConfig. It points to doc and captures the fixture, both of which must outlive the surface.
  ComposerSuggestionSurface::Config config() {
    return {.controller = &doc,
            .menuWidth = 440,
            .projectId = QStringLiteral("p"),
            .assets = {testing::asset("m1", "Clip", "video"), testing::asset("m2", "Song", "audio")},
            .timelines = {{"t1", "Main cut", 1, false}},
            .onSend = [this] { ++sends; },
            .fieldBuilder = {}};
  }
  ComposerTextField* field() const { return surface->field(); }
  QString fieldText() const { return field()->toPlainText(); }
  // The row keys include the group headings, whereas highlighted() counts options alone. Here row
  // 4 is option 2.
  std::vector<QString> keys() const { return surface->list()->rowKeys(); }

  ComposerDocumentController doc;  // outlives the views bound to it
  QWidget window;
  QWidget* other;
  ComposerSuggestionSurface* surface;
  int sends = 0;
};

TEST_F(SurfaceFixture, ATriggerOpensTheMenuWithMatchingRowsAndEnterInsertsTheHighlightedOne) {
  QTest::keyClicks(field(), "@");
  ASSERT_TRUE(surface->menuOpen());
  EXPECT_EQ(surface->menu()->objectName(), QStringLiteral("agent-composer-suggestions"));
  EXPECT_EQ(keys(), (std::vector<QString>{"agent-suggestion-group-media", "agent-suggestion-media-m1",
                                          "agent-suggestion-media-m2", "agent-suggestion-group-timeline",
                                          "agent-suggestion-timeline-t1"}));
  std::vector<int> heights;
  // The first heading is 28 high and the one that follows other rows is 36; option rows are 40.
  for (const QString& key : keys()) heights.push_back(surface->list()->rowRect(key).height());
  EXPECT_EQ(heights, (std::vector<int>{28, 40, 40, 36, 40}));
  QTest::keyClick(field(), Qt::Key_Up);
  EXPECT_EQ(surface->highlighted(), 2) << "Up on the first wraps to the last";
  QTest::keyClick(field(), Qt::Key_Down);
  EXPECT_EQ(surface->highlighted(), 0);
  // This moves the highlight to 1, so the 0 expected after typing shows a real reset.
  QTest::keyClick(field(), Qt::Key_Down);
  QTest::keyClicks(field(), "cl");
  EXPECT_EQ(keys(), (std::vector<QString>{"agent-suggestion-group-media", "agent-suggestion-media-m1"}));
  EXPECT_EQ(surface->highlighted(), 0) << "a new query highlights the first option";
  // With a single option, Down wraps back to that option and Enter still has a row to insert.
  QTest::keyClick(field(), Qt::Key_Down);
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(doc.text(), QStringLiteral("@Clip "));
  EXPECT_EQ(fieldText(), QStringLiteral("@Clip "));
  // "@cl" has become "@Clip" of 5 characters plus an added space, which puts the caret at 6.
  EXPECT_EQ(field()->textCursor().position(), 6);
  EXPECT_FALSE(surface->menuOpen());
  EXPECT_EQ(sends, 0);
}

TEST_F(SurfaceFixture, EscapeAndOutsidePressesKeepTheSameQueryClosed) {
  QTest::keyClicks(field(), "@c");
  // Dismissal applies to the current query and not to the trigger as a whole: the same value stays
  // closed, and a changed query opens the menu again.
  QTest::keyClick(field(), Qt::Key_Escape);
  EXPECT_FALSE(surface->menuOpen());
  doc.setValue(doc.value());  // the same value again: still closed
  EXPECT_FALSE(surface->menuOpen());
  QTest::keyClicks(field(), "l");
  ASSERT_TRUE(surface->menuOpen()) << "one more letter reopens it";
  EXPECT_EQ(surface->query()->query, QStringLiteral("cl"));
  // The query ends at the caret, so moving from offset 3 to 2 in "@cl" shortens it to "c" without
  // any change of text.
  QTest::keyClick(field(), Qt::Key_Left);
  EXPECT_EQ(surface->query()->query, QStringLiteral("c")) << "a caret move inside the query changes it";

  QTest::keyClick(field(), Qt::Key_End);
  ASSERT_TRUE(surface->menuOpen());
  // A press outside must be remembered like Escape, or the next notification with the same value
  // would reopen the menu.
  QTest::mouseClick(other, Qt::LeftButton);
  EXPECT_FALSE(surface->menuOpen());
  EXPECT_FALSE(surface->query());
  doc.setValue(doc.value());
  EXPECT_FALSE(surface->menuOpen());
}

TEST_F(SurfaceFixture, EnterSendsWithoutAQueryAndNeverWhileTheMenuIsOpen) {
  QTest::keyClicks(field(), "hi");
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(sends, 1);
  // The surface reports the send and leaves the text in place; emptying the draft is up to the
  // onSend handler.
  EXPECT_EQ(doc.text(), QStringLiteral("hi"));
  QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(doc.text(), QStringLiteral("hi\n")) << "Shift+Enter breaks the line";
  // Nothing matches "zzz", yet the menu stays open with no options and still swallows Enter.
  // Escape closes it below, after which Enter sends again.
  QTest::keyClicks(field(), "@zzz");
  ASSERT_TRUE(surface->menuOpen());
  EXPECT_TRUE(surface->options().empty());
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(sends, 1) << "No options available: Enter does nothing";
  EXPECT_EQ(doc.text(), QStringLiteral("hi\n@zzz"));
  QTest::keyClick(field(), Qt::Key_Escape);
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(sends, 2);
}

TEST_F(SurfaceFixture, AnOpenPreeditBlocksEnterAndHidesTheTrigger) {
  QTest::keyClicks(field(), "@");
  ASSERT_TRUE(surface->menuOpen());
  // The uncommitted text enters the document at once and is marked as composing. While that lasts,
  // Enter belongs to the input method and must not send.
  QInputMethodEvent preedit(QStringLiteral("ni"), {});
  QApplication::sendEvent(field(), &preedit);
  EXPECT_TRUE(doc.value().composingActive());
  EXPECT_EQ(doc.text(), QStringLiteral("@ni"));
  EXPECT_FALSE(surface->menuOpen()) << "no trigger while composing";
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(sends, 0);
  // A default-constructed event has an empty preedit, so this one ends the composition and puts
  // the committed character in place of "ni".
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你"));
  QApplication::sendEvent(field(), &commit);
  EXPECT_EQ(doc.text(), QStringLiteral("@你"));
  EXPECT_EQ(fieldText(), QStringLiteral("@你"));
  EXPECT_FALSE(doc.value().composingActive());
}

TEST_F(SurfaceFixture, TappingARowInsertsItsReference) {
  QTest::keyClicks(field(), "see @");
  // The row's rectangle is in the list's own coordinates, so the click goes to the list and not to
  // the window.
  const QRect row = surface->list()->rowRect(QStringLiteral("agent-suggestion-timeline-t1"));
  QTest::mouseClick(surface->list(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(doc.text(), QStringLiteral("see @Main cut "));
  EXPECT_EQ(doc.marks().at(0).reference.kind, ComposerReferenceKind::timeline);
}

TEST(ComposerSuggestionPlacement, TheMenuOpensBelowNearTheWindowsTopAndAboveElsewhere) {
  // The values 115 and 116 sit on either side of the threshold. At 115 the menu opens below with
  // its top at 115 + 40 + 4 = 159; at 116 it opens above and ends at 112.
  for (const int top : {40, 115, 116, 300}) {
    ComposerDocumentController doc;
    QWidget window;
    window.resize(480, 400);
    auto* surface = new ComposerSuggestionSurface({.controller = &doc,
                                                   .menuWidth = 300,
                                                   .projectId = QStringLiteral("p"),
                                                   .assets = {testing::asset("m1", "Clip", "video")},
                                                   .timelines = {},
                                                   .onSend = {},
                                                   .fieldBuilder = {}},
                                                  &window);
    surface->setGeometry(20, top, 300, 40);
    window.show();
    QTest::keyClicks(surface->field(), "@");
    ASSERT_TRUE(surface->menuOpen()) << top;
    const QRect menu = surface->menu()->geometry();
    if (top < 116) {
      EXPECT_TRUE(surface->opensBelow()) << top;
      EXPECT_EQ(menu.top(), top + 40 + 4) << top;
    } else {
      EXPECT_FALSE(surface->opensBelow()) << top;
      // QRect::bottom() is the last row of pixels inside the rectangle, so 1 is added to get the
      // edge.
      EXPECT_EQ(menu.bottom() + 1, top - 4) << top;
    }
    EXPECT_EQ(menu.width(), 300);
    // One heading, one option and the inset at top and bottom make 28 + 40 + 12 = 80.
    EXPECT_EQ(menu.height(), 28 + 40 + 12) << "shrink-wrapped rows inside the 6 inset";
  }
}

TEST_F(SurfaceFixture, TheHighlightScrollsIntoViewInALongList) {
  std::vector<project::AssetDocument> many;
  // Thirty rows of 40 pixels would need 1200, far more than the 300 - 16 = 284 on offer, so the
  // list has to scroll.
  for (int i = 0; i < 30; ++i)
    many.push_back(testing::asset("a" + std::to_string(i), "Asset " + std::to_string(i), "image"));
  auto c = config();
  c.assets = many;
  surface->setConfig(c);
  QTest::keyClicks(field(), "@");
  ASSERT_TRUE(surface->menuOpen());
  EXPECT_EQ(surface->menu()->height(), 284) << "at most the space above the field (its top less 16)";
  QTest::keyClick(field(), Qt::Key_Up);  // the last option, at the bottom of the list
  EXPECT_GT(surface->scrollTarget(), 0);
  QTest::keyClick(field(), Qt::Key_Down);  // back to the first
  // The inset and heading put the first option at 34. The scroll stops at 30, just far enough to
  // show the option with a small margin, and does not go back to 0.
  EXPECT_EQ(surface->scrollTarget(), 6 + 28 - 4) << "the first row's top, less 4";
}

// The field is bound before the reference is inserted, so the content has to reach it through the
// document. Inserting at the end adds a space, giving "x @Clip " with the caret at 8.
struct ComposerFieldFixture : ::testing::Test {
  ComposerFieldFixture() {
    field = new ComposerTextField(&doc, &window);
    field->setGeometry(0, 0, 400, 80);
    window.resize(400, 80);
    window.show();
    doc.insertReference(2, 2, {ComposerReferenceKind::media, QStringLiteral("p"), "m1", "Clip"});
  }
  ComposerDocumentController doc{QStringLiteral("x ")};
  QWidget window;
  ComposerTextField* field;
};

TEST_F(ComposerFieldFixture, KeysEditTheFieldThroughTheDocumentsFilterAndHistory) {
  EXPECT_EQ(field->toPlainText(), QStringLiteral("x @Clip "));
  EXPECT_EQ(field->textCursor().position(), 8);
  // The first Left goes from 8 to 7, the end of the reference. The second would land on 6, inside
  // it, and is carried on to its start at 2.
  QTest::keyClick(field, Qt::Key_Left);
  QTest::keyClick(field, Qt::Key_Left);
  EXPECT_EQ(field->textCursor().position(), 2) << "stepping left into a reference jumps over it";
  QTest::keyClick(field, Qt::Key_Right);
  EXPECT_EQ(field->textCursor().position(), 7);
  // At 7, Backspace deletes the last letter of the reference, so the filter removes all of it and
  // the two spaces around it remain.
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_EQ(field->toPlainText(), QStringLiteral("x  "));
  EXPECT_TRUE(doc.marks().empty());
  QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(field->toPlainText(), QStringLiteral("x @Clip "));
  EXPECT_EQ(doc.marks().size(), 1u) << "undo brings the reference back with its mark";
  QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(field->toPlainText(), QStringLiteral("x  "));

  // The clipboard offers the same word as HTML and as plain text, and the field must take the
  // plain one. The clipboard owns the object after setMimeData, so the test does not delete it.
  auto* mime = new QMimeData;
  mime->setHtml(QStringLiteral("<b>bold</b>"));
  mime->setText(QStringLiteral("bold"));
  QGuiApplication::clipboard()->setMimeData(mime);
  QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(doc.text(), QStringLiteral("x bold "));
  EXPECT_FALSE(field->document()->toHtml().contains(QStringLiteral("font-weight:700")));
}

// The "@" at offset 2 is drawn as the icon but stays in the text. Document offsets and field
// offsets thus remain equal, which the caret and the marks depend on.
TEST_F(ComposerFieldFixture, TheReferenceIsDrawnAsAnIconWithoutMovingOffsets) {
  QTextCursor at(field->document());
  at.setPosition(2);
  const int iconStart = field->cursorRect(at).left();
  at.setPosition(3);
  const int labelStart = field->cursorRect(at).left();
  EXPECT_NEAR(labelStart - iconStart, 18, 1) << "a 14-pixel icon and 4 pixels of space";
  EXPECT_EQ(field->toPlainText().mid(2, 5), QStringLiteral("@Clip")) << "the text keeps its @";
  const QImage shot = field->viewport()->grab().toImage();
  // The icon's rectangle is in logical pixels and the grabbed image in device pixels, so the
  // coordinates are scaled before reading.
  const double scale = shot.devicePixelRatio();
  const QRect icon = field->referenceIconRect(2);
  // The top-left pixel stands for the background, and pixels that differ from it count as ink. The
  // low threshold asks for some drawing without fixing the icon's shape.
  int inked = 0;
  for (int y = icon.top(); y <= icon.bottom(); ++y) {
    for (int x = icon.left(); x <= icon.right(); ++x) {
      const QRgb pixel = shot.pixel(static_cast<int>(x * scale), static_cast<int>(y * scale));
      inked += qAlpha(pixel) > 0 && pixel != shot.pixel(0, 0);
    }
  }
  EXPECT_GT(inked, 10) << "the icon is painted";
}

}  // namespace
}  // namespace velmor::features::assistant
