/*
 * Sends a POST over a socket of its own and hands back the answer through awaitable results.
 * Socket signals queue jobs that drive an Exchange from connecting through head and body to
 * finished. Arriving bytes collect in one buffer, from which the parser cuts first the head and
 * then the body, and body pieces wait in an inbox until the reader asks for them. A failure closes
 * the socket and ends whatever is still pending with the same error. The client picks up the
 * current executor when it is constructed and opens at most one connection.
 */
#include <velmor_agent_http/qt_model_http_client.hpp>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include <QSslSocket>
#include <QUrl>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::agent {

namespace {

// A response head larger than this is not an HTTP server talking.
constexpr qsizetype maxHeadBytes = 64 * 1024;

ModelHttpClientError httpError(const std::string& message) {
  return ModelHttpClientError(ModelHttpFailureKind::http, std::nullopt, message);
}

// Folds ASCII letters only and ignores the locale, which is enough for header names and coding
// names. Lengths are compared first, so the loop can index both views.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Also drops a trailing '\r', because header lines are cut at '\n' alone. The result is a view
// into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The response, read from the connection's bytes as they come: the head, then the body framed by
// chunked coding, a Content-Length or the end of the connection.
class ResponseReader {
 public:
  // `none` means that the body is over as soon as the head is in; `untilClose` means that only the
  // end of the connection ends it.
  enum class Framing { chunked, length, untilClose, none };

  // Consumes what it can of `buffer`; false once the head is in and it is the caller's turn.
  // Throws ModelHttpClientError(http) on a malformed head.
  bool readHead(QByteArray& buffer) {
    for (;;) {
      const qsizetype end = buffer.indexOf("\r\n\r\n");
      if (end < 0) {
        // Checked only while the blank line is missing: 65,536 bytes without one still wait for
        // more, and one byte beyond that fails. This keeps a peer that never ends its head from
        // growing the buffer without limit.
        if (buffer.size() > maxHeadBytes) throw httpError("Response head is too large");
        return true;
      }
      const std::string head = buffer.first(end).toStdString();
      // Removes the head and its blank line. What stays in the buffer is the start of the body, or
      // the next head after an interim answer.
      buffer.remove(0, end + 4);
      parseHead(head);
      // Interim answers (100 Continue) come before the real one.
      if (status_ >= 100 && status_ < 200) continue;
      return false;
    }
  }

  // Appends the body bytes of `buffer` to `out`; true once the body has ended.
  bool readBody(QByteArray& buffer, std::string& out) {
    // May be called with any split of the body, even an empty buffer, since progress is kept in
    // the fields.
    switch (framing_) {
      case Framing::none:
        return true;
      case Framing::untilClose:
        out.append(buffer.constData(), static_cast<std::size_t>(buffer.size()));
        buffer.clear();
        // The reader can't see the end in this mode; Exchange::onDisconnected closes the body
        // instead.
        return false;
      case Framing::length: {
        // With 10 bytes remaining and 4 in the buffer, this takes 4, leaves 6 and asks for more.
        // Bytes past the declared length stay in the buffer and never reach the body.
        const auto take = static_cast<qsizetype>(std::min<std::int64_t>(remaining_, buffer.size()));
        out.append(buffer.constData(), static_cast<std::size_t>(take));
        buffer.remove(0, take);
        remaining_ -= take;
        return remaining_ == 0;
      }
      case Framing::chunked:
        return readChunks(buffer, out);
    }
    return true;
  }

  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const std::optional<std::string>& contentType() const noexcept { return contentType_; }
  [[nodiscard]] Framing framing() const noexcept { return framing_; }

