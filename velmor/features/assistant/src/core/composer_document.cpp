/*
 * Keeps an editable text in which references occupy marked ranges that act as single units, with
 * undo and redo. setValue compares the offered text with the current one and either reduces the
 * change to one replacement or snaps the selection to mark edges. Typing, reference insertion and
 * clearing meet in applyEdit, which moves the marks, installs the result and records it. The
 * history is a list of edits split by index_ into undo and redo, with a shared text buffer and a
 * side list for edits that need more. marks_ stays sorted and free of overlaps, which segments()
 * and runs() rely on.
 */
#include "velmor/features/assistant/composer_document.hpp"

#include <algorithm>
#include <stdexcept>

#include <QtCore/QHash>

#include "composer_text.hpp"

namespace velmor::features::assistant {
namespace {

// Marks after an edit that replaced [p, f) with `insertedLength` units: those before stay, those
// touching the range go, the rest shift. The dropped ones are appended to `dropped`.
std::vector<ComposerMark> marksAfterEdit(const std::vector<ComposerMark>& marks, int p, int f, int insertedLength,
                                         std::vector<ComposerMark>* dropped) {
  std::vector<ComposerMark> next;
  next.reserve(marks.size());
  // Negative when the edit shortens the text: replacing [2, 6) by one unit gives 1 - 4 = -3, so a
  // mark at 8..12 moves to 5..9.
  const int shift = insertedLength - (f - p);
  for (const ComposerMark& mark : marks) {
    // Meeting a mark's edge does no harm: an insertion at 5 keeps a mark 1..5 and shifts a mark
    // 5..9. Only an overlap, or an insertion strictly inside, drops the mark.
    if (mark.end <= p) {
      next.push_back(mark);
    } else if (mark.start < f) {
      if (dropped != nullptr) dropped->push_back(mark);
    } else {
      ComposerMark moved = mark;
      moved.start += shift;
      moved.end += shift;
      next.push_back(std::move(moved));
    }
  }
  return next;
}

void sortMarks(std::vector<ComposerMark>& marks) {
  std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

// Offsets at either edge do not count as inside, so the caret may stand right before or after a
// reference.
const ComposerMark* markStrictlyAround(const std::vector<ComposerMark>& marks, int offset) {
  for (const ComposerMark& mark : marks) {
    if (mark.start < offset && offset < mark.end) return &mark;
  }
  return nullptr;
}

}  // namespace

QString composerReferenceKindName(ComposerReferenceKind kind) {
  return kind == ComposerReferenceKind::media ? QStringLiteral("media") : QStringLiteral("timeline");
}

ComposerMark ComposerMark::copyWith(std::optional<int> newStart, std::optional<int> newEnd,
                                    std::optional<bool> newValid) const {
  return {newStart.value_or(start), newEnd.value_or(end), reference, newValid.value_or(valid)};
}

ComposerDocumentController::ComposerDocumentController(QString text) {
  value_.text = std::move(text);
  value_.selection = ComposerSelection::collapsed(static_cast<int>(value_.text.size()));
  // The initial text is not an edit, so this selection is kept apart for an undo that goes back to
  // the very start.
  initialSelection_ = value_.selection;
}

void ComposerDocumentController::setValue(ComposerValue value) {
  // While install swaps the state, a value is stored as it comes, with no filtering and no history
  // entry.
  if (applying_) {
    install(std::move(value), marks_);
    return;
  }
  if (value.text != value_.text) {
    filterTextChange(std::move(value));
  } else {
    filterSelectionChange(std::move(value));
  }
}

// Reduces the new text to one replacement [p, f) by stripping the common prefix and suffix: "ab"
// becoming "aab" gives p = 1, s = 1, e = 1 and inserted "a". A range that cuts into references
// grows to take them whole. Deleting the last unit of a mark 3..10 at the end of the text turns
// [9, 10) into [3, 10), and the whole reference goes.
void ComposerDocumentController::filterTextChange(ComposerValue offered) {
  const QString& before = value_.text;
  const QString& after = offered.text;
  const auto oldLength = static_cast<int>(before.size());
  const auto newLength = static_cast<int>(after.size());
  const int limit = std::min(oldLength, newLength);
  int p = 0;
  while (p < limit && before[p] == after[p]) ++p;
  int s = 0;
  // The suffix may only use what the prefix left; otherwise the two would overlap in texts with
  // repeated characters and e would fall below p.
  const int suffixLimit = std::min(oldLength - p, newLength - p);
  while (s < suffixLimit && before[oldLength - 1 - s] == after[newLength - 1 - s]) ++s;
  const int e = oldLength - s;
  const QString inserted = after.mid(p, newLength - s - p);

  bool touched = false;
  int f = e;
  if (p == e) {
    if (const ComposerMark* around = markStrictlyAround(marks_, p)) {
      p = f = around->end;  // typed inside a reference: lands right after it
      touched = true;
    }
  } else {
    // The marks are sorted and do not overlap, so widening over one cannot reach into a mark
    // already passed, and one pass is enough.
    for (const ComposerMark& mark : marks_) {
      if (p < mark.end && mark.start < f) {
        p = std::min(p, mark.start);
        f = std::max(f, mark.end);
        touched = true;
      }
    }
  }
  // The offered selection and composing range belong to the offered text, which is not what gets
  // installed here. The caret therefore goes right behind the inserted part and composing ends.
  if (touched) {
    applyEdit(p, f, inserted, std::nullopt, ComposerSelection::collapsed(p + static_cast<int>(inserted.size())),
              ComposerRange{});
  } else {
    applyEdit(p, f, inserted, std::nullopt, offered.selection, offered.composing);
  }
}

// Keeps the caret out of references and lets a range cover them only whole. With a mark at 3..10,
// a caret going from 10 to 9 lands at 3, one going from 3 to 4 lands at 10, and one placed at 5
// goes to the nearer edge, 3.
void ComposerDocumentController::filterSelectionChange(ComposerValue offered) {
  const ComposerSelection old = value_.selection;
  ComposerSelection& selection = offered.selection;
  if (selection.isValid() && selection.isCollapsed()) {
    const int c = selection.baseOffset;
    if (const ComposerMark* mark = markStrictlyAround(marks_, c)) {
      int to = 0;
      if (old.isValid() && old.isCollapsed() && old.extentOffset == mark->end && c == mark->end - 1) {
        to = mark->start;  // stepping left into a reference jumps over it
      } else if (old.isValid() && old.isCollapsed() && old.extentOffset == mark->start && c == mark->start + 1) {
        to = mark->end;  // stepping right jumps over it
      } else {
        to = c - mark->start < mark->end - c ? mark->start : mark->end;
      }
      selection = ComposerSelection::collapsed(to);
    }
  } else if (selection.isValid()) {
    int a = selection.start();
    int b = selection.end();
    bool grew = false;
    for (const ComposerMark& mark : marks_) {
      // Only marks the range cuts make it grow: 5..12 over a mark 3..10 becomes 3..12, while a
      // mark wholly inside is already covered.
      if (a < mark.end && mark.start < b && (mark.start < a || mark.end > b)) {
        a = std::min(a, mark.start);
        b = std::max(b, mark.end);
        grew = true;
      }
    }
    if (grew) selection = ComposerSelection{a, b};
  }
  install(std::move(offered), marks_);
}

void ComposerDocumentController::applyEdit(int p, int f, const QString& inserted, std::optional<ComposerMark> added,
                                           ComposerSelection selection, ComposerRange composing) {
  EditExtra extra;
  std::vector<ComposerMark> next = marksAfterEdit(marks_, p, f, static_cast<int>(inserted.size()), &extra.dropped);
  // The added mark is given in offsets of the new text, so it joins only after the old marks have
  // moved.
  if (added) {
    next.push_back(*added);
    sortMarks(next);
    extra.added.push_back(std::move(*added));
  }
  const QString removed = value_.text.mid(p, f - p);
  QString text = value_.text;
  text.replace(p, f - p, inserted);
  extra.selection = selection;
  extra.composing = composing;
  install(ComposerValue{std::move(text), selection, composing}, std::move(next));
  record(p, removed, inserted, std::move(extra));
}

// Notifies after applying_ is cleared, so a listener that sets a value goes through the usual
// filtering. Only the value is compared: a change of marks alone is silent here, which is why
// updateValidity notifies by itself.
void ComposerDocumentController::install(ComposerValue value, std::vector<ComposerMark> marks) {
  applying_ = true;
  marks_ = std::move(marks);
  const bool changed = !(value == value_);
  value_ = std::move(value);
  applying_ = false;
  if (changed) notifyListeners();
}

void ComposerDocumentController::record(int at, const QString& removed, const QString& inserted, EditExtra extra) {
  // The redo part goes.
  if (index_ < edits_.size()) {
    const Edit& first = edits_[index_];
    // Edit texts are appended in order, so cutting at the first dropped edit's offset removes the
    // text of the later ones too.
    editText_.truncate(static_cast<qsizetype>(first.textOffset));
    std::uint32_t keptExtras = static_cast<std::uint32_t>(extras_.size());
    // Extras are in edit order as well: the first dropped edit that has one shows where to cut. If
    // none has, the extras belong to kept edits and stay.
    for (std::size_t i = index_; i < edits_.size(); ++i) {
      if (edits_[i].extra != kNoExtra) {
        keptExtras = edits_[i].extra;
        break;
      }
    }
    extras_.resize(keptExtras);
    edits_.resize(index_);
  }
  // Text offsets and extra indexes are stored in 32 bits and kNoExtra is reserved, so growth stops
  // before the casts below could wrap.
  if (editText_.size() + removed.size() + inserted.size() > 0xFFFFFFF0ll || extras_.size() >= kNoExtra) {
    throw std::length_error("Composer history is full");
  }
  Edit edit{at, static_cast<std::int32_t>(removed.size()), static_cast<std::int32_t>(inserted.size()),
            static_cast<std::uint32_t>(editText_.size()), kNoExtra};
  // An edit that leaves the caret right behind its inserted text, changes no marks and has no
  // composing range needs no extra: selectionAfter and composingAfter derive the same values. This
  // test and those two must stay in step.
  const bool plain = extra.dropped.empty() && extra.added.empty() && extra.composing == ComposerRange{} &&
                     extra.selection == ComposerSelection::collapsed(at + edit.insertedLength);
  if (!plain) {
    edit.extra = static_cast<std::uint32_t>(extras_.size());
    extras_.push_back(std::move(extra));
  }
  // Removed text first, then inserted: undo reads at textOffset, redo at textOffset +
  // removedLength.
  editText_.append(removed);
  editText_.append(inserted);
  edits_.push_back(edit);
  index_ = edits_.size();
}

const ComposerDocumentController::EditExtra* ComposerDocumentController::extraOf(const Edit& edit) const {
  return edit.extra == kNoExtra ? nullptr : &extras_[edit.extra];
}

// The selection as the first index edits left it. Caret moves made without an edit are not stored,
// so undo does not bring them back.
ComposerSelection ComposerDocumentController::selectionAfter(std::size_t index) const {
  if (index == 0) return initialSelection_;
  const Edit& edit = edits_[index - 1];
  if (const EditExtra* extra = extraOf(edit)) return extra->selection;
  return ComposerSelection::collapsed(edit.at + edit.insertedLength);
}

ComposerRange ComposerDocumentController::composingAfter(std::size_t index) const {
  if (index == 0) return {};
  const EditExtra* extra = extraOf(edits_[index - 1]);
  return extra != nullptr ? extra->composing : ComposerRange{};
}

// Reverses the last applied edit: puts the removed text back, leaves out the marks it added,
// shifts the later ones and restores the dropped ones. Undoing an insertion of 3 units at 4 gives
// a shift of -3, so a mark at 7..9 returns to 4..6.
void ComposerDocumentController::undoDocument() {
  if (index_ == 0) return;
  const Edit& edit = edits_[index_ - 1];
  const EditExtra* extra = extraOf(edit);
  QString text = value_.text;
  text.replace(edit.at, edit.insertedLength, editText_.mid(edit.textOffset, edit.removedLength));
  std::vector<ComposerMark> marks;
  marks.reserve(marks_.size());
  const int shift = edit.removedLength - edit.insertedLength;
  for (const ComposerMark& mark : marks_) {
    // The range alone identifies an added mark, as marks do not overlap and still stand where the
    // edit left them.
    const bool wasAdded = extra != nullptr && std::any_of(extra->added.begin(), extra->added.end(), [&](const auto& a) {
                            return a.start == mark.start && a.end == mark.end;
                          });
    if (wasAdded) continue;
    marks.push_back(mark.start >= edit.at + edit.insertedLength ? mark.copyWith(mark.start + shift, mark.end + shift)
                                                                : mark);
  }
  if (extra != nullptr) marks.insert(marks.end(), extra->dropped.begin(), extra->dropped.end());
  sortMarks(marks);
  --index_;
  install(ComposerValue{std::move(text), selectionAfter(index_), composingAfter(index_)}, std::move(marks));
}

void ComposerDocumentController::redoDocument() {
  if (index_ == edits_.size()) return;
  const Edit& edit = edits_[index_];
  const EditExtra* extra = extraOf(edit);
  QString text = value_.text;
  text.replace(edit.at, edit.removedLength, editText_.mid(edit.textOffset + edit.removedLength, edit.insertedLength));
  // No list for dropped marks is needed, since the edit's extra already holds them for undo.
  std::vector<ComposerMark> marks =
      marksAfterEdit(marks_, edit.at, edit.at + edit.removedLength, edit.insertedLength, nullptr);
  if (extra != nullptr && !extra->added.empty()) {
    marks.insert(marks.end(), extra->added.begin(), extra->added.end());
    sortMarks(marks);
  }
  ++index_;
  install(ComposerValue{std::move(text), selectionAfter(index_), composingAfter(index_)}, std::move(marks));
}

// Runs as an ordinary edit over the whole text, so it drops the marks and can be undone.
void ComposerDocumentController::clearDocument() {
  applyEdit(0, static_cast<int>(value_.text.size()), QString(), std::nullopt, ComposerSelection::collapsed(0),
            ComposerRange{});
}

// Replaces [start, end) with the reference's display text and marks it; a range outside the text
// is ignored. A space is added unless whitespace follows. With 5 display units inserted at 0 the
// caret goes to 6, past the added space or an existing space or tab, but stays at 5 before a line
// break.
void ComposerDocumentController::insertReference(int start, int end, const ComposerReference& reference) {
  const auto length = static_cast<int>(value_.text.size());
  if (start < 0 || end < start || end > length) return;
  const bool hasFollowing = end < length;
  const QChar following = hasFollowing ? value_.text[end] : QChar();
  const QString display = reference.display();
  const QString inserted = hasFollowing && detail::isPatternWhitespace(following) ? display : display + QChar(u' ');
  int caret = start + static_cast<int>(inserted.size());
  if (hasFollowing && (following == u' ' || following == u'\t')) ++caret;
  ComposerMark mark{start, start + static_cast<int>(display.size()), reference, true};
  applyEdit(start, end, inserted, std::move(mark), ComposerSelection::collapsed(caret), ComposerRange{});
}

// Asks isValid once per mark. The outcome is no edit: nothing enters the history, and listeners
// are told only if a flag changed.
void ComposerDocumentController::updateValidity(const std::function<bool(const ComposerReference&)>& isValid) {
  bool changed = false;
  std::vector<ComposerMark> next = marks_;
  for (ComposerMark& mark : next) {
    const bool valid = isValid(mark.reference);
    changed = changed || valid != mark.valid;
    mark.valid = valid;
  }
  if (!changed) return;
  marks_ = std::move(next);
  notifyListeners();
}

bool ComposerDocumentController::hasInvalidReferences() const noexcept {
  return std::any_of(marks_.begin(), marks_.end(), [](const ComposerMark& m) { return !m.valid; });
}

// Emits the text between the marks and skips empty gaps. A reference's display text is not
// repeated as text: 12 units with a mark 4..9 give text 0..4, the reference, text 9..12.
std::vector<ComposerSegment> ComposerDocumentController::segments() const {
  std::vector<ComposerSegment> out;
  int cursor = 0;
  for (const ComposerMark& mark : marks_) {
    if (mark.start > cursor) out.emplace_back(ComposerText{value_.text.mid(cursor, mark.start - cursor)});
    out.emplace_back(ComposerReferenceSegment{mark.reference});
    cursor = mark.end;
  }
  if (cursor < value_.text.size()) out.emplace_back(ComposerText{value_.text.mid(cursor)});
  return out;
}

// The runs point into marks_, so they hold only until the marks are next replaced. The first unit
// of a mark is split off for the icon: a mark 4..9 gives an icon run 4..5 and a label run 5..9.
std::vector<ComposerRun> ComposerDocumentController::runs() const {
  std::vector<ComposerRun> out;
  int cursor = 0;
  for (const ComposerMark& mark : marks_) {
    if (mark.start > cursor) out.push_back({cursor, mark.start, ComposerRunKind::text, nullptr});
    out.push_back({mark.start, mark.start + 1, ComposerRunKind::referenceIcon, &mark});
    if (mark.end > mark.start + 1) out.push_back({mark.start + 1, mark.end, ComposerRunKind::referenceLabel, &mark});
    cursor = mark.end;
  }
  const auto length = static_cast<int>(value_.text.size());
  if (cursor < length) out.push_back({cursor, length, ComposerRunKind::text, nullptr});
  return out;
}

// Counts reserved capacity, at two bytes per UTF-16 unit of text. The strings inside stored
// references are counted only by their object size, not by their heap text.
std::size_t ComposerDocumentController::historyBytes() const noexcept {
  std::size_t bytes = edits_.capacity() * sizeof(Edit) + static_cast<std::size_t>(editText_.capacity()) * 2 +
                      extras_.capacity() * sizeof(EditExtra);
  for (const EditExtra& extra : extras_) {
    bytes += (extra.dropped.capacity() + extra.added.capacity()) * sizeof(ComposerMark);
  }
  return bytes;
}

// --- text forms ----------------------------------------------------------------------------------

QString toString(const ComposerReference& r) {
  return QStringLiteral("ComposerReference(kind: %1, projectId: %2, id: %3, label: %4)")
      .arg(composerReferenceKindName(r.kind), r.projectId.value_or(QStringLiteral("null")), r.id, r.label);
}

QString toString(const ComposerMark& m) {
  // The numbers go in before the reference text, so a "%2" inside a label is not taken for a
  // place.
  return QStringLiteral("ComposerMark(start: %1, end: %2, reference: %3, valid: %4)")
      .arg(m.start)
      .arg(m.end)
      .arg(toString(m.reference), m.valid ? QStringLiteral("true") : QStringLiteral("false"));
}

QString toString(const ComposerSegment& segment) {
  if (const auto* text = std::get_if<ComposerText>(&segment)) {
    return QStringLiteral("ComposerText(value: %1)").arg(text->value);
  }
  return QStringLiteral("ComposerReferenceSegment(value: %1)")
      .arg(toString(std::get<ComposerReferenceSegment>(segment).value));
}

std::ostream& operator<<(std::ostream& out, const ComposerReference& r) { return out << toString(r).toStdString(); }
std::ostream& operator<<(std::ostream& out, const ComposerMark& m) { return out << toString(m).toStdString(); }
std::ostream& operator<<(std::ostream& out, const ComposerSegment& s) { return out << toString(s).toStdString(); }
std::ostream& operator<<(std::ostream& out, const ComposerValue& v) {
  return out << "ComposerValue(text: \"" << v.text.toStdString() << "\", selection: " << v.selection.baseOffset << ".."
             << v.selection.extentOffset << ", composing: " << v.composing.start << ".." << v.composing.end << ")";
}

}  // namespace velmor::features::assistant

std::size_t std::hash<velmor::features::assistant::ComposerReference>::operator()(
    const velmor::features::assistant::ComposerReference& r) const noexcept {
  std::size_t seed = static_cast<std::size_t>(r.kind);
  for (const QString* part : {&r.id, &r.label}) seed = seed * 31 + qHash(*part);
  // The + 1 keeps a present project whose hash is 0 apart from an absent one.
  return seed * 31 + (r.projectId ? qHash(*r.projectId) + 1 : 0);
}

std::size_t std::hash<velmor::features::assistant::ComposerMark>::operator()(
    const velmor::features::assistant::ComposerMark& m) const noexcept {
  const std::size_t seed = std::hash<velmor::features::assistant::ComposerReference>{}(m.reference);
  return ((seed * 31 + static_cast<std::size_t>(m.start)) * 31 + static_cast<std::size_t>(m.end)) * 2 +
         (m.valid ? 1 : 0);
}
