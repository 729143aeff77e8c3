/*
 * Finds a widget's texts, turns failures into notices and paints the divider. A notice joins the
 * first two: `textsOf` gives the language of its sentence, `errorText` its details.
 */
#include "timeline_parts.hpp"

#include <QtGui/QPainter>

#include <velmor/l10n/app_messages.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor/shared/error_notification_host.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::features::timeline::detail {

const l10n::AppLocalizations& textsOf(const QWidget* widget) {
  if (const auto* texts = l10n::LocalizedContext::of(widget)) return *texts;
  return l10n::lookupAppLocalizations(l10n::AppLocale("en"));
}

QString errorText(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to reach the message. A null pointer skips it and ends at "Unknown
    // error", as does an exception not derived from std::exception.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {}
  return QStringLiteral("Unknown error");
}

void showFailureNotice(const QWidget* widget, const std::exception_ptr& error, bool required) {
  auto* host = shared::ErrorNotificationHost::maybeOf(widget);
  if (host == nullptr) {
    // Called only for its throw, hence the discarded result.
    if (required) (void)shared::ErrorNotificationHost::of(widget);
    return;
  }
  shared::ErrorNotification notice;
  notice.text = l10n::LocalizedAppMessages::errorMessage(textsOf(widget), error);
  notice.details = errorText(error);
  notice.isFailure = true;
  host->show(std::move(notice));
}

Divider::Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

void Divider::paintEvent(QPaintEvent*) {
  const ui::ThemeData& theme = ui::AppTheme::of(this);
  // The divider theme's colour wins; `dividerColor` serves themes without one.
  QPainter(this).fillRect(rect(), ui::toQColor(theme.divider ? theme.divider->color : theme.dividerColor));
}

}  // namespace velmor::features::timeline::detail
