/*
 * Keeps a plain QTextEdit in step with the text, selection and references held by a
 * ComposerDocumentController. Edits leave through offer(), and the controller's changes come back
 * through onDocumentChanged() and install(), with syncing_ and offering_ stopping each direction
 * from echoing into the other. During an input method composition nothing is written back into the
 * edit, and the two are compared again when it ends. restyle() lays reference formats over the
 * text without altering it, and paintEvent() draws the reference icons on top.
 */
#include "velmor/features/assistant/composer_text_field.hpp"

#include <algorithm>
#include <cmath>

#include <QtCore/QMimeData>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QFontMetricsF>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextLayout>

#include "agent_panel_parts.hpp"
#include <velmor/features/assistant/composer_triggers.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

constexpr int kIconSize = 14;
constexpr int kIconGap = 4;
constexpr int kLineHeight = ComposerTextField::kLineHeight;

// Raw text keeps one character per document position, and the separators are swapped one for one,
// so an index into the result is also a valid cursor position. toPlainText() would also turn
// non-breaking spaces into ordinary ones.
QString plainTextOf(const QTextDocument& document) {
  QString text = document.toRawText();
  for (QChar& c : text) {
    if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = u'\n';
  }
  return text;
}

}  // namespace

ComposerTextField::ComposerTextField(ComposerDocumentController* controller, QWidget* parent)
    : QTextEdit(parent), controller_(controller) {
  setObjectName(QStringLiteral("agent-composer"));
  setAcceptRichText(false);
  setUndoRedoEnabled(false);
  setFrameShape(QFrame::NoFrame);
  setTabChangesFocus(true);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  document()->setDocumentMargin(0);
  viewport()->setAutoFillBackground(false);
  viewport()->setCursor(Qt::IBeamCursor);
  applyTheme();
  // One keystroke can raise several of these signals. offer() drops the repeats because the
  // controller then already holds the same value.
  connect(this, &QTextEdit::textChanged, this, [this] { offer(); });
  connect(this, &QTextEdit::cursorPositionChanged, this, [this] { offer(); });
  connect(this, &QTextEdit::selectionChanged, this, [this] { offer(); });
  // Heights are compared in whole pixels rounded up, so a change from 40.2 to 40.9 stays at 41 and
  // asks for no new layout.
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this](const QSizeF& size) {
            const int height = static_cast<int>(std::ceil(size.height()));
            if (height == documentHeight_) return;
            documentHeight_ = height;
            updateGeometry();
          });
  bind();
}

void ComposerTextField::setDecoration(Decoration decoration) {
  decoration_ = std::move(decoration);
  setViewportMargins(decoration_.padding);
  setPlaceholderText(decoration_.hint);
  updateGeometry();
}

QSize ComposerTextField::sizeHint() const {
  const QMargins pad = viewportMargins();
  // The upper bound uses the larger of the two line counts, because std::clamp needs a lower bound
  // that does not exceed the upper. With 1 to 5 lines, a document seven lines high is shown five
  // lines high.
  const int lines = std::clamp(documentHeight_, decoration_.minimumLines * kLineHeight,
                               std::max(decoration_.minimumLines, decoration_.maximumLines) * kLineHeight);
  const int height = std::max(decoration_.minimumHeight, pad.top() + lines + pad.bottom());
  // The maximum height is applied last and wins over the minimum height. A negative maximum counts
  // as 0.
  return {QTextEdit::sizeHint().width(), std::min(height, std::max(decoration_.maximumHeight, 0))};
}

QSize ComposerTextField::minimumSizeHint() const {
  return {0, std::min(decoration_.minimumHeight, std::max(decoration_.maximumHeight, 0))};
}

ComposerTextField::~ComposerTextField() { unbind(); }

// The old listener has to go while controller_ still points at its owner. The pointer is not
// owned, and unbind() calls through it, so a controller must live until the field is destroyed or
// given another one.
void ComposerTextField::setController(ComposerDocumentController* controller) {
  if (controller == controller_) return;
  unbind();
  controller_ = controller;
  bind();
}

// A null controller leaves the edit's present text alone. Otherwise the controller's value
// replaces whatever the field showed.
void ComposerTextField::bind() {
  if (controller_ == nullptr) return;
  listener_ = controller_->addListener([this] { onDocumentChanged(); });
  install(controller_->value());
  restyle();
}

void ComposerTextField::unbind() noexcept {
  if (controller_ != nullptr && listener_ != 0) controller_->removeListener(listener_);
  listener_ = 0;
}

ui::Argb ComposerTextField::referenceColor(const ui::ThemeData& theme, bool valid) noexcept {
  if (!valid) return theme.scheme.error;
  return ui::lerpColor(theme.scheme.outline, theme.scheme.onSurface, theme.scheme.isDark() ? 0.35 : 0.15);
}

