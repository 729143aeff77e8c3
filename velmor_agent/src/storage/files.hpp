#pragma once
// Blocking POSIX file operations of the journal and the store; every failure is a
// std::system_error with errno and the path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::agent::files {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path);

// Owns one descriptor.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool isOpen() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes and reports the failure of close itself.
  void close(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// A descriptor, or none when the file does not exist and `missingOk` is set.
[[nodiscard]] File open(const std::filesystem::path& path, int flags, bool missingOk = false, int mode = 0644);
[[nodiscard]] std::uint64_t size(const File& file, const std::filesystem::path& path);
// Exactly `length` bytes from `offset`, fewer only at the end of the file.
[[nodiscard]] std::string readAt(const File& file, std::uint64_t offset, std::size_t length,
                                 const std::filesystem::path& path);
void writeAt(const File& file, std::uint64_t offset, std::string_view bytes, const std::filesystem::path& path);
void sync(const File& file, const std::filesystem::path& path);
// Flushes the folder's entries (a created or renamed file).
void syncFolder(const std::filesystem::path& folder);
void rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmor::agent::files
