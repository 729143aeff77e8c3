/*
 * Feeds literal JSON and addresses to the parsers, with no network involved. The first half covers
 * plain web feeds, including a table in which one bad field rejects the whole feed. The second
 * half covers Gitea: a repository address is parsed, a release is selected from a list, and that
 * release then supplies the download addresses for its feed.
 */
#include <velmor_velopack/release_feed.hpp>

#include <gtest/gtest.h>

namespace velmor::velopack {
namespace {

// Upper case on purpose: the parsed digest is expected in lower case.
const std::string kDigest(64, 'A');

std::string feedOf(const std::string& release) { return R"({"releases": [)" + release + "]}"; }

// The extra text goes before the closing brace as a further member, so it must begin with a comma.
// Passing `, "size": 0` gives an object with size 10 and then size 0, and the tests count on the
// later one being read.
std::string releaseText(const std::string& replace = {}) {
  std::string text = R"({"id": "Velmor", "version": "0.1.4", "file": "Velmor-0.1.4-full.tar.zst", "size": 10,
                        "sha256": ")" +
                     kDigest + R"(", "notes": "**New**")";
  return text + replace + "}";
}

TEST(ReleaseFeedText, AWebFeedGivesItsReleasesWithTheirAddresses) {
  const auto releases = parseReleaseFeed(
      feedOf(releaseText() + "," + R"({"id": "Velmor", "version": "0.2.0-beta.1", "file": "b.tar.zst", "size": 1,
                                     "sha256": ")" +
             std::string(64, '0') + R"(", "notesHtml": "<b>x</b>"})"),
      "http://127.0.0.1:8080/feed/");
  ASSERT_TRUE(releases) << releases.error();
  ASSERT_EQ(releases->size(), 2u);
  EXPECT_EQ((*releases)[0].downloadUrl, "http://127.0.0.1:8080/feed/Velmor-0.1.4-full.tar.zst");
  EXPECT_EQ((*releases)[0].sha256, std::string(64, 'a'));
  EXPECT_EQ((*releases)[0].notesMarkdown, "**New**");
  EXPECT_EQ((*releases)[1].notesHtml, "<b>x</b>");
  // 0.2.0-beta.1 wins over 0.1.4 because 0.2.0 is the higher number; being a pre-release does not
  // rule it out here.
  EXPECT_EQ(newestRelease(*releases)->version.text(), "0.2.0-beta.1");
  // With or without a slash at the end of the base, exactly one separates it from the file name.
  EXPECT_EQ(webFeedUrl("https://h/x", "linux"), "https://h/x/releases.linux.json");
  EXPECT_EQ(webFeedUrl("https://h/x/", "beta"), "https://h/x/releases.beta.json");
}

TEST(ReleaseFeedText, AFeedWithOneBadReleaseIsRefusedWhole) {
  // The near misses keep each rule apart: "a/b.tar.zst" has the right ending but names a folder,
  // "abc" is hexadecimal but too short, and 64 times "g" has the right length but is no
  // hexadecimal digit.
  const struct {
    std::string feed;
    const char* message;
  } cases[] = {
      {"not json", "not a JSON object"},
      {R"({"assets": []})", "no \"releases\" list"},
      {feedOf(releaseText(R"(, "id": "-x")")), "\"id\" is not a package identity"},
      {feedOf(releaseText(R"(, "version": "1.0")")), "\"version\" is not a semantic version"},
      {feedOf(releaseText(R"(, "file": "../evil")")), "\"file\" is not a package file name"},
      {feedOf(releaseText(R"(, "file": "a/b.tar.zst")")), "\"file\" is not a package file name"},
      {feedOf(releaseText(R"(, "size": 0)")), "\"size\" is not a positive whole number"},
      {feedOf(releaseText(R"(, "size": -5)")), "\"size\" is not a positive whole number"},
      {feedOf(releaseText(R"(, "sha256": "abc")")), "\"sha256\" is not 64 hex digits"},
      {feedOf(releaseText(R"(, "sha256": ")" + std::string(64, 'g') + "\"")), "\"sha256\" is not 64 hex digits"},
      {feedOf(releaseText(R"(, "notes": 5)")), "\"notes\" is not text"},
  };
  for (const auto& c : cases) {
    const auto releases = parseReleaseFeed(c.feed, "https://h");
    ASSERT_FALSE(releases) << c.feed;
    EXPECT_NE(releases.error().find(c.message), std::string::npos) << releases.error();
  }
}