 private:
  void parseHead(const std::string& head) {
    std::string_view rest(head);
    // Cuts off the next line. The last one has no '\n', because the head was passed without its
    // blank line; the rest then becomes empty, which ends the header loop.
    const auto nextLine = [&rest] {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      return trimmed(line);
    };
    const std::string_view statusLine = nextLine();
    // In "HTTP/1.1 200" the space is at index 8 and the status at 9 to 11, so 12 characters is the
    // least that can be read. The reason phrase is optional and ignored.
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') {
      throw httpError("Invalid HTTP status line");
    }
    int status = 0;
    const auto [end, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, status);
    // The number must use up all three characters: "20x" stops after two and is rejected.
    if (ec != std::errc() || end != statusLine.data() + 12) throw httpError("Invalid HTTP status line");
    status_ = status;
    // An interim head may have set this, and its value must not leak into the final answer.
    contentType_.reset();
    bool chunked = false;
    std::optional<std::int64_t> length;
    while (!rest.empty()) {
      const std::string_view line = nextLine();
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) throw httpError("Invalid HTTP header line");
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = trimmed(line.substr(colon + 1));
      if (equalsIgnoringCase(name, "content-type")) {
        contentType_ = std::string(value);
      } else if (equalsIgnoringCase(name, "transfer-encoding")) {
        // The last coding in the list decides the framing: "gzip, chunked" counts as chunked. If
        // the header is repeated, the last one wins.
        const std::size_t comma = value.rfind(',');
        chunked =
            equalsIgnoringCase(trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
      } else if (equalsIgnoringCase(name, "content-length")) {
        std::int64_t parsed = 0;
        const auto [lengthEnd, lengthError] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // Rejects an empty value, trailing characters, a negative number and one too large for 64
        // bits, since a wrong length would misplace the end of the body.
        if (lengthError != std::errc() || lengthEnd != value.data() + value.size() || parsed < 0) {
          throw httpError("Invalid Content-Length");
        }
        length = parsed;
      }
    }
    // These two statuses have no body whatever their headers say, so they are tested first.
    // Chunked then wins over a Content-Length, as HTTP/1.1 requires.
    if (status_ == 204 || status_ == 304) {
      framing_ = Framing::none;
    } else if (chunked) {
      framing_ = Framing::chunked;
    } else if (length) {
      framing_ = *length == 0 ? Framing::none : Framing::length;
      remaining_ = *length;
    } else {
      framing_ = Framing::untilClose;
    }
  }

  // Resumable at any byte. For "5\r\nhello\r\n0\r\n\r\n" the size line sets chunkLeft_ to 5, the
  // data brings it to 0, the empty line clears expectChunkEnd_, the zero size sets inTrailers_,
  // and the last empty line returns true.
  bool readChunks(QByteArray& buffer, std::string& out) {
    for (;;) {
      if (chunkLeft_ > 0) {
        const auto take = static_cast<qsizetype>(std::min<std::int64_t>(chunkLeft_, buffer.size()));
        out.append(buffer.constData(), static_cast<std::size_t>(take));
        buffer.remove(0, take);
        chunkLeft_ -= take;
        // The buffer ran out inside a chunk; the next call goes on from the count that is left.
        if (chunkLeft_ > 0) return false;
        expectChunkEnd_ = true;
      }
      const qsizetype lineEnd = buffer.indexOf("\r\n");
      if (lineEnd < 0) {
        // No valid line is expected to be this long, so a peer that never sends a line end fails
        // instead of filling memory.
        if (buffer.size() > maxHeadBytes) throw httpError("Invalid chunked body");
        return false;
      }
      const std::string line = buffer.first(lineEnd).toStdString();
      buffer.remove(0, lineEnd + 2);
      // Trailer fields after the last chunk are read and dropped; the empty line closes the body.
      if (inTrailers_) {
        if (line.empty()) return true;
        continue;
      }
      if (expectChunkEnd_) {
        if (!line.empty()) throw httpError("Invalid chunked body");
        expectChunkEnd_ = false;
        continue;
      }
      // Cuts off a chunk extension: "1a;name=x" leaves "1a", which is 26 in base 16.
      const std::string_view size = trimmed(std::string_view(line).substr(0, line.find(';')));
      std::int64_t parsed = 0;
      const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), parsed, 16);
      if (size.empty() || ec != std::errc() || end != size.data() + size.size() || parsed < 0) {
        throw httpError("Invalid chunked body");
      }
      if (parsed == 0) {
        inTrailers_ = true;
      } else {
        chunkLeft_ = parsed;
      }
    }
  }

  int status_ = 0;
  std::optional<std::string> contentType_;
  Framing framing_ = Framing::none;
  std::int64_t remaining_ = 0;
  std::int64_t chunkLeft_ = 0;
  bool expectChunkEnd_ = false;
  bool inTrailers_ = false;
};

