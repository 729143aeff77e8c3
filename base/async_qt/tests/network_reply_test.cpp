/*
 * Runs the reply adapters against a real QNetworkAccessManager and a small HTTP server in the same
 * process, both on one event loop. The server side is itself a task built on the TCP adapters, so
 * client and server advance in turn while the harness runs the loop. One test covers a body sent
 * in pieces, the other a connection that is refused.
 */
#include <velmor_async_qt/network_reply.hpp>

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <gtest/gtest.h>

#include "support/qt_harness.hpp"
#include <velmor_async/delay.hpp>
#include <velmor_async_qt/io_exception.hpp>
#include <velmor_async_qt/tcp.hpp>

namespace velmor::async_qt {
namespace {

using async::Task;
using namespace std::chrono_literals;

// Answers one HTTP request with a chunked body sent in parts, a little apart.
Task<> serveChunked(async::Executor& executor, QTcpServer& server, std::vector<QByteArray> parts) {
  // `parts` is taken by value because the coroutine outlives the caller's temporary list. The
  // unique_ptr deletes the accepted socket when the task ends.
  std::unique_ptr<QTcpSocket> peer(co_await accept(server));
  QByteArray request;
  // TCP may split the request anywhere, so reading goes on until the blank line that ends the
  // headers. An empty read means the client has gone.
  while (!request.contains("\r\n\r\n")) {
    QByteArray chunk = co_await read(*peer);
    if (chunk.isEmpty()) co_return;
    request += chunk;
  }
  co_await write(*peer,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  for (const QByteArray& part : parts) {
    // Chunk sizes are in hexadecimal: "data: one\n\n" has 11 bytes and is announced as "b".
    co_await write(*peer, QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n");
    // The pause lets the client see the parts separately instead of merged into one read.
    co_await async::delay(executor, 20ms);
  }
  // A chunk of size zero marks the end of the body.
  co_await write(*peer, "0\r\n\r\n");
  peer->disconnectFromHost();
  while (peer->state() != QAbstractSocket::UnconnectedState) {
    if ((co_await read(*peer)).isEmpty()) break;
  }
}

class NetworkReplyTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the executor outlives the network objects below.
  testing::QtHarness harness;
  QNetworkAccessManager network;
  QTcpServer server;
};

TEST_F(NetworkReplyTest, ChunksArriveAsTheyAreSentAndTheStreamEnds) {
  // Port 0 lets the system pick a free port, which is read back through serverPort().
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  Task<> serving = serveChunked(harness.executor, server, {"data: one\n\n", "data: two\n\n", "data: three\n\n"});
  std::unique_ptr<QNetworkReply> reply(
      network.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/events").arg(server.serverPort())))));
  auto consume = [&]() -> Task<std::vector<QByteArray>> {
    auto it = chunks(*reply).iterate();
    std::vector<QByteArray> got;
    while (std::optional<QByteArray> chunk = co_await it.next()) got.push_back(*chunk);
    // The reply has already ended when its stream is done, so this must not wait for another
    // signal.
    co_await finished(*reply);
    co_return got;
  };
  Task<std::vector<QByteArray>> consuming = consume();
  ASSERT_TRUE(harness.runUntil([&] { return consuming.done() && serving.done(); }));
  const std::vector<QByteArray> got = consuming.result();
  // How the bytes are split between events is up to the network, so the joined body is compared,
  // and only a minimum of two pieces shows that it was streamed.
  QByteArray body;
  for (const QByteArray& c : got) body += c;
  EXPECT_EQ(body, "data: one\n\ndata: two\n\ndata: three\n\n");
  EXPECT_GE(got.size(), 2u) << "the body was not streamed";
  EXPECT_EQ(reply->error(), QNetworkReply::NoError);
}

TEST_F(NetworkReplyTest, RefusedConnectionEndsTheStreamWithANetworkError) {
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const auto port = server.serverPort();
  // Listening and closing again yields a port on which a connection is refused.
  server.close();
  std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/").arg(port)))));
  auto consume = [&]() -> Task<int> {
    auto it = chunks(*reply).iterate();
    try {
      // The error event is thrown from next() and leaves the loop. A stream that ended without one
      // would return 0, which does not match the expected error.
      while (co_await it.next()) {}
    } catch (const IoException& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::network);
      co_return e.qtError();
    }
    co_return 0;
  };
  Task<int> consuming = consume();
  ASSERT_TRUE(harness.runUntil([&] { return consuming.done(); }));
  EXPECT_EQ(consuming.result(), static_cast<int>(QNetworkReply::ConnectionRefusedError));
  // Completes within the call, without another turn of the event loop.
  Task<> done = finished(*reply);
  EXPECT_TRUE(done.done()) << "a finished reply must not be waited for";
}

}  // namespace
}  // namespace velmor::async_qt
