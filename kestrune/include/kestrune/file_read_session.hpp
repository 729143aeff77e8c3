#pragma once
// A chunked read of one local file, in process.
//
// Nothing happens until the session is listened to. Then a reader thread finds the path's type
// (following links), opens the file, takes its length and reads chunks of at most 65,536 bytes
// from position 0 up to that length, or until a read gives nothing (the file became shorter);
// each chunk is a fresh buffer, handed to the listener on the thread that listened, in order. The
// reader does not wait for the listener: chunks queue until it takes them. A missing path fails
// with the platform error "path_not_found", a folder with "not_a_file"; other failures carry the
// file system's message. The file is closed once, at the end, in every case.
//
// `cancel` stops the read: no chunk, failure or done reaches the listener afterwards, and it
// completes once the file is closed. Every later call gives the first call's result.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>

namespace kestrune {

using Chunk = std::vector<std::uint8_t>;
inline constexpr std::size_t kReadChunkBytes = 65536;

class FileReadSession {
 public:
  struct Listener {
    std::function<void(Chunk chunk)> onData = {};
    std::function<void(std::exception_ptr error)> onError = {};
    std::function<void()> onDone = {};
  };

  explicit FileReadSession(std::string path);
  ~FileReadSession();
  FileReadSession(const FileReadSession&) = delete;
  FileReadSession& operator=(const FileReadSession&) = delete;

  [[nodiscard]] const std::string& path() const noexcept;
  // Starts the read; a second listen throws std::logic_error.
  void listen(Listener listener);
  velmor::async::SharedFuture<void> cancel();
  [[nodiscard]] bool cancelled() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

// The read loop over an open descriptor: chunks of at most 65,536 bytes up to `length`, stopping
// early when a read gives nothing or `stop` says so; each chunk is read into `buffer`'s vector (a
// fresh one without it). Throws std::system_error on a failed read.
void readChunks(int fd, std::int64_t length, const std::function<bool()>& stop, const std::function<void(Chunk)>& sink,
                const std::function<Chunk()>& buffer = {});

}  // namespace detail
}  // namespace kestrune