// The body's chunks on their way to the one reader, moved rather than copied.
class BodyInbox {
 public:
  void add(std::string chunk) {
    chunks_.push_back(std::move(chunk));
    wake();
  }
  // Does nothing once closed, so the first outcome stands and a completed body can't turn into a
  // failed one.
  void fail(std::exception_ptr error) {
    if (closed_) return;
    error_ = std::move(error);
    close();
  }
  void close() {
    closed_ = true;
    wake();
  }
  [[nodiscard]] bool isClosed() const noexcept { return closed_; }

  // The next chunk; none once the body has ended; the failure after the last chunk.
  async::Task<std::optional<std::string>> next() {
    // Tests the state again after each wake-up, and queued chunks go out before the end or the
    // error is looked at. With two chunks and then a failure, the reader gets both, then the
    // exception.
    while (chunks_.empty() && !closed_) {
      waiter_.emplace();
      const async::SharedFuture<> arrived = waiter_->future();
      co_await arrived;
    }
    if (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      co_return chunk;
    }
    // The error is handed over once; a further call finds none and reports the end of the body.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    co_return std::nullopt;
  }

 private:
  void wake() {
    if (waiter_) {
      // The waiter is taken out of the field before it is completed, so if the reader resumes at
      // once and waits again, its new waiter is not wiped by the reset.
      auto waiter = std::move(*waiter_);
      waiter_.reset();
      waiter.complete();
    }
  }

  std::deque<std::string> chunks_;
  std::exception_ptr error_;
  bool closed_ = false;
  std::optional<async::Completer<>> waiter_;
};

// One request on its own connection; shared with the jobs the socket's signals post, so a job
// that runs after the client has gone finds nothing to do.
struct Exchange {
  std::unique_ptr<QSslSocket> socket;
  bool tls = false;
  bool encrypted = false;
  QByteArray request;
  // Request bytes the socket has not yet reported as written; at zero the request counts as sent.
  qint64 unwritten = 0;
  QByteArray buffer;
  ResponseReader reader;
  // Moves forward only. `connecting` lasts until the whole request is written, and `finished`
  // turns every later signal into a no-op.
  enum class Phase { connecting, head, body, finished } phase = Phase::connecting;
  async::Completer<> sent;
  async::Completer<ModelHttpHead> head;
  BodyInbox body;

  void fail(const std::exception_ptr& error) {
    // Set before anything else, so the disconnected signal raised by abort() finds the exchange
    // already finished. The completers are checked because completing one twice is not allowed for
    // here: a failure in the body phase reaches only the body.
    phase = Phase::finished;
    if (!sent.isCompleted()) sent.fail(error);
    if (!head.isCompleted()) head.fail(error);
    body.fail(error);
    if (socket) socket->abort();
  }

  void onConnected() {
    if (phase != Phase::connecting) return;
    // Counted before the write, so no report of written bytes can come ahead of it.
    unwritten = request.size();
    socket->write(request);
  }

  void onWritten(qint64 bytes) {
    unwritten -= bytes;
    if (unwritten <= 0 && phase == Phase::connecting) {
      phase = Phase::head;
      sent.complete();
      // An answer may have begun to arrive while the request was still going out. onData() left
      // those bytes in the buffer, so they are looked at now instead of waiting for another
      // signal.
      onData();
    }
  }

  void onData() {
    if (phase == Phase::finished || phase == Phase::connecting) return;
    try {
      if (phase == Phase::head) {
        if (reader.readHead(buffer)) return;
        phase = Phase::body;
        head.complete(ModelHttpHead{reader.status(), reader.contentType()});
      }
      std::string chunk;
      // Runs right after the head even with an empty buffer, which is how an answer without a body
      // ends at once.
      const bool ended = reader.readBody(buffer, chunk);
      if (!chunk.empty()) body.add(std::move(chunk));
      if (ended) {
        phase = Phase::finished;
        body.close();
        socket->disconnectFromHost();
      }
    } catch (const ModelHttpClientError&) {
      fail(std::current_exception());
    }
  }

