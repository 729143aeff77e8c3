/*
 * Serves MCP to local programs over TCP, one task per connection. The path runs from start through
 * acceptLoop and accept to serve, which checks a token line and then lets served feed the
 * remaining bytes to the MCP server and write its replies back. State holds the listener, sockets
 * and running tasks; the tasks share ownership of it, so they can outlast the bridge object.
 * Closing stops the listener, aborts the sockets and waits until the serving tasks are done.
 */
#include <velmor/integrations/mcp/local_mcp_bridge.hpp>

#include <map>
#include <unordered_set>
#include <utility>

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <velmor/integrations/mcp/mcp_settings.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/timeout.hpp>
#include <velmor_async_qt/io_exception.hpp>
#include <velmor_async_qt/tcp.hpp>
#include <velmor_mcp/stdio.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp {

namespace {

constexpr const char* kInvalidBridge = "MCP requires a valid port and a 32-1024 character token";

// Equal lengths are compared in full, whatever the first difference: the time says nothing of
// how much of the token a guess got right.
bool sameToken(const QByteArray& line, const std::string& token) noexcept {
  if (static_cast<std::size_t>(line.size()) != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differing bits pile up and are never cleared: 'A' against 'C' gives 0x41 ^ 0x43 = 0x02,
    // which stays set whatever bytes follow.
    difference |= static_cast<unsigned char>(line[static_cast<qsizetype>(i)] ^ token[i]);
  }
  return difference == 0;
}

// The connection's replies: written to the socket as they come, handed on by `flush`, done once
// the socket has disconnected or gone.
class SocketOutput final : public velmor::mcp::McpOutput {
 public:
  SocketOutput(async::Executor& executor, QTcpSocket& socket) : executor_(executor), socket_(&socket) {
    const auto finish = [this, alive = std::weak_ptr<bool>(alive_)] {
      // Never inside the socket's signal: the serving task may destroy the socket when it resumes.
      executor_.post([this, alive] {
        // Disconnection and destruction can both post this, so the second one finds done_ already
        // completed and leaves it alone.
        if (!alive.expired() && !done_.isCompleted()) done_.complete();
      });
    };
    QObject::connect(&socket, &QAbstractSocket::disconnected, &socket, finish);
    QObject::connect(&socket, &QObject::destroyed, &socket, finish);
  }

  // The guarded pointer turns null once the socket is destroyed, so a late reply throws instead of
  // reaching a dead object.
  void write(std::string_view bytes) override {
    if (socket_.isNull() || socket_->state() != QAbstractSocket::ConnectedState) {
      throw timeline::StateFailure("MCP connection is closed");
    }
    socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
  }

  async::Task<void> flush() override {
    if (socket_.isNull()) throw timeline::StateFailure("MCP connection is closed");
    async::Task<void> writing = async_qt::write(*socket_, QByteArray());
    co_await std::move(writing);
  }

  async::SharedFuture<> done() override { return done_.future(); }

 private:
  async::Executor& executor_;
  QPointer<QTcpSocket> socket_;
  async::Completer<> done_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

// Static steps take the state as a shared pointer by value, which keeps it alive across their
// waits. tokenLine is a plain member and relies on serve, its caller, to hold that pointer.
struct LocalMcpBridge::State : std::enable_shared_from_this<LocalMcpBridge::State> {
  using Duration = async::Executor::Duration;

  State(async::Executor& e, std::shared_ptr<velmor::mcp::VelmorMcpServer> s, std::string t, Duration d)
      : executor(e), server(std::move(s)), token(std::move(t)), deadline(d) {}

  async::Executor& executor;
  std::shared_ptr<velmor::mcp::VelmorMcpServer> server;
  std::string token;
  async::Executor::Duration deadline;
  std::unique_ptr<QTcpServer> listener;
  std::uint16_t port = 0;
  // Sockets from accept until the end of serve, which removes and deletes them. Its size is what
  // the connection limit is measured against.
  std::unordered_set<QTcpSocket*> connections;
  // Connection tasks still running, by a number that is not reused; closeSteps waits until this is
  // empty.
  std::map<std::uint64_t, async::SharedFuture<>> serving;
  std::uint64_t nextServing = 0;
  bool closed = false;
  // Not valid until the first close call, then shared by later ones.
  async::SharedFuture<> closing;

