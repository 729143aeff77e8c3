/*
 * Shows a folder location, for projects or for resources, with its path, its problems and a button
 * to choose another folder. One widget serves both kinds: kind_ selects the state holder, the
 * texts and the object names. The holder's state is the single source, and each change to it
 * rebuilds the field. Choosing a folder runs as a detached coroutine that saves through the
 * holder, so the new path comes back to the field as a state change.
 */
#include <velmor/features/settings/location_fields.hpp>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "settings_widgets.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor/features/settings/location_settings.hpp>
#include <velmor/features/settings/middle_ellipsis_text.hpp>
#include <velmor/integrations/platform/app_file_picker.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::settings {
namespace {

using l10n::AppLocalizations;
using workspace::ProjectLocationStatus;

// Lets rebuild treat both kinds alike; an unset description or error is simply left out of the
// field.
struct FieldTexts {
  QString label;
  std::optional<QString> description;
  std::optional<QString> error;
  QString value;
};

// Picks one error at most, and a failed load or save goes before a problem with the folder itself.
// A missing folder counts as a description, not an error, so it can stand beside one: status
// missing with a failed save shows both texts.
FieldTexts projectTexts(const LocationSettingsState& s, const AppLocalizations& t) {
  FieldTexts texts{t.projectLocation(), std::nullopt, std::nullopt,
                   s.directory ? QString::fromStdString(*s.directory) : t.projectLocationNotSet()};
  if (s.status == ProjectLocationStatus::missing) texts.description = t.projectLocationMissing();
  if (s.error == LocationSettingsError::load) {
    texts.error = t.loadProjectLocationFailed();
  } else if (s.error == LocationSettingsError::save) {
    texts.error = t.saveProjectLocationFailed();
  } else if (s.status == ProjectLocationStatus::unavailable) {
    texts.error = t.projectLocationUnavailable();
  } else if (s.status == ProjectLocationStatus::notWritable) {
    texts.error = t.projectLocationNotWritable();
  }
  return texts;
}

// Resource locations use no folder status, so only a failed load or save shows. The state holds
// one error at a time, so at most one of the two lines applies.
FieldTexts resourceTexts(const LocationSettingsState& s, const AppLocalizations& t) {
  FieldTexts texts{t.resourceLocation(), std::nullopt, std::nullopt,
                   s.directory ? QString::fromStdString(*s.directory) : t.resourceLocationNotSet()};
  if (s.error == LocationSettingsError::load) texts.error = t.loadResourceLocationFailed();
  if (s.error == LocationSettingsError::save) texts.error = t.saveResourceLocationFailed();
  return texts;
}

// The path and buttons: 420 wide where the field has the room, narrower where it has not.
class LocationRow final : public QWidget {
 public:
  explicit LocationRow(QWidget* parent) : QWidget(parent) { setMaximumWidth(LocationField::kControlWidth); }
  [[nodiscard]] QSize sizeHint() const override { return {LocationField::kControlWidth, QWidget::sizeHint().height()}; }
  // A minimum width of 0 lets the layout squeeze the row below what its children would ask for.
  [[nodiscard]] QSize minimumSizeHint() const override { return {0, QWidget::minimumSizeHint().height()}; }
};

}  // namespace

