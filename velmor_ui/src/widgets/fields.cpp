/*
 * Lays out and paints form fields, a text input, and the items, rows, groups and sections of a
 * property panel. Several widgets run one arrange routine both to measure for heightForWidth and
 * to place in resizeEvent, so the two agree. Text moves between an editor and its controller in
 * both directions, and the syncing_ flag stops a change from echoing back. Positions are worked
 * out left to right and mirrored for right to left.
 */
#include <velmor_ui/fields.hpp>

#include <algorithm>

#include <QtGui/QAccessible>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QValidator>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QVBoxLayout>

#include "widgets/qt_color.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::ui {
namespace {

using detail::qc;

// A missing widget takes no height. One that wraps is asked for its height at this width, since
// its size hint may assume another.
int heightAt(const QWidget* w, int width) {
  if (w == nullptr) return 0;
  return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
}

// The colour goes into the label's own palette, so it stays as it is until someone sets it again.
QLabel* textLabel(const std::string& text, const TextStyle& style, Argb color, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setWordWrap(true);
  label->setFont(fontOf(style));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, qc(color));
  label->setPalette(p);
  return label;
}

void announce(QWidget* widget) {
  QAccessibleEvent alert(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

// Every formatter must accept the text.
class ChainValidator final : public QValidator {
 public:
  // The chain takes ownership: the validators become its children and are deleted with it.
  ChainValidator(std::vector<QValidator*> validators, QObject* parent)
      : QValidator(parent), list_(std::move(validators)) {
    for (QValidator* v : list_) v->setParent(this);
  }
  State validate(QString& input, int& pos) const override {
    // QValidator orders its states Invalid, Intermediate, Acceptable, so the smallest is the
    // strictest: Acceptable and Intermediate give Intermediate. The text is passed by reference,
    // so a validator sees what earlier ones made of it. An empty list accepts.
    State worst = Acceptable;
    for (QValidator* v : list_) worst = std::min(worst, v->validate(input, pos));
    return worst;
  }

 private:
  std::vector<QValidator*> list_;
};

}  // namespace

std::string toString(AppFieldOrientation o) {
  return o == AppFieldOrientation::vertical ? "AppFieldOrientation.vertical" : "AppFieldOrientation.horizontal";
}

// --- field -----------------------------------------------------------------------------------------

AppField::AppField(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  const ThemeData& t = AppTheme::of(parent);
  label_ =
      textLabel(config_.label, t.textTheme.labelLarge, t.textTheme.labelLarge.color.value_or(t.scheme.onSurface), this);
  if (config_.description) {
    description_ = textLabel(*config_.description, t.textTheme.bodySmall, t.scheme.onSurfaceVariantOr(), this);
  }
  if (config_.error) {
    error_ = new QLabel(this);
    setAccessibleRole(error_, QAccessible::AlertMessage);
    error_->setWordWrap(true);
    error_->setText(QString::fromStdString(*config_.error));
    error_->setFont(fontOf(t.textTheme.bodyMedium));
    QPalette ep = error_->palette();
    ep.setColor(QPalette::WindowText, qc(t.scheme.error));
    error_->setPalette(ep);
    error_->setAccessibleName(QString::fromStdString(*config_.error));
  }
  if (config_.child != nullptr) config_.child->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag a parent layout would go by sizeHint, whose height is worked out for a width
  // of 320 and is wrong for wrapped text at other widths.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The cast relies on arrange writing members and moving widgets only when apply is set.
int AppField::heightForWidth(int width) const { return const_cast<AppField*>(this)->arrange(width, false); }

QSize AppField::sizeHint() const { return {320, heightForWidth(320)}; }

void AppField::resizeEvent(QResizeEvent*) { arrange(width(), true); }

void AppField::showEvent(QShowEvent*) {
  // The error is a live region: it is announced when it first shows.
  if (error_ != nullptr && !announced_) {
    // The flag stays set, so hiding the field and showing it again does not repeat the
    // announcement.
    announced_ = true;
    announce(error_);
  }
}

// Puts text and child side by side only in a horizontal field at least kSideBySideWidth wide; a
// narrower one falls back to stacking them. The error takes the full width below in both forms.
// The result is the total height.
int AppField::arrange(int width, bool apply) {
  const bool side = config_.orientation == AppFieldOrientation::horizontal && width >= kSideBySideWidth;
  if (apply) sideBySide_ = side;
  // Half of what the gap of 16 leaves: a width of 416 gives 200 to the text and 200 to the child.
  const int blockW = side ? std::max(0, (width - 16) / 2) : width;
  const int labelH = label_->heightForWidth(blockW);
  const int descH = description_ != nullptr ? description_->heightForWidth(blockW) : 0;
  const int block = labelH + (description_ != nullptr ? 2 + descH : 0);
  QWidget* child = config_.child;
  int y = 0;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  auto put = [&](QWidget* w, QRect r) {
    // QRect's right is the last column inside, hence the - 1. In a width of 320, a rectangle at 0
    // that is 100 wide ends at 99 and mirrors to 220.
    if (apply && w != nullptr) w->setGeometry(rtl ? QRect(width - r.right() - 1, r.top(), r.width(), r.height()) : r);
  };
  if (side) {
    const int areaW = width - 16 - blockW;
    const QSize hint = child != nullptr ? child->sizeHint() : QSize();
    // The child keeps its natural width up to its share and sits at the end edge. Text and child
    // are both centred on the taller of the two.
    const int childW = std::min(hint.width(), areaW);
    const int childH = heightAt(child, childW);
    const int rowH = std::max(block, childH);
    const int by = (rowH - block) / 2;
    put(label_, QRect(0, by, blockW, labelH));
    if (description_ != nullptr) put(description_, QRect(0, by + labelH + 2, blockW, descH));
    put(child, QRect(width - childW, (rowH - childH) / 2, childW, childH));
    y = rowH;
  } else {
    put(label_, QRect(0, 0, width, labelH));
    if (description_ != nullptr) put(description_, QRect(0, labelH + 2, width, descH));
    y = block + 8;
    const int childH = heightAt(child, width);
    put(child, QRect(0, y, width, childH));
    y += childH;
  }
  if (error_ != nullptr) {
    y += 8;
    const int errH = error_->heightForWidth(width);
    put(error_, QRect(0, y, width, errH));
    y += errH;
  }
  return y;
}

// The stretch at the end takes the spare height, so fields with a preferred height keep it and
// stay at the top.
AppFieldGroup::AppFieldGroup(std::vector<QWidget*> children, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(24);
  for (QWidget* c : children) layout->addWidget(c);
  layout->addStretch(0);
}

// --- controller --------------------------------------------------------------------------------

void TextEditingController::setText(std::string text) {
  // Equal text returns early, which keeps the selection and ends the round when a field and its
  // controller pass the same text to each other.
  if (text == text_) return;
  text_ = std::move(text);
  // Positions count UTF-16 units, as QLineEdit does, and not the bytes of the string: "é1" is 3
  // bytes long but puts the caret at 2.
  const int size = static_cast<int>(QString::fromStdString(text_).size());
  selectionStart_ = selectionEnd_ = size;
  notify();
}

// Equal start and end stand for a plain caret. Listeners hear only of a real change.
void TextEditingController::setSelection(int start, int end) {
  if (start == selectionStart_ && end == selectionEnd_) return;
  selectionStart_ = start;
  selectionEnd_ = end;
  notify();
}

// Ids count up and are not handed out again, so removing an old id cannot hit a newer listener.
int TextEditingController::addListener(Listener listener) {
  const int id = next_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void TextEditingController::removeListener(int id) noexcept { listeners_.erase(id); }

void TextEditingController::notify() {
  // Runs over a copy, because a listener may add or remove listeners and that would disturb the
  // loop. Such changes take effect from the next notify.
  const auto copy = listeners_;
  for (const auto& [id, l] : copy) l();
}

// --- text field ------------------------------------------------------------------------------------

struct AppTextField::Metrics {
  // The sizes for one layout pass. startW and endW stay 0 when the box has no such slot, and boxH
  // is the box alone, without a label above or an error below.
  bool compact = false;
  bool single = true;
  bool startInside = false;
  int startW = 0;
  Insets padding;
  int endW = 0;
  int boxH = 0;
};

// The decorated input: fill, outline, the start and end slots around the editor.
class FieldBox final : public QWidget {
 public:
  explicit FieldBox(AppTextField* field) : QWidget(field), field_(field) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    const auto m = field_->metrics();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = field_->outlineRadius();
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius, radius);
    if (t.input && t.input->filled && t.input->fillColor) p.fillPath(path, qc(*t.input->fillColor));
    if (auto side = field_->outline(); side && side->width > 0) {
      QPainterPath edge;
      // A pen paints half its width on each side of the path. Pulling the path in by that half
      // keeps the line inside the widget: a line of 1 on a radius of 6 runs 0.5 inside with a
      // radius of 5.5.
      const double in = side->width / 2;
      edge.addRoundedRect(QRectF(rect()).adjusted(in, in, -in, -in), radius - in, radius - in);
      p.setPen(QPen(qc(side->color), side->width));
      p.drawPath(edge);
    }
    const Argb muted = field_->mutedColor();
    const auto& c = field_->config_;
    // The label is painted only when no leading widget fills the slot; arrange places that widget.
    if (m.startInside && c.leading == nullptr && c.label) {
      p.setFont(fontOf(AppTheme::propertyLabelStyle(t)));
      p.setPen(qc(muted));
      p.drawText(startRect(m), Qt::AlignCenter, QString::fromStdString(*c.label));
    }
    if (c.suffix) {
      TextStyle style = AppTheme::inputTextStyle(t);
      p.setFont(fontOf(style));
      p.setPen(qc(muted));
      p.drawText(endRect(m), Qt::AlignCenter, QString::fromStdString(*c.suffix));
    }
  }
  void resizeEvent(QResizeEvent*) override { arrange(); }
  // A press on the box around the editor (its label, unit or padding) edits the field, as a press
  // on the text does.
  void mousePressEvent(QMouseEvent* event) override {
    QWidget* input = field_->input();
    // An editor that is disabled or takes no focus leaves the press to the base class.
    if (input != nullptr && input->isEnabled() && input->focusPolicy() != Qt::NoFocus) {
      input->setFocus(Qt::MouseFocusReason);
      event->accept();
      return;
    }
    QWidget::mousePressEvent(event);
  }

 public:
  QRect startRect(const AppTextField::Metrics& m) const {
    if (!m.startInside) return {};
    // In a multi-line box the slot stays at the top, at most 24 high, instead of spanning all
    // lines.
    const int h = m.single ? height() : std::min(height(), 24);
    return mirrored(QRect(0, m.single ? 0 : 0, m.startW, h));
  }
  QRect endRect(const AppTextField::Metrics& m) const {
    if (m.endW == 0) return {};
    const int h = m.single ? height() : std::min(height(), 24);
    return mirrored(QRect(width() - m.endW, 0, m.endW, h));
  }
  // Places the leading widget and the editor. Label and suffix are painted, so they only claim
  // width here. AppTextField::arrange also calls this directly, because the slots can change while
  // the box keeps its size and gets no resizeEvent.
  void arrange() {
    const auto m = field_->metrics();
    const auto& c = field_->config_;
    if (m.startInside && c.leading != nullptr) {
      const QRect r = startRect(m);
      const QSize hint = c.leading->sizeHint();
      const int h = std::min(r.height(), std::max(hint.height(), 1));
      c.leading->setGeometry(r.left(), r.top() + (r.height() - h) / 2, r.width(), h);
    }
    // With a start slot of 24, padding of 8 on both sides and an end slot of 32, a box 160 wide
    // leaves the editor 160 - 32 - 40 = 88.
    const int left = m.startW + static_cast<int>(m.padding.left);
    const int right = m.endW + static_cast<int>(m.padding.right);
    const QRect editor(left, static_cast<int>(m.padding.top), std::max(0, width() - left - right),
                       std::max(0, height() - static_cast<int>(m.padding.top + m.padding.bottom)));
    if (QWidget* input = field_->input()) input->setGeometry(mirrored(editor));
  }

 private:
  QRect mirrored(QRect r) const {
    if (layoutDirection() != Qt::RightToLeft) return r;
    return {width() - r.right() - 1, r.top(), r.width(), r.height()};
  }
  // Not owned: the box lives below this field in the widget tree.
  AppTextField* field_;
};

// Builds the box, one of two editors and the link to the controller. The box comes first, because
// the editor is its child and the editor's palette starts from the box's. The first sync comes
// last, once the editor and the listener are in place.
AppTextField::AppTextField(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setAttribute(Qt::WA_Hover);
  const ThemeData& t = AppTheme::of(parent);
  const bool isCompact = AppTheme::isCompactInspector(t);
  boxWidget_ = new FieldBox(this);
  TextStyle style = AppTheme::inputTextStyle(t).withColor(textColor());
  if (!isCompact) style.letterSpacing = 0;
  QWidget* input = nullptr;
  if (config_.maxLines == 1) {
    line_ = new QLineEdit(boxWidget_);
    line_->setFrame(false);
    line_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    // The formatters move into the validator, so config_ no longer holds them afterwards.
    if (!config_.inputFormatters.empty())
      line_->setValidator(new ChainValidator(std::move(config_.inputFormatters), line_));
    line_->setReadOnly(config_.readOnly);
    // textEdited fires only for the user's edits. syncing_ holds back the field's own listener,
    // because setText puts the controller's selection at the end: typing b into "ac" would throw
    // the caret from 2 to 3. onChanged runs with the flag cleared, so text that a handler sets on
    // the controller reaches the editor.
    connect(line_, &QLineEdit::textEdited, this, [this](const QString& text) {
      syncing_ = true;
      config_.controller->setText(text.toStdString());
      syncing_ = false;
      if (config_.onChanged) config_.onChanged(text.toStdString());
    });
    // With a validator set, Qt emits this only for acceptable text. Completion is reported before
    // submission.
    connect(line_, &QLineEdit::returnPressed, this, [this] {
      if (config_.onEditingComplete) config_.onEditingComplete();
      if (config_.onSubmitted) config_.onSubmitted(line_->text().toStdString());
    });
    // Passes the selection on to the controller; with nothing selected, both ends are the cursor
    // position. The check skips signals that syncFromController itself causes.
    connect(line_, &QLineEdit::selectionChanged, this, [this] {
      if (syncing_) return;
      syncing_ = true;
      const int start = line_->hasSelectedText() ? line_->selectionStart() : line_->cursorPosition();
      config_.controller->setSelection(start, line_->hasSelectedText() ? line_->selectionEnd() : start);
      syncing_ = false;
    });
    input = line_;
  } else {
    plain_ = new QPlainTextEdit(boxWidget_);
    plain_->setFrameShape(QFrame::NoFrame);
    plain_->setReadOnly(config_.readOnly);
    plain_->viewport()->setAutoFillBackground(false);
    // Unlike textEdited, textChanged also fires when the program sets the text. Without the check,
    // a sync from the controller would be reported through onChanged as if the user had typed.
    connect(plain_, &QPlainTextEdit::textChanged, this, [this] {
      if (syncing_) return;
      syncing_ = true;
      const std::string text = plain_->toPlainText().toStdString();
      config_.controller->setText(text);
      syncing_ = false;
      if (config_.onChanged) config_.onChanged(text);
    });
    input = plain_;
  }
  input->setFont(fontOf(style));
  applyInputPalette();
  input->setAutoFillBackground(false);
  input->setEnabled(config_.enabled);
  input->setFocusPolicy(config_.canRequestFocus ? Qt::StrongFocus : Qt::NoFocus);
  // The hints guide input methods such as an on-screen keyboard. They do not check the text; that
  // is the validator's part.
  const TextInputType type =
      config_.keyboardType.value_or(config_.maxLines == 1 ? TextInputType::text : TextInputType::multiline);
  switch (type) {
    case TextInputType::number:
      input->setInputMethodHints(Qt::ImhDigitsOnly);
      break;
    case TextInputType::signedDecimal:
      input->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
      break;
    case TextInputType::multiline:
      input->setInputMethodHints(Qt::ImhMultiLine);
      break;
    case TextInputType::text:
      break;
  }
  input->installEventFilter(this);
  // One node for the whole field: its label and unit.
  std::string name = config_.label.value_or("");
  if (config_.suffix) name += (name.empty() ? "" : " ") + *config_.suffix;
  setAccessibleName(QString::fromStdString(name));
  input->setAccessibleName(QString::fromStdString(name));

  // A label above takes one of two forms: a property group that holds the box as its content or,
  // in the compact theme, a bare line that the leading widget fills or paintEvent draws. Without
  // one, the leading widget goes into the box's start slot.
  if (labelShownAbove()) {
    if (!isCompact) {
      AppPropertyGroup::Config group;
      group.title = config_.label.value_or("");
      group.titleControl = config_.leading;
      group.padContent = true;
      group.child = boxWidget_;
      header_ = new AppPropertyGroup(std::move(group), this);
    } else if (config_.leading != nullptr) {
      config_.leading->setParent(this);
    }
  } else if (config_.leading != nullptr) {
    config_.leading->setParent(boxWidget_);
  }
  if (config_.errorText) makeErrorLabel();
  // A press outside is delivered to some other widget, so it takes a filter on the application to
  // see it.
  if (config_.onTapOutside) qApp->installEventFilter(this);
  listener_ = config_.controller->addListener([this] { syncFromController(); });
  controllerAlive_ = config_.controller->lifetime();
  syncFromController();
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

AppTextField::~AppTextField() {
  // The controller may be gone before the field. The expired token then keeps this from calling a
  // dead object.
  if (config_.controller != nullptr && !controllerAlive_.expired()) config_.controller->removeListener(listener_);
}

// Sets all three colour groups, so a disabled editor shows this text colour and not one of Qt's
// own. The transparent base lets the fill that FieldBox paints show through. The editor must exist
// before this runs.
void AppTextField::applyInputPalette() {
  const ThemeData& t = AppTheme::of(this);
  QPalette palette = boxWidget_->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Text, qc(textColor()));
    palette.setColor(group, QPalette::Base, Qt::transparent);
  }
  if (t.textSelection) palette.setColor(QPalette::Highlight, qc(t.textSelection->selection));
  input()->setPalette(palette);
}

