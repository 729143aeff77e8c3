/*
 * Turns the signals of a QNetworkReply into a task or into a stream of body chunks. A reply that
 * has already finished is answered at once; otherwise signals are connected and their results go
 * through the current executor. The stream's handlers read the reply while its signal is being
 * emitted and pass on only copies, since the reply may be gone when the job runs. They share
 * ownership of the controller, which keeps it alive for connections and queued jobs.
 */
#include <velmor_async_qt/network_reply.hpp>

#include <memory>

#include <QNetworkReply>

#include "signal_race.hpp"
#include <velmor_async_qt/io_exception.hpp>

namespace velmor::async_qt {
namespace {

enum ReplyOutcome { replyDone };
constexpr int replyDestroyed = detail::SignalRace::destroyed;

std::exception_ptr replyError(const QNetworkReply& reply) {
  return std::make_exception_ptr(
      IoException(IoErrorKind::network, static_cast<int>(reply.error()), reply.errorString().toStdString()));
}

std::exception_ptr destroyedError() {
  return std::make_exception_ptr(
      IoException(IoErrorKind::destroyed, 0, "Network reply was destroyed before it finished"));
}

// Ends `controller`'s stream the way `reply` ended, after the last data it held.
void finish(async::StreamController<QByteArray>& controller, QNetworkReply& reply) {
  // The order matters: the last data must come before the error, and nothing can be added after
  // close.
  if (const QByteArray rest = reply.readAll(); !rest.isEmpty()) controller.add(rest);
  if (reply.error() != QNetworkReply::NoError) controller.addError(replyError(reply));
  controller.close();
}

}  // namespace

async::Task<> finished(QNetworkReply& reply) {
  // A finished reply does not emit the signal again, so waiting for it would hang.
  if (reply.isFinished()) co_return;
  detail::SignalRace race(reply);
  race.on(&reply, &QNetworkReply::finished, replyDone);
  if (co_await race.winner() == replyDestroyed) std::rethrow_exception(destroyedError());
}

async::Stream<QByteArray> chunks(QNetworkReply& reply) {
  auto controller = std::make_shared<async::StreamController<QByteArray>>();
  async::Stream<QByteArray> stream = controller->stream();
  if (reply.isFinished()) {
    finish(*controller, reply);
    return stream;
  }
  QObject::connect(&reply, &QIODevice::readyRead, &reply, [controller, r = &reply] {
    detail::handOver([controller, data = r->readAll()] {
      if (!controller->isClosed() && !data.isEmpty()) controller->add(data);
    });
  });
  QObject::connect(&reply, &QNetworkReply::finished, &reply, [controller, r = &reply] {
    // Body and error are both taken now, because the queued job must not touch the reply.
    QByteArray rest = r->readAll();
    std::exception_ptr error = r->error() != QNetworkReply::NoError ? replyError(*r) : nullptr;
    detail::handOver([controller, rest = std::move(rest), error] {
      if (controller->isClosed()) return;
      if (!rest.isEmpty()) controller->add(rest);
      if (error) controller->addError(error);
      controller->close();
    });
  });
  // Also runs when a finished reply is deleted later; the isClosed check then makes it do nothing.
  QObject::connect(&reply, &QObject::destroyed, [controller] {
    detail::handOver([controller] {
      if (controller->isClosed()) return;
      controller->addError(destroyedError());
      controller->close();
    });
  });
  return stream;
}

}  // namespace velmor::async_qt
