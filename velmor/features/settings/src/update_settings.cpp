/*
 * Builds the settings row for software updates as a widget tree that is replaced as a whole on
 * each change. UpdateSettings listens to the update controller and to the operation "updates";
 * either one calls rebuild(), which takes a RowState snapshot, turns it into a new field through
 * rowContent() and its helpers, and swaps that field in. The buttons and the switch go the other
 * way: they start a task on the controller and detach it, so the outcome shows up through the same
 * listeners. UpdateProgressBar paints the share of a download.
 */
#include <velmor/features/settings/update_settings.hpp>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <velmor/features/settings/update_controller.hpp>
#include <velmor/l10n/app_locale.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/settings/settings_operation.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/styled_button.hpp>
#include <velmor_ui/value_controls.hpp>

namespace velmor::features::settings {
namespace {

using pramol::UpdatePhase;
using pramol::UpdateStatus;

constexpr int kProgressWidth = 200;

// A widget outside any localized context still gets texts, the English ones, so callers never have
// to deal with null.
const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

// What the row shows, read from the controller and the operation "updates".
struct RowState {
  std::optional<UpdateStatus> status;  // none while it loads
  bool busy = false;
  bool failed = false;
};

RowState rowState(providers::ProviderContainer& container) {
  RowState row;
  row.status = container.read(updateControllerProvider).value;
  const auto& operation = container.read(velmor::settings::settingsOperationProvider("updates"));
  // Either source is enough to lock the controls: an operation that is loading, or a status whose
  // phase is checking, downloading or installing. In the phases current, available and ready the
  // row stays usable unless the operation is loading.
  const bool running =
      row.status && (row.status->phase == UpdatePhase::checking || row.status->phase == UpdatePhase::downloading ||
                     row.status->phase == UpdatePhase::installing);
  row.busy = operation.isLoading || running;
  // An error left in the status counts even when the operation has none. The text of the error is
  // dropped here; rebuild() shows one fixed message for both cases.
  row.failed = operation.hasError() || (row.status && !row.status->error.empty());
  return row;
}

QLabel* rowText(const QString& text, const ui::ThemeData& theme, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // With QLabel's automatic detection, a version or translation containing tags could be rendered
  // as rich text.
  label->setTextFormat(Qt::PlainText);
  // Long translations wrap instead of pushing the buttons out of the row.
  label->setWordWrap(true);
  // Trailing follows the layout direction: right in left-to-right languages, left in right-to-left
  // ones.
  label->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
  label->setFont(ui::fontOf(theme.textTheme.bodyMedium));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(theme.scheme.onSurfaceVariantOr()));
  label->setPalette(palette);
  return label;
}

// Callers pass nullptr for onPressed while the action is not allowed, so the handler may be an
// empty function. Without an outlined style in the theme, the default style of Config stays.
ui::AppStyledButton* outlinedButton(const QString& text, const char* key, std::function<void()> onPressed,
                                    const ui::ThemeData& theme, QWidget* parent) {
  ui::AppStyledButton::Config config;
  if (theme.outlinedButton) config.style = *theme.outlinedButton;
  config.text = text.toStdString();
  config.key = key;
  config.onPressed = std::move(onPressed);
  return new ui::AppStyledButton(std::move(config), parent);
}

// A line of items at the end, 12 apart, centred vertically.
QHBoxLayout* endLine(QVBoxLayout* column) {
  auto* line = new QHBoxLayout;
  line->setSpacing(12);
  line->setContentsMargins(0, 0, 0, 0);
  // The stretch has to come first: it takes the spare width and so pushes the widgets added later
  // to the end of the line.
  line->addStretch(1);
  column->addLayout(line);
  return line;
}

// Turns a controller call into a button handler. The controller is looked up when the button is
// pressed, not when the row is built, and the task is detached because a plain callback cannot
// await it. The container is captured by reference and must outlive the button.
template <class Act>
std::function<void()> act(providers::ProviderContainer& container, Act action) {
  return [&container, action] { action(container.notifier(updateControllerProvider)).detach(); };
}

// The phase lines and the version line are independent. During a download with a known
// availableVersion the row shows the progress text, the bar and the version, but no button, as a
// button comes only with the phases available and ready.
void addPhaseLines(QVBoxLayout* column, const UpdateStatus& status, bool busy, providers::ProviderContainer& container,
                   const ui::ThemeData& t, const l10n::AppLocalizations& texts, QWidget* parent) {
  if (status.phase == UpdatePhase::checking) endLine(column)->addWidget(rowText(texts.checkingForUpdates(), t, parent));
  if (status.phase == UpdatePhase::current) endLine(column)->addWidget(rowText(texts.appIsUpToDate(), t, parent));
  if (status.phase == UpdatePhase::downloading) {
    endLine(column)->addWidget(rowText(texts.downloadingUpdate(status.progress), t, parent));
    // The status counts in percent and the bar in fractions: 45 becomes 0.45.
    auto* bar = new UpdateProgressBar(static_cast<double>(status.progress) / 100.0, parent);
    bar->setObjectName(QStringLiteral("update-progress"));
    endLine(column)->addWidget(bar);
  }
  if (!status.availableVersion.empty()) {
    QHBoxLayout* line = endLine(column);
    line->addWidget(rowText(texts.updateAvailable(QString::fromStdString(status.availableVersion)), t, parent));
    if (status.phase == UpdatePhase::available) {
      // While busy the button keeps its place with an empty handler, so no second download can be
      // started from this row.
      line->addWidget(outlinedButton(texts.downloadUpdate(), "download-update",
                                     busy ? nullptr : act(container, [](UpdateController& c) { return c.download(); }),
                                     t, parent));
    } else if (status.phase == UpdatePhase::ready) {
      line->addWidget(outlinedButton(texts.restartToUpdate(), "install-update",
                                     busy ? nullptr : act(container, [](UpdateController& c) { return c.install(); }),
                                     t, parent));
    }
  }
}

void addAutomaticChecks(QVBoxLayout* column, const UpdateStatus& status, bool busy,
                        providers::ProviderContainer& container, const ui::ThemeData& t,
                        const l10n::AppLocalizations& texts, QWidget* parent) {
  QHBoxLayout* line = endLine(column);
  line->addWidget(rowText(texts.automaticallyCheckUpdates(), t, parent));
  ui::AppSwitch::Config config;
  // The switch takes its position from the status and not from the last click, so every rebuild
  // shows the flag that the controller then holds.
  config.value = status.automaticChecks;
  config.semanticLabel = texts.automaticallyCheckUpdates().toStdString();
  if (!busy) {
    config.onChanged = [&container](bool enabled) {
      container.notifier(updateControllerProvider).setAutomaticChecks(enabled).detach();
    };
  }
  auto* toggle = new ui::AppSwitch(std::move(config), parent);
  toggle->setObjectName(QStringLiteral("automatic-update-checks"));
  line->addWidget(toggle);
}

// The field's content: the version and check button, then the lines of the state.
QWidget* rowContent(const RowState& row, providers::ProviderContainer& container, QWidget* parent) {
  const ui::ThemeData& t = ui::AppTheme::of(parent);
  const l10n::AppLocalizations& texts = textsOf(parent);
  auto* content = new QWidget(parent);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  QHBoxLayout* first = endLine(column);
  // Null while the status is loading; the content then consists of the check button alone, without
  // a handler. The pointer refers into row and is used only during this call.
  const UpdateStatus* status = row.status ? &*row.status : nullptr;
  if (status != nullptr && !status->version.empty()) {
    // Version "1.4.0" with build "57" reads "1.4.0 (57)".
    auto* version = rowText(QString::fromStdString(status->version + " (" + status->build + ")"), t, content);
    version->setObjectName(QStringLiteral("update-version"));
    first->addWidget(version);
  }
  const bool canCheck = status != nullptr && status->configured && status->canCheck && !row.busy;
  first->addWidget(outlinedButton(texts.checkForUpdates(), "check-for-updates",
                                  canCheck ? act(container, [](UpdateController& c) { return c.check(); }) : nullptr, t,
                                  content));
  if (status == nullptr) return content;
  addPhaseLines(column, *status, row.busy, container, t, texts, content);
  if (status->configured) {
    addAutomaticChecks(column, *status, row.busy, container, t, texts, content);
  } else {
    endLine(column)->addWidget(rowText(texts.updatesUnavailable(), t, content));
  }
  return content;
}

}  // namespace