// Creates the label without showing it. One made in the constructor appears together with the
// field; one made later has to be shown by setErrorText.
void AppTextField::makeErrorLabel() {
  const ThemeData& t = AppTheme::of(this);
  const TextStyle err = t.input && t.input->errorStyle ? *t.input->errorStyle : t.textTheme.bodySmall;
  error_ = new QLabel(QString::fromStdString(config_.errorText.value_or("")), this);
  error_->setWordWrap(true);
  error_->setFont(fontOf(err));
  QPalette ep = error_->palette();
  ep.setColor(QPalette::WindowText, qc(t.scheme.error));
  error_->setPalette(ep);
}

void AppTextField::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The theme in force depends on where the field sits, so a new parent can change the colours
  // just as a new palette can.
  if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ParentChange) return;
  applyInputPalette();
  if (error_ != nullptr) {
    QPalette ep = error_->palette();
    ep.setColor(QPalette::WindowText, qc(AppTheme::of(this).scheme.error));
    error_->setPalette(ep);
  }
  boxWidget_->update();
}

void AppTextField::setErrorText(std::optional<std::string> errorText) {
  if (errorText == config_.errorText) return;
  config_.errorText = std::move(errorText);
  if (!config_.errorText) {
    delete error_;
    error_ = nullptr;
  } else if (error_ != nullptr) {
    error_->setText(QString::fromStdString(*config_.errorText));
  } else {
    makeErrorLabel();
    // A child made while its parent is already on screen stays hidden until it is shown
    // explicitly.
    if (isVisible()) error_->show();
  }
  // The height changes with the error line; the outline takes the error colour.
  updateGeometry();
  // Done directly, because the field may keep its size and would then get no resizeEvent.
  arrange(width(), true);
  boxWidget_->update();
}