  static async::Task<void> acceptLoop(std::shared_ptr<State> self);
  void accept(QTcpSocket* socket);
  static async::Task<void> serve(std::shared_ptr<State> self, QTcpSocket* socket);
  // The token line: true when it was sent and matched; `rest` gets the bytes after its line feed.
  async::Task<bool> tokenLine(QTcpSocket& socket, QByteArray& rest) const;
  static async::Task<void> served(std::shared_ptr<State> self, QTcpSocket& socket, QByteArray rest);
  static async::Task<void> closeSteps(std::shared_ptr<State> self);
};

std::shared_ptr<LocalMcpBridge> LocalMcpBridge::start(async::Executor& executor,
                                                      std::shared_ptr<velmor::mcp::VelmorMcpServer> server,
                                                      std::int64_t port, std::string token,
                                                      async::Executor::Duration tokenDeadline) {
  // The range is checked before the cast to 16 bits, where 65536 would wrap to 0. Port 0 itself is
  // allowed and lets the system choose a free port.
  if (port < 0 || port > 65535 || !isAcceptableMcpToken(token)) throw timeline::ArgumentFailure(kInvalidBridge);
  auto state = std::make_shared<State>(executor, std::move(server), std::move(token), tokenDeadline);
  state->listener = std::make_unique<QTcpServer>();
  if (!state->listener->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
    throw async_qt::IoException(async_qt::IoErrorKind::socket, static_cast<int>(state->listener->serverError()),
                                state->listener->errorString().toStdString());
  }
  // Read back from the listener because the requested port may have been 0.
  state->port = state->listener->serverPort();
  State::acceptLoop(state).detach();
  return std::shared_ptr<LocalMcpBridge>(new LocalMcpBridge(std::move(state)));
}

// The detached task has its own reference to the state, so it can finish after this object is
// gone.
LocalMcpBridge::~LocalMcpBridge() {
  // A bridge dropped without close still stops listening and lets its connections go.
  if (!state_->closed) State::closeSteps(state_).detach();
}

std::uint16_t LocalMcpBridge::port() const noexcept { return state_->port; }
std::size_t LocalMcpBridge::connectionCount() const noexcept { return state_->connections.size(); }
bool LocalMcpBridge::closed() const noexcept { return state_->closed; }

// The first call starts the closing steps and later calls wait for the same future. State and
// future are copied to locals, so the wait does not depend on this object staying alive.
async::Task<void> LocalMcpBridge::close() {
  std::shared_ptr<State> state = state_;
  if (!state->closing.valid()) state->closing = async::SharedFuture<>::from(State::closeSteps(state));
  const async::SharedFuture<> closing = state->closing;
  co_await closing;
}

async::Task<void> LocalMcpBridge::State::acceptLoop(std::shared_ptr<State> self) {
  while (!self->closed && self->listener) {
    QTcpSocket* socket = nullptr;
    try {
      async::Task<QTcpSocket*> accepting = async_qt::accept(*self->listener);
      socket = co_await std::move(accepting);
    } catch (...) {
      co_return;  // the listener closed or went away
    }
    // The bridge owns its sockets: the listener may go before they do.
    socket->setParent(nullptr);
    self->accept(socket);
  }
}

void LocalMcpBridge::State::accept(QTcpSocket* socket) {
  // Beyond the limit, or after closing, the connection is dropped without a reply and never enters
  // the set.
  if (closed || connections.size() >= kConnectionLimit) {
    socket->abort();
    delete socket;
    return;
  }
  // Must come before serve is called: serve may finish within the call, and it removes the socket
  // at its end.
  connections.insert(socket);
  const std::uint64_t key = nextServing++;
  async::SharedFuture<> task = async::SharedFuture<>::from(serve(shared_from_this(), socket));
  // A task that has already finished needs no entry, as there is nothing for closeSteps to wait
  // for.
  if (task.isCompleted()) return;
  serving.emplace(key, task);
  [](std::shared_ptr<State> self, std::uint64_t key, async::SharedFuture<> task) -> async::Task<void> {
    co_await task;
    // closeSteps may have erased the same key already; erasing a missing key does nothing.
    self->serving.erase(key);
  }(shared_from_this(), key, std::move(task))
                                                                                        .detach();
}

async::Task<bool> LocalMcpBridge::State::tokenLine(QTcpSocket& socket, QByteArray& rest) const {
  // One deadline covers the whole line, not each chunk. With 5 seconds allowed and a first chunk
  // after 3, the next read gets 2, so sending slowly does not extend the time.
  const async::Executor::TimePoint end = executor.now() + deadline;
  QByteArray line;
  while (true) {
    const async::Executor::Duration left = end - executor.now();
    if (left <= async::Executor::Duration::zero()) co_return false;
    const async::SharedFuture<QByteArray> next = async::SharedFuture<QByteArray>::from(async_qt::read(socket));
    auto waiting = async::withTimeout(executor, next, left);
    const QByteArray chunk = co_await std::move(waiting);
    if (chunk.isEmpty()) co_return false;
    const qsizetype feed = chunk.indexOf('\n');
    const qsizetype taken = feed < 0 ? chunk.size() : feed;
    // Checked before appending, and only for bytes ahead of the line feed, so a long first message
    // in the same chunk does not count against the token.
    if (static_cast<std::size_t>(line.size() + taken) > kTokenLineLimit) co_return false;
    line.append(chunk.constData(), taken);
    if (feed < 0) continue;
    if (!native_bridge::isValidUtf8(std::string_view(line.constData(), static_cast<std::size_t>(line.size())))) {
      co_return false;
    }
    // A carriage return before the line feed remains part of the line. Accepted tokens contain
    // none, so such a line does not match.
    if (!sameToken(line, token)) co_return false;
    // For a chunk "abc\n{}" the feed is at 3: "abc" completes the token line and "{}" is handed on
    // as the start of the MCP input.
    rest = chunk.mid(feed + 1);
    co_return true;
  }
}

async::Task<void> LocalMcpBridge::State::served(std::shared_ptr<State> self, QTcpSocket& socket, QByteArray rest) {
  async::StreamController<std::string> input;
  // The stream is taken before the controller is moved into the reader.
  const async::Stream<std::string> frames = input.stream();
  // Bytes that arrived along with the token go in ahead of the reader's chunks, which keeps the
  // input in order.
  if (!rest.isEmpty()) input.add(rest.toStdString());
  // The socket's later chunks, until it ends or goes.
  auto reading = [](QPointer<QTcpSocket> source, async::StreamController<std::string> sink) -> async::Task<void> {
    try {
      while (!source.isNull()) {
        async::Task<QByteArray> next = async_qt::read(*source);
        const QByteArray chunk = co_await std::move(next);
        if (chunk.isEmpty()) break;
        sink.add(chunk.toStdString());
      }
    } catch (...) {}
    // Reached after an end of data as well as after a failed read, so the server's input ends
    // either way.
    sink.close();
  };
  async::Task<void> reader = reading(QPointer<QTcpSocket>(&socket), std::move(input));
  auto output = std::make_shared<SocketOutput>(self->executor, socket);
  async::Task<void> serving = velmor::mcp::serveMcpStdio(*self->server, frames, output);
  co_await std::move(serving);
  // Serving can end while the reader still waits for a chunk, so it is left to finish by itself
  // with its own socket pointer and sink.
  reader.detach();
}

async::Task<void> LocalMcpBridge::State::serve(std::shared_ptr<State> self, QTcpSocket* socket) {
  // The socket can be destroyed during either wait. The guard shows that, while the raw pointer
  // stays usable as the key for the set.
  QPointer<QTcpSocket> guard(socket);
  try {
    QByteArray rest;
    async::Task<bool> reading = self->tokenLine(*socket, rest);
    const bool accepted = co_await std::move(reading);
    // Checked again after the wait: the bridge may have closed while the token was being read.
    if (accepted && !guard.isNull() && !self->closed) {
      async::Task<void> serving = served(self, *socket, std::move(rest));
      co_await std::move(serving);
    }
  } catch (...) {
    // A time-out, a socket failure or the end of serving: the connection ends all the same.
  }
  self->connections.erase(socket);
  if (!guard.isNull()) {
    socket->abort();
    delete socket;
  }
}

// The flag goes up first so that accept turns new sockets away. Aborting only disconnects the
// sockets; each serve task still deletes its own.
async::Task<void> LocalMcpBridge::State::closeSteps(std::shared_ptr<State> self) {
  if (self->closed) co_return;
  self->closed = true;
  self->listener.reset();
  // Works on a copy, because an abort may let a serve task run and erase its socket from the set
  // during the loop.
  for (QTcpSocket* socket : std::vector<QTcpSocket*>(self->connections.begin(), self->connections.end())) {
    socket->abort();
  }
  while (!self->serving.empty()) {
    // Key and future are copied out, since the watcher started in accept may erase the entry
    // during the wait.
    const auto [key, next] = *self->serving.begin();
    co_await next;
    self->serving.erase(key);
  }
}

}  // namespace velmor::integrations::mcp
