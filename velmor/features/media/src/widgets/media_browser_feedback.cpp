/*
 * Turns the outcomes of media imports into notifications and shows them once a notification host
 * can be found. Two coroutines start an import on the controller and drop its result. The listener
 * widget hears of pending outcomes, waits for the frame clock, and then hands them to the host.
 * One flag keeps at most one frame callback waiting per listener, and entries stay in the
 * controller until the widget is visible and has a host.
 */
#include <velmor/features/media/media_browser_feedback.hpp>

#include <QtCore/QEvent>
#include <QtCore/QStringList>

#include "media_texts.hpp"
#include <velmor/l10n/app_messages.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::features::media {

// A missing entry gives the general failure text. Otherwise each failed file adds one line of text
// and one block of details, so two failures give two lines; the failed flag adds its own line
// after them.
shared::ErrorNotification importFeedbackNotification(const l10n::AppLocalizations& texts,
                                                     const std::optional<ExternalMediaSelection>& entry) {
  QStringList lines;
  QStringList details;
  if (!entry) lines << texts.operationFailed();
  if (entry && entry->result) {
    for (const workspace::MediaImportFailure& failure : entry->result->failures) {
      const QString name = QString::fromStdString(failure.name);
      lines << name + QStringLiteral(": ") + l10n::LocalizedAppMessages::failureMessage(texts, failure.failure);
      // A string view need not end in a zero byte, so its length is passed on.
      const std::string_view code = errors::name(failure.failure.code());
      details << name + QStringLiteral(": code=") +
                     QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())) + QLatin1Char('\n') +
                     QString::fromStdString(failure.failure.detail().value_or(std::string()));
    }
  }
  if (entry && entry->failed) lines << texts.noImportableFiles();
  shared::ErrorNotification notification;
  notification.text = lines.join(QLatin1Char('\n'));
  notification.details = details.join(QLatin1Char('\n'));
  notification.isFailure = true;
  return notification;
}

// The pointer is taken by value so that the coroutine frame keeps the controller alive while
// suspended. Nothing is thrown to a caller that detaches the task.
async::Task<void> pickMediaFiles(std::shared_ptr<MediaBrowserController> controller) {
  try {
    auto picking = controller->pickFiles();
    (void)co_await std::move(picking);
  } catch (...) {
    // Recorded by the controller for the feedback.
  }
}

async::Task<void> importMediaFiles(std::shared_ptr<MediaBrowserController> controller,
                                   std::vector<ExternalMediaFile> files) {
  try {
    auto importing = controller->importFiles(std::move(files));
    (void)co_await std::move(importing);
  } catch (...) {
    // Recorded by the controller for the feedback.
  }
}

// ---- The listener --------------------------------------------------------------------------------

MediaImportFeedbackListener::MediaImportFeedbackListener(
    std::shared_ptr<workspace::MediaImportFeedbackController> controller, QWidget* child, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)), child_(child) {
  if (child_ != nullptr) child_->setParent(this);
  listen();
  // Entries may have been pending before the listener was added.
  schedule();
}

MediaImportFeedbackListener::~MediaImportFeedbackListener() {
  *alive_ = false;
  unlisten();
}

void MediaImportFeedbackListener::listen() {
  if (controller_ == nullptr) return;
  listener_ = controller_->addListener([this] { schedule(); });
}

void MediaImportFeedbackListener::unlisten() {
  if (controller_ != nullptr && listener_ != 0) controller_->removeListener(listener_);
  listener_ = 0;
}

void MediaImportFeedbackListener::setController(std::shared_ptr<workspace::MediaImportFeedbackController> controller) {
  if (controller != controller_) {
    unlisten();
    controller_ = std::move(controller);
    listen();
  }
  schedule();
}

void MediaImportFeedbackListener::schedule() {
  // A callback that is already waiting will take new entries too.
  if (scheduled_ || controller_ == nullptr || !controller_->hasPending()) return;
  scheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  // The callback may run after this widget is gone; the weak pointer expires with alive_, so
  // deliver is not reached then.
  ui::FrameClock::of(this).addPostFrameCallback([this, alive] {
    if (alive.expired()) return;
    deliver();
  });
}

void MediaImportFeedbackListener::deliver() {
  // Cleared before the early returns, so that a later show, parent change or controller signal can
  // schedule again.
  scheduled_ = false;
  if (controller_ == nullptr || !isVisible() || !controller_->hasPending()) return;
  shared::ErrorNotificationHost* host = shared::ErrorNotificationHost::maybeOf(this);
  if (host == nullptr) return;
  const l10n::AppLocalizations& texts = detail::textsOf(this);
  for (const std::optional<ExternalMediaSelection>& entry : controller_->takePending()) {
    host->show(importFeedbackNotification(texts, entry));
  }
}

void MediaImportFeedbackListener::resizeEvent(QResizeEvent*) {
  if (child_ != nullptr) child_->setGeometry(rect());
}

void MediaImportFeedbackListener::showEvent(QShowEvent*) { schedule(); }

void MediaImportFeedbackListener::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ParentChange) schedule();
  QWidget::changeEvent(event);
}

}  // namespace velmor::features::media