void AppTextField::setInputEnabled(bool enabled) {
  if (enabled == config_.enabled) return;
  // Set before the palette is applied, because textColor reads it.
  config_.enabled = enabled;
  applyInputPalette();
  input()->setEnabled(enabled);
  boxWidget_->update();
  update();
}

void AppTextField::setReadOnly(bool readOnly) {
  config_.readOnly = readOnly;
  if (line_ != nullptr) line_->setReadOnly(readOnly);
  if (plain_ != nullptr) plain_->setReadOnly(readOnly);
}

void AppTextField::setFocusable(bool canRequestFocus) {
  config_.canRequestFocus = canRequestFocus;
  input()->setFocusPolicy(canRequestFocus ? Qt::StrongFocus : Qt::NoFocus);
}

// Only one of the two editors exists, chosen by maxLines in the constructor. The result is null
// until it has been made.
QWidget* AppTextField::input() const noexcept {
  if (line_ != nullptr) return line_;
  return plain_;
}

bool AppTextField::compact() const { return AppTheme::isCompactInspector(AppTheme::of(this)); }

bool AppTextField::labelShownAbove() const noexcept {
  // The setting alone is not enough: without a label or a leading widget there is nothing to put
  // above.
  return config_.labelAbove && (config_.label.has_value() || config_.leading != nullptr);
}

