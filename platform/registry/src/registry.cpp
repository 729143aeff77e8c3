/*
 * Keeps 32-bit values in JSON files, one file per key, under the user's configuration folder.
 * keyFile turns the key text into a checked path, and both getDword and setDword go through it
 * before touching the disk. A write reads the old object, changes one value and swaps in a
 * complete new file, with a process-wide mutex held over the whole sequence.
 */
#include <velmor_registry/registry.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <velmor_base/json.hpp>

namespace velmor::registry {
namespace {

namespace fs = std::filesystem;

// UTF-16 to UTF-8; none for a lone surrogate.
std::optional<std::string> utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // Joins the two halves and steps over the second: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A relative path in either variable is ignored, as it would depend on the working directory. The
// variables are read on each call, so a change takes effect at once.
std::optional<fs::path> configurationFolder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home) / ".config";
  return std::nullopt;
}

// A slash would add a folder level, ".." would climb out of the configuration folder, and a NUL
// would cut the path short in the system calls.
bool validPart(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

std::mutex& writeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<nlohmann::json> readObject(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into none.
  nlohmann::json value = nlohmann::json::parse(in, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Makes the missing folders of `folder`, each readable by the user alone.
bool makeFolders(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return true;
  // Ends the recursion at the root, whose parent is itself, and at a relative path with no parent
  // left.
  if (!folder.has_parent_path() || folder.parent_path() == folder) return false;
  if (!makeFolders(folder.parent_path())) return false;
  // EEXIST is fine if a folder is there now: another process may have made it since the check
  // above.
  return ::mkdir(folder.c_str(), 0700) == 0 || (errno == EEXIST && fs::is_directory(folder, error));
}

// write may take fewer bytes than asked, so it goes on from where it stopped. An interrupted call
// is repeated; a return of zero counts as failure, or the loop might never end.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The temporary file lies in the same folder because rename replaces a file in one step only
// within a file system. Readers find either the old content or the new, never half of it.
bool replaceFile(const fs::path& file, const std::string& bytes) {
  std::string pattern = file.string() + ".XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs a writable array ending in
  // NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  // The sync comes before the rename; otherwise a crash could leave the new name on a file whose
  // bytes never reached the disk.
  const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  // Closes even after a failed write, so the descriptor is not leaked, and a close error fails the
  // write too.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(name.data(), file.c_str()) != 0) {
    ::unlink(name.data());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so being unable to open the folder does not turn the
  // result into a failure.
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return true;
}

}  // namespace

// Software\Velmor\Velmor\Updates becomes Velmor/Velmor/Updates.json in the configuration folder.
// The prefix is compared exactly, including case.
std::optional<fs::path> keyFile(std::u16string_view subKey) {
  const auto key = utf8(subKey);
  constexpr std::string_view root = "Software\\";
  if (!key || !key->starts_with(root)) return std::nullopt;
  const auto folder = configurationFolder();
  if (!folder) return std::nullopt;
  fs::path path = *folder;
  std::string_view rest = std::string_view(*key).substr(root.size());
  while (true) {
    const std::size_t cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    if (!validPart(part)) return std::nullopt;
    // The last part names the file, the ones before it folders. With nothing after "Software\" the
    // part is empty and was refused above.
    if (cut == std::string_view::npos) return path / (std::string(part) + ".json");
    path /= std::string(part);
    rest.remove_prefix(cut + 1);
  }
}

std::optional<std::uint32_t> getDword(std::u16string_view subKey, std::u16string_view valueName) {
  const auto file = keyFile(subKey);
  const auto name = utf8(valueName);
  if (!file || !name) return std::nullopt;
  const auto object = readObject(*file);
  if (!object) return std::nullopt;
  const auto found = object->find(*name);
  // The parser stores whole numbers from zero up as unsigned, so -1, 1.5 and "1" all stop here.
  if (found == object->end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool setDword(std::u16string_view subKey, std::u16string_view valueName, std::uint32_t value) {
  const auto file = keyFile(subKey);
  const auto name = utf8(valueName);
  if (!file || !name || name->empty()) return false;
  // Taken before the old values are read: two writers could otherwise start from the same object,
  // and the later rename would drop the other's value.
  std::lock_guard lock(writeMutex());
  if (!makeFolders(file->parent_path())) return false;
  // An unreadable file holds nothing that could be read back: it is replaced.
  nlohmann::json object = readObject(*file).value_or(nlohmann::json::object());
  object[*name] = value;
  return replaceFile(*file, object.dump(2) + "\n");
}

}  // namespace velmor::registry
