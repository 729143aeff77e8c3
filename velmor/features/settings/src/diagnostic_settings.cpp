/*
 * Shows a settings row whose button asks for a folder and exports a diagnostics package into it.
 * The row is drawn anew from two sources: the state of the export operation, which gives the busy
 * and failed looks, and exported_, which gives the success note. Each change of the operation
 * triggers a rebuild, so the export itself never touches the widgets.
 */
#include <velmor/features/settings/diagnostic_settings.hpp>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtWidgets/QVBoxLayout>

#include "settings_widgets.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/integrations/platform/app_file_picker.hpp>
#include <velmor/settings/settings_operation.hpp>
#include <velmor_ui/fields.hpp>

namespace velmor::features::settings {
namespace {

using velmor::settings::settingsOperationProvider;
using velmor::settings::SettingsOperationState;

const char* const kOperation = "diagnosticsExport";

}  // namespace

DiagnosticSettings::DiagnosticSettings(providers::ProviderContainer& container, QWidget* parent)
    : QWidget(parent), container_(container) {
  setObjectName(QStringLiteral("diagnostic-settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  watches_.push_back(
      container_.listen(settingsOperationProvider(kOperation),
                        [this](const SettingsOperationState*, const SettingsOperationState&) { rebuild(); }));
  rebuild();
}

// Replaces the whole field rather than updating its parts. While an export runs, the button gets
// an empty callback.
void DiagnosticSettings::rebuild() {
  const SettingsOperationState& operation = container_.read(settingsOperationProvider(kOperation));
  const l10n::AppLocalizations& t = detail::textsOf(this);
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  auto* control = new QWidget(this);
  auto* column = new QVBoxLayout(control);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(detail::outlinedButton(
                        t.exportDiagnostics(), "export-diagnostics",
                        operation.isLoading ? std::function<void()>() : [this] { exportPackage(); }, control),
                    0, Qt::AlignTrailing);
  if (exported_) {
    auto* done =
        detail::themedText(t.exportDiagnosticsSucceeded(), theme.textTheme.bodySmall, detail::TextTone::muted, control);
    done->setObjectName(QStringLiteral("export-diagnostics-saved"));
    column->addWidget(done, 0, Qt::AlignTrailing);
  }
  ui::AppField::Config config;
  config.label = t.diagnostics().toStdString();
  config.child = control;
  if (operation.hasError()) config.error = t.exportDiagnosticsFailed().toStdString();
  config.orientation = ui::AppFieldOrientation::horizontal;
  detail::replaceContent(this, field_, new ui::AppField(std::move(config), this));
}

void DiagnosticSettings::exportPackage() {
  // Cleared and redrawn before the run starts, so the note of an earlier export does not stay up
  // beside the new one.
  exported_ = false;
  rebuild();
  // The action may outlast the row, so it reaches the row through this guard and the container
  // through its own pointer, not through this.
  QPointer<DiagnosticSettings> row(this);
  providers::ProviderContainer* container = &container_;
  auto action = [row, container]() -> async::Task<void> {
    const auto& picker = container->read(integrations::platform::filePickerProvider());
    auto picking = picker.pickDirectory();
    const std::optional<std::string> folder = co_await picking;
    // A cancelled dialog ends the action normally: exported_ stays false and no error is set, so
    // the row shows neither message.
    if (!folder) co_return;
    std::shared_ptr<diagnostics::AppDiagnostics> diagnostics = diagnostics::AppDiagnostics::instance();
    // Diagnostics may not have been set up yet, in which case they are started here.
    if (!diagnostics) diagnostics = diagnostics::AppDiagnostics::initialize(container->executor());
    auto writing = diagnostics->exportPackage(*folder);
    co_await writing;
    if (row.isNull()) co_return;
    // No rebuild is needed here, as the operation's change of state on finishing triggers one. The
    // flag has to be set before that, while the action still runs.
    row->exported_ = true;
  };
  container_.notifier(settingsOperationProvider(kOperation)).run(action).detach();
}

int DiagnosticSettings::heightForWidth(int width) const { return field_->heightForWidth(width); }

QSize DiagnosticSettings::sizeHint() const { return field_->sizeHint(); }

// The texts are fixed when the field is built, so a new language needs a rebuild. Before the first
// build there is no field to replace.
void DiagnosticSettings::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange && field_ != nullptr) rebuild();
}

}  // namespace velmor::features::settings
