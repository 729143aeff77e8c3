#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmor::test_folder {

// Where scratch folders go: $TMPDIR when set, else /tmp.
inline std::filesystem::path temporaryRoot() {
  const char* chosen = std::getenv("TMPDIR");
  return chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen) : std::filesystem::path("/tmp");
}

// Makes the folder <parent>/<prefix>-XXXXXX under a name no other folder has, so nothing an earlier
// process left (one of the same id included) can be found in it; the caller removes it. Throws
// std::system_error naming the folder it could not make.
inline std::filesystem::path makeTemporaryFolder(std::string_view prefix,
                                                 const std::filesystem::path& parent = temporaryRoot()) {
  const std::string wanted = (parent / (std::string(prefix) + "-XXXXXX")).string();
  std::string made = wanted;
  if (::mkdtemp(made.data()) == nullptr) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "Cannot create the temporary folder " + wanted);
  }
  return made;
}

// A folder made by makeTemporaryFolder and removed, with all it holds, when this goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view prefix, const std::filesystem::path& parent = temporaryRoot())
      : path_(makeTemporaryFolder(prefix, parent)) {}
  ~TemporaryFolder() { remove(); }
  TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFolder& operator=(TemporaryFolder&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  void remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::filesystem::path path_;
};

}  // namespace velmor::test_folder
