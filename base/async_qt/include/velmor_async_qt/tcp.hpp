#pragma once
// Awaiting QTcpServer and QTcpSocket. The objects stay owned by the caller; awaiting one while
// it is destroyed throws IoException(destroyed); socket failures throw IoException(socket).

#include <cstdint>

#include <QByteArray>
#include <QHostAddress>

#include <velmor_async/task.hpp>

class QTcpServer;
class QTcpSocket;

namespace velmor::async_qt {

// The next incoming connection (waiting for one when none is pending). The socket is a child of
// the server; the caller owns it from here and may delete it (or `deleteLater`).
async::Task<QTcpSocket*> accept(QTcpServer& server);

// Connects and resumes once the socket is connected.
async::Task<> connectTo(QTcpSocket& socket, const QHostAddress& host, std::uint16_t port);

// The bytes that have arrived (waiting for some when none has); empty once the peer has closed
// and everything was read.
async::Task<QByteArray> read(QTcpSocket& socket);

// Writes all of `data` and resumes once it has been handed to the operating system.
async::Task<> write(QTcpSocket& socket, QByteArray data);

}  // namespace velmor::async_qt