Insets AppTextField::contentPadding() const { return metrics().padding; }

Argb AppTextField::textColor() const {
  const ThemeData& t = AppTheme::of(this);
  return config_.enabled ? t.scheme.onSurface : atAlpha(t.scheme.onSurface, 0.38);
}

Argb AppTextField::mutedColor() const {
  const ThemeData& t = AppTheme::of(this);
  return config_.enabled ? t.scheme.onSurfaceVariantOr() : atAlpha(t.scheme.onSurface, 0.38);
}

namespace {
// True when the theme's enabled border has a side. outlineRadius then uses fixed radii, and
// outline uses lines of width 1 for the error and resting states.
bool ownsOutlines(const ThemeData& t) { return t.input && t.input->enabledBorder && t.input->enabledBorder->side; }
}  // namespace

double AppTextField::outlineRadius() const {
  const ThemeData& t = AppTheme::of(this);
  if (ownsOutlines(t)) return compact() ? 5 : 6;
  return t.input && t.input->enabledBorder ? t.input->enabledBorder->radius : 6;
}

// Picks the border by rank: disabled, then error, then focus, then resting, so a focused field
// with an error still shows the error. Hover changes the colour only in the resting state and only
// where ownsOutlines holds. An empty result means no outline is painted.
std::optional<BorderSide> AppTextField::outline() const {
  const ThemeData& t = AppTheme::of(this);
  if (!t.input) return std::nullopt;
  const InputDecorationTheme& in = *t.input;
  auto sideOf = [](const std::optional<InputBorder>& b) -> std::optional<BorderSide> {
    return b ? b->side : std::nullopt;
  };
  const bool own = ownsOutlines(t);
  const bool focused = input() != nullptr && input()->hasFocus();
  if (!config_.enabled) return sideOf(in.disabledBorder ? in.disabledBorder : in.border);
  if (config_.errorText) {
    if (own) return BorderSide{t.scheme.error, 1};
    return sideOf(focused ? in.focusedErrorBorder : in.errorBorder);
  }
  if (focused) return sideOf(in.focusedBorder);
  if (own) return BorderSide{hovered_ ? t.scheme.outline : in.enabledBorder->side->color, 1};
  return sideOf(in.enabledBorder);
}

