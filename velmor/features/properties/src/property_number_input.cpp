/*
 * Edits one number as text and hands it to the owner's onSubmit. Typing marks the text as dirty
 * and invalidates a pending answer; Enter or loss of focus parses the text and submits it, and the
 * answer puts back the configured value, with an error if it was refused. Escape and the start of
 * a scrub throw the typed text away. The shown value comes from config_, so an accepted number
 * shows once setConfig() brings it.
 */
#include <velmor/features/properties/property_number_input.hpp>

#include <cmath>

#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QLineEdit>

#include "property_texts.hpp"
#include "submission.hpp"
#include <velmor/features/properties/property_number_format.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::properties {

// scope_ reads its key from config_, since the parameter has been moved from by then. build() must
// come before apply(), which uses field_ unchecked.
PropertyNumberInput::PropertyNumberInput(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), scope_(config_.operationKey) {
  controller_.setText(displayText());
  build();
  apply();
}

PropertyNumberInput::~PropertyNumberInput() {
  scope_.dispose();
  // The filter goes first, so that a focus loss while the field is deleted cannot reach submit().
  if (field_ != nullptr) field_->input()->removeEventFilter(this);
  delete field_;
}

// A given valueText wins as it stands; otherwise trailing zeros go, so 2.5 with 2 places is
// formatted as 2.50 and shown as 2.5.
std::string PropertyNumberInput::displayText() const {
  if (config_.valueText) return *config_.valueText;
  return detail::format(config_.value, config_.decimalPlaces);
}

QLineEdit* PropertyNumberInput::lineEdit() const noexcept { return field_->lineEdit(); }

int PropertyNumberInput::heightForWidth(int width) const { return field_->heightForWidth(width); }
QSize PropertyNumberInput::sizeHint() const { return field_->sizeHint(); }
void PropertyNumberInput::resizeEvent(QResizeEvent*) { field_->setGeometry(rect()); }

// Gathers what calls for a rebuild when it changes; apply() compares it with shape_ and runs
// build() on a difference.
PropertyNumberInput::Shape PropertyNumberInput::shapeOf(const Config& config) const {
  const bool compact = ui::AppTheme::isCompactInspector(ui::AppTheme::of(this));
  Shape shape;
  shape.scrubs = static_cast<bool>(config.onScrubStart);
  shape.labelAbove = compact && !config.inlineLabel;
  shape.label = config.label;
  shape.unit = config.unit;
  shape.prefix = config.prefix;
  shape.prefixIcon = config.prefixIcon;
  shape.quarterTurns = compact && config.inlineLabel ? config.prefixQuarterTurns : 0;
  return shape;
}

void PropertyNumberInput::build() {
  // Deleting the field loses the focus, so it is noted here and given back to the new input below.
  const bool hadFocus = field_ != nullptr && field_->input()->hasFocus();
  if (field_ != nullptr) {
    field_->input()->removeEventFilter(this);
    delete field_;
    field_ = nullptr;
    scrub_ = nullptr;
  }
  // shape_ must be current before scrubConfig() runs, which reads labelAbove and quarterTurns from
  // it.
  shape_ = shapeOf(config_);
  ui::AppTextField::Config c;
  c.controller = &controller_;
  c.labelAbove = shape_.labelAbove;
  if (shape_.scrubs) {
    scrub_ = new ui::AppScrubLabel(scrubConfig());
    c.leading = scrub_;
  } else {
    c.label = shape_.label;
  }
  c.suffix = shape_.unit;
  c.errorText = detail::inputErrorText(this, error_);
  c.enabled = config_.enabled;
  c.readOnly = config_.busy;
  c.canRequestFocus = config_.enabled && !config_.busy;
  c.keyboardType = ui::TextInputType::signedDecimal;
  c.onChanged = [this](const std::string&) { typed(); };
  c.onSubmitted = [this](const std::string&) { submit(); };
  field_ = new ui::AppTextField(std::move(c), this);
  field_->input()->installEventFilter(this);
  field_->setGeometry(rect());
  field_->show();
  if (hadFocus) field_->input()->setFocus(Qt::OtherFocusReason);
  updateGeometry();
}

void PropertyNumberInput::apply() {
  setObjectName(QString::fromStdString(config_.key));
  if (shapeOf(config_) != shape_) build();
  field_->setErrorText(detail::inputErrorText(this, error_));
  field_->setReadOnly(config_.busy);
  field_->setFocusable(config_.enabled && !config_.busy);
  field_->setInputEnabled(config_.enabled);
  updateGeometry();
  if (scrub_ != nullptr) scrub_->setConfig(scrubConfig());
}