  // Takes what the socket holds in pieces of at most 64 KiB, so no chunk handed on is large.
  void onReadable() {
    while (phase != Phase::finished && socket && socket->bytesAvailable() > 0) {
      buffer.append(socket->read(64 * 1024));
      onData();
    }
  }

  void onDisconnected() {
    if (phase == Phase::finished) return;
    // Without a declared length, the close is the normal end of the body. In any other unfinished
    // state the answer was cut short and counts as a failure.
    if (phase == Phase::body && reader.framing() == ResponseReader::Framing::untilClose) {
      phase = Phase::finished;
      body.close();
      return;
    }
    fail(std::make_exception_ptr(httpError("Connection closed by the server")));
  }

  void onError(QAbstractSocket::SocketError error) {
    if (phase == Phase::finished) return;
    // The server's close is judged by what had arrived (disconnected follows).
    if (error == QAbstractSocket::RemoteHostClosedError && phase != Phase::connecting) return;
    const std::string message = socket->errorString().toStdString();
    // The order of these cases matters. A peer that closes during a TLS handshake matches the tls
    // case before the remote-close one below, while the same close on a plain connection is an
    // http failure.
    if (error == QAbstractSocket::ConnectionRefusedError) {
      fail(std::make_exception_ptr(ModelHttpClientError(ModelHttpFailureKind::socket, ECONNREFUSED, message)));
    } else if (error == QAbstractSocket::SslHandshakeFailedError ||
               (tls && !encrypted && error != QAbstractSocket::HostNotFoundError &&
                error != QAbstractSocket::SocketTimeoutError && error != QAbstractSocket::NetworkError)) {
      // Anything else that breaks a connection before its handshake is done is the handshake's.
      fail(std::make_exception_ptr(ModelHttpClientError(ModelHttpFailureKind::tls, std::nullopt, message)));
    } else if (error == QAbstractSocket::RemoteHostClosedError) {
      fail(std::make_exception_ptr(httpError(message)));
    } else {
      fail(std::make_exception_ptr(ModelHttpClientError(ModelHttpFailureKind::socket, std::nullopt, message)));
    }
  }
};

class QtModelHttpClient final : public ModelHttpClient {
 public:
  // The executor is picked up here, so the thread that constructs the client decides where its
  // jobs run.
  QtModelHttpClient() : executor_(async::Executor::current()), exchange_(std::make_shared<Exchange>()) {}

  ~QtModelHttpClient() override {
    if (exchange_->socket) {
      // The handlers capture `this`, so they are cut off before abort() can emit signals into a
      // client that is being destroyed.
      QObject::disconnect(exchange_->socket.get(), nullptr, nullptr, nullptr);
      exchange_->socket->abort();
    }
  }

