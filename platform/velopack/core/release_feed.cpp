/*
 * Turns release descriptions in JSON into checked ReleaseEntry values, from a web feed, a Gitea
 * repository or a stored record. All three pass through releaseFrom, which leaves the download
 * address to its callers: parseReleaseFeed builds it from a base address, parseGiteaFeed takes it
 * from the release's assets, and parseReleaseRecord reads it from the record. For Gitea the steps
 * run from parseGiteaRepository through releasesUrl and selectGiteaRelease to parseGiteaFeed.
 * Errors come back as text, and broken JSON does not throw.
 */
#include <velmor_velopack/release_feed.hpp>

#include <velmor_base/json.hpp>

namespace velmor::velopack {
namespace {

using nlohmann::json;

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes above 127
// are refused.
bool isAlnum(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first character must be a letter or digit, which rules out "..", ".x" and "-x". No caller
// here lists a slash in extra, so an accepted name is a single path part.
bool isName(std::string_view text, std::string_view extra) noexcept {
  if (text.empty() || !isAlnum(text[0])) return false;
  for (const char c : text) {
    if (!isAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Puts one slash between the two if the address lacks it: "a" and "a/" joined with "f" both give
// "a/f".
std::string joined(std::string_view address, std::string_view name) {
  std::string url(address);
  if (url.empty() || url.back() != '/') url += '/';
  url += name;
  return url;
}

// The pointer leads into the JSON value and is valid only as long as that value lives unchanged.
// Null stands for a missing key as well as for a value that is not text.
const std::string* textAt(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// A missing key or a value of another type counts as false.
bool flagAt(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::expected<std::string, std::string> digestAt(const json& release) {
  const std::string* digest = textAt(release, "sha256");
  if (digest == nullptr || digest->size() != 64) return std::unexpected("\"sha256\" is not 64 hex digits");
  std::string lower;
  for (const char c : *digest) {
    // Lower case, because the digest is later compared as text with the output of Sha256::finish;
    // "AB" becomes "ab".
    const char l = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return std::unexpected("\"sha256\" is not 64 hex digits");
    lower += l;
  }
  return lower;
}

// One release of a feed, its address left empty.
std::expected<ReleaseEntry, std::string> releaseFrom(const json& release) {
  if (!release.is_object()) return std::unexpected("a release is not an object");
  ReleaseEntry entry;
  const std::string* id = textAt(release, "id");
  if (id == nullptr || !isIdentity(*id)) return std::unexpected("\"id\" is not a package identity");
  entry.packageId = *id;
  const std::string* version = textAt(release, "version");
  auto parsed = version == nullptr ? std::nullopt : SemanticVersion::parse(*version);
  if (!parsed) return std::unexpected("\"version\" is not a semantic version");
  entry.version = std::move(*parsed);
  const std::string* file = textAt(release, "file");
  if (file == nullptr || !isPackageFileName(*file)) return std::unexpected("\"file\" is not a package file name");
  entry.fileName = *file;
  const auto size = release.find("size");
  // Negative numbers and fractions, even 1.0, are not unsigned in the parser's terms and are
  // refused. Zero is refused too, since the download divides by the size to report progress.
  if (size == release.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
    return std::unexpected("\"size\" is not a positive whole number");
  entry.size = size->get<std::uint64_t>();
  auto digest = digestAt(release);
  if (!digest) return std::unexpected(digest.error());
  entry.sha256 = std::move(*digest);
  // Both notes are optional: absent or null leaves the field empty, but any other type than text
  // fails the release.
  for (const auto& [key, field] :
       {std::pair{"notes", &entry.notesMarkdown}, std::pair{"notesHtml", &entry.notesHtml}}) {
    const auto found = release.find(key);
    if (found == release.end() || found->is_null()) continue;
    if (!found->is_string()) return std::unexpected(std::string("\"") + key + "\" is not text");
    *field = found->get<std::string>();
  }
  return entry;
}

std::expected<std::vector<ReleaseEntry>, std::string> releasesOf(std::string_view text) {
  const json feed = json::parse(text, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return std::unexpected("Invalid release feed: not a JSON object");
  const auto list = feed.find("releases");
  if (list == feed.end() || !list->is_array()) return std::unexpected("Invalid release feed: no \"releases\" list");
  std::vector<ReleaseEntry> releases;
  for (const json& release : *list) {
    auto entry = releaseFrom(release);
    // One bad release rejects the whole feed instead of being skipped.
    if (!entry) return std::unexpected("Invalid release feed: " + entry.error());
    releases.push_back(std::move(*entry));
  }
  return releases;
}

// "scheme://authority" of an http or https address, or none.
std::optional<std::string> originOf(std::string_view address) {
  // Length of the scheme prefix, where the search for the end of the authority begins; starting at
  // 0 would find the slashes of the scheme itself.
  std::size_t start = 0;
  if (address.starts_with("https://")) {
    start = 8;
  } else if (address.starts_with("http://")) {
    start = 7;
  } else {
    return std::nullopt;
  }
  // With https and a four-letter host, start is 8, the slash is at 12 and the origin is the first
  // 12 characters. Without a slash the whole address is the origin. An origin no longer than start
  // has no host.
  const std::size_t slash = address.find('/', start);
  const std::string_view origin = address.substr(0, slash);
  if (origin.size() == start) return std::nullopt;
  return std::string(origin);
}

}  // namespace

bool isIdentity(std::string_view text) noexcept { return isName(text, "_.-"); }
// Differs from isIdentity only by the "+", which semantic versions use before build metadata, as
// in "app-1.2.0+5-full.tar.zst".
bool isPackageFileName(std::string_view text) noexcept { return isName(text, "_.+-"); }

// For channel "stable" the file is "releases.stable.json", the same name that selectGiteaRelease
// looks for among the assets.
std::string webFeedUrl(std::string_view address, std::string_view channel) {
  return joined(address, "releases." + std::string(channel) + ".json");
}

std::expected<std::vector<ReleaseEntry>, std::string> parseReleaseFeed(std::string_view json,
                                                                       std::string_view baseAddress) {
  auto releases = releasesOf(json);
  if (!releases) return releases;
  // The file name has passed isPackageFileName, so it holds no slash, "?" or "%" and can be
  // appended without escaping.
  for (auto& release : *releases) release.downloadUrl = joined(baseAddress, release.fileName);
  return releases;
}

// Asks for at most 50 releases in one request. Owner and name go in unescaped, which relies on the
// characters parseGiteaRepository admits.
std::string GiteaRepository::releasesUrl() const {
  return origin + "/api/v1/repos/" + owner + "/" + name + "/releases?limit=50";
}

std::expected<GiteaRepository, std::string> parseGiteaRepository(std::string_view address) {
  const auto origin = originOf(address);
  if (!origin) return std::unexpected("Invalid Gitea repository URL");
  // After the origin, "/team/app/" loses one slash at each end and splits into "team" and "app".
  std::string_view path = address.substr(origin->size());
  if (path.ends_with('/')) path.remove_suffix(1);
  if (!path.starts_with('/')) return std::unexpected("Invalid Gitea repository URL");
  path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::unexpected("Invalid Gitea repository URL");
  const std::string_view owner = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  // isName refuses a slash, so a longer path such as "team/app/releases" fails here, as does a
  // clone address ending in ".git".
  if (!isName(owner, "_.~-") || !isName(name, "_.~-") || name.ends_with(".git"))
    return std::unexpected("Invalid Gitea repository URL");
  return GiteaRepository{*origin, std::string(owner), std::string(name)};
}

// Returns the first release in the server's order that carries the channel's feed, without
// comparing versions. An empty optional means that no release fits, which is not an error; an
// error means that the list itself is malformed.
std::expected<std::optional<GiteaRelease>, std::string> selectGiteaRelease(std::string_view text,
                                                                           const GiteaRepository& repository,
                                                                           std::string_view channel,
                                                                           bool includePrereleases) {
  const json list = json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::unexpected("Invalid Gitea release list");
  const std::string feedName = "releases." + std::string(channel) + ".json";
  // The closing slash matters: without it, a longer host name that merely begins with the origin's
  // text would match too.
  const std::string sameOrigin = repository.origin + "/";
  for (const json& release : list) {
    if (!release.is_object()) return std::unexpected("Invalid Gitea release list");
    if (flagAt(release, "draft")) continue;
    if (flagAt(release, "prerelease") && !includePrereleases) continue;
    const auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) continue;
    GiteaRelease chosen;
    for (const json& asset : *assets) {
      const std::string* name = asset.is_object() ? textAt(asset, "name") : nullptr;
      const std::string* url = asset.is_object() ? textAt(asset, "browser_download_url") : nullptr;
      // Assets from elsewhere are not the repository's: never fetched.
      if (name == nullptr || url == nullptr || !url->starts_with(sameOrigin)) continue;
      if (*name == feedName) chosen.feedUrl = *url;
      // The feed asset goes into the list as well, along with the packages that parseGiteaFeed
      // looks up by name.
      chosen.assets.emplace_back(*name, *url);
    }
    // A release without a feed for this channel is passed over, and the search goes on with the
    // next one.
    if (!chosen.feedUrl.empty()) return chosen;
  }
  return std::optional<GiteaRelease>();
}

std::expected<std::vector<ReleaseEntry>, std::string> parseGiteaFeed(std::string_view json,
                                                                     const GiteaRelease& release) {
  auto releases = releasesOf(json);
  if (!releases) return releases;
  for (auto& entry : *releases) {
    // If several assets share the name, the last one wins. A feed entry without any matching asset
    // rejects the whole feed.
    for (const auto& [name, url] : release.assets) {
      if (name == entry.fileName) entry.downloadUrl = url;
    }
    if (entry.downloadUrl.empty()) return std::unexpected("Invalid release feed: no asset " + entry.fileName);
  }
  return releases;
}

// Writes the keys that releaseFrom reads, plus "url", so that parseReleaseRecord can restore the
// entry later. The ordered JSON type keeps them in the order given here.
std::string releaseRecordText(const ReleaseEntry& release) {
  nlohmann::ordered_json record;
  record["id"] = release.packageId;
  record["version"] = release.version.text();
  record["file"] = release.fileName;
  record["size"] = release.size;
  record["sha256"] = release.sha256;
  record["notes"] = release.notesMarkdown;
  record["notesHtml"] = release.notesHtml;
  record["url"] = release.downloadUrl;
  return record.dump(2) + "\n";
}

std::expected<ReleaseEntry, std::string> parseReleaseRecord(std::string_view text) {
  const json record = json::parse(text, nullptr, false);
  // Only broken JSON is tested here, because releaseFrom itself refuses a value that is not an
  // object.
  if (record.is_discarded()) return std::unexpected("not JSON");
  auto entry = releaseFrom(record);
  // Once releaseFrom has succeeded, record is known to be an object and can be searched. A missing
  // "url" is accepted and leaves the address empty.
  if (entry) {
    if (const std::string* url = textAt(record, "url")) entry->downloadUrl = *url;
  }
  return entry;
}

// The pointer leads into the caller's vector and must not be used after that changes or goes away.
// It is null for an empty list, and among equal versions the first one stays.
const ReleaseEntry* newestRelease(const std::vector<ReleaseEntry>& releases) noexcept {
  const ReleaseEntry* newest = nullptr;
  for (const auto& release : releases) {
    if (newest == nullptr || release.version > newest->version) newest = &release;
  }
  return newest;
}

}  // namespace velmor::velopack
