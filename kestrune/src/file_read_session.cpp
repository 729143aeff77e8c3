#include <kestrune/file_read_session.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include <velmor_async/executor.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace kestrune {

using velmor::ui_engine::ChannelError;
using velmor::ui_engine::ChannelException;
using velmor::ui_engine::ChannelValue;

namespace {

using Post = std::function<void(std::function<void()>)>;

// Hands jobs to the listening thread: its executor, else its Qt loop.
Post posterForThisThread() {
  if (velmor::async::Executor* executor = velmor::async::Executor::current()) {
    return [executor](std::function<void()> job) { executor->postFromAnyThread([job = std::move(job)] { job(); }); };
  }
  QObject* target = QCoreApplication::instance();
  return
      [target](std::function<void()> job) { QMetaObject::invokeMethod(target, std::move(job), Qt::QueuedConnection); };
}

std::exception_ptr platformError(const char* code, const char* message, const std::string& path) {
  return std::make_exception_ptr(ChannelException(ChannelError{code, message, ChannelValue(path), std::nullopt}));
}

std::exception_ptr systemError(int error, const std::string& path) {
  return std::make_exception_ptr(std::system_error(error, std::generic_category(), path));
}

}  // namespace

struct FileReadSession::State {
  std::string path;
  Post post;
  Listener listener;
  bool listened = false;
  bool finished = false;  // UI thread: done, failure or cancel reached
  std::atomic<bool> cancelled{false};
  bool started = false;
  std::shared_ptr<velmor::async::Completer<void>> closed;
  velmor::async::SharedFuture<void> cancelResult;
  bool cancelCalled = false;

  // Filled by the reader, emptied on the listening thread: one posted drain takes every chunk
  // queued by then, so a fast reader costs one post per batch rather than per chunk.
  std::mutex mutex;
  std::deque<Chunk> queue;
  bool drainPosted = false;
  bool ended = false;
  std::exception_ptr failure;
  // Buffers made on the listening thread, where the listener frees its chunks: memory that one
  // thread allocates and another frees goes back to the system between chunks, and every chunk
  // would then fault its pages in again.
  std::vector<Chunk> spare;
  static constexpr std::size_t kSpareBuffers = 32;

  [[nodiscard]] Chunk takeBuffer() {
    const std::lock_guard lock(mutex);
    if (spare.empty()) return {};
    Chunk buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }

  void push(const std::shared_ptr<State>& self, std::optional<Chunk> chunk, std::exception_ptr error = nullptr);
  void drain();
  void refill(std::size_t used);
  void run(const std::shared_ptr<State>& self);
};

void FileReadSession::State::push(const std::shared_ptr<State>& self, std::optional<Chunk> chunk,
                                  std::exception_ptr error) {
  {
    const std::lock_guard lock(mutex);
    if (chunk) {
      queue.push_back(std::move(*chunk));
    } else {
      ended = true;
      failure = std::move(error);
    }
    if (drainPosted) return;
    drainPosted = true;
  }
  post([self] { self->drain(); });
}

void FileReadSession::State::refill(std::size_t used) {
  std::vector<Chunk> made;
  for (std::size_t i = 0; i < std::min(used, kSpareBuffers) && !finished; ++i) made.emplace_back(kReadChunkBytes);
  const std::lock_guard lock(mutex);
  for (Chunk& buffer : made) {
    if (spare.size() >= kSpareBuffers) break;
    spare.push_back(std::move(buffer));
  }
}

void FileReadSession::State::drain() {
  std::deque<Chunk> chunks;
  bool end = false;
  std::exception_ptr error;
  {
    const std::lock_guard lock(mutex);
    chunks.swap(queue);
    drainPosted = false;
    end = ended;
    error = failure;
  }
  for (Chunk& chunk : chunks) {
    if (finished) break;
    if (listener.onData) listener.onData(std::move(chunk));
  }
  if (!end) {
    refill(chunks.size());
    return;
  }
  if (!finished) {
    finished = true;
    if (error && listener.onError) listener.onError(error);
    if (listener.onDone) listener.onDone();
  }
  closed->complete();
}

namespace detail {

void readChunks(int fd, std::int64_t length, const std::function<bool()>& stop, const std::function<void(Chunk)>& sink,
                const std::function<Chunk()>& buffer) {
  std::int64_t position = 0;
  while (!stop() && position < length) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - position, kReadChunkBytes));
    Chunk chunk = buffer ? buffer() : Chunk();
    chunk.resize(want);
    ssize_t got = 0;
    do {
      got = ::pread(fd, chunk.data(), want, position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (got == 0) break;  // the file became shorter
    chunk.resize(static_cast<std::size_t>(got));
    if (stop()) break;
    sink(std::move(chunk));
    position += got;
  }
}

}  // namespace detail

// The reader thread's body: everything reaches the listener through `post`, then the file is
// closed and `closed` completes.
void FileReadSession::State::run(const std::shared_ptr<State>& self) {
  std::exception_ptr failure;
  int fd = -1;
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) {
    failure = errno == ENOENT || errno == ENOTDIR
                  ? platformError("path_not_found", "The provided path does not exist.", path)
                  : systemError(errno, path);
  } else if (S_ISDIR(status.st_mode)) {
    failure = platformError("not_a_file", "The provided path is a directory, not a file.", path);
  } else if ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    failure = systemError(errno, path);
  } else if (::fstat(fd, &status) != 0) {
    failure = systemError(errno, path);
  } else {
    try {
      detail::readChunks(
          fd, status.st_size, [&] { return cancelled.load(); }, [&](Chunk chunk) { push(self, std::move(chunk)); });
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (fd >= 0) ::close(fd);
  push(self, std::nullopt, failure);
}

FileReadSession::FileReadSession(std::string path) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->closed = std::make_shared<velmor::async::Completer<void>>();
}

FileReadSession::~FileReadSession() {
  // An abandoned read stops; its thread finishes on its own.
  state_->cancelled = true;
  state_->finished = true;
}

const std::string& FileReadSession::path() const noexcept { return state_->path; }
bool FileReadSession::cancelled() const noexcept { return state_->cancelCalled; }

void FileReadSession::listen(Listener listener) {
  if (state_->listened) throw std::logic_error("The read session has already been listened to");
  state_->listened = true;
  state_->listener = std::move(listener);
  state_->post = posterForThisThread();
  if (state_->cancelled) return;
  auto self = state_;
  state_->started = true;
  std::thread([self] { self->run(self); }).detach();
}

velmor::async::SharedFuture<void> FileReadSession::cancel() {
  if (state_->cancelCalled) return state_->cancelResult;
  state_->cancelCalled = true;
  state_->cancelled = true;
  state_->finished = true;
  // Before a listen there is no file and nothing to wait for.
  state_->cancelResult = state_->started ? state_->closed->future() : velmor::async::SharedFuture<void>::ready();
  return state_->cancelResult;
}

}  // namespace kestrune