// Composition text is not part of the QTextDocument, so it is spliced in here. With "ab" in the
// document and "xy" composed at 1, the value is "axyb", composing is 1 to 3 and the caret sits at
// 3.
ComposerValue ComposerTextField::fieldValue() const {
  ComposerValue value;
  value.text = plainTextOf(*document());
  const QTextCursor cursor = textCursor();
  value.selection = {cursor.anchor(), cursor.position()};
  if (!preedit_.isEmpty()) {
    const auto length = static_cast<int>(preedit_.size());
    value.text.insert(preeditAt_, preedit_);
    value.composing = {preeditAt_, preeditAt_ + length};
    value.selection = ComposerSelection::collapsed(preeditAt_ + length);
  }
  return value;
}

// The controller may settle on a value other than the one offered, and that value is then
// installed. offering_ makes onDocumentChanged() ignore notifications sent during setValue(), so
// the comparison happens once, here.
void ComposerTextField::offer() {
  if (syncing_ || controller_ == nullptr) return;
  const ComposerValue offered = fieldValue();
  if (offered == controller_->value()) return;
  offering_ = true;
  controller_->setValue(offered);
  offering_ = false;
  if (composing()) return;
  if (!(controller_->value() == offered)) install(controller_->value());
  restyle();
}

void ComposerTextField::onDocumentChanged() {
  // Replacing text now would disturb the input method's composition. A change skipped for that
  // reason is picked up by the comparison at the end of inputMethodEvent().
  if (offering_ || composing()) return;
  if (!(controller_->value() == fieldValue())) install(controller_->value());
  restyle();
}

void ComposerTextField::install(const ComposerValue& value) {
  syncing_ = true;
  const QSignalBlocker blocker(this);
  const QString current = plainTextOf(*document());
  const QString& target = value.text;
  if (current != target) {
    // Only the differing middle is replaced, so a long draft is not laid out anew.
    const auto limit = std::min(current.size(), target.size());
    qsizetype p = 0;
    while (p < limit && current[p] == target[p]) ++p;
    // The suffix stops where the prefix ended, so the two cannot overlap. "cat" to "cart" gives p
    // = 2 and s = 1 and inserts "r" at 2; "aa" to "aaa" gives p = 2 and s = 0 and inserts "a" at
    // 2.
    qsizetype s = 0;
    while (s < limit - p && current[current.size() - 1 - s] == target[target.size() - 1 - s]) ++s;
    QTextCursor edit(document());
    edit.setPosition(static_cast<int>(p));
    edit.setPosition(static_cast<int>(current.size() - s), QTextCursor::KeepAnchor);
    edit.insertText(target.mid(p, target.size() - s - p));
  }
  const int last = static_cast<int>(target.size());
  QTextCursor cursor(document());
  // The anchor is set first and the caret second, which preserves a backward selection. Both are
  // clamped because setPosition() rejects positions outside the document.
  cursor.setPosition(std::clamp(value.selection.baseOffset, 0, last));
  cursor.setPosition(std::clamp(value.selection.extentOffset, 0, last), QTextCursor::KeepAnchor);
  setTextCursor(cursor);
  syncing_ = false;
}

// Formats go on each block's QTextLayout, not into the document, so the text and its character
// formats stay as they were. The single forward walk over blocks relies on runs() being in text
// order.
void ComposerTextField::restyle() {
  if (controller_ == nullptr || composing()) return;
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  styledColor_ = referenceColor(theme, true);
  const double atAdvance = QFontMetricsF(font()).horizontalAdvance(u'@');
  const std::vector<ComposerRun> runs = controller_->runs();
  auto run = runs.begin();
  syncing_ = true;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    const int from = block.position();
    // A block's length counts its closing separator, which takes no format.
    const int to = from + block.length() - 1;
    QList<QTextLayout::FormatRange> ranges;
    while (run != runs.end() && run->end <= from) ++run;
    // The inner loop leaves run where it is, so a run that reaches into the next block is met
    // again there. Each block gets its own part, with offsets counted from the block's start.
    for (auto r = run; r != runs.end() && r->start < to; ++r) {
      if (r->kind == ComposerRunKind::text) continue;
      QTextCharFormat format;
      const QColor color = ui::toQColor(referenceColor(theme, r->mark->valid));
      if (r->kind == ComposerRunKind::referenceIcon) {
        // The "@" keeps its place in the text but is drawn as the icon, 14 wide and 4 before the label.
        format.setForeground(Qt::transparent);
        format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        // Letter spacing is added to the glyph's own advance. An "@" 10 wide gets 8 more and so
        // takes up 18, the icon plus its gap.
        format.setFontLetterSpacing(kIconSize + kIconGap - atAdvance);
      } else {
        format.setForeground(color);
        format.setFontWeight(600);
      }
      const int start = std::max(r->start, from);
      ranges.push_back({start - from, std::min(r->end, to) - start, format});
    }
    QTextLayout* layout = block.layout();
    // A block that has lost its last reference has no ranges but still carries old formats, so it
    // must go on to be cleared.
    if (ranges.isEmpty() && layout->formats().isEmpty()) continue;
    layout->setFormats(ranges);
    document()->markContentsDirty(from, block.length());
  }
  syncing_ = false;
  viewport()->update();
}

