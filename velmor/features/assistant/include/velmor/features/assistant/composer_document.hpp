#pragma once
// The composer's document: the text of the assistant's composer with its references, kept as marks
// over the text.
//
// Invariants: the marks are sorted by `start`, never overlap, lie inside the text, and the text under
// each is exactly its reference's `display()`. Every edit either leaves a mark's text untouched
// (possibly shifted) or removes the mark. Offsets are UTF-16 code units.
//
// History: each change of the text is one entry; selection changes and validity updates make none.
// An entry keeps only what the edit replaced (its offset, the removed and the inserted text, and the
// marks it dropped or added), so the history grows with what was typed, not with the draft's size.
// Undo and redo replay entries backwards and forwards; a mark that survives an edit keeps the
// validity it has now.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

#include <QtCore/QString>

#include <velmor_providers/change_notifier.hpp>

namespace velmor::features::assistant {

enum class ComposerReferenceKind : std::uint8_t { media, timeline };
// "media", "timeline".
[[nodiscard]] QString composerReferenceKindName(ComposerReferenceKind kind);

struct ComposerReference {
  ComposerReferenceKind kind = ComposerReferenceKind::media;
  std::optional<QString> projectId;
  QString id;
  QString label;

  // What stands in the text for the reference: "@" and the label.
  [[nodiscard]] QString display() const { return QStringLiteral("@") + label; }
  friend bool operator==(const ComposerReference&, const ComposerReference&) = default;
};

struct ComposerMark {
  int start = 0;
  int end = 0;  // exclusive
  ComposerReference reference;
  bool valid = true;

  [[nodiscard]] ComposerMark copyWith(std::optional<int> start, std::optional<int> end,
                                      std::optional<bool> valid = std::nullopt) const;
  friend bool operator==(const ComposerMark&, const ComposerMark&) = default;
};

struct ComposerText {
  QString value;
  friend bool operator==(const ComposerText&, const ComposerText&) = default;
};
struct ComposerReferenceSegment {
  ComposerReference value;
  friend bool operator==(const ComposerReferenceSegment&, const ComposerReferenceSegment&) = default;
};
using ComposerSegment = std::variant<ComposerText, ComposerReferenceSegment>;

// A selection as the text field reports it: where it was begun (base) and where it ends now (extent).
struct ComposerSelection {
  int baseOffset = -1;
  int extentOffset = -1;
  bool upstream = false;  // the caret's affinity at a line wrap
  bool directional = false;

  [[nodiscard]] static ComposerSelection collapsed(int offset) { return {offset, offset}; }
  [[nodiscard]] bool isValid() const noexcept { return baseOffset >= 0 && extentOffset >= 0; }
  [[nodiscard]] bool isCollapsed() const noexcept { return baseOffset == extentOffset; }
  [[nodiscard]] int start() const noexcept { return std::min(baseOffset, extentOffset); }
  [[nodiscard]] int end() const noexcept { return std::max(baseOffset, extentOffset); }
  friend bool operator==(const ComposerSelection&, const ComposerSelection&) = default;
};

// The input method's composing range; (-1, -1) when none.
struct ComposerRange {
  int start = -1;
  int end = -1;
  [[nodiscard]] bool isValid() const noexcept { return start >= 0 && end >= 0; }
  [[nodiscard]] bool isEmptyOrInvalid() const noexcept { return !isValid() || start == end; }
  friend bool operator==(const ComposerRange&, const ComposerRange&) = default;
};

// The editing value: text, selection and composing range.
struct ComposerValue {
  QString text;
  ComposerSelection selection;
  ComposerRange composing;
  [[nodiscard]] bool composingActive() const noexcept { return !composing.isEmptyOrInvalid(); }
  friend bool operator==(const ComposerValue&, const ComposerValue&) = default;
};

// How one run of the document is drawn; runs cover the text in order, without gaps.
enum class ComposerRunKind : std::uint8_t { text, referenceIcon, referenceLabel };
struct ComposerRun {
  int start = 0;
  int end = 0;
  ComposerRunKind kind = ComposerRunKind::text;
  const ComposerMark* mark = nullptr;  // for the reference runs; valid until the marks change
};

class ComposerDocumentController : public providers::ChangeNotifier {
 public:
  // The caret stands at the end of `text`; the history holds that value with no marks.
  explicit ComposerDocumentController(QString text = {});

