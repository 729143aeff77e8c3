#pragma once
// The pieces of one artifact's download: its HTTP client (a network access manager of its own and
// the reply) with a wake-up for the task that reads it, and the file it streams into.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_project/sha256.hpp>

namespace velmor::integrations::runtime {

// Bytes the reply buffers before the network stops delivering (a paused download holds there).
inline constexpr qint64 kReplyBufferBytes = qint64{4} << 20;
// Bytes read from the reply at a time.
inline constexpr qint64 kReadChunkBytes = qint64{1} << 20;
// Bytes handed to the file worker before the reader waits for it to catch up.
inline constexpr std::int64_t kUnwrittenBytes = std::int64_t{16} << 20;

struct ProcessingResourceRepository::Transfer : std::enable_shared_from_this<Transfer> {
  explicit Transfer(async::Executor& e) : executor(e) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { close(); }

  // GET with the user agent "Velmor/1" and nothing else of ours.
  void start(const QUrl& url);
  // Whether the response head (its status) has arrived, or the reply ended without one.
  [[nodiscard]] bool hasHead() const;
  // Resumes after the reply's next news (head, data, end, close) or at `deadline`.
  [[nodiscard]] async::SharedFuture<> news(async::Executor::TimePoint deadline);
  // Aborts the reply and drops the client; the reader wakes up (on a later turn) and finds it gone.
  void close() noexcept;

  async::Executor& executor;
  std::unique_ptr<QNetworkAccessManager> manager;
  QPointer<QNetworkReply> reply;

 private:
  void signal();
  void settle();

  std::optional<async::Completer<>> waiting_;
  async::TimerId timer_ = 0;
  bool signalled_ = false;
};

// The file of one artifact and its digest, used on the file worker only. A write failure is kept
// and thrown by the next `check` or `finish`, so the writes themselves are never awaited.
struct ProcessingResourceRepository::Sink {
  explicit Sink(std::filesystem::path file) : path(std::move(file)) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink();

  // Creates the parent folder when missing; truncates.
  void open();
  void write(const QByteArray& chunk) noexcept;
  void check() const;
  // Closes the file; the digest's 64 lowercase hexadecimal digits.
  [[nodiscard]] std::string finish();

  std::filesystem::path path;
  int fd = -1;
  project::Sha256 digest;
  std::exception_ptr failure;
};

}  // namespace velmor::integrations::runtime
