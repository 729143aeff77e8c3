/*
 * Turns a failure held as widget state into a notice on the nearest ErrorNotificationHost above
 * the widget. The constructor and setFailure both store the failure and queue a post-frame
 * callback, which looks up the host and the texts only when it runs.
 */
#include "velmor/shared/error_failure_listener.hpp"

#include <QtCore/QPointer>

#include "velmor/shared/error_notification_host.hpp"
#include <velmor/l10n/app_locale.hpp>
#include <velmor/l10n/app_messages.hpp>
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::shared {

ErrorFailureListener::ErrorFailureListener(std::optional<errors::AppFailure> failure, QWidget* parent)
    : QWidget(parent), failure_(std::move(failure)) {
  setObjectName(QStringLiteral("error-failure-listener"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  scheduleNotice();
}

void ErrorFailureListener::setFailure(std::optional<errors::AppFailure> failure) {
  // An equal failure raises no second notice; to report the same one again, the value has to
  // change in between, for instance to empty.
  if (failure == failure_) return;
  failure_ = std::move(failure);
  scheduleNotice();
}

void ErrorFailureListener::scheduleNotice() {
  if (!failure_) return;
  // The widget may be deleted before the frame ends.
  QPointer<ErrorFailureListener> self(this);
  // The failure as it stands now: a later one schedules its own notice.
  ui::FrameClock::of(this).addPostFrameCallback([self, failure = *failure_] {
    if (!self) return;
    ErrorNotificationHost* host = ErrorNotificationHost::maybeOf(self);
    if (host == nullptr) return;
    const l10n::AppLocalizations* texts = l10n::LocalizedContext::of(self);
    if (texts == nullptr) texts = &l10n::lookupAppLocalizations(l10n::AppLocale("en"));
    host->showFailure(failure, l10n::LocalizedAppMessages::failureMessage(*texts, failure));
  });
}

}  // namespace velmor::shared