// Works out the slots, padding and height in one place, so measuring, placing and painting agree
// on them.
AppTextField::Metrics AppTextField::metrics() const {
  const ThemeData& t = AppTheme::of(this);
  Metrics m;
  m.compact = AppTheme::isCompactInspector(t);
  m.single = config_.maxLines == 1;
  m.startInside = !labelShownAbove() && (config_.leading != nullptr || config_.label.has_value());
  if (m.startInside) {
    if (config_.leading != nullptr) {
      m.startW = std::max(24, config_.leading->sizeHint().width());
    } else {
      const QString label = QString::fromStdString(*config_.label);
      const int natural = QFontMetrics(fontOf(AppTheme::propertyLabelStyle(t))).horizontalAdvance(label);
      // In the compact theme a label of one letter gets a fixed slot of 24. Other text gets 8 on
      // each side but at least 24 in all, so a label 30 wide gives 46.
      m.startW = m.compact && label.size() == 1 ? 24 : std::max(24, natural + 16);
    }
  }
  if (m.compact && m.single) {
    // A side that has a slot needs no padding, because the slot already sets its content apart
    // from the text.
    m.padding = Insets{m.startInside ? 0.0 : 8.0, 4, config_.suffix ? 0.0 : 8.0, 4};
  } else {
    m.padding = t.input && t.input->contentPadding ? *t.input->contentPadding : Insets{8, 3, 8, 3};
  }
  if (config_.suffix) {
    const int natural =
        QFontMetrics(fontOf(AppTheme::inputTextStyle(t))).horizontalAdvance(QString::fromStdString(*config_.suffix));
    const int side = m.compact ? 4 : 8;
    // A suffix 14 wide gets 14 + 8 = 22 in the compact theme and 14 + 16 = 30 otherwise.
    m.endW = std::max(m.compact ? 16 : 24, natural + 2 * side);
  }
  const int line = QFontMetrics(input() != nullptr ? input()->font() : fontOf(AppTheme::inputTextStyle(t))).height();
  // A multi-line box takes its height from minLines, or 3 rows without it; maxLines only tells
  // single from multi-line. With a line of 17 and padding of 3 above and below, 3 rows give 57.
  // Longer text scrolls inside the editor.
  const int rows = m.single ? 1 : std::max(1, config_.minLines.value_or(3));
  const int minH = t.input && t.input->minHeight ? static_cast<int>(*t.input->minHeight) : 24;
  m.boxH = std::max({minH, 24, line * rows + static_cast<int>(m.padding.top + m.padding.bottom)});
  return m;
}

int AppTextField::heightForWidth(int width) const { return const_cast<AppTextField*>(this)->arrange(width, false); }

QSize AppTextField::sizeHint() const { return {160, heightForWidth(160)}; }

void AppTextField::resizeEvent(QResizeEvent*) { arrange(width(), true); }

