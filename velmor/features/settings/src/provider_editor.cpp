/*
 * Builds the page for one agent provider and turns its inputs into a ProviderFormValue. The
 * constructor fills text controllers from the given provider and then builds two cards whose
 * inputs are bound to those controllers. The model rows are rebuilt as a whole whenever one is
 * added or removed; models_ holds their texts and modelFields_ their inputs, and the two must
 * agree in length and order. Save runs validate(), then the check for repeated model ids, and then
 * onSave. Whoever owns the page reports a running save back through setSaving().
 */
#include "provider_editor.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

#include "settings_widgets.hpp"
#include <velmor_ui/fields.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::settings::detail {
namespace {

using integrations::agent::AgentApiType;
using integrations::agent::AgentModelSettings;
namespace form = provider_form;

constexpr int kSideBySide = 520;
constexpr char32_t kDeleteGlyph = 0xE4A6;

// Children side by side (with their stretch) from 520 wide on, else one above the other.
class ResponsiveRow final : public QWidget {
 public:
  ResponsiveRow(std::vector<std::pair<QWidget*, int>> children, QWidget* parent) : QWidget(parent) {
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(12);
    for (auto& [child, stretch] : children) {
      child->setParent(this);
      // Aligned to the top, so that the inputs stay level when a message makes one of the fields
      // taller.
      layout_->addWidget(child, stretch, Qt::AlignTop);
      stretches_.push_back(stretch);
    }
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // Tested at each resize, so the row switches while the window is dragged: at 519 the children
    // are stacked, at exactly 520 they stand side by side.
    const bool wide = width() >= kSideBySide;
    const auto direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (layout_->direction() != direction) layout_->setDirection(direction);
    QWidget::resizeEvent(event);
  }

