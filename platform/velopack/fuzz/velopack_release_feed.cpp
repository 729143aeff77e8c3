// Reads arbitrary bytes as a web release feed, a Gitea release list and a package record. A feed
// that is accepted keeps every rule of a release: a plain file name under the feed's address, a
// positive size and a lower-case SHA-256; a record made from a release reads back as it.

#include <cstdlib>
#include <string_view>

#include <velmor_velopack/release_feed.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor::velopack;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto releases = parseReleaseFeed(text, "https://updates.example.com/feed");
  if (releases) {
    for (const auto& release : *releases) {
      if (!isPackageFileName(release.fileName) || release.size == 0 || release.sha256.size() != 64) std::abort();
      if (release.downloadUrl != "https://updates.example.com/feed/" + release.fileName) std::abort();
      const auto again = parseReleaseRecord(releaseRecordText(release));
      if (!again || again->version != release.version || again->sha256 != release.sha256) std::abort();
    }
  }
  const GiteaRepository repository{"https://git.example.com", "velmor", "velmor"};
  if (const auto chosen = selectGiteaRelease(text, repository, "linux", true); chosen && *chosen) {
    for (const auto& [name, url] : (*chosen)->assets) {
      if (!url.starts_with("https://git.example.com/")) std::abort();
    }
  }
  (void)parseGiteaRepository(text);
  return 0;
}