// With a property group as header, the group takes the top; otherwise an optional header line and
// the box are stacked here. The error follows below in both cases. Members change only when apply
// is set, which heightForWidth relies on for its cast.
int AppTextField::arrange(int width, bool apply) {
  const Metrics m = metrics();
  int y = 0;
  if (apply) headerRect_ = {};
  if (labelShownAbove() && header_ != nullptr) {
    // The group holds the box as its content.
    const int h = heightAt(header_, width);
    if (apply) {
      header_->setGeometry(0, 0, width, h);
      // The box is a child of the group here, so its position is shifted into the field's
      // coordinates.
      box_ = boxWidget_->geometry().translated(header_->pos());
    }
    y = h;
  } else {
    if (labelShownAbove()) {
      const int headerH =
          std::max(16, config_.leading != nullptr
                           ? config_.leading->sizeHint().height()
                           : QFontMetrics(fontOf(AppTheme::propertyLabelStyle(AppTheme::of(this)))).height());
      if (apply) {
        // This rectangle is also paintEvent's cue: while it is empty, no label is painted above
        // the box.
        headerRect_ = QRect(0, 0, width, headerH);
        if (config_.leading != nullptr) config_.leading->setGeometry(headerRect_);
      }
      y = headerH + 4;
    }
    if (apply) {
      boxWidget_->setGeometry(0, y, width, m.boxH);
      box_ = boxWidget_->geometry();
    }
    y += m.boxH;
  }
  if (apply) {
    // Both slots are derived from the box's current size, so they are read after it has its
    // geometry.
    start_ = boxWidget_->startRect(m).translated(box_.topLeft());
    end_ = boxWidget_->endRect(m).translated(box_.topLeft());
    boxWidget_->arrange();
  }
  if (error_ != nullptr) {
    y += 4;
    const int lineH = error_->fontMetrics().height();
    // The error takes two lines at most, so a long message is cut off rather than stretching the
    // form.
    const int h = std::min(error_->heightForWidth(width), 2 * lineH);
    if (apply) error_->setGeometry(0, y, width, h);
    y += h;
  }
  return y;
}

void AppTextField::paintEvent(QPaintEvent*) {
  // Only the compact form paints its label here, and a leading widget takes the label's place.
  if (headerRect_.isEmpty() || config_.leading != nullptr) return;
  const ThemeData& t = AppTheme::of(this);
  QPainter p(this);
  p.setFont(fontOf(AppTheme::propertyLabelStyle(t)));
  p.setPen(qc(mutedColor()));
  p.drawText(headerRect_, Qt::AlignLeading | Qt::AlignVCenter, QString::fromStdString(config_.label.value_or("")));
}

// Brings the controller's state into the editor. The flag covers the whole pass, so signals sent
// while text and selection are half applied do not travel back to the controller.
void AppTextField::syncFromController() {
  if (syncing_ || config_.controller == nullptr) return;
  syncing_ = true;
  const QString text = QString::fromStdString(config_.controller->text());
  if (line_ != nullptr) {
    // QLineEdit::setText moves the cursor and clears the undo history, so equal text is left
    // alone.
    if (line_->text() != text) line_->setText(text);
    const int s = config_.controller->selectionStart();
    const int e = config_.controller->selectionEnd();
    if (s != e) {
      // QLineEdit wants a start and a length: a selection from 2 to 5 becomes 2 and 3.
      line_->setSelection(s, e - s);
    } else {
      line_->setCursorPosition(s);
    }
  } else if (plain_ != nullptr && plain_->toPlainText() != text) {
    // Only the text is carried over; the controller's selection is not applied to a multi-line
    // editor.
    plain_->setPlainText(text);
  }
  syncing_ = false;
}

void AppTextField::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  boxWidget_->update();
  QWidget::enterEvent(event);
}

void AppTextField::leaveEvent(QEvent* event) {
  hovered_ = false;
  boxWidget_->update();
  QWidget::leaveEvent(event);
}

// Watches without consuming: the result is false, so the editor and the pressed widget still get
// their events. A focus change repaints the box, because its outline depends on the focus.
bool AppTextField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input() && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    // A press elsewhere takes the focus before the press itself is seen here.
    lostFocusToPress_ =
        event->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason;
    boxWidget_->update();
  }
  if (event->type() == QEvent::MouseButtonPress && config_.onTapOutside && input() != nullptr &&
      (input()->hasFocus() || lostFocusToPress_)) {
    // Cleared here so that one loss of focus answers for one press.
    lostFocusToPress_ = false;
    const QPointF global = static_cast<QMouseEvent*>(event)->globalPosition();
    // The press may belong to any widget, so both sides are compared in global coordinates. The
    // rectangle covers the whole field, so its label and error line do not count as outside.
    if (!QRect(mapToGlobal(QPoint(0, 0)), size()).contains(global.toPoint())) config_.onTapOutside(global);
  }
  return false;
}

// --- items -----------------------------------------------------------------------------------------

AppItem::AppItem(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  setAttribute(Qt::WA_Hover);
  // AppItemGroup lays out its rows with this same height of 32.
  setFixedHeight(32);
  if (config_.leading != nullptr) config_.leading->setParent(this);
  for (QWidget* w : config_.trailing) w->setParent(this);
  setAccessibleSelected(this, config_.selected);
  setAccessibleName(QString::fromStdString(config_.title));
}

QSize AppItem::sizeHint() const { return {200, 32}; }

Argb AppItem::background() const {
  return config_.selected ? atAlpha(AppTheme::of(this).scheme.onSurface, 0.05) : kTransparent;
}