 private:
  QBoxLayout* layout_;
  std::vector<int> stretches_;
};

// A title above a framed box.
class ConfigurationCard final : public QWidget {
 public:
  ConfigurationCard(const QString& title, std::vector<QWidget*> children, QWidget* parent) : QWidget(parent) {
    const ui::ThemeData& t = ui::AppTheme::of(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(themedText(title, t.textTheme.titleSmall, detail::TextTone::normal, this));
    box_ = new QWidget(this);
    auto* inner = new QVBoxLayout(box_);
    inner->setContentsMargins(16, 16, 16, 16);
    inner->setSpacing(14);
    for (QWidget* child : children) {
      child->setParent(box_);
      inner->addWidget(child);
    }
    column->addWidget(box_);
  }

 protected:
  // Draws the frame on the card itself, behind box_, and takes the rectangle from the box's
  // geometry. The inset of half a pixel puts the line, 1 wide, on pixel centres; without it the
  // line would straddle the edge of the box and be cut off at the sides of the card.
  void paintEvent(QPaintEvent*) override {
    const ui::ThemeData& t = ui::AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(box_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(shape, ui::toQColor(t.scheme.surface));
    painter.setPen(QPen(ui::toQColor(t.divider ? t.divider->color : t.dividerColor), 1));
    painter.drawPath(shape);
  }

 private:
  QWidget* box_;
};

// An absent number becomes an empty text, so the input shows its hint and not a 0.
std::string numberText(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

// A label above its input; the input shows the field's validation message.
struct LabelledInput {
  QWidget* row;
  ui::AppTextField* input;
};

// `row` is what goes into a layout, `input` is where validate() puts its messages. The controller
// is not owned here and must live as long as the input uses it.
LabelledInput formField(ui::TextEditingController* controller, const QString& label, const QString& hint,
                        const std::string& key, QWidget* parent) {
  ui::AppTextField::Config config;
  config.controller = controller;
  auto* input = new ui::AppTextField(std::move(config), parent);
  input->setObjectName(QString::fromStdString(key));
  input->lineEdit()->setPlaceholderText(hint);
  ui::AppField::Config field;
  field.label = label.toStdString();
  field.child = input;
  return {new ui::AppField(std::move(field), parent), input};
}

// `control` level with the inputs of a row of labelled fields: under an empty label of their size.
QWidget* besideInputs(QWidget* control, QWidget* parent) {
  ui::AppField::Config field;
  field.label = " ";
  field.child = control;
  auto* wrapper = new ui::AppField(std::move(field), parent);
  // Held at the control's own width; together with the stretch of 0 in the model row, this leaves
  // the spare width to the three inputs.
  wrapper->setFixedWidth(control->sizeHint().width());
  return wrapper;
}

}  // namespace

// The texts of one model row. models_ holds it through a unique_ptr, so its address stays the same
// when the vector grows or loses an entry; the inputs are given pointers to these controllers.
struct ProviderEditor::ModelControllers {
  ui::TextEditingController id, context, output;
};

// The inputs of one model row, owned by the widget tree. The pointers hold only until the next
// rebuildModels().
struct ProviderEditor::ModelFields {
  ui::AppTextField* id;
  ui::AppTextField* context;
  ui::AppTextField* output;
};

// Both onBack and onSave must be set in `config`: they are called without a check, and an empty
// std::function throws.
ProviderEditor::ProviderEditor(Config config, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      apiType_(AgentApiType::openAiChatCompletions),
      name_(std::make_unique<ui::TextEditingController>()),
      baseUrl_(std::make_unique<ui::TextEditingController>()),
      apiKey_(std::make_unique<ui::TextEditingController>()) {
  setObjectName(QStringLiteral("agent-provider-editor"));
  const auto& provider = config_.provider;
  // Nothing is filled into the key field, even when the provider has a stored credential; only the
  // help text in authenticationCard() tells the two cases apart.
  if (provider) {
    name_->setText(provider->name);
    baseUrl_->setText(provider->baseUrl);
    // A type name that is not known opens as Chat Completions, which is then also what submit()
    // passes on unless the user picks another.
    apiType_ = integrations::agent::agentApiTypeNamed(provider->apiType).value_or(AgentApiType::openAiChatCompletions);
    for (const AgentModelSettings& model : provider->models) {
      auto controllers = std::make_unique<ModelControllers>();
      controllers->id.setText(model.id);
      controllers->context.setText(numberText(model.contextWindow));
      controllers->output.setText(numberText(model.maxOutputTokens));
      models_.push_back(std::move(controllers));
    }
  }
  // The page starts with at least one model row, and removeModel() keeps to the same rule.
  if (models_.empty()) models_.push_back(std::make_unique<ModelControllers>());
  const l10n::AppLocalizations& t = textsOf(parent);
  // Centred, at most as wide as the list page's section.
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(24, 16, 24, 24);
  auto* form = new QWidget(this);
  form->setMaximumWidth(728);
  // The stretch of 1000 against 1 on each side gives the form nearly all the width until it
  // reaches 728; what is left is split between the sides. In a page 1048 wide, the margins leave
  // 1000, so the form takes 728 and each side about 136.
  outer->addStretch(1);
  outer->addWidget(form, 1000);
  outer->addStretch(1);
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  back_ = textButton(
      QStringLiteral("\u2190  ") + t.agentBackToProviders(), "agent-provider-back", [this] { config_.onBack(); }, this);
  column->addWidget(back_, 0, Qt::AlignLeading);
  column->addWidget(configurationCard());
  column->addWidget(authenticationCard());
  column->addStretch(1);
  // Comes last because it uses both buttons: back_ is made above, save_ in authenticationCard().
  setSaving(config_.saving);
}

// Defined here because ModelControllers, ModelFields and the text controllers are incomplete types
// in the header, and destroying the members needs their definitions.
ProviderEditor::~ProviderEditor() = default;

QWidget* ProviderEditor::configurationCard() {
  const l10n::AppLocalizations& t = textsOf(parentWidget());
  const LabelledInput name = formField(name_.get(), t.name(), t.agentProviderNameHint(), "agent-provider-name", this);
  nameField_ = name.input;
  ui::AppSelect<AgentApiType>::Config select;
  select.value = apiType_;
  select.options = {{AgentApiType::openAiChatCompletions, t.agentOpenAiChatCompletions().toStdString()},
                    {AgentApiType::openAiResponses, "OpenAI Responses"},
                    {AgentApiType::anthropicMessages, "Anthropic Messages"}};
  // The chosen type is kept in apiType_, where submit() reads it; unlike the other inputs it has
  // no text controller.
  select.onChanged = [this](const AgentApiType& type) {
    apiType_ = type;
    updateBaseUrlHint();
  };
  select.label = t.agentApiType().toStdString();
  select.emptyLabel = t.noMatchingOptions().toStdString();
  select.filled = true;
  auto* type = new ui::AppSelect<AgentApiType>(std::move(select), this);
  type->setObjectName(QStringLiteral("agent-provider-api-type"));
  auto* typeField = new QWidget(this);
  auto* typeColumn = new QVBoxLayout(typeField);
  typeColumn->setContentsMargins(0, 0, 0, 0);
  const ui::ThemeData& theme = ui::AppTheme::of(parentWidget());
  typeColumn->addWidget(themedText(t.agentApiType(), theme.textTheme.bodySmall, TextTone::muted, this));
  type->setParent(typeField);
  typeColumn->addWidget(type);
  auto* identity = new ResponsiveRow({{name.row, 1}, {typeField, 1}}, this);
  const LabelledInput baseUrl = formField(baseUrl_.get(), t.agentBaseUrl(), {}, "agent-provider-base-url", this);
  baseUrlField_ = baseUrl.input;
  // Must follow the assignment of baseUrlField_; before it, the call returns without setting a
  // hint.
  updateBaseUrlHint();
  return new ConfigurationCard(t.agentProviderConfiguration(), {identity, baseUrl.row}, this);
}

QWidget* ProviderEditor::authenticationCard() {
  const l10n::AppLocalizations& t = textsOf(parentWidget());
  const ui::ThemeData& theme = ui::AppTheme::of(parentWidget());
  const LabelledInput apiKey =
      formField(apiKey_.get(), t.agentApiKey(), t.agentOptional(), "agent-provider-api-key", this);
  apiKeyField_ = apiKey.input;
  apiKeyField_->lineEdit()->setEchoMode(QLineEdit::Password);
  const bool storedKey = config_.provider && config_.provider->credentialId.has_value();
  auto* help = themedText(storedKey ? t.agentApiKeyKeep() : t.agentApiKeyOptional(), theme.textTheme.bodySmall,
                          TextTone::muted, this);
  help->setObjectName(QStringLiteral("agent-provider-api-key-help"));
  modelIdError_ = themedText(QString(), theme.textTheme.bodySmall, TextTone::error, this);
  modelIdError_->setObjectName(QStringLiteral("agent-model-id-error"));
  // One message serves the whole list, since a repeated id belongs to more than one row. It stays
  // hidden until submit() finds such an id.
  modelIdError_->hide();
  modelsBox_ = new QWidget(this);
  modelsColumn_ = new QVBoxLayout(modelsBox_);
  modelsColumn_->setContentsMargins(0, 0, 0, 0);
  modelsColumn_->setSpacing(12);
  // Needs modelsBox_ as the parent of the rows and modelsColumn_ as their layout, so both are
  // created first.
  rebuildModels();
  auto* addModelButton =
      outlinedButton(QStringLiteral("+  ") + t.agentAddModel(), "agent-add-model", [this] { addModel(); }, this);
  ui::AppStyledButton::Config saveConfig;
  if (theme.filledButton) saveConfig.style = *theme.filledButton;
  saveConfig.text = t.agentSaveProvider().toStdString();
  saveConfig.key = "agent-save-provider";
  saveConfig.onPressed = [this] { submit(); };
  save_ = new ui::AppStyledButton(std::move(saveConfig), this);
  auto* actions = new QWidget(this);
  auto* row = new QHBoxLayout(actions);
  row->setContentsMargins(0, 0, 0, 0);
  addModelButton->setParent(actions);
  save_->setParent(actions);
  row->addWidget(addModelButton);
  row->addStretch(1);
  row->addWidget(save_);
  return new ConfigurationCard(t.agentAuthenticationAndModels(), {apiKey.row, help, modelIdError_, modelsBox_, actions},
                               this);
}

// Replaces all model rows with new ones made from models_. Typed text survives because it sits in
// the controllers, while validation messages go with the old inputs until validate() runs again.
void ProviderEditor::rebuildModels() {
  const l10n::AppLocalizations& t = textsOf(this);
  while (QLayoutItem* item = modelsColumn_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // This can run inside the click of a row's own delete button, so the row is only scheduled
      // for deletion and the button outlives its handler. Hiding it keeps the old row from showing
      // beside the new ones in the meantime.
      widget->hide();
      widget->deleteLater();
    }
    // takeAt() hands the layout item to the caller; deleting it does not delete the widget.
    delete item;
  }
  modelFields_.clear();
  // Decided anew at each rebuild: with two models both rows can be deleted, and once one is gone
  // the remaining row gets no delete callback.
  const bool canDelete = models_.size() > 1;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    const std::string index = std::to_string(i);
    ModelControllers& c = *models_[i];
    const LabelledInput id =
        formField(&c.id, t.agentModelId(), QStringLiteral("my-model-id"), "agent-model-id-" + index, modelsBox_);
    const LabelledInput context = formField(&c.context, t.agentContextWindow(), QStringLiteral("512000"),
                                            "agent-model-context-" + index, modelsBox_);
    const LabelledInput output = formField(&c.output, t.agentMaxOutputTokens(), QStringLiteral("4096"),
                                           "agent-model-output-" + index, modelsBox_);
    ModelFields fields{id.input, context.input, output.input};
    // The captured index stays right because each add or remove rebuilds all rows: when row 0 of
    // three goes, the former row 2 is made again with index 1.
    auto* remove =
        iconButton(kDeleteGlyph, "agent-model-delete-" + index, t.agentDeleteModel(),
                   canDelete ? std::function<void()>([this, i] { removeModel(i); }) : nullptr, modelsBox_, 32);
    modelsColumn_->addWidget(new ResponsiveRow(
        {{id.row, 2}, {context.row, 1}, {output.row, 1}, {besideInputs(remove, modelsBox_), 0}}, modelsBox_));
    // Added in the order of models_, as validate() uses one index for both.
    modelFields_.push_back(fields);
  }
}

void ProviderEditor::addModel() {
  models_.push_back(std::make_unique<ModelControllers>());
  rebuildModels();
}

// Does nothing for the last remaining row or for an index out of range.
void ProviderEditor::removeModel(std::size_t index) {
  if (models_.size() <= 1 || index >= models_.size()) return;
  // The row's fields go with the rebuild; its controllers after them.
  auto released = std::move(models_[index]);
  // The entry is null after the move, so erasing it destroys no controllers.
  models_.erase(models_.begin() + static_cast<std::ptrdiff_t>(index));
  rebuildModels();
  // The old inputs still exist here, since rebuildModels() only scheduled their deletion, and they
  // were given pointers to these controllers. The queued call does nothing but own the controllers
  // until the event loop gets to it. The shared_ptr keeps the lambda copyable, which a captured
  // unique_ptr would not.
  QMetaObject::invokeMethod(
      this, [gone = std::shared_ptr<ModelControllers>(std::move(released))] {}, Qt::QueuedConnection);
}

// Changes only the placeholder, so a URL that was typed or loaded stays when the type changes.
// Both OpenAI types share one hint.
void ProviderEditor::updateBaseUrlHint() {
  if (baseUrlField_ == nullptr) return;
  baseUrlField_->lineEdit()->setPlaceholderText(apiType_ == AgentApiType::anthropicMessages
                                                    ? QStringLiteral("https://api.anthropic.com/v1")
                                                    : QStringLiteral("https://api.openai.com/v1"));
}

// Locks only the two buttons; the inputs can still be edited during a save, and what is typed
// stays in the controllers.
void ProviderEditor::setSaving(bool saving) {
  config_.saving = saving;
  back_->setEnabled(!saving);
  save_->setEnabled(!saving);
}

void ProviderEditor::relayoutFields() {
  // A message under an input makes its field taller; the field asks its layout again.
  for (QWidget* child : findChildren<QWidget*>()) {
    if (dynamic_cast<ui::AppField*>(child) != nullptr) child->updateGeometry();
  }
}

// Checks each field without stopping at the first error, so that all messages show at once.
// Passing no error clears the message left by an earlier try.
bool ProviderEditor::validate() {
  const l10n::AppLocalizations& t = textsOf(this);
  bool valid = true;
  auto check = [&valid](ui::AppTextField* field, std::optional<QString> error) {
    field->setErrorText(error ? std::optional(error->toStdString()) : std::nullopt);
    if (error) valid = false;
  };
  check(nameField_, form::required(name_->text(), t));
  check(baseUrlField_, form::baseUrl(baseUrl_->text(), t));
  check(apiKeyField_, form::apiKey(apiKey_->text(), t));
  for (std::size_t i = 0; i < models_.size(); ++i) {
    const ModelControllers& c = *models_[i];
    check(modelFields_[i].id, form::required(c.id.text(), t));
    check(modelFields_[i].context, form::optionalPositiveInteger(c.context.text(), t));
    auto output = form::optionalPositiveInteger(c.output.text(), t);
    // The budget check takes both numbers and runs only if the output passed its own check, so its
    // message cannot replace the simpler one.
    if (!output) output = form::tokenBudget(c.context.text(), c.output.text(), t);
    check(modelFields_[i].output, output);
  }
  return valid;
}

void ProviderEditor::submit() {
  const bool valid = validate();
  // Comes before the early return, because a failed validation is just when new messages need
  // room.
  relayoutFields();
  if (!valid) return;
  std::vector<std::string> ids;
  for (const auto& c : models_) ids.push_back(c->id.text());
  // Reached only when each id passed the check for required text, so two blank ids are reported as
  // missing and not as repeated.
  if (!form::uniqueIds(ids)) {
    modelIdError_->setText(textsOf(this).agentModelIdsUnique());
    modelIdError_->show();
    return;
  }
  modelIdError_->hide();
  modelIdError_->clear();
  ProviderFormValue value;
  value.name = form::trimmed(name_->text());
  value.apiType = apiType_;
  value.baseUrl = form::trimmed(baseUrl_->text());
  for (const auto& c : models_) {
    value.models.push_back(
        {form::trimmed(c->id.text()), form::parseInteger(c->context.text()), form::parseInteger(c->output.text())});
  }
  // An empty field leaves apiKey unset, which lets the receiver tell "nothing typed" from a new
  // key. The key is passed on as typed, without the trimming that the name and the URL get.
  if (!apiKey_->text().empty()) value.apiKey = apiKey_->text();
  // The buttons are not locked here; that happens when setSaving(true) is called from outside.
  config_.onSave(value);
}

}  // namespace velmor::features::settings::detail
