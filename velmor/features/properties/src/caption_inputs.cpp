/*
 * Implements the caption panel's text field and its colour variant. Typing only marks the field
 * dirty; Enter, a tap outside or the loss of focus leads to submit(), which hands the text to the
 * owner's callback and either accepts it or restores the stored text with an error. dirty_ ties
 * these paths together: it is cleared by the first submit, so the focus loss that follows does not
 * send the text twice. The colour input delegates all of this and adds a swatch that follows the
 * stored colour, not the typed one.
 */
#include "caption_inputs.hpp"

#include <cctype>

#include <QtCore/QEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>

#include "property_texts.hpp"
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

CaptionTextInput::CaptionTextInput(Config config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)), controller_(config_.text) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Layouts ask heightForWidth() only when the policy carries this flag; the height varies as the
  // error text comes and goes.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  ui::AppTextField::Config c;
  c.controller = &controller_;
  c.leading = config_.leading;
  c.minLines = config_.lines;
  c.maxLines = config_.lines;
  c.textInputAction = ui::TextInputAction::done;
  c.onChanged = [this](const std::string&) { typed(); };
  c.onSubmitted = [this](const std::string&) {
    // Submits before giving up the focus. The FocusOut that clearFocus() raises reaches submit()
    // again, but finds dirty_ already false.
    submit();
    if (QWidget* focused = input(); focused != nullptr && focused->hasFocus()) focused->clearFocus();
  };
  c.onTapOutside = [this](QPointF) {
    if (QWidget* focused = input(); focused != nullptr && focused->hasFocus()) focused->clearFocus();
  };
  field_ = new ui::AppTextField(std::move(c), this);
  field_->setObjectName(QString::fromStdString(config_.key));
  // The field has taken the leading view over, so the kept configuration must not go on pointing
  // at it.
  config_.leading = nullptr;
  input()->installEventFilter(this);
}

CaptionTextInput::~CaptionTextInput() {
  *alive_ = false;
  // Without this, a focus loss raised while the field is being deleted would reach eventFilter()
  // and submit from a half-destroyed input.
  if (QWidget* focused = input()) focused->removeEventFilter(this);
  // The field reads the controller while it goes.
  delete field_;
  field_ = nullptr;
}

QWidget* CaptionTextInput::input() const noexcept { return field_ != nullptr ? field_->input() : nullptr; }

std::optional<QString> CaptionTextInput::error() const {
  if (!notApplied_) return std::nullopt;
  return textsOf(this).notApplied();
}

void CaptionTextInput::setConfig(Config config) {
  // Compared before config_ is overwritten. A different context means the cue was read anew, so
  // typed text and error both belong to an outdated state.
  const bool readAnew = !(config.context == config_.context);
  config.leading = nullptr;
  config_ = std::move(config);
  if (readAnew) {
    dirty_ = false;
    showError(false);
  }
  if (!dirty_ && controller_.text() != config_.text) controller_.setText(config_.text);
}

void CaptionTextInput::typed() {
  dirty_ = true;
  if (notApplied_) showError(false);
}

void CaptionTextInput::submit() {
  if (!dirty_ || !config_.onSubmit) return;
  const std::shared_ptr<bool> alive = alive_;
  // A copy, because the callback may lead to setConfig(), which replaces the function in config_
  // while it is still running.
  const std::function<bool(const std::string&)> submitText = config_.onSubmit;
  const bool applied = submitText(controller_.text());
  // The callback may also have led to the deletion of this input. The flag is read through the
  // local pointer, as the members may be gone by now.
  if (!*alive) return;
  dirty_ = false;
  if (applied) {
    showError(false);
    return;
  }
  showError(true);
  // Reads config_ only after the callback, so if the stored text was replaced meanwhile, the newer
  // one is shown.
  controller_.setText(config_.text);
}

void CaptionTextInput::showError(bool notApplied) {
  if (notApplied == notApplied_) return;
  notApplied_ = notApplied;
  field_->setErrorText(notApplied ? std::optional<std::string>(utf8(textsOf(this).notApplied())) : std::nullopt);
  updateGeometry();
}

bool CaptionTextInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input()) {
    // Covers leaving the field by keyboard, by mouse or by clearFocus(); submit() ignores it when
    // nothing was typed.
    if (event->type() == QEvent::FocusOut) submit();
    // A caption's line breaks come from its layout: Enter submits in every field.
    if (event->type() == QEvent::KeyPress && field_->lineEdit() == nullptr) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        submit();
        input()->clearFocus();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

int CaptionTextInput::heightForWidth(int width) const { return field_->heightForWidth(width); }
void CaptionTextInput::resizeEvent(QResizeEvent*) { field_->setGeometry(rect()); }

std::optional<ui::Argb> captionColor(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  ui::Argb rgb = 0;
  for (std::size_t i = 1; i < 7; ++i) {
    // The character functions are undefined for negative values, which a plain char gives for
    // bytes above 127.
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isxdigit(c) == 0) return std::nullopt;
    // Each digit moves the value up four bits: "1A" gives 1, then 16 + 10 = 0x1A. "#1E90FF" thus
    // ends as 0xFF1E90FF once the opaque alpha is added.
    rgb = (rgb << 4) | static_cast<ui::Argb>(std::isdigit(c) != 0 ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  return 0xFF000000u | rgb;
}

class CaptionColorInput::Swatch final : public QWidget {
 public:
  Swatch() { setFixedSize(24, 24); }
  // The field centres its leading view by this height.
  [[nodiscard]] QSize sizeHint() const override { return {24, 24}; }
  void setColor(std::optional<ui::Argb> color) {
    if (color == color_) return;
    color_ = color;
    update();
  }
  [[nodiscard]] ui::Argb color() const noexcept { return color_.value_or(ui::kTransparent); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Leaves a box of 13 by 13 in the 24 px square; the half pixels put the 1 px outline on whole
    // pixels.
    const QRectF box = QRectF(rect()).adjusted(5.5, 5.5, -5.5, -5.5);
    p.setPen(QPen(QColor::fromRgba(t.scheme.outlineVariant != 0 ? t.scheme.outlineVariant : t.scheme.outline), 1));
    // Without a valid colour the fill is transparent and only the outline shows.
    p.setBrush(QColor::fromRgba(color()));
    p.drawRoundedRect(box, 3, 3);
  }

 private:
  std::optional<ui::Argb> color_;
};

CaptionColorInput::CaptionColorInput(Config config, QWidget* parent) : QWidget(parent), swatch_(new Swatch) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // The pointer is kept after the field takes the swatch over, so that later configurations can
  // recolour it.
  swatch_->setColor(captionColor(config.text));
  input_ = new CaptionTextInput({.key = config.key,
                                 .text = config.text,
                                 .context = config.context,
                                 .lines = 1,
                                 .leading = swatch_,
                                 .onSubmit = std::move(config.onSubmit)},
                                this);
}

void CaptionColorInput::setConfig(Config config) {
  swatch_->setColor(captionColor(config.text));
  input_->setConfig({.key = config.key,
                     .text = config.text,
                     .context = config.context,
                     .lines = 1,
                     .leading = nullptr,
                     .onSubmit = std::move(config.onSubmit)});
}

ui::Argb CaptionColorInput::swatchColor() const noexcept { return swatch_->color(); }
int CaptionColorInput::heightForWidth(int width) const { return input_->heightForWidth(width); }
void CaptionColorInput::resizeEvent(QResizeEvent*) { input_->setGeometry(rect()); }

}  // namespace velmor::features::properties::detail
