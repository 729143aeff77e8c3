#pragma once
// The POSIX file calls of the audio paths' temporary files: an owned descriptor and whole-buffer
// writes that retry interrupted and short calls.

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <span>
#include <string>
#include <system_error>
#include <unistd.h>

namespace velmor::runtime::detail {

inline std::error_code last_error() { return {errno, std::system_category()}; }

// The failures of whole-buffer transfers that the system does not report itself.
enum class TransferError { wrote_nothing = 1, ended_early = 2 };

class TransferCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "transfer"; }
  [[nodiscard]] std::string message(int code) const override {
    return code == static_cast<int>(TransferError::wrote_nothing) ? "failed to write whole buffer"
                                                                  : "failed to fill whole buffer";
  }
};

inline std::error_code make_error_code(TransferError error) {
  static const TransferCategory category;
  return {static_cast<int>(error), category};
}

// The whole buffer at the file's position; a call that writes nothing fails.
inline std::error_code write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return make_error_code(TransferError::wrote_nothing);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Exactly `bytes.size()` bytes from `offset`; the file ending first fails.
inline std::error_code read_exact_at(int fd, std::span<std::byte> bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return make_error_code(TransferError::ended_early);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace velmor::runtime::detail
