/*
 * Exercises the awaitable socket operations over loopback: a full echo, a refused connection and a
 * socket deleted during a read. Client and server coroutines share one event loop, so both advance
 * only while the harness pumps it. Each failure test expects an IoException of a particular kind
 * from the finished task.
 */
#include <velmor_async_qt/tcp.hpp>

#include <memory>
#include <string>

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "support/qt_harness.hpp"
#include <velmor_async_qt/io_exception.hpp>

namespace velmor::async_qt {
namespace {

using async::Task;

// Reads until the peer closes.
Task<QByteArray> readToEnd(QTcpSocket& socket) {
  QByteArray all;
  while (true) {
    QByteArray chunk = co_await read(socket);
    if (chunk.isEmpty()) co_return all;
    all += chunk;
  }
}

TEST(TcpTest, LoopbackRoundTripEchoesEveryByte) {
  testing::QtHarness harness;
  QTcpServer server;
  // Port 0 lets the system pick a free port, which serverPort() then reports.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QByteArray payload;
  for (int i = 0; i < 300'000; ++i) payload.append(static_cast<char>('a' + i % 26));

  auto echoOnce = [&]() -> Task<> {
    std::unique_ptr<QTcpSocket> peer(co_await accept(server));
    QByteArray received;
    // Counts bytes instead of reading to the end: the client keeps its connection open while
    // waiting for the echo, so waiting for its close would leave both sides stuck.
    while (received.size() < payload.size()) {
      QByteArray chunk = co_await read(*peer);
      if (chunk.isEmpty()) break;
      received += chunk;
    }
    co_await write(*peer, received);
    // Closing this side is what gives the client the empty chunk that ends readToEnd.
    peer->disconnectFromHost();
    // The disconnect can complete at once, and waitForDisconnected must not be called on an
    // unconnected socket. Otherwise the wait gives pending bytes time to leave before peer is
    // deleted.
    if (peer->state() != QAbstractSocket::UnconnectedState) peer->waitForDisconnected(1000);
  };
  QTcpSocket client;
  auto talk = [&]() -> Task<QByteArray> {
    co_await connectTo(client, QHostAddress::LocalHost, server.serverPort());
    co_await write(client, payload);
    co_return co_await readToEnd(client);
  };
  Task<> serving = echoOnce();
  Task<QByteArray> talking = talk();
  ASSERT_TRUE(harness.runUntil([&] { return serving.done() && talking.done(); }));
  serving.result();
  EXPECT_EQ(talking.result(), payload);
}

TEST(TcpTest, ConnectionRefusedIsASocketError) {
  testing::QtHarness harness;
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const auto port = probe.serverPort();
  // Frees the port just obtained, so the connection attempt below finds no listener there.
  probe.close();
  QTcpSocket client;
  Task<> connecting = connectTo(client, QHostAddress::LocalHost, port);
  ASSERT_TRUE(harness.runUntil([&] { return connecting.done(); }));
  try {
    connecting.result();
    FAIL() << "connected to a closed port";
  } catch (const IoException& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::socket);
    EXPECT_EQ(e.qtError(), static_cast<int>(QAbstractSocket::ConnectionRefusedError));
  }
}

TEST(TcpTest, SocketDestroyedWhileAwaitedFailsTheWait) {
  testing::QtHarness harness;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  // Held by pointer so that the test can destroy the socket while the coroutine is still waiting
  // on it.
  auto client = std::make_unique<QTcpSocket>();
  Task<QByteArray> reading;
  auto connectAndRead = [&]() -> Task<QByteArray> {
    co_await connectTo(*client, QHostAddress::LocalHost, server.serverPort());
    co_return co_await read(*client);
  };
  reading = connectAndRead();
  ASSERT_TRUE(harness.runUntil([&] { return client->state() == QAbstractSocket::ConnectedState; }));
  // The connected state can show before the coroutine has resumed from connectTo; settling lets it
  // move on into read before the socket goes away.
  harness.settle();
  client.reset();
  ASSERT_TRUE(harness.runUntil([&] { return reading.done(); }));
  try {
    reading.result();
    FAIL() << "read survived its socket";
  } catch (const IoException& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::destroyed);
  }
}

}  // namespace
}  // namespace velmor::async_qt