QRect ComposerTextField::referenceIconRect(int offset) const {
  QTextCursor at(document());
  // characterCount() includes the final separator, so the last valid position is one less.
  at.setPosition(std::clamp(offset, 0, document()->characterCount() - 1));
  const QRect caret = cursorRect(at);
  return {caret.left(), caret.center().y() - kIconSize / 2, kIconSize, kIconSize};
}

void ComposerTextField::paintEvent(QPaintEvent* event) {
  if (referenceColor(ui::AppTheme::of(this), true) != styledColor_) {
    // Another theme is in effect: the text and reference colours follow it.
    applyTheme();
    restyle();
  }
  QTextEdit::paintEvent(event);
  if (controller_ == nullptr || controller_->marks().empty()) return;
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  QPainter painter(viewport());
  painter.setFont(ui::iconFont(ui::IconFace::regular, kIconSize));
  for (const ComposerMark& mark : controller_->marks()) {
    int offset = mark.start;
    // Mark offsets count the composed text, while document positions do not. With three characters
    // composed at 4, a mark at 9 is found at document position 6.
    if (composing() && offset >= preeditAt_) offset -= static_cast<int>(preedit_.size());
    const QRect icon = referenceIconRect(offset);
    if (!icon.intersects(event->rect())) continue;
    painter.setPen(ui::toQColor(referenceColor(theme, mark.valid)));
    const char32_t glyph =
        mark.reference.kind == ComposerReferenceKind::timeline ? ComposerIcons::timeline : ComposerIcons::media;
    painter.drawText(icon, Qt::AlignCenter, ui::glyphText(glyph));
  }
}

void ComposerTextField::keyPressEvent(QKeyEvent* event) {
  // Enter on the keypad carries the keypad modifier, which would make the exact comparisons below
  // fail.
  const auto mods = event->modifiers() & ~Qt::KeypadModifier;
  if (event->key() == Qt::Key_Z && (mods == Qt::ControlModifier || mods == (Qt::ControlModifier | Qt::ShiftModifier))) {
    // The edit's own history knows no references: the document's brings text back with its marks.
    if (controller_ != nullptr) {
      if (mods & Qt::ShiftModifier) {
        controller_->redoDocument();
      } else {
        controller_->undoDocument();
      }
    }
    event->accept();
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::ShiftModifier) {
    // The base class would put a line separator inside the block. Inserting "\n" starts a new
    // block, as install() does for the same text.
    textCursor().insertText(QStringLiteral("\n"));
    event->accept();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

void ComposerTextField::inputMethodEvent(QInputMethodEvent* event) {
  const bool wasComposing = composing();
  // The position is taken before the base class handles the event, which may insert committed text
  // and move the cursor. It is read again afterwards if a composition is still running.
  if (!wasComposing) preeditAt_ = textCursor().position();
  QTextEdit::inputMethodEvent(event);
  preedit_ = event->preeditString();
  if (composing()) preeditAt_ = textCursor().position();
  // A change to the composed text alone does not edit the document, so the value is offered
  // explicitly.
  offer();
  if (wasComposing && !composing()) {
    // The composition ended: the document's value is the field's again.
    if (!(controller_->value() == fieldValue())) install(controller_->value());
    restyle();
  }
}

bool ComposerTextField::canInsertFromMimeData(const QMimeData* source) const { return source->hasText(); }

void ComposerTextField::insertFromMimeData(const QMimeData* source) {
  if (source->hasText()) textCursor().insertText(source->text());
}

void ComposerTextField::changeEvent(QEvent* event) {
  QTextEdit::changeEvent(event);
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::StyleChange ||
      detail::themeChanged(event, this, styled_))
    applyTheme();
}

void ComposerTextField::applyTheme() {
  // The stamp is stored first because setFont() and setPalette() send change events that come back
  // into changeEvent().
  styled_ = detail::themeStamp(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const ui::TextStyle style = ui::AppTheme::composerTextStyle(theme);
  setFont(ui::fontOf(style));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Text, ui::toQColor(style.color.value_or(theme.scheme.onSurface)));
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Highlight, ui::toQColor(ui::alphaScaled(theme.scheme.primary, 0.3)));
  palette.setColor(QPalette::HighlightedText, ui::toQColor(theme.scheme.onSurface));
  const ui::TextStyle hint = ui::AppTheme::composerHintStyle(theme);
  palette.setColor(QPalette::PlaceholderText, ui::toQColor(hint.color.value_or(theme.scheme.onSurfaceVariantOr())));
  setPalette(palette);
  QTextBlockFormat line;
  line.setLineHeight(kLineHeight, QTextBlockFormat::FixedHeight);
  QTextCursor all(document());
  // Merging the block format counts as a document change, and syncing_ keeps offer() from acting
  // on it.
  syncing_ = true;
  all.select(QTextCursor::Document);
  all.mergeBlockFormat(line);
  syncing_ = false;
}

}  // namespace velmor::features::assistant
