#pragma once
// Awaiting QNetworkReply. The reply stays owned by the caller (or its manager) throughout.
//
// `finished` resumes once the reply has finished (at once when it already has); it does not
// judge the outcome: read `reply.error()` afterwards. It throws IoException(destroyed) when the
// reply is destroyed first.
//
// `chunks` streams the body as it arrives (single mode: chunks that arrive before a listener
// comes are kept). Each event is the data read at one readyRead; a reply that ends with an error
// gives one IoException(network) event; then the stream is done. Events are handed over through
// the current executor, never from inside the reply's signals.

#include <QByteArray>

#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>

class QNetworkReply;

namespace velmor::async_qt {

async::Task<> finished(QNetworkReply& reply);

async::Stream<QByteArray> chunks(QNetworkReply& reply);

}  // namespace velmor::async_qt
