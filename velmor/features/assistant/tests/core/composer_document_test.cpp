/*
 * These tests cover the document behind the composer: text in which references such as "@Clip"
 * behave as single units. A caller offers a complete value, meaning text, selection and composing
 * range, and the controller compares it with the current one. It then adjusts edits and carets
 * that would split a reference. Marks record where the references lie and are shifted, dropped or
 * restored together with the text. Each text change adds a history entry, while caret moves and
 * validity updates do not.
 */
#include <velmor/features/assistant/composer_document.hpp>

#include <gtest/gtest.h>

namespace velmor::features::assistant {
namespace {

ComposerReference clipRef(QString label = QStringLiteral("Clip")) {
  return {ComposerReferenceKind::media, QStringLiteral("p"), QStringLiteral("m1"), std::move(label)};
}

// "x @Clip y": the reference covers [2, 7).
std::unique_ptr<ComposerDocumentController> xClipY(const QString& label = QStringLiteral("Clip")) {
  // The insertion point has a space on both sides, so no further space is added and the result is
  // the same for any label apart from its length.
  auto doc = std::make_unique<ComposerDocumentController>(QStringLiteral("x  y"));
  doc->insertReference(2, 2, clipRef(label));
  return doc;
}

// This stands in for a text field reporting its state after a key or click: the whole new text,
// not a difference. An extent below 0 means a collapsed selection at base.
void offer(ComposerDocumentController& doc, const QString& text, int base, int extent = -1,
           ComposerRange composing = {}) {
  doc.setValue({text, {base, extent < 0 ? base : extent}, composing});
}

TEST(ComposerDocument, InsertingIntoAnEmptyDocumentAndTwoBackspacesLeaveNothing) {
  ComposerDocumentController doc;
  doc.insertReference(0, 0, clipRef());
  EXPECT_EQ(doc.text(), QStringLiteral("@Clip "));
  EXPECT_EQ(doc.value().selection, ComposerSelection::collapsed(6));
  // The mark covers "@Clip" and leaves out the added space. Deleting that space therefore keeps
  // the reference, and the next deletion cuts into the mark and removes it whole.
  EXPECT_EQ(doc.marks(), (std::vector<ComposerMark>{{0, 5, clipRef(), true}}));
  offer(doc, QStringLiteral("@Clip"), 5);  // the space goes
  ASSERT_EQ(doc.marks().size(), 1u);
  offer(doc, QStringLiteral("@Cli"), 4);  // the reference goes whole
  EXPECT_EQ(doc.text(), QString());
  EXPECT_EQ(doc.value().selection, ComposerSelection::collapsed(0));
  EXPECT_TRUE(doc.marks().empty());
}

struct FilterCase {
  const char* name;
  QString label;  // of the reference at [2, 2 + 1 + label length)
  QString offeredText;
  // The offered selection keeps its direction: base is where it began and may be greater than
  // extent.
  int base, extent;
  int oldCaret;  // where the caret was before the offer
  QString text;
  ComposerSelection selection;
  // Each pair is a half-open range, start included and end excluded, as it should be after the
  // filter.
  std::vector<std::pair<int, int>> marks;
};

// In "x @Clip y" the reference is [2, 7). A "Z" typed at 4 moves to 7, so the caret ends at 8. For
// "xQlip y" the replaced range [1, 4) cuts into the reference and grows to [1, 7), leaving "xQ y".
// An "@" typed at 2 gives a text that, read from the left, first differs at 3, inside the
// reference, so it lands after it, while a "Z" typed there stays in front.
TEST(ComposerDocument, TheEditFilterKeepsReferencesWhole) {
  const QString clip = QStringLiteral("Clip");
  const QString abc = QStringLiteral("abc");
  const std::vector<FilterCase> cases = {
      {"backspace after a reference", clip, "x @Cli y", 6, 6, 7, "x  y", {2, 2}, {}},
      {"delete before a reference", clip, "x Clip y", 2, 2, 2, "x  y", {2, 2}, {}},
      {"typing inside lands after it", clip, "x @CZlip y", 5, 5, 4, "x @ClipZ y", {8, 8}, {{2, 7}}},
      {"typing over a partly covered selection", clip, "xQlip y", 2, 2, 1, "xQ y", {2, 2}, {}},
      {"@ right before it lands after it", clip, "x @@Clip y", 3, 3, 2, "x @Clip@ y", {8, 8}, {{2, 7}}},
      {"typing right before shifts it", clip, "x Z@Clip y", 3, 3, 2, "x Z@Clip y", {3, 3}, {{3, 8}}},
      {"typing right after appends", clip, "x @ClipZ y", 8, 8, 7, "x @ClipZ y", {8, 8}, {{2, 7}}},
      {"arrow left from the end jumps to the start", clip, "x @Clip y", 6, 6, 7, "x @Clip y", {2, 2}, {{2, 7}}},
      {"arrow right from the start jumps to the end", clip, "x @Clip y", 3, 3, 2, "x @Clip y", {7, 7}, {{2, 7}}},
      {"a click after the first character goes to the start", abc, "x @abc y", 3, 3, 0, "x @abc y", {2, 2}, {{2, 6}}},
      {"a click at equal distance goes to the end", abc, "x @abc y", 4, 4, 0, "x @abc y", {6, 6}, {{2, 6}}},
      {"a selection grows over a reference, forwards", clip, "x @Clip y", 8, 4, 0, "x @Clip y", {2, 8}, {{2, 7}}},
      {"a selection inside nothing stays", clip, "x @Clip y", 1, 0, 0, "x @Clip y", {1, 0}, {{2, 7}}},
  };
  for (const FilterCase& c : cases) {
    auto doc = xClipY(c.label);
    // The first offer changes just the caret, because where it came from decides the outcome. A
    // step from 7 to 6 goes on to 2 although 7 is nearer, whereas a click that comes from
    // elsewhere goes to the nearer end, and to the far end on a tie.
    offer(*doc, doc->text(), c.oldCaret);
    offer(*doc, c.offeredText, c.base, c.extent);
    EXPECT_EQ(doc->text(), c.text) << c.name;
    EXPECT_EQ(doc->value().selection, c.selection) << c.name;
    std::vector<std::pair<int, int>> ranges;
    for (const ComposerMark& m : doc->marks()) ranges.emplace_back(m.start, m.end);
    EXPECT_EQ(ranges, c.marks) << c.name;
  }
}

TEST(ComposerDocument, TouchingAReferenceClearsTheComposingRangeAndOtherEditsKeepIt) {
  auto doc = xClipY();
  offer(*doc, QStringLiteral("x @Clip yz"), 10, 10, {9, 10});
  EXPECT_EQ(doc->value().composing, (ComposerRange{9, 10}));
  // The "Q" is moved from 4 to 7, so the offered composing range [4, 5) would mark a letter of the
  // reference. It is cleared instead of being shifted.
  offer(*doc, QStringLiteral("x @CQlip yz"), 5, 5, {4, 5});
  EXPECT_EQ(doc->text(), QStringLiteral("x @ClipQ yz"));
  EXPECT_EQ(doc->value().composing, ComposerRange{});
}

struct InsertCase {
  const char* name;
  QString text;
  int start, end;
  QString result;
  int caret;
};

TEST(ComposerDocument, InsertReferenceAddsASpaceOnlyBeforeNonWhitespace) {
  // The caret goes after the reference and past a following space or tab, whether added or already
  // there, but not past a line break. For "x y" that is 1 + 5 + 1 = 7, and for the line break 1 +
  // 5 = 6.
  const std::vector<InsertCase> cases = {
      {"at the end", "hi ", 3, 3, "hi @Clip ", 9},
      {"before a space", "x y", 1, 1, "x@Clip y", 7},
      {"before a tab", "x\ty", 1, 1, "x@Clip\ty", 7},
      {"before a line break", "x\ny", 1, 1, "x@Clip\ny", 6},
      {"in place of a trigger query", "say @cl", 4, 7, "say @Clip ", 10},
  };
  for (const InsertCase& c : cases) {
    ComposerDocumentController doc(c.text);
    doc.insertReference(c.start, c.end, clipRef());
    EXPECT_EQ(doc.text(), c.result) << c.name;
    EXPECT_EQ(doc.value().selection, ComposerSelection::collapsed(c.caret)) << c.name;
    EXPECT_EQ(doc.marks().at(0).start, c.start) << c.name;
  }
  // An end beyond the text, a negative start and a start after the end are ignored. They change
  // nothing and leave no history entry.
  ComposerDocumentController doc(QStringLiteral("ab"));
  doc.insertReference(1, 3, clipRef());
  doc.insertReference(-1, 0, clipRef());
  doc.insertReference(2, 1, clipRef());
  EXPECT_EQ(doc.text(), QStringLiteral("ab"));
  EXPECT_EQ(doc.historyLength(), 0u);
}

TEST(ComposerDocument, ReplacingAReferenceDropsItAndShiftsTheOnesAfter) {
  auto doc = xClipY();  // "x @Clip y"
  doc->insertReference(8, 9, clipRef(QStringLiteral("B")));
  ASSERT_EQ(doc->text(), QStringLiteral("x @Clip @B "));
  // The label "@A" needs 2 characters where 7 were, so the later mark moves from [8, 10) by -5 to
  // [3, 5). The space already following the range is reused.
  doc->insertReference(0, 7, clipRef(QStringLiteral("A")));
  EXPECT_EQ(doc->text(), QStringLiteral("@A @B "));
  ASSERT_EQ(doc->marks().size(), 2u);
  EXPECT_EQ(doc->marks()[0].reference.label, QStringLiteral("A"));
  EXPECT_EQ((std::pair{doc->marks()[1].start, doc->marks()[1].end}), (std::pair{3, 5}));
}

TEST(ComposerDocument, UndoAndRedoWalkEveryTextChangeWithItsMarks) {
  ComposerDocumentController doc;
  offer(doc, QStringLiteral("a"), 1);
  offer(doc, QStringLiteral("ab"), 2);
  doc.insertReference(2, 2, clipRef());       // "ab@Clip "
  offer(doc, QStringLiteral("ab@Clip "), 0);  // a caret move: no entry
  EXPECT_EQ(doc.historyLength(), 3u);
  doc.clearDocument();  // as after sending
  EXPECT_EQ(doc.text(), QString());

  // The caret returns to 8, where the insertion left it, and not to 0, where it was moved later
  // without an entry.
  doc.undoDocument();
  EXPECT_EQ(doc.text(), QStringLiteral("ab@Clip "));
  EXPECT_EQ(doc.marks(), (std::vector<ComposerMark>{{2, 7, clipRef(), true}}));
  EXPECT_EQ(doc.value().selection, ComposerSelection::collapsed(8));
  doc.redoDocument();
  EXPECT_EQ(doc.text(), QString());
  EXPECT_TRUE(doc.marks().empty());
  // The redo left the document empty again, so the first of these undoes the clearing and the
  // second the insertion.
  for (int i = 0; i < 2; ++i) doc.undoDocument();
  EXPECT_EQ(doc.text(), QStringLiteral("ab"));
  EXPECT_TRUE(doc.marks().empty());
  doc.undoDocument();
  doc.undoDocument();
  doc.undoDocument();  // past the first entry: nothing
  EXPECT_EQ(doc.text(), QString());
  EXPECT_FALSE(doc.canUndo());

  // From the empty start this gives "a". The next edit then discards the entries after it, so "ab"
  // and the reference can no longer be redone.
  doc.redoDocument();
  offer(doc, QStringLiteral("aZ"), 2);  // a new edit ends the redo part
  EXPECT_FALSE(doc.canRedo());
  doc.redoDocument();
  EXPECT_EQ(doc.text(), QStringLiteral("aZ"));
  doc.undoDocument();
  EXPECT_EQ(doc.text(), QStringLiteral("a"));
}

TEST(ComposerDocument, UndoBringsBackAReferenceTheFilterRemoved) {
  auto doc = xClipY();
  // The caret is put at the end of the reference, so the next offer reads as a Backspace there.
  offer(*doc, doc->text(), 7);
  offer(*doc, QStringLiteral("x @Cli y"), 6);
  ASSERT_TRUE(doc->marks().empty());
  doc->undoDocument();
  EXPECT_EQ(doc->text(), QStringLiteral("x @Clip y"));
  EXPECT_EQ(doc->marks().size(), 1u);
  // Redo gives the filtered result. The offered text "x @Cli y" was never the document's content
  // and is not in the history.
  doc->redoDocument();
  EXPECT_EQ(doc->text(), QStringLiteral("x  y"));
  EXPECT_TRUE(doc->marks().empty());
}

// Listeners hear of changed values only, and here the value stays the same. The history entry is
// added all the same.
TEST(ComposerDocument, ClearingAnEmptyDocumentRecordsButDoesNotNotify) {
  ComposerDocumentController doc;
  int notified = 0;
  doc.addListener([&] { ++notified; });
  doc.clearDocument();
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(doc.historyLength(), 1u);
}

TEST(ComposerDocument, ValidityUpdatesNotifyOnlyOnAChange) {
  auto doc = xClipY();
  int notified = 0;
  doc->addListener([&] { ++notified; });
  const std::size_t entries = doc->historyLength();
  // Marks start out valid, so this answer changes nothing and no listener runs.
  doc->updateValidity([](const ComposerReference&) { return true; });
  EXPECT_EQ(notified, 0);
  doc->updateValidity([](const ComposerReference&) { return false; });
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(doc->hasInvalidReferences());
  // Validity is a property of the current marks and not an edit, so undo must not have to step
  // over it.
  EXPECT_EQ(doc->historyLength(), entries);
}

TEST(ComposerDocument, SegmentsSplitTextAroundReferences) {
  ComposerDocumentController doc(QStringLiteral(" rest"));
  doc.insertReference(0, 0, clipRef());
  // The space at the front of " rest" stays in the text segment, so joining the segments loses no
  // spacing.
  EXPECT_EQ(doc.segments(),
            (std::vector<ComposerSegment>{ComposerReferenceSegment{clipRef()}, ComposerText{QStringLiteral(" rest")}}));
  EXPECT_TRUE(ComposerDocumentController().segments().empty());
  auto twoRefs = xClipY();
  twoRefs->insertReference(0, 0, clipRef(QStringLiteral("A")));  // "@A x @Clip y"
  // The four are A, " x ", Clip and " y". No empty text segment is produced before a reference at
  // the start.
  EXPECT_EQ(twoRefs->segments().size(), 4u);
}

}  // namespace
}  // namespace velmor::features::assistant
