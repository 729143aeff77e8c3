/*
 * Wraps POSIX file calls so that their failures are thrown with the path, except a failed close in
 * the destructor or in move assignment, which is ignored. Reads and writes take an explicit
 * offset, so callers share no file position. To replace a file durably, call writeAt, sync, close
 * and rename in that order, then syncFolder on the parent folder.
 */
#include "files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmor::agent::files {

void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // release() leaves `other` at -1, so its destructor cannot close the descriptor that now
    // belongs here.
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::close(const std::filesystem::path& path) {
  // Ownership ends before ::close runs, so the destructor does not close the same number again
  // when this throws. An empty File is a no-op.
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) fail("Cannot close", path);
}

File open(const std::filesystem::path& path, int flags, bool missingOk, int mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (missingOk && errno == ENOENT) return File();
    fail("Cannot open", path);
  }
  return File(fd);
}

std::uint64_t size(const File& file, const std::filesystem::path& path) {
  struct stat info{};
  if (::fstat(file.fd(), &info) != 0) fail("Cannot stat", path);
  return static_cast<std::uint64_t>(info.st_size);
}

std::string readAt(const File& file, std::uint64_t offset, std::size_t length, const std::filesystem::path& path) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(file.fd(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read", path);
    }
    // Zero means end of file; the string is then cut to what was read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void writeAt(const File& file, std::uint64_t offset, std::string_view bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

void sync(const File& file, const std::filesystem::path& path) {
  if (::fsync(file.fd()) != 0) fail("Cannot flush", path);
}

void syncFolder(const std::filesystem::path& folder) {
  const File dir = open(folder, O_RDONLY | O_DIRECTORY);
  sync(dir, folder);
}

void rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("Cannot rename " + from.string() + " to", to);
}

}  // namespace velmor::agent::files
