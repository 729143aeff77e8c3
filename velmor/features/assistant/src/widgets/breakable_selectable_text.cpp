/*
 * Shows selectable plain text that can wrap inside long runs of ASCII characters, such as a path.
 * The label holds a copy of the text with zero-width spaces put between neighbouring printable
 * ASCII characters, while text_ keeps the text as given for accessibility and for the comparison
 * in setText(). A selection therefore contains characters the user never saw, so the copy key and
 * the context menu both go through copySelection(), which removes them.
 */
#include "velmor/features/assistant/breakable_selectable_text.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

#include "agent_panel_parts.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::assistant {
namespace {

// Zero width space: invisible, but a line may break at it.
constexpr char16_t kBreak = 0x200B;

// The range starts above the space, code 32, where a line can break anyway.
bool printableAscii(char32_t c) noexcept { return c >= 33 && c <= 126; }

bool isCopy(const QKeyEvent* event) {
  // The keypad flag is ignored, but the other modifiers have to match exactly: Ctrl+Shift+C is not
  // a copy here.
  const auto mods = event->modifiers() & ~Qt::KeypadModifier;
  return event->key() == Qt::Key_C && (mods == Qt::ControlModifier || mods == Qt::MetaModifier);
}

}  // namespace

QString breakLongAsciiRuns(const QString& text) {
  QString out;
  // Doubling is enough for the longest result, as n ASCII characters take n - 1 breaks.
  out.reserve(text.size() * 2);
  char32_t previous = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t code = text[i].unicode();
    // A surrogate pair is read as one code point, and the append below moves i past its second
    // half. A lone surrogate is copied unchanged.
    const bool pair = QChar::isHighSurrogate(code) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
    if (pair) code = QChar::surrogateToUcs4(text[i], text[i + 1]);
    // In "ab c" a break goes between a and b but not around the space, because both neighbours
    // have to be printable ASCII.
    if (printableAscii(code) && printableAscii(previous)) out.append(QChar(kBreak));
    out.append(text[i]);
    if (pair) out.append(text[++i]);
    previous = code;
  }
  return out;
}

BreakableSelectableText::BreakableSelectableText(QString text, ui::TextStyle style, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), style_(std::move(style)), label_(new QLabel(this)) {
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label_->setText(breakLongAsciiRuns(text_));
  label_->setAccessibleName(text_);
  label_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(label_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { contextMenu()->popup(label_->mapToGlobal(at)); });
  // The label holds the focus and receives the keys, so they have to be caught there and not in
  // this widget.
  label_->installEventFilter(this);
  applyStyle();
}

void BreakableSelectableText::setText(QString text) {
  // Setting the label again would drop the user's selection, so an equal text changes nothing.
  if (text == text_) return;
  text_ = std::move(text);
  label_->setText(breakLongAsciiRuns(text_));
  label_->setAccessibleName(text_);
  updateGeometry();
}

void BreakableSelectableText::copySelection() const {
  if (!label_->hasSelectedText()) return;
  QString selected = label_->selectedText();
  selected.remove(QChar(kBreak));
  // A selection made of breaks alone would otherwise replace the clipboard's content with an empty
  // text.
  if (selected.isEmpty()) return;
  QGuiApplication::clipboard()->setText(selected);
}

QMenu* BreakableSelectableText::contextMenu() {
  if (menu_ == nullptr) {
    menu_ = new QMenu(this);
    // The usual entries, with Copy taking the text as it was given.
    menu_->addAction(tr("&Copy"), this, [this] {
      copySelection();
      menu_->hide();
    });
    menu_->addAction(tr("Select All"), this,
                     [this] { label_->setSelection(0, static_cast<int>(label_->text().size())); });
  }
  // Relies on Copy being the first action added. The menu is built once, so this state is
  // refreshed on each call.
  menu_->actions().at(0)->setEnabled(label_->hasSelectedText());
  return menu_;
}

bool BreakableSelectableText::eventFilter(QObject* watched, QEvent* event) {
  if (watched == label_ && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Accepting the ShortcutOverride claims the key from application shortcuts, after which Qt
    // delivers it as a KeyPress. That one copies and is swallowed, or the label's own copy would
    // put the breaks on the clipboard.
    if (isCopy(key)) {
      event->accept();
      if (event->type() == QEvent::KeyPress) copySelection();
      return event->type() == QEvent::KeyPress;
    }
  }
  return false;
}

int BreakableSelectableText::heightForWidth(int width) const { return label_->heightForWidth(width); }
QSize BreakableSelectableText::sizeHint() const { return label_->sizeHint(); }
QSize BreakableSelectableText::minimumSizeHint() const { return label_->minimumSizeHint(); }
void BreakableSelectableText::resizeEvent(QResizeEvent*) { label_->setGeometry(rect()); }

void BreakableSelectableText::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The theme is looked up from the widget, so a new parent can bring another one.
  if (event->type() == QEvent::ParentChange || detail::themeChanged(event, this, styled_)) applyStyle();
}

void BreakableSelectableText::setStyle(ui::TextStyle style) {
  style_ = std::move(style);
  applyStyle();
}

void BreakableSelectableText::applyStyle() {
  styled_ = detail::themeStamp(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  label_->setFont(ui::fontOf(style_));
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, ui::toQColor(style_.color.value_or(theme.scheme.onSurface)));
  palette.setColor(QPalette::Highlight, ui::toQColor(ui::alphaScaled(theme.scheme.primary, 0.3)));
  palette.setColor(QPalette::HighlightedText, ui::toQColor(style_.color.value_or(theme.scheme.onSurface)));
  label_->setPalette(palette);
}

}  // namespace velmor::features::assistant