  [[nodiscard]] const ComposerValue& value() const noexcept { return value_; }
  [[nodiscard]] const QString& text() const noexcept { return value_.text; }
  // Every change the field, the keyboard or the input method makes arrives here and is filtered
  // so that references stay whole; listeners are told when the value differs.
  void setValue(ComposerValue value);

  [[nodiscard]] const std::vector<ComposerMark>& marks() const noexcept { return marks_; }
  [[nodiscard]] std::vector<ComposerSegment> segments() const;
  // The runs that draw the document: plain text, and for each mark its "@" and its label.
  [[nodiscard]] std::vector<ComposerRun> runs() const;

  // Replaces [start, end) with the reference (and a space unless whitespace follows). Nothing
  // happens for a range outside the text.
  void insertReference(int start, int end, const ComposerReference& reference);
  void updateValidity(const std::function<bool(const ComposerReference&)>& isValid);
  [[nodiscard]] bool hasInvalidReferences() const noexcept;

  void clearDocument();
  void undoDocument();
  void redoDocument();
  [[nodiscard]] bool canUndo() const noexcept { return index_ > 0; }
  [[nodiscard]] bool canRedo() const noexcept { return index_ < edits_.size(); }
  // Entries after the initial one.
  [[nodiscard]] std::size_t historyLength() const noexcept { return edits_.size(); }
  // Bytes the history holds beyond the controller itself (capacities, not sizes).
  [[nodiscard]] std::size_t historyBytes() const noexcept;

 private:
  // One history entry: [at, at + removedLength) of the text before became the inserted text.
  struct Edit {
    std::int32_t at;
    std::int32_t removedLength;
    std::int32_t insertedLength;
    std::uint32_t textOffset;  // in editText_: the removed text, then the inserted text
    std::uint32_t extra;       // index in extras_, or kNoExtra
  };
  // What an entry needs beyond the common case (a caret after the insertion, nothing composing,
  // no mark dropped or added).
  struct EditExtra {
    ComposerSelection selection;
    ComposerRange composing;
    std::vector<ComposerMark> dropped;  // as they were before the edit
    std::vector<ComposerMark> added;    // as they are after it
  };
  static constexpr std::uint32_t kNoExtra = 0xFFFFFFFFu;

  void filterTextChange(ComposerValue offered);
  void filterSelectionChange(ComposerValue offered);
  // Replaces [p, f) with `inserted`, drops the marks it touches, shifts the rest, adds `added`,
  // installs the result with the given selection and composing range and records it.
  void applyEdit(int p, int f, const QString& inserted, std::optional<ComposerMark> added, ComposerSelection selection,
                 ComposerRange composing);
  void install(ComposerValue value, std::vector<ComposerMark> marks);
  void record(int at, const QString& removed, const QString& inserted, EditExtra extra);
  [[nodiscard]] ComposerSelection selectionAfter(std::size_t index) const;
  [[nodiscard]] ComposerRange composingAfter(std::size_t index) const;
  [[nodiscard]] const EditExtra* extraOf(const Edit& edit) const;

  ComposerValue value_;
  std::vector<ComposerMark> marks_;
  ComposerSelection initialSelection_;
  std::vector<Edit> edits_;
  QString editText_;
  std::vector<EditExtra> extras_;
  std::size_t index_ = 0;  // entries applied; 0 is the initial value
  bool applying_ = false;
};

[[nodiscard]] QString toString(const ComposerReference& reference);
[[nodiscard]] QString toString(const ComposerMark& mark);
[[nodiscard]] QString toString(const ComposerSegment& segment);
std::ostream& operator<<(std::ostream& out, const ComposerReference& reference);
std::ostream& operator<<(std::ostream& out, const ComposerMark& mark);
std::ostream& operator<<(std::ostream& out, const ComposerSegment& segment);
std::ostream& operator<<(std::ostream& out, const ComposerValue& value);

}  // namespace velmor::features::assistant

template <>
struct std::hash<velmor::features::assistant::ComposerReference> {
  std::size_t operator()(const velmor::features::assistant::ComposerReference& reference) const noexcept;
};
template <>
struct std::hash<velmor::features::assistant::ComposerMark> {
  std::size_t operator()(const velmor::features::assistant::ComposerMark& mark) const noexcept;
};
