/*
 * Unpacks a zstd-compressed tar package into a new folder with libarchive. extractPackage opens
 * reader and writer, and extractEntries takes each entry through relativeName and admit before its
 * header and data are written. admit judges an entry by the names, links and files collected in
 * Extraction so far, so the order of entries in the package matters. The helpers return a text on
 * failure and nothing on success; after a failure the whole destination is removed.
 */
#include <velmor_velopack/package_archive.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;

struct ReadArchive {
  archive* handle = archive_read_new();
  ~ReadArchive() { archive_read_free(handle); }
};
struct DiskWriter {
  archive* handle = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(handle); }
};

// libarchive returns null when it has recorded no message.
std::string errorOf(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unknown error";
}

// The parts are views into path and last only as long as its text. "./a//b/" gives "a" and "b"; a
// ".." is kept for the callers to judge.
std::vector<std::string_view> partsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The entry's name without "." and empty parts; none when it is absolute or has a ".." part.
std::optional<std::string> relativeName(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  // One spelling per path lets the sets in Extraction compare by text: "./bin//app" and "bin/app"
  // both become "bin/app". A name such as "./" gives an empty text, which extractEntries skips.
  std::string joined;
  for (const auto part : partsOf(name)) {
    if (part == "..") return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// A link at `name` to `target` stays inside: relative, its ".." parts only leading and no more of
// them than the link's folder is deep.
bool linkStaysInside(const std::string& name, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // The name must not be empty, or this would wrap; extractEntries sees to that. A link "lib/x/a"
  // has depth 2, so "../../b" is accepted and "../../../b" is not.
  const std::size_t depth = partsOf(name).size() - 1;
  std::size_t climbs = 0;
  bool descended = false;
  for (const auto part : partsOf(target)) {
    if (part == "..") {
      // A ".." after a folder name is refused even if it seems to stay inside, because that folder
      // may itself be a link and counting parts would no longer tell where the path leads.
      if (descended || ++climbs > depth) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

// Names are stored in the form relativeName gives, relative and separated by single slashes.
struct Extraction {
  fs::path destination;
  std::unordered_set<std::string> names;  // every name written, and their folders
  std::unordered_set<std::string> links;  // symbolic links
  std::unordered_set<std::string> files;  // regular files
};

// Whether a proper folder of `name` is a link of the package.
bool belowLink(const Extraction& x, const std::string& name) {
  // For "a/b/c" this tests "a" and "a/b", but not the full name.
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (x.links.contains(name.substr(0, slash))) return true;
  }
  return false;
}

// Recording "a" and "a/b" for "a/b/c" keeps a later entry from replacing one of these folders with
// a link or file. It also means that a folder's own entry must come before its contents, or admit
// reports it as a duplicate.
void rememberFolders(Extraction& x, const std::string& name) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    x.names.insert(name.substr(0, slash));
}

// Checks the entry and points it into the destination; the failure names the rule it broke.
std::optional<std::string> admit(Extraction& x, archive_entry* entry, const std::string& name) {
  const mode_t type = archive_entry_filetype(entry);
  const char* hardlink = archive_entry_hardlink(entry);
  if (x.names.contains(name)) return "Package entry " + name + " appears twice";
  // Writing below a link would put the file wherever the link points.
  if (belowLink(x, name)) return "Package entry " + name + " lies below a link";
  // Tested before the type, because libarchive marks a hard link by this field and not by a file
  // type of its own. The target must be a file admitted earlier, and it gets the destination
  // prefix because libarchive would otherwise look it up from the working directory.
  if (hardlink != nullptr) {
    const auto target = relativeName(hardlink);
    if (!target || !x.files.contains(*target)) return "Package link " + name + " is not to a file of the package";
    archive_entry_set_hardlink(entry, (x.destination / *target).c_str());
    x.files.insert(name);
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    // The target text stays unchanged, since it is resolved from the link's own folder.
    if (target == nullptr || !linkStaysInside(name, target)) return "Package link " + name + " leaves the package";
    x.links.insert(name);
  } else if (type == AE_IFREG) {
    x.files.insert(name);
  } else if (type != AE_IFDIR) {
    return "Package entry " + name + " is not a file, folder or link";
  }
  x.names.insert(name);
  rememberFolders(x, name);
  archive_entry_set_pathname(entry, (x.destination / name).c_str());
  // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return std::nullopt;
}

std::optional<std::string> copyData(archive* from, archive* to) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    // The block belongs to the reader and is valid only until the next read. Passing its offset on
    // keeps the gaps of sparse files.
    const int status = archive_read_data_block(from, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return std::nullopt;
    if (status != ARCHIVE_OK) return errorOf(from);
    // libarchive's codes fall with severity, so this lets warnings from the writer pass, while the
    // reader must answer with a plain OK.
    if (archive_write_data_block(to, block, size, offset) < ARCHIVE_WARN) return errorOf(to);
  }
}

std::optional<std::string> extractEntries(archive* reader, archive* writer, Extraction& x) {
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return std::nullopt;
    if (status != ARCHIVE_OK) return "Cannot read the package: " + errorOf(reader);
    const char* raw = archive_entry_pathname(entry);
    const auto name = relativeName(raw == nullptr ? "" : raw);
    if (!name) return std::string("Package entry ") + (raw == nullptr ? "" : raw) + " leaves the package";
    if (name->empty()) continue;  // the package's own top folder
    if (auto refused = admit(x, entry, *name)) return refused;
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) return "Cannot extract " + *name + ": " + errorOf(writer);
    // Folders, links without data and empty files have nothing to copy.
    if (archive_entry_size(entry) > 0) {
      if (auto failed = copyData(reader, writer)) return "Cannot extract " + *name + ": " + *failed;
    }
    // Finishing here ties a late write error to this entry's name and not to the next one.
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return "Cannot extract " + *name + ": " + errorOf(writer);
  }
}

}  // namespace

std::expected<void, std::string> extractPackage(const fs::path& package, const fs::path& destination) {
  // mkdir fails if the path exists, so the cleanup below deletes only a folder that this call
  // created.
  if (::mkdir(destination.c_str(), 0755) != 0)
    return std::unexpected("Cannot create " + destination.string() + ": " + std::strerror(errno));
  ReadArchive reader;
  DiskWriter writer;
  archive_read_support_filter_zstd(reader.handle);
  archive_read_support_format_tar(reader.handle);
  // The two SECURE flags make libarchive check links and ".." parts on disk as well, in addition
  // to admit.
  archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                    ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::optional<std::string> failure;
  if (archive_read_open_filename(reader.handle, package.c_str(), std::size_t{1} << 20) != ARCHIVE_OK) {
    failure = "Cannot read the package " + package.string() + ": " + errorOf(reader.handle);
  } else {
    Extraction x{destination, {}, {}, {}};
    failure = extractEntries(reader.handle, writer.handle, x);
  }
  // Closing applies folder times and permissions that libarchive holds back until the contents are
  // written, so success is known only afterwards.
  if (!failure && archive_write_close(writer.handle) != ARCHIVE_OK)
    failure = "Cannot extract the package: " + errorOf(writer.handle);
  if (failure) {
    // The error code keeps a failed cleanup from throwing and hiding the first failure.
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace velmor::velopack
