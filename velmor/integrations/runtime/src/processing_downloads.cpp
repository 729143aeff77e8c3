// One artifact's transfer: the request, the response head, the body streamed to the file worker
// chunk by chunk, the size and digest checks.
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <QtNetwork/QNetworkRequest>

#include "resource_transfer.hpp"
#include <velmor_async_qt/io_exception.hpp>

namespace velmor::integrations::runtime {
namespace {

using async_qt::IoErrorKind;
using async_qt::IoException;
using errors::AppErrorCode;
using errors::AppException;
using errors::AppFailure;

// Reported when the reply has gone because close ran while a task was still reading from it.
IoException closedTransfer() {
  return IoException(IoErrorKind::network, QNetworkReply::OperationCanceledError, "The download was closed");
}

// "30 s", or "600 ms" for a limit that is no whole number of seconds.
std::string describe(async::Executor::Duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

void ProcessingResourceRepository::Transfer::start(const QUrl& url) {
  manager = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Velmor/1"));
  reply = manager->get(request);
  // A bounded buffer makes Qt stop taking data from the network while the reader is behind or
  // paused, so a large model does not pile up in memory.
  reply->setReadBufferSize(kReplyBufferBytes);
  // The signal handlers hold only a weak pointer, so they do not keep a Transfer alive.
  const std::weak_ptr<Transfer> weak = weak_from_this();
  const auto wake = [weak] {
    if (const std::shared_ptr<Transfer> self = weak.lock()) self->signal();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, wake);
  QObject::connect(reply, &QIODevice::readyRead, reply, wake);
  QObject::connect(reply, &QNetworkReply::finished, reply, wake);
}

// True when there is nothing more to wait for: the status has arrived, the reply ended without
// one, or it has been closed. The callers tell these cases apart afterwards.
bool ProcessingResourceRepository::Transfer::hasHead() const {
  return !reply || reply->isFinished() || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Gives a future that ends at the next signal, at close or at the deadline, without saying which,
// so callers test the state and the clock again. It has room for one waiting reader only.
async::SharedFuture<> ProcessingResourceRepository::Transfer::news(async::Executor::TimePoint deadline) {
  // A signal that came while nobody waited is used up here. Without the flag, data arriving
  // between a read and this call would go unnoticed until the deadline.
  if (signalled_ || !reply) {
    signalled_ = false;
    return async::SharedFuture<>::ready();
  }
  waiting_.emplace();
  async::SharedFuture<> next = waiting_->future();
  timer_ = executor.scheduleAt(deadline, [weak = weak_from_this()] {
    if (const std::shared_ptr<Transfer> self = weak.lock()) {
      // The timer has already fired, so its id is cleared before settle could try to cancel it.
      self->timer_ = 0;
      self->settle();
    }
  });
  return next;
}

// Called inside the reply's signals: the reader resumes on a later turn, never inside them.
void ProcessingResourceRepository::Transfer::signal() {
  signalled_ = true;
  if (!waiting_) return;
  executor.post([weak = weak_from_this()] {
    if (const std::shared_ptr<Transfer> self = weak.lock()) self->settle();
  });
}

void ProcessingResourceRepository::Transfer::settle() {
  signalled_ = false;
  if (timer_ != 0) executor.cancelTimer(std::exchange(timer_, 0));
  if (!waiting_) return;
  // The completer is moved out before it completes, so a reader that resumes at once and calls
  // news can set up a new wait.
  async::Completer<> done = std::move(*waiting_);
  waiting_.reset();
  done.complete();
}

void ProcessingResourceRepository::Transfer::close() noexcept {
  if (reply) {
    // abort emits finished straight away; disconnecting first keeps that from reaching signal.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->abort();
  }
  // Destroying the manager also destroys its reply, which readers then see as null.
  manager.reset();
  if (!waiting_) return;
  // A waiting reader is woken on a later turn, finds the reply gone and throws closedTransfer.
  executor.post([weak = weak_from_this()] {
    if (const std::shared_ptr<Transfer> self = weak.lock()) self->settle();
  });
}

// Closes the file when the sink is dropped without finish having run.
ProcessingResourceRepository::Sink::~Sink() {
  if (fd >= 0) ::close(fd);
}

void ProcessingResourceRepository::Sink::open() {
  std::filesystem::create_directories(path.parent_path());
  // An existing file is cut to zero length, so each download starts from the first byte.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("Cannot write the download", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

// Nobody looks at the future of a single write, so an error is stored for check or finish to
// rethrow. Later chunks are then skipped, since the file already has a gap.
void ProcessingResourceRepository::Sink::write(const QByteArray& chunk) noexcept {
  if (failure) return;
  try {
    digest.update(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    qsizetype done = 0;
    while (done < chunk.size()) {
      // The system may take only part of a chunk: if 40000 of 65536 bytes are accepted, the next
      // round writes the remaining 25536 from offset 40000. An interrupted call is simply
      // repeated.
      const ssize_t wrote = ::write(fd, chunk.constData() + done, static_cast<std::size_t>(chunk.size() - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        throw std::filesystem::filesystem_error("Cannot write the download", path,
                                                std::error_code(errno, std::generic_category()));
      }
      done += wrote;
    }
  } catch (...) {
    failure = std::current_exception();
  }
}

void ProcessingResourceRepository::Sink::check() const {
  if (failure) std::rethrow_exception(failure);
}

std::string ProcessingResourceRepository::Sink::finish() {
  // The descriptor is given up before closing, so the destructor cannot close the same number
  // again.
  const int closing = std::exchange(fd, -1);
  // Some write errors only appear on close, so its result counts, but an earlier failure is kept
  // as the real cause.
  if (closing >= 0 && ::close(closing) != 0 && !failure) {
    failure = std::make_exception_ptr(std::filesystem::filesystem_error(
        "Cannot write the download", path, std::error_code(errno, std::generic_category())));
  }
  check();
  return digest.finishHex();
}

// Registers the transfer under its id for as long as it runs, then cleans up and passes on any
// error. The shared pointer to the repository keeps it alive across the suspensions.
async::Task<void> ProcessingResourceRepository::download(std::string id, ProcessingResourceArtifact artifact,
                                                         std::filesystem::path file,
                                                         std::function<void(std::int64_t)> progress) {
  const std::shared_ptr<ProcessingResourceRepository> self = shared_from_this();
  if (disposed_) throw ProcessingResourceCancelledException();
  const auto client = std::make_shared<Transfer>(executor_);
  clients_[id] = client;
  rates_.insert_or_assign(id, DownloadRate(executor_.now()));
  std::exception_ptr failure;
  try {
    auto running = transfer(client, id, std::move(artifact), std::move(file), std::move(progress));
    co_await std::move(running);
  } catch (...) {
    // The error is held back so that the cleanup below runs after success and failure alike.
    failure = std::current_exception();
  }
  // Another download may have taken over the id in the meantime, so the entry is removed only if
  // it is still this one.
  if (const auto found = clients_.find(id); found != clients_.end() && found->second == client) clients_.erase(found);
  rates_.erase(id);
  client->close();
  if (failure) std::rethrow_exception(failure);
}

async::Task<void> ProcessingResourceRepository::transfer(std::shared_ptr<Transfer> client, std::string id,
                                                         ProcessingResourceArtifact artifact,
                                                         std::filesystem::path file,
                                                         std::function<void(std::int64_t)> progress) {
  // Both waits come before start, so no request is open and no connect timeout runs while the
  // download is held back.
  co_await waitForSubtitleResume(id);
  co_await waitForDownloadResume(id);
  client->start(QUrl(QString::fromStdString(artifact.url)));
  co_await awaitHead(client, artifact.url);
  const QVariant status = client->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status the reply ended before any HTTP answer, for example when the host was not
  // found, so Qt's own error is passed on.
  if (!status.isValid()) {
    throw IoException(IoErrorKind::network, client->reply->error(), client->reply->errorString().toStdString());
  }
  // Checked before the sink is opened, so an error page never overwrites a file on disk.
  if (status.toInt() < 200 || status.toInt() > 299) {
    throw AppException(AppFailure(AppErrorCode::resourceDownloadHttpFailed, artifact.url, status.toInt()));
  }
  const auto sink = std::make_shared<Sink>(std::move(file));
  auto opening = files_->call([sink] { sink->open(); });
  co_await std::move(opening);
  std::exception_ptr failure;
  std::int64_t received = 0;
  try {
    auto receiving = receive(client, sink, id, artifact, std::move(progress));
    received = co_await std::move(receiving);
  } catch (...) {
    // The file still has to be closed on the worker, and a coroutine cannot co_await inside a
    // catch block, so the error waits in a variable.
    failure = std::current_exception();
  }
  // The writes already handed over finish first: the worker runs its jobs in order.
  auto closing = files_->call([sink] { return sink->finish(); });
  std::string digest;
  try {
    digest = co_await std::move(closing);
  } catch (...) {
    // An error from receiving came first and is the one reported; a closing error only counts
    // without it.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  // Too few bytes show up here, while too many already stop receive.
  if (received != artifact.bytes || digest != artifact.sha256) {
    throw AppException(AppFailure(AppErrorCode::resourceChecksumFailed));
  }
}

async::Task<void> ProcessingResourceRepository::awaitHead(std::shared_ptr<Transfer> client, std::string url) {
  // The deadline is fixed once, so signals that arrive without a head do not extend it.
  const async::Executor::TimePoint deadline = executor_.now() + limits_.connectTimeout;
  while (!client->hasHead()) {
    if (executor_.now() >= deadline) {
      throw IoException(IoErrorKind::network, QNetworkReply::TimeoutError,
                        "No response from " + url + " within " + describe(limits_.connectTimeout));
    }
    co_await client->news(deadline);
  }
  if (!client->reply) throw closedTransfer();
}

// Reads the body in chunks, hands them to the worker and returns the number of bytes received.
// Each round first honours the pauses, then checks the speed, then reads, so a stalled transfer is
// noticed even when no data comes.
async::Task<std::int64_t> ProcessingResourceRepository::receive(std::shared_ptr<Transfer> client,
                                                                std::shared_ptr<Sink> sink, std::string id,
                                                                ProcessingResourceArtifact artifact,
                                                                std::function<void(std::int64_t)> progress) {
  const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.slowWindow).count();
  // The least growth allowed per window: 1000 bytes a second over 30 s gives 1000 * 30000 / 1000 =
  // 30000. Multiplying first keeps windows that are no whole number of seconds exact.
  const std::int64_t windowMinimum = limits_.minimumBytesPerSecond * windowMs / 1000;
  std::int64_t count = 0;
  std::int64_t unwritten = 0;
  async::Executor::TimePoint windowStart = executor_.now();
  std::int64_t windowBytes = 0;
  for (;;) {
    bool paused = false;
    co_await waitForSubtitleResume(id, &paused);
    co_await waitForDownloadResume(id, &paused);
    const async::Executor::TimePoint now = executor_.now();
    if (paused) {
      // Time spent paused must not count as slowness, so the window starts afresh.
      windowStart = now;
      windowBytes = count;
    } else if (now - windowStart >= limits_.slowWindow) {
      // With a minimum of 30000, growing from 200000 to 225000 bytes within the window is only
      // 25000 and ends the download.
      if (count - windowBytes < windowMinimum) {
        throw IoException(IoErrorKind::network, QNetworkReply::TimeoutError,
                          "The download of " + artifact.url + " stayed below " +
                              std::to_string(limits_.minimumBytesPerSecond) + " bytes a second for " +
                              describe(limits_.slowWindow));
      }
      windowStart = now;
      windowBytes = count;
    }
    QNetworkReply* reply = client->reply;
    if (reply == nullptr) throw closedTransfer();
    QByteArray chunk = reply->read(kReadChunkBytes);
    if (chunk.isEmpty()) {
      // Looked at only after an empty read, so bytes still buffered when the reply finishes are
      // taken first.
      if (!reply->isFinished()) {
        // Waits no longer than the current window, so the loop comes back to the speed check even
        // if the connection goes silent.
        co_await client->news(windowStart + limits_.slowWindow);
        continue;
      }
      if (reply->error() != QNetworkReply::NoError) {
        throw IoException(IoErrorKind::network, reply->error(), reply->errorString().toStdString());
      }
      break;
    }
    count += chunk.size();
    // Stops at the first byte beyond the expected size instead of filling the disk with a body
    // that cannot match.
    if (count > artifact.bytes) throw AppException(AppFailure(AppErrorCode::resourceChecksumFailed));
    unwritten += chunk.size();
    [[maybe_unused]] auto writing = files_->call([sink, chunk = std::move(chunk)] { sink->write(chunk); });
    // Writes are not awaited one by one, but after this many bytes the loop waits for the worker
    // to catch up. That bounds the chunks held in memory and brings a stored write error to light
    // early.
    if (unwritten >= kUnwrittenBytes) {
      auto caughtUp = files_->call([sink] { sink->check(); });
      co_await std::move(caughtUp);
      unwritten = 0;
    }
    if (const auto rate = rates_.find(id); rate != rates_.end()) rate->second.record(count, executor_.now());
    // Counts bytes received, some of which may still be waiting to be written.
    progress(count);
  }
  co_return count;
}

}  // namespace velmor::integrations::runtime
