/*
 * Walks a folder depth first and collects the regular files whose extension is allowed. listFolder
 * checks that the folder resolves and starts a Walk, whose folder() reads one directory and hands
 * each item to entry(), which either descends through folder() again or appends to the shared
 * files list. The first failure passes up through all levels and ends the walk, so the caller gets
 * either the complete list or an error, not a partial list. The result is in directory order;
 * sorting is left to the caller.
 */
#include <kestrune/folder_listing.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <kestrune/extensions.hpp>

namespace kestrune {
namespace {

using Failure = std::unexpected<std::string>;

Failure failure(const char* operation, int error, const std::string& path) {
  return Failure(std::string(operation) + ": " + std::strerror(error) + ": " + path);
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool validUtf8(const char* name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  while (*p != 0) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The lead byte gives the length of the sequence. 0xC0 and 0xC1 are left out because they
    // could only begin overlong forms, and bytes above 0xF4 would pass U+10FFFF.
    int length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0) return false;
    // Four lead bytes narrow the range of the second byte: E0 80 80 and F0 80 80 80 would be
    // overlong, ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000.
    const unsigned char lowest = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char highest = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    // The terminating zero fails this test and the one below, so a sequence cut short returns
    // before anything past the end is read.
    if (p[1] < lowest || p[1] > highest) return false;
    for (int i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Holds the state of one walk. The extensions are kept by reference, so the list must outlive the
// object.
class Walk {
 public:
  Walk(bool recursive, const std::vector<std::string>& extensions) : recursive_(recursive), extensions_(extensions) {}

  std::expected<void, std::string> folder(const std::string& path, const std::string& relative) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return failure("Unable to open the folder", errno, path);
    const int fd = ::dirfd(dir.get());
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (const dirent* item = ::readdir(dir.get())) {
      if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
      if (auto taken = entry(fd, *item, path, relative); !taken) return taken;
      // entry() may leave errno set even when it succeeds, for example after a broken link;
      // without this reset the end of the folder would look like a read error.
      errno = 0;
    }
    if (errno != 0) return failure("Unable to read the folder", errno, path);
    return {};
  }

  std::vector<FileEntry> files;

 private:
  std::expected<void, std::string> entry(int fd, const dirent& item, const std::string& parent,
                                         const std::string& relative) {
    const std::string path = parent + "/" + item.d_name;
    if (!validUtf8(item.d_name)) return Failure("Unable to convert the name to UTF-8: " + parent);
    const std::string child = relative.empty() ? std::string(item.d_name) : relative + "/" + item.d_name;
    bool isDir = item.d_type == DT_DIR;
    // Some file systems do not report a type. The item's own status is then read without following
    // links, so a link to a folder is not taken for a folder here either.
    if (item.d_type == DT_UNKNOWN) {
      struct stat own{};
      if (::fstatat(fd, item.d_name, &own, AT_SYMLINK_NOFOLLOW) != 0)
        return failure("Unable to read the entry", errno, path);
      isDir = S_ISDIR(own.st_mode);
    }
    // Without recursion a sub-folder is passed over silently. With it, one directory stays open
    // for each level of depth.
    if (isDir) return recursive_ ? folder(path, child) : std::expected<void, std::string>{};
    struct stat status{};
    if (::fstatat(fd, item.d_name, &status, 0) != 0) {
      // A broken link, or an entry gone since the folder was read, is simply not a file.
      if (errno == ENOENT) return {};
      return failure("Unable to read the entry", errno, path);
    }
    // This status follows links: a link to a file is listed, while a link to a folder stops here,
    // which keeps link cycles out of the walk.
    if (!S_ISREG(status.st_mode) || !matchesExtensions(item.d_name, extensions_)) return {};
    FileEntry file;
    file.path = path;
    file.name = item.d_name;
    file.relativePath = recursive_ ? child : file.name;
    file.size = static_cast<std::int64_t>(status.st_size);
    file.modifiedAtMillis = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    files.push_back(std::move(file));
    return {};
  }

  bool recursive_;
  const std::vector<std::string>& extensions_;
};

}  // namespace

std::expected<std::vector<FileEntry>, std::string> listFolder(const std::string& folder, bool recursive,
                                                              const std::vector<std::string>& extensions) {
  // Relative paths are taken between canonical forms: links in the folder's own path resolved.
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(folder.c_str(), nullptr), &std::free);
  // A folder that does not exist or cannot be resolved fails here, before any directory is opened.
  if (!canonical) return failure("Unable to open the folder", errno, folder);
  Walk walk(recursive, extensions);
  // Paths keep the chosen folder's spelling; only relative paths come from the walk.
  if (auto done =
          walk.folder(folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder, "");
      !done) {
    return std::unexpected(done.error());
  }
  return std::move(walk.files);
}

}  // namespace kestrune
