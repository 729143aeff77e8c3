/*
 * Asks the user for a name in a modal dialog and yields the accepted name, or nothing when the
 * dialog is cancelled. askName makes one shared state, which the form, the submit action and a
 * running check hold together, so that none of them depends on another's lifetime. The enter key
 * and the submit button both end in NameForm::submit, which applies the local rules first, then
 * the request's own asynchronous check, and only then closes the route with the trimmed name. The
 * free functions below hold the text rules and need no widget.
 */
#include <velmor/features/projects/name_dialog.hpp>

#include <memory>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtGui/QValidator>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include "../texts.hpp"
#include "modal_stack.hpp"
#include <velmor_ui/dialog.hpp>
#include <velmor_ui/fields.hpp>

namespace velmor::features::projects {

namespace {

// Cuts a longer text (a paste) to the limit instead of refusing it.
class LengthLimit final : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override {
    // The text is rewritten in place and still reported as acceptable, so the line edit takes the
    // shortened text where a refusal would drop the whole paste.
    if (input.size() > kNameLengthLimit) {
      input = limitNameLength(input);
      // The cursor may stand beyond the cut: at 300 in a text shortened to 200 it moves to 200.
      pos = std::min(pos, static_cast<int>(input.size()));
    }
    return Acceptable;
  }
};

class NameForm;

// What the form and the dialog's actions share.
struct NameDialogState {
  NameRequest request;
  ui::TextEditingController controller;
  // True while the request's check runs; submit() returns at once meanwhile.
  bool busy = false;
  // The refusal of the request's own check. It belongs to the text that was checked, so the first
  // edit afterwards drops it.
  std::optional<std::string> checkMessage;
  QPointer<NameForm> form;
  QPointer<QWidget> submit;
  // Set by the dialog builder in askName and bound to its route by reference, so it may be called
  // only while that route exists.
  std::function<void(std::string)> close;
};

class NameForm final : public QWidget {
 public:
  NameForm(std::shared_ptr<NameDialogState> state, QWidget* parent) : QWidget(parent), state_(std::move(state)) {
    setObjectName(QStringLiteral("name-dialog-form"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    ui::AppTextField::Config config;
    config.controller = &state_->controller;
    config.inputFormatters = {new LengthLimit};
    config.textInputAction = ui::TextInputAction::done;
    config.onChanged = [this](const std::string&) { edited(); };
    config.onSubmitted = [this](const std::string&) { submit().detach(); };
    field_ = new ui::AppTextField(std::move(config), this);
    field_->setObjectName(QStringLiteral("name-dialog-field"));
    if (QLineEdit* line = field_->lineEdit()) {
      line->setPlaceholderText(QString::fromStdString(state_->request.hint));
      // The initial value starts out selected, so typing replaces it.
      line->selectAll();
    }
    layout->addWidget(field_);
  }

  [[nodiscard]] ui::AppTextField* field() const noexcept { return field_; }

  async::Task<void> submit() {
    if (state_->busy) co_return;
    // validate() falls back on this message, so an old refusal left here would stop every further
    // submit before the check could run again.
    state_->checkMessage.reset();
    if (!validate()) co_return;
    std::string name = trimmedName(state_->controller.text());
    if (state_->request.validateName) {
      setBusy(true);
      // The form can be deleted while the check is awaited. The guarded pointer tells so
      // afterwards, and the local copy of the state keeps the request's function alive until then.
      const QPointer<NameForm> self(this);
      const std::shared_ptr<NameDialogState> state = state_;
      std::optional<std::string> message;
      try {
        auto checking = state->request.validateName(name);
        message = co_await std::move(checking);
      } catch (...) {
        if (self == nullptr) co_return;
        message = textsOf(self).operationFailed().toStdString();
      }
      // An answer that arrives after the dialog was cancelled is dropped here, before it can touch
      // the form or close a finished route.
      if (self == nullptr || !isTopmostDialog(self)) co_return;
      setBusy(false);
      state_->checkMessage = std::move(message);
      if (state_->checkMessage) {
        // The name already passed the local rules, so this call puts the check's message on the
        // field.
        validate();
        co_return;
      }
    }
    state_->close(std::move(name));
  }

 private:
  // Only a refusal by the request's check is cleared while typing; an error for an empty or
  // invalid name is not looked at again before the next submit.
  void edited() {
    if (!state_->checkMessage) return;
    state_->checkMessage.reset();
    validate();
  }

  bool validate() {
    const auto& texts = textsOf(this);
    std::optional<std::string> error;
    // An acceptable name gives no problem; the cast value then matches neither case and lands in
    // the default branch, where the check's message, if there is one, becomes the error.
    switch (checkName(QString::fromStdString(state_->controller.text())).value_or(static_cast<NameProblem>(-1))) {
      case NameProblem::empty:
        error = texts.enterName().toStdString();
        break;
      case NameProblem::invalid:
        error = texts.invalidName().toStdString();
        break;
      default:
        error = state_->checkMessage;
        break;
    }
    if (error != field_->errorText()) {
      field_->setErrorText(error);
      regrowDialog();
    }
    return !error;
  }

  // The dialog's body sits in a scroll area, which keeps a taller field to itself: the dialog's
  // place is asked for again, so a message shows whole.
  void regrowDialog() {
    updateGeometry();
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
      if (dynamic_cast<ui::AppDialog*>(w) == nullptr) continue;
      // Posted rather than sent, so the route lays itself out after the current call has returned;
      // the event queue takes ownership of the event.
      if (QWidget* route = w->parentWidget()) QCoreApplication::postEvent(route, new QEvent(QEvent::LayoutRequest));
      return;
    }
  }

  void setBusy(bool busy) {
    state_->busy = busy;
    field_->setReadOnly(busy);
    if (state_->submit != nullptr) state_->submit->setEnabled(!busy);
  }

  std::shared_ptr<NameDialogState> state_;
  ui::AppTextField* field_;
};

}  // namespace

// Emptiness and the dot names are judged on the trimmed text, forbidden characters on the whole
// text. So " .. " is invalid, "..." passes, and "a" followed by a line break is invalid although
// trimming would remove the break.
std::optional<NameProblem> checkName(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return NameProblem::empty;
  for (const QChar c : text) {
    if (c == u'/' || c == u'\\' || c.unicode() <= 0x1F) return NameProblem::invalid;
  }
  if (trimmed == QStringLiteral(".") || trimmed == QStringLiteral("..")) return NameProblem::invalid;
  return std::nullopt;
}

QString limitNameLength(const QString& text, int limit) {
  if (text.size() <= limit) return text;
  qsizetype cut = limit;
  // A character outside the basic plane takes two units. With a limit of 5 and its first half at
  // index 4, the cut moves to 4, so no half character is left at the end.
  if (cut > 0 && text.at(cut - 1).isHighSurrogate()) --cut;
  return text.left(cut);
}

// Trims through QString so that the result follows the same notion of white space as checkName.
std::string trimmedName(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

async::Task<std::optional<std::string>> askName(QWidget* context, NameRequest request) {
  const auto& texts = textsOf(context);
  auto state = std::make_shared<NameDialogState>();
  state->request = std::move(request);
  state->controller.setText(state->request.initialValue);
  // The selection counts UTF-16 units, not bytes: "é" is two bytes in the string but one unit
  // here.
  state->controller.setSelection(0, static_cast<int>(QString::fromStdString(state->request.initialValue).size()));
  const std::string cancel = texts.cancel().toStdString();
  const std::string submit = state->request.submitLabel.value_or(texts.create().toStdString());
  auto showing =
      ui::showAppDialog<std::string>(context, [state, cancel, submit](ui::AppDialogRoute<std::string>& route) {
        state->close = [&route](std::string name) { route.close(std::move(name)); };
        ui::AppDialog::Config config;
        config.title = state->request.title;
        config.description = state->request.description;
        config.width = 420;
        config.content = [state](QWidget* parent) -> QWidget* {
          auto* form = new NameForm(state, parent);
          state->form = form;
          return form;
        };
        config.actions.push_back(
            {.label = cancel, .onPressed = [&route] { route.close(std::nullopt); }, .key = "name-dialog-cancel"});
        config.actions.push_back({.label = submit,
                                  .onPressed =
                                      [state] {
                                        if (state->form != nullptr) state->form->submit().detach();
                                      },
                                  .kind = ui::AppDialogAction::Kind::filled,
                                  .key = "name-dialog-submit"});
        auto* dialog = new ui::AppDialog(std::move(config), route.host());
        // The dialog makes its buttons itself, so the submit button is found by its key as object
        // name; setBusy needs it to disable it during a check.
        for (ui::AppStyledButton* button : dialog->actionButtons()) {
          if (button->objectName() == QStringLiteral("name-dialog-submit")) state->submit = button;
        }
        return static_cast<QWidget*>(dialog);
      });
  std::optional<std::string> name = co_await std::move(showing);
  co_return name;
}

}  // namespace velmor::features::projects