UpdateSettings::UpdateSettings(providers::ProviderContainer& container, QWidget* parent)
    : QWidget(parent), container_(container) {
  setObjectName(QStringLiteral("update-settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  watches_.push_back(container_.listen(updateControllerProvider,
                                       [this](const UpdateStatusValue*, const UpdateStatusValue&) { rebuild(); }));
  watches_.push_back(container_.listen(velmor::settings::settingsOperationProvider("updates"),
                                       [this](const velmor::settings::SettingsOperationState*,
                                              const velmor::settings::SettingsOperationState&) { rebuild(); }));
  // The first field has to exist before the constructor ends, since heightForWidth() and
  // sizeHint() use field_ without a null check.
  rebuild();
}

void UpdateSettings::rebuild() {
  const RowState row = rowState(container_);
  // The control that had the focus gets it back in the new content.
  const QWidget* focused = QApplication::focusWidget();
  // Has to be read before the old field is hidden, which would move the focus. Only the name is
  // kept, because the widget itself goes away with the old content. When the focus lies outside
  // this row the name stays empty and the focus is left where it is.
  const QString focusedKey = focused != nullptr && isAncestorOf(focused) ? focused->objectName() : QString();
  const l10n::AppLocalizations& texts = textsOf(this);
  ui::AppField::Config config;
  config.label = texts.softwareUpdates().toStdString();
  config.child = rowContent(row, container_, this);
  if (row.failed) config.error = texts.updateOperationFailed().toStdString();
  config.orientation = ui::AppFieldOrientation::horizontal;
  auto* field = new ui::AppField(std::move(config), this);
  if (field_ != nullptr) {
    // The old content may be inside one of its own handlers (a button that was pressed): it leaves
    // the row now and goes once that handler has returned.
    layout()->replaceWidget(field_, field);
    field_->hide();
    field_->setParent(nullptr);
    field_->deleteLater();
  } else {
    layout()->addWidget(field);
  }
  field_ = field;
  field_->show();
  if (!focusedKey.isEmpty()) {
    // The control may be missing from the new content, as the download button is once the phase
    // has moved on from available; the focus is then not restored.
    if (auto* again = field_->findChild<QWidget*>(focusedKey)) again->setFocus();
  }
  updateGeometry();
}

