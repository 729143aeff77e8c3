#pragma once
// The release feeds the updater reads.
//
// A web feed is "<address>/releases.<channel>.json": {"releases": [release...]}, each release
//   {"id": package id, "version": semantic version, "file": package file name, "size": bytes,
//    "sha256": 64 hex digits, "notes": Markdown (optional), "notesHtml": HTML (optional)}
// and the package is fetched from "<address>/<file>". Every release is a full package. A feed
// whose text or any release breaks these rules is refused whole, with the rule it broke.
//
// A Gitea repository's releases come from its API; drafts are skipped, and pre-releases unless
// asked for. The newest eligible release that carries a web feed asset of the channel gives the
// releases, each fetched from the asset of its file name; assets must come from the repository's
// own origin.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmor_velopack/semantic_version.hpp>

namespace velmor::velopack {

struct ReleaseEntry {
  std::string packageId;
  SemanticVersion version;
  std::string fileName;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string notesMarkdown;
  std::string notesHtml;
  std::string downloadUrl;
};

// `[A-Za-z0-9][A-Za-z0-9_.-]*`, the whole text.
[[nodiscard]] bool isIdentity(std::string_view text) noexcept;
// A package file name: `[A-Za-z0-9][A-Za-z0-9_.+-]*`, the whole text.
[[nodiscard]] bool isPackageFileName(std::string_view text) noexcept;

// "releases.<channel>.json" under `address` (one "/" between them).
[[nodiscard]] std::string webFeedUrl(std::string_view address, std::string_view channel);

// Releases of a web feed; each download address is `baseAddress` + "/" + its file.
[[nodiscard]] std::expected<std::vector<ReleaseEntry>, std::string> parseReleaseFeed(std::string_view json,
                                                                                     std::string_view baseAddress);

// A Gitea repository "<origin>/<owner>/<repository>" (one trailing "/" allowed).
struct GiteaRepository {
  std::string origin;  // scheme, host and port
  std::string owner;
  std::string name;
  [[nodiscard]] std::string releasesUrl() const;
};
[[nodiscard]] std::expected<GiteaRepository, std::string> parseGiteaRepository(std::string_view address);

// From the API's release list: the address of the feed asset "releases.<channel>.json" of the newest
// eligible release, and the addresses of that release's assets by name.
struct GiteaRelease {
  std::string feedUrl;
  std::vector<std::pair<std::string, std::string>> assets;  // name, download address
};
[[nodiscard]] std::expected<std::optional<GiteaRelease>, std::string> selectGiteaRelease(
    std::string_view json, const GiteaRepository& repository, std::string_view channel, bool includePrereleases);
// The feed of that release, each package's address taken from the release's assets.
[[nodiscard]] std::expected<std::vector<ReleaseEntry>, std::string> parseGiteaFeed(std::string_view json,
                                                                                   const GiteaRelease& release);

// One release as the package store records it beside its package: a release of the web feed with
// its download address.
[[nodiscard]] std::string releaseRecordText(const ReleaseEntry& release);
[[nodiscard]] std::expected<ReleaseEntry, std::string> parseReleaseRecord(std::string_view json);

// The newest release by precedence, or none for an empty list.
[[nodiscard]] const ReleaseEntry* newestRelease(const std::vector<ReleaseEntry>& releases) noexcept;

}  // namespace velmor::velopack
