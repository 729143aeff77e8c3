/*
 * Keeps downloaded packages in one folder, each beside a JSON record of its release. download
 * fills a locked partial file, checks it, writes the record and then renames the package into
 * place. pending later reads the records back and returns the newest wanted release whose package
 * still passes its check. Since hashing is slow, verified_ remembers the file state of packages
 * already checked, and a package is hashed again only when that state differs.
 */
#include <velmor_velopack/package_store.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <span>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <velmor_velopack/install_layout.hpp>
#include <velmor_velopack/package_digest.hpp>

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageSuffix = "-full.tar.zst";
constexpr std::string_view kRecordSuffix = "-full.json";
constexpr std::string_view kPartialSuffix = ".partial";

// Package, record and partial file share this beginning: package "app" at 1.2.0 gives
// "app-1.2.0-full.tar.zst", "app-1.2.0-full.json" and "app-1.2.0-full.tar.zst.partial".
std::string stem(const ReleaseEntry& release) { return release.packageId + "-" + release.version.text(); }

// Holds an exclusive lock on a file for as long as the object lives; closing the descriptor
// releases it. A negative fd with busy unset means that the file could not be opened.
class LockedFile {
 public:
  explicit LockedFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
    // LOCK_NB makes a second download fail at once instead of waiting for the first.
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
      busy_ = true;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool busy() const noexcept { return busy_; }

 private:
  int fd_;
  bool busy_ = false;
};

bool writeAll(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes earlier renames in the folder durable where possible; errors are ignored.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// An unreadable file gives an empty text, which parseReleaseRecord refuses as not JSON, so pending
// passes over it.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Streams the release into the locked partial file, hashing as it goes.
std::expected<std::string, std::string> fetchInto(int fd, const ReleaseEntry& release, const HttpOptions& options,
                                                  const std::function<void(int)>& progress) {
  Sha256 hasher;
  std::uint64_t received = 0;
  int reported = -1;
  // The release size serves as the limit, so a longer body is stopped on the way; a shorter one is
  // found by the comparison below.
  const auto written = fetchStream(release.downloadUrl, options, release.size, [&](std::span<const std::byte> bytes) {
    if (!writeAll(fd, bytes)) return false;
    hasher.update(bytes);
    received += bytes.size();
    // 512 of 2048 bytes give 25. releaseFrom refuses a size of 0, which would divide by zero here.
    // Progress is reported only when the whole percentage changes, and starting from -1 lets 0 be
    // reported too.
    const int percent = static_cast<int>(received * 100 / release.size);
    if (percent != reported && progress) progress(reported = percent);
    return true;
  });
  if (!written) return std::unexpected(written.error());
  if (*written != release.size)
    return std::unexpected("Downloaded package has " + std::to_string(*written) + " bytes, expected " +
                           std::to_string(release.size));
  return hasher.finish();
}

}  // namespace

std::string PackageStore::packageName(const ReleaseEntry& release) {
  return stem(release) + std::string(kPackageSuffix);
}

fs::path PackageStore::packagePath(const ReleaseEntry& release) const { return folder_ / packageName(release); }