// The labels in the field wrap, so a narrower row can need more height; the answer has to come
// from the current field.
int UpdateSettings::heightForWidth(int width) const { return field_->heightForWidth(width); }

QSize UpdateSettings::sizeHint() const { return field_->sizeHint(); }

// Texts are copied into the widgets when they are built, so a new language needs new content. The
// null check covers an event that arrives before the first field exists.
void UpdateSettings::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange && field_ != nullptr) rebuild();
}

// The fraction is clamped, so a progress of 130 percent fills the bar and a negative one leaves it
// empty; paintEvent() relies on this range.
UpdateProgressBar::UpdateProgressBar(double fraction, QWidget* parent)
    : QWidget(parent), fraction_(std::clamp(fraction, 0.0, 1.0)) {
  const ui::ThemeData& t = ui::AppTheme::of(parent);
  setFixedSize(kProgressWidth, static_cast<int>(std::max(4.0, t.progressMinHeight)));
  // Cut to a whole number, not rounded: 0.456 is announced as "45%".
  setAccessibleName(QString::number(static_cast<int>(fraction_ * 100)) + QLatin1Char('%'));
}

QSize UpdateProgressBar::sizeHint() const { return QSize(kProgressWidth, height()); }

void UpdateProgressBar::paintEvent(QPaintEvent*) {
  const ui::ThemeData& t = ui::AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half the height as radius makes both ends of the bar fully round.
  const double radius = height() / 2.0;
  QPainterPath track;
  track.addRoundedRect(QRectF(rect()), radius, radius);
  painter.fillPath(track, QColor::fromRgba(t.divider ? t.divider->color : t.dividerColor));
  if (fraction_ <= 0) return;
  const double filled = width() * fraction_;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  QPainterPath done;
  // The filled part grows from the start of the reading direction. At a width of 200 and a
  // fraction of 0.25 it is 50 wide and covers 0 to 50, or 150 to 200 in right-to-left layouts.
  done.addRoundedRect(QRectF(rtl ? width() - filled : 0, 0, filled, height()), radius, radius);
  painter.fillPath(done, QColor::fromRgba(t.progressColor.value_or(t.scheme.primary)));
}

}  // namespace velmor::features::settings
