/*
 * Answers the few file-system questions behind project folders through POSIX calls, and holds the
 * path rules that need no disk at all. A failed call becomes a filesystem_error that carries its
 * errno, while a path with nothing at it is an ordinary answer of none. The functions in
 * location_rules work on the text of a path alone, so they give the same answer whether or not its
 * volume is mounted.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <velmor/workspace/project_locations.hpp>

namespace velmor::workspace {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class SystemLocationFileSystem final : public LocationFileSystem {
 public:
  EntryKind entryKind(const fs::path& path, bool followLinks) const override {
    struct stat info{};
    // Following links, a link to a folder is a directory and a dangling link is none; without
    // following, either link comes out as other because the link itself is inspected.
    const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result != 0) {
      // A component that is not a folder means nothing can be at the path.
      if (errno == ENOENT || errno == ENOTDIR) return EntryKind::none;
      fail("Cannot inspect", path, errno);
    }
    return S_ISDIR(info.st_mode) ? EntryKind::directory : EntryKind::other;
  }

  std::uint64_t device(const fs::path& path) const override {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) fail("Cannot inspect", path, errno);
    return static_cast<std::uint64_t>(info.st_dev);
  }

  void createExclusive(const fs::path& path) const override {
    // O_EXCL fails with EEXIST when anything is at the path, even a dangling link, so an existing
    // file is never opened or replaced.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("Cannot create", path, errno);
    ::close(fd);
  }

  void remove(const fs::path& path) const override {
    if (::unlink(path.c_str()) != 0) fail("Cannot delete", path, errno);
  }

  void createDirectories(const fs::path& path) const override { fs::create_directories(path); }

  std::optional<fs::path> homeFolder() const override {
    // An empty or relative HOME is passed over, since it would depend on the working directory;
    // the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      return fs::path(entry->pw_dir);
    }
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<const LocationFileSystem> systemLocationFileSystem() {
  static const auto system = std::make_shared<const SystemLocationFileSystem>();
  return system;
}

namespace location_rules {

namespace {

// The named components of an absolute path, after lexical normalisation ("/a/./b/../c" → a, c).
std::vector<std::string> componentsOf(const fs::path& path) {
  std::vector<std::string> parts;
  // A trailing slash leaves an empty last part, as in "/a/b/", which is skipped.
  for (const auto& part : path.lexically_normal().relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

bool isRemovableMediaPath(const fs::path& path) {
  if (!path.is_absolute()) return false;
  const auto parts = componentsOf(path);
  if (parts.empty()) return false;
  if (parts[0] == "media" || parts[0] == "mnt") return true;
  return parts.size() >= 2 && parts[0] == "run" && parts[1] == "media";
}

// "/mnt/usb/film" gives "/mnt/usb" and "/media/user/disk/film" gives "/media/user/disk". A path
// too short to name a volume, such as "/media/user", gives none.
std::optional<fs::path> volumeFolderOf(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  const auto parts = componentsOf(path);
  std::size_t depth = 0;  // components up to and including the volume's
  if (parts.size() >= 2 && parts[0] == "mnt") {
    depth = 2;
  } else if (parts.size() >= 3 && parts[0] == "media") {
    depth = 3;
  } else if (parts.size() >= 4 && parts[0] == "run" && parts[1] == "media") {
    depth = 4;
  } else {
    return std::nullopt;
  }
  fs::path volume("/");
  for (std::size_t i = 0; i < depth; ++i) volume /= parts[i];
  return volume;
}

// With the system drive "C:", "c:/Work" has the root "c:/", which compares equal to "c:\", so it
// is not external. A share, another drive or a path without a root is external, and so is
// everything when the system drive is unknown.
bool isExternalWindowsPath(std::string_view path, const std::optional<std::string>& systemDrive) {
  if (!systemDrive) return true;
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // The root prefix: "D:\" for a drive path, "\\server\share\" for a share, else none.
  std::string_view root;
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    root = path.substr(0, 3);
  } else if (path.starts_with("\\\\")) {
    const auto server = path.find('\\', 2);
    const auto share = server == std::string_view::npos ? server : path.find('\\', server + 1);
    root = share == std::string_view::npos ? path : path.substr(0, share + 1);
  }
  std::string rootText = lower(root);
  for (char& c : rootText) {
    if (c == '/') c = '\\';
  }
  return rootText != lower(*systemDrive) + "\\";
}

std::string writeProbeName(std::int64_t processId, std::int64_t epochMicros) {
  return ".velmor-write-" + std::to_string(processId) + "-" + std::to_string(epochMicros);
}

}  // namespace location_rules

}  // namespace velmor::workspace