std::optional<PackageStore::FileState> PackageStore::stateOf(const fs::path& file) const {
  struct stat info{};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The change time is included because a program can set the modification time back but not this
  // one. Times are joined into nanoseconds: 2 s and 5 ns give 2000000005.
  return FileState{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size),
                   info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                   info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

std::expected<void, std::string> PackageStore::download(const ReleaseEntry& release, const HttpOptions& options,
                                                        const std::function<void(int)>& progress) {
  std::error_code error;
  // The error is not looked at, because a missing folder makes opening the partial file fail just
  // below.
  fs::create_directories(folder_, error);
  const fs::path partial = folder_ / (packageName(release) + std::string(kPartialSuffix));
  LockedFile file(partial);
  // Asked first, because a busy file also has a negative fd and errno would then give a misleading
  // reason.
  if (file.busy()) return std::unexpected("Another download of " + packageName(release) + " is running");
  // Emptied only once the lock is held, or this would cut off another download's data. What an
  // interrupted download left behind is dropped, and the transfer starts from the beginning.
  if (file.fd() < 0 || ::ftruncate(file.fd(), 0) != 0)
    return std::unexpected("Cannot write " + partial.string() + ": " + std::strerror(errno));
  auto digest = fetchInto(file.fd(), release, options, progress);
  if (digest && *digest != release.sha256)
    digest = std::unexpected("Downloaded package does not match its SHA-256 digest");
  // The data must reach the disk before the rename, or a crash could leave a package name with
  // incomplete contents.
  if (digest && ::fsync(file.fd()) != 0)
    digest = std::unexpected("Cannot write " + partial.string() + ": " + std::strerror(errno));
  std::expected<void, std::string> kept;
  // Written before the package is renamed, so a new package does not appear without its record. A
  // record left alone after a crash does no harm: checked finds no package and pending moves on.
  if (digest)
    kept = writeFileDurably(folder_ / (stem(release) + std::string(kRecordSuffix)), releaseRecordText(release));
  if (digest && kept && ::rename(partial.c_str(), packagePath(release).c_str()) != 0)
    kept = std::unexpected("Cannot write " + packagePath(release).string() + ": " + std::strerror(errno));
  if (!digest || !kept) {
    ::unlink(partial.c_str());
    return std::unexpected(digest ? kept.error() : digest.error());
  }
  syncFolder(folder_);
  // Taken after the rename, which can alter the change time and so make an earlier state useless.
  if (const auto state = stateOf(packagePath(release))) verified_[packageName(release)] = *state;
  return {};
}

bool PackageStore::checked(const ReleaseEntry& release) {
  const std::string name = packageName(release);
  const auto state = stateOf(packagePath(release));
  if (!state) return false;
  // The state was read before hashing. If the file changes during verify, the remembered state no
  // longer matches and the next call hashes again.
  if (const auto found = verified_.find(name); found != verified_.end() && found->second == *state) return true;
  if (!verify(release)) return false;
  verified_[name] = *state;
  return true;
}

// Hashes the package whatever verified_ says, and forgets its entry first. A file that cannot be
// read is left alone, while one with the wrong size or digest is deleted together with its record.
std::expected<void, std::string> PackageStore::verify(const ReleaseEntry& release) {
  const std::string name = packageName(release);
  verified_.erase(name);
  const auto digest = digestFile(packagePath(release));
  if (!digest) return std::unexpected(digest.error());
  if (digest->size != release.size || digest->sha256 != release.sha256) {
    remove(release);
    return std::unexpected("The downloaded package " + name + " does not match its release and was deleted");
  }
  return {};
}

void PackageStore::remove(const ReleaseEntry& release) {
  verified_.erase(packageName(release));
  ::unlink(packagePath(release).c_str());
  ::unlink((folder_ / (stem(release) + std::string(kRecordSuffix))).c_str());
}

std::optional<ReleaseEntry> PackageStore::pending(const std::string& packageId, const SemanticVersion& installed,
                                                  bool allowDowngrade) {
  // Collected first and checked after the loop, because checked may delete files from the folder
  // being listed.
  std::vector<ReleaseEntry> candidates;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder_, error)) {
    const std::string name = item.path().filename().string();
    if (!name.ends_with(kRecordSuffix)) continue;
    auto release = parseReleaseRecord(readText(item.path()));
    // The file name must be the one its contents would produce, so a renamed or copied record is
    // not taken for another release.
    if (!release || release->packageId != packageId || name != stem(*release) + std::string(kRecordSuffix)) continue;
    // With 1.3.0 installed, a stored 1.2.0 counts only if downgrades are allowed; 1.3.0 itself
    // never does.
    const bool wanted = allowDowngrade ? release->version != installed : release->version > installed;
    if (wanted) candidates.push_back(std::move(*release));
  }
  // Newest first, so hashing stops at the first good package, and a damaged or missing one gives
  // way to the next older.
  std::sort(candidates.begin(), candidates.end(),
            [](const ReleaseEntry& a, const ReleaseEntry& b) { return a.version > b.version; });
  for (auto& candidate : candidates) {
    if (checked(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

void PackageStore::dropStalePartials() const {
  std::error_code error;
  // If the folder does not exist, the error code form gives an empty range instead of throwing.
  for (const auto& item : fs::directory_iterator(folder_, error)) {
    if (!item.path().filename().string().ends_with(kPartialSuffix)) continue;
    const int fd = ::open(item.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Getting the lock shows that no running download holds this file. The lock is kept until
    // after the unlink.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(item.path().c_str());
    ::close(fd);
  }
}

}  // namespace velmor::velopack
