/*
 * Edits a colour as hex text, with a swatch in front that opens a colour picker. Typed text is a
 * draft, marked by dirty_, until Enter or loss of focus sends it; the answer then clears or shows
 * an error and puts the configured text back. Picks from the popover go to the same onSubmit but
 * bypass the draft and its error. scope_ ties a pending answer to the edit that started it, so a
 * late answer cannot overwrite newer typing.
 */
#include <velmor/features/properties/property_color_input.hpp>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include "property_texts.hpp"
#include "submission.hpp"
#include <velmor/features/properties/property_color_picker.hpp>
#include <velmor_ui/popover.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::properties {

// Takes exactly six hex digits of either case, after removing the first # if there is one. For
// #1A2B3C the loop shifts by one digit each round and ends at 0x1A2B3C, that is 1715004. Short
// forms such as #FFF, spaces and a second # give nothing.
std::optional<std::uint32_t> parseHexColor(std::string_view text) {
  std::string digits(text);
  if (const auto mark = digits.find('#'); mark != std::string::npos) digits.erase(mark, 1);
  if (digits.size() != 6) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The square in front of the text: the stored colour, outlined; it opens the picker.
class PropertyColorInput::Swatch final : public QAbstractButton {
 public:
  static constexpr int kSide = 14;
  explicit Swatch(PropertyColorInput* input, QWidget* parent) : QAbstractButton(parent), input_(input) {
    setObjectName("effect-color-swatch");
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
  }
  [[nodiscard]] QSize sizeHint() const override { return {24, 24}; }
  // Centred in the button: at the hinted 24 pixels the 14 pixel square starts at 5.
  [[nodiscard]] QRect square() const { return QRect((width() - kSide) / 2, (height() - kSide) / 2, kSide, kSide); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Moved in by half a pixel so that the one pixel outline falls on whole pixels and stays
    // inside the square.
    path.addRoundedRect(QRectF(square()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    // Alpha is forced to full, so a colour stored as plain RGB does not paint as transparent. Only
    // the disabled state fades it.
    const ui::Argb color = input_->config_.color | 0xFF000000u;
    p.fillPath(path, QColor::fromRgba(isEnabled() ? color : ui::alphaScaled(color, 0.38)));
    p.setPen(QPen(QColor::fromRgba(t.scheme.outline), 1));
    p.drawPath(path);
  }

 private:
  PropertyColorInput* input_;
};

// config is moved into config_ first, and the text controller and the scope then read from
// config_, so config_ must stay declared before them.
PropertyColorInput::PropertyColorInput(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), controller_(config_.text), scope_(config_.operationKey) {
  ui::AppTextField::Config c;
  c.controller = &controller_;
  c.leading = popover_ = makePopover();
  c.enabled = config_.enabled;
  c.onChanged = [this](const std::string&) { typed(); };
  c.onSubmitted = [this](const std::string&) { submit(); };
  field_ = new ui::AppTextField(std::move(c), this);
  // Loss of focus is not among the field's callbacks set here, so eventFilter() watches the input
  // for it.
  field_->input()->installEventFilter(this);
  apply();
}

PropertyColorInput::~PropertyColorInput() {
  scope_.dispose();
  // Removed before the field goes, so that a focus event during teardown cannot call submit().
  field_->input()->removeEventFilter(this);
  // The field points at controller_, a member that dies before the QWidget base deletes its
  // children. Deleting the field here keeps that pointer valid for as long as the field lives.
  delete field_;
}

ui::AppPopover* PropertyColorInput::makePopover() {
  ui::AppPopover::Config c;
  c.builder = [this](QWidget* parent, std::function<void()> toggle) -> QWidget* {
    auto* swatch = new Swatch(this, parent);
    QObject::connect(swatch, &QAbstractButton::clicked, swatch, [toggle = std::move(toggle)] { toggle(); });
    return swatch;
  };
  c.content = [this]() -> QWidget* {
    // The field does not wait for a pick's answer; the picker does, to return to the stored colour.
    auto submitPick = [self = QPointer<PropertyColorInput>(this)](ui::Argb color) -> async::Task<void> {
      return sendColor(self ? self->config_.onSubmit : nullptr, color & 0xFFFFFFu);
    };
    // The panel sits in the window's overlay: it keeps the theme of the field that opened it.
    auto* scope = new ui::ThemeScope([self = QPointer<PropertyColorInput>(this)](
                                         const ui::ThemeData& above) { return self ? ui::AppTheme::of(self) : above; },
                                     nullptr);
    auto* layout = new QVBoxLayout(scope);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* picker = new PropertyColorPicker({config_.color, config_.enabled, std::move(submitPick)}, scope);
    layout->addWidget(picker);
    picker_ = picker;
    return scope;
  };
  // Less 12 of padding on each side this leaves 228, the width the picker asks for.
  c.width = 252;
  c.maxHeight = 320;
  c.radius = 12;
  c.padding = ui::Insets::all(12);
  c.enabled = config_.enabled;
  return new ui::AppPopover(std::move(c));
}

// submit is taken by value, so the coroutine keeps the function alive while it waits, even if the
// input is destroyed. The answer is ignored: the picker returns to the configured colour whether
// or not the pick was applied.
async::Task<void> PropertyColorInput::sendColor(std::function<async::Task<bool>(std::uint32_t)> submit,
                                                std::uint32_t rgb) {
  if (!submit) co_return;
  async::Task<bool> answer = submit(rgb);
  (void)co_await std::move(answer);
}

QLineEdit* PropertyColorInput::lineEdit() const noexcept { return field_->lineEdit(); }
PropertyColorPicker* PropertyColorInput::picker() const noexcept { return picker_; }
QWidget* PropertyColorInput::swatch() const noexcept { return popover_->trigger(); }
int PropertyColorInput::heightForWidth(int width) const { return field_->heightForWidth(width); }
QSize PropertyColorInput::sizeHint() const { return field_->sizeHint(); }
// There is no layout; the field is stretched by hand, and the size hints above are passed through
// from it.
void PropertyColorInput::resizeEvent(QResizeEvent*) { field_->setGeometry(rect()); }

void PropertyColorInput::apply() {
  setObjectName(QString::fromStdString(config_.key));
  field_->setInputEnabled(config_.enabled);
  field_->setErrorText(detail::inputErrorText(this, error_));
  popover_->setEnabledPopover(config_.enabled);
  auto* swatch = popover_->trigger();
  swatch->setEnabled(config_.enabled);
  swatch->setToolTip(detail::textsOf(this).color());
  swatch->update();
  // An open picker gets the new colour and state but keeps its own onChange, which holds the
  // guarded callback made with the popover content.
  if (picker_) picker_->setConfig({config_.color, config_.enabled, picker_->config().onChange});
  updateGeometry();
}

void PropertyColorInput::setConfig(Config config) {
  // Compared before config_ is replaced, since afterwards both keys would be the same.
  const bool keyChanged = !(config.operationKey == config_.operationKey);
  scope_.bind(config.operationKey);
  config_ = std::move(config);
  // A draft belongs to one operation key and to an enabled field. When either ends, the draft and
  // its error are dropped.
  if (keyChanged || !config_.enabled) {
    dirty_ = false;
    error_ = PropertyInputError::none;
  }
  apply();
  // While the user has a draft, a new config leaves the text alone. Otherwise the field follows
  // the configured text.
  if (!dirty_ && controller_.text() != config_.text) controller_.setText(config_.text);
}

void PropertyColorInput::showError(PropertyInputError error) {
  if (error == error_) return;
  error_ = error;
  field_->setErrorText(detail::inputErrorText(this, error_));
  updateGeometry();
}

void PropertyColorInput::typed() {
  // An answer still on its way belongs to the earlier text, so it must not reset what is being
  // typed now.
  scope_.invalidate();
  dirty_ = true;
  showError(PropertyInputError::none);
}

void PropertyColorInput::submit() {
  // Enter and loss of focus both come here. After Enter has sent the value dirty_ is false, so
  // leaving the field does not send it twice.
  if (!dirty_ || !config_.enabled || !config_.onSubmit) return;
  const std::optional<std::uint32_t> rgb = parseHexColor(controller_.text());
  if (!rgb) {
    // dirty_ stays set, so the invalid text remains in place and is checked again at the next
    // submit.
    showError(PropertyInputError::invalidValue);
    return;
  }
  dirty_ = false;
  std::function<bool()> current = scope_.begin();
  // The answer can arrive after the widget is gone, so self is tested before anything else is
  // touched.
  QPointer<PropertyColorInput> self(this);
  detail::awaitAnswer([submit = config_.onSubmit, value = *rgb] { return submit(value); },
                      [self, current = std::move(current)](bool applied) {
                        if (self && current()) self->answered(applied);
                      })
      .detach();
}

void PropertyColorInput::answered(bool applied) {
  showError(applied ? PropertyInputError::none : PropertyInputError::notApplied);
  // Success and refusal both show the configured text. If the config changes later, setConfig()
  // updates the field, as no draft is left.
  controller_.setText(config_.text);
}

bool PropertyColorInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_->input() && event->type() == QEvent::FocusOut) submit();
  // Never consumes the event, so the input still handles its own loss of focus.
  return false;
}

void PropertyColorInput::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The tooltip and the error text are translated strings and must be fetched again.
  if (event->type() == QEvent::LanguageChange) apply();
}

}  // namespace velmor::features::properties
