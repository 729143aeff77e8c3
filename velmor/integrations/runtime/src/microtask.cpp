/*
 * Posts a job to a receiver object as a high-priority Qt event when the caller is on the
 * application's thread with a Qt executor, and through the executor otherwise. The receiver's
 * event handler runs the job.
 */
#include "microtask.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <velmor_async/uncaught_error.hpp>
#include <velmor_async_qt/qt_executor.hpp>

namespace velmor::integrations::runtime::detail {
namespace {

class MicrotaskEvent final : public QEvent {
 public:
  explicit MicrotaskEvent(std::function<void()> job) : QEvent(type()), job_(std::move(job)) {}
  // Registered once, on first use; the receiver relies on this number before it casts.
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  // An exception must not escape into Qt's event loop, so it is reported here.
  void run() noexcept {
    try {
      job_();
    } catch (...) {
      async::reportUncaughtError(std::current_exception());
    }
  }

 private:
  std::function<void()> job_;
};

class MicrotaskReceiver final : public QObject {
 public:
  using QObject::QObject;
  bool event(QEvent* event) override {
    if (event->type() != MicrotaskEvent::type()) return QObject::event(event);
    static_cast<MicrotaskEvent*>(event)->run();
    return true;
  }
};

// The application owns the receiver. QPointer turns null when it is destroyed, so a later
// application gets a new one.
QObject* receiver() {
  static QPointer<QObject> made;
  if (made.isNull()) made = new MicrotaskReceiver(QCoreApplication::instance());
  return made.data();
}

}  // namespace

void postMicrotask(async::Executor& executor, std::function<void()> job) {
  QCoreApplication* app = QCoreApplication::instance();
  const bool onQtLoop = app != nullptr && dynamic_cast<async_qt::QtExecutor*>(&executor) != nullptr &&
                        QThread::currentThread() == app->thread();
  if (!onQtLoop) {
    executor.post([job = std::move(job)] { job(); });
    return;
  }
  // Qt takes ownership of the event and deletes it after delivery.
  QCoreApplication::postEvent(receiver(), new MicrotaskEvent(std::move(job)), Qt::HighEventPriority);
}

}  // namespace velmor::integrations::runtime::detail