// Leading goes in from the start and trailing from the end backwards, so the last one is nearest
// the edge, and the title gets the rest. At width 200, with a leading widget 16 wide and one
// trailing widget 24 wide, the title runs from 32 to 160.
void AppItem::resizeEvent(QResizeEvent*) {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  auto put = [&](QWidget* w, int x, int wd) {
    const int h = std::min(height(), w->sizeHint().height());
    w->setGeometry(rtl ? width() - x - wd : x, (height() - h) / 2, wd, h);
  };
  int x = 8;
  if (config_.leading != nullptr) {
    const int w = config_.leading->sizeHint().width();
    put(config_.leading, x, w);
    x += w + 8;
  }
  int end = width() - 8;
  for (auto it = config_.trailing.rbegin(); it != config_.trailing.rend(); ++it) {
    const int w = (*it)->sizeHint().width();
    end -= w;
    put(*it, end, w);
    if (std::next(it) != config_.trailing.rend()) end -= 0;
  }
  if (!config_.trailing.empty()) end -= 8;
  titleRect_ = QRect(x, 0, std::max(0, end - x), height());
  // The title is painted and not placed through put, so it has to be mirrored here.
  if (rtl) titleRect_ = QRect(width() - titleRect_.right() - 1, 0, titleRect_.width(), height());
}

void AppItem::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  if (alphaOf(background()) != 0) p.fillPath(path, qc(background()));
  // Hover is painted over the selection fill, so a selected row still reacts to the mouse.
  if (hovered_) p.fillPath(path, qc(AppTheme::itemHoverColor(t, config_.selected)));
  const QFont font = fontOf(t.textTheme.labelLarge);
  p.setFont(font);
  p.setPen(qc(t.textTheme.labelLarge.color.value_or(t.scheme.onSurface)));
  p.drawText(titleRect_, Qt::AlignLeading | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(QString::fromStdString(config_.title), Qt::ElideRight, titleRect_.width()));
}

void AppItem::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void AppItem::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

// A release outside the row is ignored, so moving off before letting go cancels the tap.
void AppItem::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && config_.onTap)
    config_.onTap();
}

AppItemGroup::AppItemGroup(std::vector<AppItem*> children, QWidget* parent)
    : QWidget(parent), children_(std::move(children)) {
  for (AppItem* c : children_) c->setParent(this);
  // Fixed from the children given here: 3 items need 3 * 32 + 2 = 98.
  setFixedHeight(sizeHint().height());
}

QSize AppItemGroup::sizeHint() const {
  const int n = static_cast<int>(children_.size());
  return {200, n == 0 ? 0 : n * 32 + (n - 1)};
}

void AppItemGroup::resizeEvent(QResizeEvent*) {
  int y = 0;
  for (AppItem* c : children_) {
    c->setGeometry(0, y, width(), 32);
    // The item's height of 32 plus the gap of 1 that sizeHint counts.
    y += 33;
  }
}

// --- property layout -------------------------------------------------------------------------

AppPropertySection::AppPropertySection(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  if (config_.child != nullptr) config_.child->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

Insets AppPropertySection::padding() const {
  Insets pad = AppTheme::propertySectionPadding(AppTheme::of(this));
  if (config_.bottomPadding) pad.bottom = *config_.bottomPadding;
  return pad;
}

// Measures the child at the width that resizeEvent will give it, so wrapped text gets enough
// height.
int AppPropertySection::heightForWidth(int width) const {
  const Insets pad = padding();
  return static_cast<int>(pad.top + pad.bottom) +
         heightAt(config_.child, width - static_cast<int>(pad.left + pad.right));
}

QSize AppPropertySection::sizeHint() const { return {240, heightForWidth(240)}; }

void AppPropertySection::resizeEvent(QResizeEvent*) {
  if (config_.child == nullptr) return;
  const Insets pad = padding();
  const int w = std::max(0, width() - static_cast<int>(pad.left + pad.right));
  // Right to left swaps the side paddings, so the right one becomes the offset.
  config_.child->setGeometry(static_cast<int>(layoutDirection() == Qt::RightToLeft ? pad.right : pad.left),
                             static_cast<int>(pad.top), w,
                             std::max(0, height() - static_cast<int>(pad.top + pad.bottom)));
}

bool AppPropertySection::event(QEvent* event) {
  // A child's new size hint does not resize the section by itself. updateGeometry tells the
  // parent, and the direct call places the child again in case the size stays the same.
  // resizeEvent does not use its argument, so null will do.
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    resizeEvent(nullptr);
  }
  return QWidget::event(event);
}

void AppPropertySection::paintEvent(QPaintEvent*) {
  const ThemeData& t = AppTheme::of(this);
  if (!AppTheme::isCompactInspector(t)) return;
  QPainter p(this);
  // The divider takes the last row of pixels inside the section, so it needs no height of its own.
  p.fillRect(QRect(0, height() - 1, width(), 1), qc(t.dividerColor));
}