  async::Task<> post(std::string url, HttpHeaders headers, std::string body) override {
    // The socket is created once and kept, so its presence marks the client as used. A second post
    // is refused, as is one after forceClose().
    if (closed_ || exchange_->socket) throw httpError("Request was closed");
    const QUrl target(QString::fromStdString(url));
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || target.host().isEmpty() || (scheme != "http" && scheme != "https")) {
      throw httpError("Invalid request URL");
    }
    Exchange& x = *exchange_;
    x.tls = scheme == "https";
    const auto port = static_cast<quint16>(target.port(x.tls ? 443 : 80));
    x.request = buildRequest(target, headers, body);
    x.socket = std::make_unique<QSslSocket>();
    connectSignals();
    if (x.tls) {
      x.socket->connectToHostEncrypted(target.host(), port);
    } else {
      x.socket->connectToHost(target.host(), port);
    }
    // Resumes once the request is written in full, or throws the error that ended the exchange
    // first.
    co_await x.sent.future();
  }

  async::Task<ModelHttpHead> head() override { co_return co_await exchange_->head.future(); }

  async::Task<std::optional<std::string>> read() override {
    auto next = exchange_->body.next();
    co_return co_await next;
  }

  void forceClose() noexcept override {
    closed_ = true;
    // Each pending operation fails on the next turn of the loop, not inside the caller.
    later([](Exchange& x) {
      if (x.phase != Exchange::Phase::finished) x.fail(std::make_exception_ptr(httpError("Request was closed")));
    });
    if (exchange_->socket) exchange_->socket->abort();
  }

 private:
  static QByteArray buildRequest(const QUrl& target, const HttpHeaders& headers, const std::string& body) {
    // The path and query stay percent-encoded, as the request line needs. Path "/v1" with query
    // "x=1" gives "POST /v1?x=1", and an empty path becomes "/". User info in the URL is left out
    // of Host.
    QByteArray path = target.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty()) path = "/";
    if (target.hasQuery()) path += "?" + target.query(QUrl::FullyEncoded).toUtf8();
    QByteArray out = "POST " + path +
                     " HTTP/1.1\r\nHost: " + target.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toUtf8() +
                     "\r\n";
    for (const auto& [name, value] : headers) {
      out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    }
    // One request per connection: nothing is reused.
    out +=
        "Content-Length: " + QByteArray::number(static_cast<qulonglong>(body.size())) + "\r\nConnection: close\r\n\r\n";
    out += QByteArray::fromStdString(body);
    return out;
  }

  template <class Job>
  void later(Job job) {
    // The job holds a weak reference, so a queued one doesn't keep the exchange alive. Without an
    // executor the job runs right here, inside the caller.
    std::weak_ptr<Exchange> weak = exchange_;
    auto run = [weak, job = std::move(job)] {
      if (const auto x = weak.lock()) job(*x);
    };
    if (executor_ == nullptr) {
      run();
    } else {
      executor_->post(std::move(run));
    }
  }

  // The socket's signals hand their work to the executor, so no coroutine resumes inside them.
  void connectSignals() {
    QSslSocket* socket = exchange_->socket.get();
    QObject::connect(socket, &QSslSocket::connected, socket, [this] {
      // On TLS, `connected` comes before the handshake, so the request waits for `encrypted`.
      if (!exchange_->tls) later([](Exchange& x) { x.onConnected(); });
    });
    QObject::connect(socket, &QSslSocket::encrypted, socket, [this] {
      later([](Exchange& x) {
        x.encrypted = true;
        x.onConnected();
      });
    });
    QObject::connect(socket, &QSslSocket::bytesWritten, socket,
                     [this](qint64 bytes) { later([bytes](Exchange& x) { x.onWritten(bytes); }); });
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this] { later([](Exchange& x) { x.onReadable(); }); });
    QObject::connect(socket, &QSslSocket::disconnected, socket, [this, socket] {
      // Bytes not yet taken by readyRead; a socket we closed holds none.
      QByteArray data = socket->bytesAvailable() > 0 ? socket->readAll() : QByteArray();
      later([data = std::move(data)](Exchange& x) {
        x.onReadable();
        // Fed in the same 64 KiB steps as onReadable(): 150,000 bytes go in as 65,536, 65,536 and
        // 18,928.
        for (qsizetype at = 0; at < data.size() && x.phase != Exchange::Phase::finished; at += 64 * 1024) {
          x.buffer.append(data.mid(at, 64 * 1024));
          x.onData();
        }
        // Comes last, so that the close is judged after the remaining bytes have been parsed.
        x.onDisconnected();
      });
    });
    QObject::connect(socket, &QSslSocket::errorOccurred, socket,
                     [this](QAbstractSocket::SocketError error) { later([error](Exchange& x) { x.onError(error); }); });
  }

  async::Executor* executor_;
  std::shared_ptr<Exchange> exchange_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ModelHttpClient> makeQtModelHttpClient() { return std::make_unique<QtModelHttpClient>(); }

// Each call makes a new client, since one client serves one request. Call the factory on the
// executor's thread, because the client takes the current executor.
ModelHttpClientFactory qtModelHttpClientFactory() {
  return [] { return makeQtModelHttpClient(); };
}

}  // namespace velmor::agent
