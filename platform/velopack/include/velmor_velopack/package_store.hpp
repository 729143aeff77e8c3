#pragma once
// The downloaded packages of an install, in its packages folder:
//   "<id>-<version>-full.tar.zst.partial"  a download under way, locked by the process writing it
//   "<id>-<version>-full.tar.zst"          a package whose size and SHA-256 matched its release
//   "<id>-<version>-full.json"             the release it was downloaded for
//
// A package counts as downloaded only after its bytes were hashed by this store: while
// downloading, or, for a package an earlier run left, once more before it is first reported
// (again whenever the file changed). A package that fails the check is deleted with its record.
// One thread at a time uses a store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <velmor_velopack/http_fetch.hpp>
#include <velmor_velopack/release_feed.hpp>

namespace velmor::velopack {

class PackageStore {
 public:
  explicit PackageStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  [[nodiscard]] static std::string packageName(const ReleaseEntry& release);
  [[nodiscard]] std::filesystem::path packagePath(const ReleaseEntry& release) const;
  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

  // Fetches the release's package; `progress` gets the percentage whenever it changes.
  [[nodiscard]] std::expected<void, std::string> download(const ReleaseEntry& release, const HttpOptions& options,
                                                          const std::function<void(int)>& progress);
  // The newest checked package of `packageId` whose version is newer than `installed` (or, with
  // `allowDowngrade`, any other version).
  [[nodiscard]] std::optional<ReleaseEntry> pending(const std::string& packageId, const SemanticVersion& installed,
                                                    bool allowDowngrade);
  // Hashes the package again, whatever was checked before; a mismatch deletes it.
  [[nodiscard]] std::expected<void, std::string> verify(const ReleaseEntry& release);
  // Deletes the record and the package.
  void remove(const ReleaseEntry& release);
  // Deletes every ".partial" file that no download holds.
  void dropStalePartials() const;

 private:
  struct FileState {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
  };
  [[nodiscard]] std::optional<FileState> stateOf(const std::filesystem::path& file) const;
  [[nodiscard]] bool checked(const ReleaseEntry& release);

  std::filesystem::path folder_;
  std::map<std::string, FileState> verified_;
};

}  // namespace velmor::velopack