TEST(ReleaseFeedText, GiteaRepositoriesAreAnOriginWithOwnerAndName) {
  // The trailing slash is tolerated and the port kept. The API path starts at the origin, with
  // owner and name moved behind it.
  const auto repository = parseGiteaRepository("https://git.example.com:3000/velmor/velmor/");
  ASSERT_TRUE(repository);
  EXPECT_EQ(repository->releasesUrl(), "https://git.example.com:3000/api/v1/repos/velmor/velmor/releases?limit=50");
  // In turn: no repository name, a segment too many, a .git ending, a scheme other than http or
  // https, the .git ending behind a slash, and an empty host.
  for (const char* bad : {"https://git.example.com/velmor", "https://git.example.com/a/b/c", "https://h/a/b.git",
                          "ftp://h/a/b", "https://h/a/b.git/", "https:///a/b"})
    EXPECT_FALSE(parseGiteaRepository(bad)) << bad;
}

TEST(ReleaseFeedText, GiteaTakesTheNewestEligibleReleaseWithAFeedFromItsOwnOrigin) {
  const auto repository = *parseGiteaRepository("http://127.0.0.1:9/o/r");
  const std::string origin = "http://127.0.0.1:9/o/r/releases/download/";
  // The package's address ends in "/p" and not in its file name, so a test can tell an address
  // looked up among the assets from one put together from the name.
  auto release = [&](const char* tag, bool draft, bool pre, const std::string& host) {
    return std::string(R"({"tag_name": ")") + tag + R"(", "draft": )" + (draft ? "true" : "false") +
           R"(, "prerelease": )" + (pre ? "true" : "false") + R"(, "assets": [
             {"name": "releases.linux.json", "browser_download_url": ")" +
           host + tag + R"(/releases.linux.json"},
             {"name": "Velmor-)" +
           tag + R"(-full.tar.zst", "browser_download_url": ")" + host + tag + R"(/p"}]})";
  };
  // Every version above 0.2.0 has one reason to be passed over: 0.4.0 is a draft, 0.3.0 a
  // pre-release, and the assets of 0.2.5 lie on another host.
  const std::string list = "[" + release("0.4.0", true, false, origin) + "," + release("0.3.0", false, true, origin) +
                           "," + release("0.2.5", false, false, "https://elsewhere/") + "," +
                           release("0.2.0", false, false, origin) + "]";
  const auto stable = selectGiteaRelease(list, repository, "linux", false);
  // The result has two layers: the outer one says whether the list could be read, the inner one
  // whether a release was found. A channel without a feed is therefore a success with nothing
  // inside, while "{}" is an error.
  ASSERT_TRUE(stable && *stable);
  EXPECT_EQ((*stable)->feedUrl, origin + "0.2.0/releases.linux.json") << "no draft, no pre-release, no foreign asset";
  // Allowing pre-releases admits 0.3.0, but the draft 0.4.0 stays out.
  const auto pre = selectGiteaRelease(list, repository, "linux", true);
  EXPECT_EQ((*pre)->feedUrl, origin + "0.3.0/releases.linux.json");
  EXPECT_FALSE(*selectGiteaRelease(list, repository, "beta", true)) << "no feed of that channel";
  EXPECT_FALSE(selectGiteaRelease("{}", repository, "linux", false));

  // Only the file name is replaced, since the package is matched with the release's assets by that
  // name; the unchanged feed further down names the 0.1.4 file and is refused.
  const std::string feed = feedOf(releaseText(R"(, "file": "Velmor-0.2.0-full.tar.zst")"));
  const auto releases = parseGiteaFeed(feed, **stable);
  ASSERT_TRUE(releases) << releases.error();
  EXPECT_EQ(releases->front().downloadUrl, origin + "0.2.0/p");
  EXPECT_FALSE(parseGiteaFeed(feedOf(releaseText()), **stable)) << "a package the release does not carry";
}

}  // namespace
}  // namespace velmor::velopack