LocationField::LocationField(providers::ProviderContainer& container, Kind kind, QWidget* parent)
    : QWidget(parent), container_(container), kind_(kind) {
  setObjectName(kind == Kind::project ? QStringLiteral("project-location-field")
                                      : QStringLiteral("resource-location-field"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The same callback serves both providers, and it ignores its arguments because rebuild reads
  // the state again.
  auto onChange = [this](const LocationSettingsState*, const LocationSettingsState&) { rebuild(); };
  watch_ = kind == Kind::project ? container_.listen(projectLocationSettingsProvider, onChange)
                                 : container_.listen(resourceLocationSettingsProvider, onChange);
  rebuild();
}

void LocationField::rebuild() {
  const bool project = kind_ == Kind::project;
  const LocationSettingsState& state =
      project ? container_.read(projectLocationSettingsProvider) : container_.read(resourceLocationSettingsProvider);
  const AppLocalizations& t = detail::textsOf(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  const FieldTexts texts = project ? projectTexts(state, t) : resourceTexts(state, t);
  // During a load or save both buttons get empty callbacks, so no second choice or retry starts
  // from here.
  const bool busy = state.loading || state.saving;

  auto* control = new LocationRow(this);
  auto* row = new QHBoxLayout(control);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  value_ = new MiddleEllipsisText(texts.value, control);
  value_->setObjectName(project ? QStringLiteral("project-location-value") : QStringLiteral("resource-location-value"));
  // The tooltip gives the full text where the row is too narrow for it.
  value_->setToolTip(texts.value);
  value_->setFont(ui::fontOf(theme.textTheme.bodyMedium));
  // With stretch 1 the path takes all the width the buttons leave.
  row->addWidget(value_, 1);
  row->addSpacing(12);
  // Retry comes only with an error on the project location. A missing folder sets just a
  // description, so it offers the choose button alone.
  if (project && texts.error) {
    row->addWidget(detail::textButton(
        t.retry(), "retry-project-location",
        busy ? std::function<void()>()
             : [this] { container_.notifier(projectLocationSettingsProvider).reload().detach(); },
        control));
  }
  row->addWidget(detail::outlinedButton(
      t.modify(), project ? "choose-project-location" : "choose-resource-location",
      busy ? std::function<void()>() : [this] { chooseFolder(); }, control));

  ui::AppField::Config config;
  config.label = texts.label.toStdString();
  if (texts.description) config.description = texts.description->toStdString();
  if (texts.error) config.error = texts.error->toStdString();
  config.child = control;
  config.orientation = ui::AppFieldOrientation::horizontal;
  detail::replaceContent(this, field_, new ui::AppField(std::move(config), this));
}

namespace {

// Asks for a folder, starting from the current one, and saves the choice. Failed writes do not
// arrive here as exceptions, since the holders' store methods catch them and put them in the
// state; the handler below is mainly for the folder dialog. The parameters are copies, as the
// caller returns while the dialog is still open.
async::Task<void> chooseAndSave(QPointer<QWidget> field, providers::ProviderContainer* container, bool project,
                                std::optional<std::string> current, QString confirm) {
  std::exception_ptr failure;
  try {
    const integrations::platform::AppFilePicker& picker = container->read(integrations::platform::filePickerProvider());
    auto picking = picker.pickDirectory(confirm.toStdString(), std::move(current));
    const std::optional<std::string> chosen = co_await picking;
    // Nothing is saved if the dialog was cancelled or the field went away while it was open.
    if (!chosen || field.isNull()) co_return;
    if (project) {
      auto saving = container->notifier(projectLocationSettingsProvider).save(*chosen);
      co_await saving;
    } else {
      auto saving = container->notifier(resourceLocationSettingsProvider).save(*chosen);
      co_await saving;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A folder the platform cannot give (a refused dialog, a location without a local path).
  diagnostics::AppDiagnostics::failure("settings", project ? "project-location" : "resource-location", failure);
  // The failure is logged even when the field is gone; only the notification needs a living
  // widget.
  if (field.isNull()) co_return;
  if (auto* host = shared::ErrorNotificationHost::maybeOf(field)) {
    host->showFailure(errors::appFailureFromError(failure), detail::textsOf(field).selectDirectoryFailed());
  }
}

}  // namespace

void LocationField::chooseFolder() {
  const bool project = kind_ == Kind::project;
  const LocationSettingsState& state =
      project ? container_.read(projectLocationSettingsProvider) : container_.read(resourceLocationSettingsProvider);
  // The directory is copied into the coroutine's parameter, so a later state change does not
  // affect the open dialog.
  chooseAndSave(QPointer<QWidget>(this), &container_, project, state.directory, detail::textsOf(this).select())
      .detach();
}

// The field may wrap its texts, so its height depends on the width. The constructor's rebuild has
// already set field_ by the time a layout asks.
int LocationField::heightForWidth(int width) const { return field_->heightForWidth(width); }

QSize LocationField::sizeHint() const { return field_->sizeHint(); }

// Labels and messages are fixed at build time, so a language change needs a rebuild.
void LocationField::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange && field_ != nullptr) rebuild();
}

}  // namespace velmor::features::settings