ui::AppScrubLabel::Config PropertyNumberInput::scrubConfig() const {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  ui::AppScrubLabel::Config s;
  s.label = config_.prefix.value_or(config_.label.value_or(""));
  s.icon = config_.prefixIcon;
  s.quarterTurns = shape_.quarterTurns;
  // A busy field refuses a new scrub, but one under way keeps its label enabled: enabled, busy and
  // scrubbing together give true.
  s.enabled = config_.enabled && (!config_.busy || config_.scrubbing);
  if (shape_.labelAbove) {
    s.style = ui::AppTheme::propertySectionTitleStyle(t);
    s.alignment = Qt::AlignLeading | Qt::AlignVCenter;
  } else {
    s.alignment = Qt::AlignCenter;
    // An odd number of quarter turns swaps the insets: 1 gives (0, 8), while 0 and 2 give (8, 0).
    s.padding = shape_.quarterTurns % 2 != 0 ? ui::Insets::symmetric(0, 8) : ui::Insets::symmetric(8, 0);
  }
  // The label may report a cancel after this field is gone.
  QPointer<PropertyNumberInput> self(const_cast<PropertyNumberInput*>(this));
  s.onScrubStart = [self] { return self && self->startScrub(); };
  s.onScrubUpdate = [self](double distance) {
    if (self && self->config_.onScrubUpdate) self->config_.onScrubUpdate(distance);
  };
  s.onScrubEnd = [self] {
    if (self && self->config_.onScrubEnd) self->config_.onScrubEnd();
  };
  s.onScrubCancel = [self] {
    if (self && self->config_.onScrubCancel) self->config_.onScrubCancel();
  };
  return s;
}

void PropertyNumberInput::setConfig(Config config) {
  // The three changes are worked out before config_ is overwritten. Any of them drops the dirty
  // mark and the error; a mere new value leaves typed text standing.
  const bool keyChanged = !(config.operationKey == config_.operationKey);
  const bool disabled = config_.enabled && !config.enabled;
  const bool becameBusy = !config_.busy && config.busy;
  scope_.bind(config.operationKey);
  config_ = std::move(config);
  if (keyChanged || disabled || becameBusy) reset();
  apply();
  if (!dirty_ && controller_.text() != displayText()) controller_.setText(displayText());
}

void PropertyNumberInput::reset() noexcept {
  dirty_ = false;
  error_ = PropertyInputError::none;
}

void PropertyNumberInput::showError(PropertyInputError error) {
  if (error == error_) return;
  error_ = error;
  field_->setErrorText(detail::inputErrorText(this, error_));
  updateGeometry();
}

void PropertyNumberInput::typed() {
  scope_.invalidate();
  dirty_ = true;
  showError(PropertyInputError::none);
}

void PropertyNumberInput::submit() {
  if (!dirty_ || !config_.enabled || config_.busy || !config_.onSubmit) return;
  // 1e999 gives no value and shows the error, while 1e-999 is parsed as 0 and submitted.
  const std::optional<double> value = parseDecimal(controller_.text());
  if (!value || !std::isfinite(*value)) {
    showError(PropertyInputError::invalidValue);
    return;
  }
  // Cleared before the call, so that the focus loss after Enter does not submit the same text
  // again.
  dirty_ = false;
  std::function<bool()> current = scope_.begin();
  QPointer<PropertyNumberInput> self(this);
  detail::awaitAnswer([submit = config_.onSubmit, number = *value] { return submit(number); },
                      [self, current = std::move(current)](bool applied) {
                        // The answer counts only if this field still exists and current() holds;
                        // typed() and restore() invalidate the scope for that reason.
                        if (self && current()) self->answered(applied);
                      })
      .detach();
}

void PropertyNumberInput::answered(bool applied) {
  showError(applied ? PropertyInputError::none : PropertyInputError::notApplied);
  controller_.setText(displayText());
}

void PropertyNumberInput::restore(bool releaseFocus) {
  scope_.invalidate();
  reset();
  field_->setErrorText(std::nullopt);
  updateGeometry();
  controller_.setText(displayText());
  // reset() has cleared dirty_, so the submit() set off by this focus loss returns at once.
  if (releaseFocus) field_->input()->clearFocus();
}

bool PropertyNumberInput::startScrub() {
  // A scrub starts from the shown value: whatever was typed goes, as with Escape.
  restore(false);
  return config_.onScrubStart && config_.onScrubStart();
}

bool PropertyNumberInput::eventFilter(QObject* watched, QEvent* event) {
  if (field_ == nullptr || watched != field_->input()) return false;
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    restore(true);
    return true;
  }
  if (event->type() == QEvent::FocusOut) submit();
  return false;
}

void PropertyNumberInput::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The error was handed over as finished text, so it is read again in the new language.
  if (event->type() == QEvent::LanguageChange && error_ != PropertyInputError::none) {
    field_->setErrorText(detail::inputErrorText(this, error_));
  }
}

}  // namespace velmor::features::properties
