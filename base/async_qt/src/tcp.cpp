/*
 * Wraps QTcpServer and QTcpSocket signals in tasks. The functions that can wait more than once
 * test the object's state first, wait for one signal through a new SignalRace, and test again. A
 * destroyed object is recognised by the outcome alone, before anything touches it. A close by the
 * peer ends a read normally but makes a connect or an unfinished write fail.
 */
#include <velmor_async_qt/tcp.hpp>

#include <QTcpServer>
#include <QTcpSocket>

#include "signal_race.hpp"
#include <velmor_async_qt/io_exception.hpp>

namespace velmor::async_qt {
namespace {

enum SocketOutcome { socketProgress, socketClosed, socketFailed };
constexpr int socketDestroyed = detail::SignalRace::destroyed;

[[noreturn]] void throwSocketError(const QAbstractSocket& socket) {
  throw IoException(IoErrorKind::socket, static_cast<int>(socket.error()), socket.errorString().toStdString());
}

[[noreturn]] void throwDestroyed(const char* what) {
  throw IoException(IoErrorKind::destroyed, 0, std::string(what) + " was destroyed while it was awaited");
}

void watchSocket(detail::SignalRace& race, QTcpSocket& socket) {
  race.on(&socket, &QAbstractSocket::disconnected, socketClosed);
  race.on(&socket, &QAbstractSocket::errorOccurred, socketFailed);
}

// The error is checked too, because the socket can still report ConnectedState when the remote
// close has already been noted.
bool peerClosed(const QTcpSocket& socket) {
  return socket.state() != QAbstractSocket::ConnectedState || socket.error() == QAbstractSocket::RemoteHostClosedError;
}

}  // namespace

async::Task<QTcpSocket*> accept(QTcpServer& server) {
  // Checked again after each wakeup, since another task may have taken the connection before this
  // one resumed. Pending connections are handed out even when the server has stopped listening.
  while (!server.hasPendingConnections()) {
    // Without this the task would wait for a newConnection that cannot come.
    if (!server.isListening()) {
      throw IoException(IoErrorKind::socket, static_cast<int>(server.serverError()), "Server is not listening");
    }
    detail::SignalRace race(server);
    race.on(&server, &QTcpServer::newConnection, socketProgress);
    race.on(&server, &QTcpServer::acceptError, socketFailed);
    const int outcome = co_await race.winner();
    if (outcome == socketDestroyed) throwDestroyed("Server");
    if (outcome == socketFailed) {
      throw IoException(IoErrorKind::socket, static_cast<int>(server.serverError()),
                        server.errorString().toStdString());
    }
  }
  co_return server.nextPendingConnection();
}

async::Task<> connectTo(QTcpSocket& socket, const QHostAddress& host, std::uint16_t port) {
  detail::SignalRace race(socket);
  // Connected before connectToHost so that no signal emitted during that call is lost.
  race.on(&socket, &QAbstractSocket::connected, socketProgress);
  watchSocket(race, socket);
  socket.connectToHost(host, port);
  const int outcome = co_await race.winner();
  if (outcome == socketDestroyed) throwDestroyed("Socket");
  // A disconnect before the connection stands (socketClosed) is a failure here as well.
  if (outcome != socketProgress) throwSocketError(socket);
}

async::Task<QByteArray> read(QTcpSocket& socket) {
  while (true) {
    // Buffered bytes come first: if the peer sent 5 bytes and closed, this call returns the 5
    // bytes and the next one returns empty.
    if (QByteArray data = socket.readAll(); !data.isEmpty()) co_return data;
    if (peerClosed(socket)) co_return QByteArray();
    detail::SignalRace race(socket);
    race.on(&socket, &QIODevice::readyRead, socketProgress);
    watchSocket(race, socket);
    const int outcome = co_await race.winner();
    if (outcome == socketDestroyed) throwDestroyed("Socket");
    // Qt reports an orderly close by the peer as an error. It is let through here, so the next
    // pass returns the last data or the empty end marker.
    if (outcome == socketFailed && socket.error() != QAbstractSocket::RemoteHostClosedError) {
      throwSocketError(socket);
    }
  }
}

async::Task<> write(QTcpSocket& socket, QByteArray data) {
  // QTcpSocket::write returns -1 on failure, which differs from any size and so throws too.
  if (socket.state() != QAbstractSocket::ConnectedState || socket.write(data) != data.size()) {
    throwSocketError(socket);
  }
  // One bytesWritten may cover only part of the buffer: with 4000 of 10000 bytes gone, 6000 remain
  // and the loop waits again.
  while (socket.bytesToWrite() > 0) {
    detail::SignalRace race(socket);
    race.on(&socket, &QIODevice::bytesWritten, socketProgress);
    watchSocket(race, socket);
    const int outcome = co_await race.winner();
    if (outcome == socketDestroyed) throwDestroyed("Socket");
    // Losing the connection here means bytes were still waiting when the wait began, so it is an
    // error and not a normal end.
    if (outcome != socketProgress) throwSocketError(socket);
  }
}

}  // namespace velmor::async_qt