AppPropertyGroup::AppPropertyGroup(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  for (QWidget* w : config_.actions) w->setParent(this);
  if (config_.titleControl != nullptr) config_.titleControl->setParent(this);
  if (config_.child != nullptr) config_.child->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The header starts at 40 in the compact theme or 28 otherwise and grows to its tallest control.
int AppPropertyGroup::headerHeight() const {
  const bool c = AppTheme::isCompactInspector(AppTheme::of(this));
  int h = c ? 40 : 28;
  if (config_.titleControl != nullptr) h = std::max(h, config_.titleControl->sizeHint().height());
  for (QWidget* a : config_.actions) h = std::max(h, a->sizeHint().height());
  return h;
}

// The space above and below the child. padContent matters only in the compact theme; otherwise the
// row gap goes above and nothing below.
std::pair<int, int> AppPropertyGroup::contentInsets() const {
  const bool c = AppTheme::isCompactInspector(AppTheme::of(this));
  if (c) return config_.padContent ? std::pair{4, 4} : std::pair{0, 0};
  return {static_cast<int>(AppTheme::propertyRowGap()), 0};
}

int AppPropertyGroup::heightForWidth(int width) const {
  const auto [above, below] = contentInsets();
  return headerHeight() + above + heightAt(config_.child, width) + below;
}

QSize AppPropertyGroup::sizeHint() const { return {240, heightForWidth(240)}; }

bool AppPropertyGroup::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    resizeEvent(nullptr);
  }
  return QWidget::event(event);
}

void AppPropertyGroup::resizeEvent(QResizeEvent*) {
  const bool c = AppTheme::isCompactInspector(AppTheme::of(this));
  const int gap = c ? 4 : 8;
  const int hh = headerHeight();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  auto put = [&](QWidget* w, QRect r) {
    w->setGeometry(rtl ? QRect(width() - r.right() - 1, r.top(), r.width(), r.height()) : r);
  };
  // Actions go in from the end backwards, each followed by a gap, so the title keeps its distance
  // too. At width 240, two actions of 24 with a gap of 8 leave the title 240 - 32 - 32 = 176.
  int end = width();
  for (auto it = config_.actions.rbegin(); it != config_.actions.rend(); ++it) {
    const QSize hint = (*it)->sizeHint();
    end -= hint.width();
    put(*it, QRect(end, (hh - hint.height()) / 2, hint.width(), hint.height()));
    end -= gap;
  }
  titleRect_ = QRect(0, 0, std::max(0, end), hh);
  // The control is placed before titleRect_ is mirrored, because put mirrors by itself and would
  // otherwise do so a second time.
  if (config_.titleControl != nullptr) put(config_.titleControl, titleRect_);
  if (rtl) titleRect_ = QRect(width() - titleRect_.right() - 1, 0, titleRect_.width(), hh);
  const auto [above, below] = contentInsets();
  content_ = QRect(0, hh + above, width(), std::max(0, height() - hh - above - below));
  if (config_.child != nullptr) config_.child->setGeometry(content_);
}

void AppPropertyGroup::paintEvent(QPaintEvent*) {
  if (config_.titleControl != nullptr || config_.title.empty()) return;
  const ThemeData& t = AppTheme::of(this);
  const TextStyle style = AppTheme::propertySectionTitleStyle(t);
  const QFont font = fontOf(style);
  QPainter p(this);
  p.setFont(font);
  p.setPen(qc(style.color.value_or(t.scheme.onSurface)));
  p.drawText(titleRect_, Qt::AlignLeading | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(QString::fromStdString(config_.title), Qt::ElideRight, titleRect_.width()));
}

AppPropertyRow::AppPropertyRow(Config config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
  for (QWidget* w : config_.children) w->setParent(this);
  if (config_.trailing != nullptr) config_.trailing->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The cast relies on arrange changing nothing unless apply is set.
int AppPropertyRow::heightForWidth(int width) const { return const_cast<AppPropertyRow*>(this)->arrange(width, false); }

QSize AppPropertyRow::sizeHint() const { return {240, heightForWidth(240)}; }

void AppPropertyRow::resizeEvent(QResizeEvent*) { arrange(width(), true); }

bool AppPropertyRow::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    arrange(width(), true);
  }
  return QWidget::event(event);
}

// Splits the width evenly between the children after setting aside a trailing slot of 24 and its
// gap of 8. The slot can be reserved while empty, which keeps the columns in line with rows that
// fill it.
int AppPropertyRow::arrange(int width, bool apply) {
  const bool slot = config_.trailing != nullptr || config_.reserveTrailing;
  const int room = width - (slot ? 8 + 24 : 0);
  const int n = static_cast<int>(config_.children.size());
  // At width 240 with a slot and two children, the room is 208 and each child gets (208 - 8) / 2 =
  // 100. Pixels lost to rounding stay unused.
  const int each = n == 0 ? 0 : std::max(0, (room - 8 * (n - 1)) / n);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  auto mirror = [&](QRect r) { return rtl ? QRect(width - r.right() - 1, r.top(), r.width(), r.height()) : r; };
  int inner = 24;
  for (QWidget* c : config_.children) inner = std::max(inner, heightAt(c, each));
  if (config_.trailing != nullptr) inner = std::max(inner, heightAt(config_.trailing, 24));
  if (apply) {
    int x = 0;
    for (QWidget* c : config_.children) {
      // Children share a top edge at 4 and keep their own heights instead of stretching to the
      // tallest.
      c->setGeometry(mirror(QRect(x, 4, each, heightAt(c, each))));
      x += each + 8;
    }
    slot_ = slot ? mirror(QRect(width - 24, 4, 24, config_.trailing != nullptr ? heightAt(config_.trailing, 24) : 24))
                 : QRect();
    if (config_.trailing != nullptr) config_.trailing->setGeometry(slot_);
  }
  // Adds 4 above and 4 below, so a row is at least 32 high even without children.
  return inner + 8;
}

}  // namespace velmor::ui
