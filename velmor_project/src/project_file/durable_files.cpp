/*
 * Wraps POSIX file calls for the project store and reports failures as exceptions built from
 * errno. FileDescriptor owns each opened descriptor, so a throw between open and close does not
 * leak it. The functions that open a file for writing flush it with syncDescriptor and then close
 * it explicitly, because a destructor could not report a failed close. Publishing a new directory
 * durably takes several calls in order: file contents, the directory itself, the rename, then the
 * parent directory.
 */
#include "project_file/durable_files.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velmor::project::detail {

namespace {

// Closes the descriptor when the scope ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // close(2) with its error reported.
  void close(const std::filesystem::path& path) {
    const int fd = fd_;
    // Cleared before the close, so the destructor does not close the same number again when this
    // throws; by then another thread may have been given it.
    fd_ = -1;
    if (::close(fd) != 0) throwFileError("Cannot close file", path);
  }

 private:
  int fd_;
};

void syncDescriptor(const FileDescriptor& fd, const std::filesystem::path& path) {
  // A signal can interrupt the flush with EINTR, so it is repeated until it succeeds or fails for
  // another reason.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) throwFileError("Cannot flush file", path);
  }
}

}  // namespace

// errno is read as the call is made, so callers must throw before another library call can change
// it.
void throwFileError(const char* what, const std::filesystem::path& path) { throwFileError(what, path, errno); }

void throwFileError(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void writeDurableFile(const std::filesystem::path& file, std::string_view text) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throwFileError("Cannot write file", file);
  // write(2) may take fewer bytes than offered: of 10 bytes with 4 taken, the next round offers
  // the remaining 6.
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd.get(), text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throwFileError("Cannot write file", file);
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  syncDescriptor(fd, file);
  fd.close(file);
}

void syncDirectory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwFileError("Cannot open directory", directory);
  syncDescriptor(fd, directory);
}

void syncFile(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) throwFileError("Cannot open file", file);
  syncDescriptor(fd, file);
  fd.close(file);
}

void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step, so a destination that appears just before is not
  // overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throwFileError("Cannot rename", to);
  }
}

bool isSymbolicLink(const std::filesystem::path& path) {
  struct stat status{};
  // A path that cannot be examined, such as a missing one, answers false.
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::string readTextFile(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwFileError("Cannot read file", file);
  std::string text;
  std::array<char, 1 << 14> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwFileError("Cannot read file", file);
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace velmor::project::detail

namespace velmor::project {

std::string fileUri(const std::filesystem::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : absolute.native()) {
    // Without the cast a byte above 0x7F could be negative and index outside kHex. A space (0x20)
    // becomes %20.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (plain) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xf]);
    }
  }
  return uri;
}

}  // namespace velmor::project
