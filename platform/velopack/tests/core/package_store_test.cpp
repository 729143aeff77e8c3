/*
 * Downloads a package from a local FeedServer into a PackageStore and checks which files stay and
 * what pending() reports. Several tests make a new store on the same folder for each step, so what
 * carries over has to come from disk. The last test holds a file lock itself to play a second
 * download that is still running.
 */
#include <velmor_velopack/package_store.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/package_writer.hpp"
#include <velmor_velopack_testing/feed_server.hpp>

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;
using testing::FeedServer;
using testing::PackageEntry;

// The release is computed from the package that is really served, so it is true as it stands;
// tests that need a wrong one change a copy. The folder has to be declared before the path built
// from it.
struct PackageStoreFixture : ::testing::Test {
  PackageStoreFixture() {
    testing::writePackage(built, {{PackageEntry::Kind::file, "velmor", std::string(300000, 'v'), 0755}});
    release = testing::releaseOfFile(built, "Velmor", "0.1.4");
    server.serveFile("/Velmor-0.1.4-full.tar.zst", built);
    release.downloadUrl = server.url("/Velmor-0.1.4-full.tar.zst");
  }
  [[nodiscard]] fs::path packages() const { return folder.path / "packages"; }
  // Directory order is unspecified, so the names are sorted before they are compared. The iterator
  // throws if the folder does not exist, so call this only after something has created it.
  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(packages())) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TemporaryFolder folder;
  fs::path built = folder.path / "built.tar.zst";
  ReleaseEntry release;
  FeedServer server;
  HttpOptions http;
  SemanticVersion installed = *SemanticVersion::parse("0.1.3");
};

using PackageDownload = PackageStoreFixture;

TEST_F(PackageDownload, AMatchingPackageIsKeptWithItsRecordAndReportedAsPending) {
  PackageStore store(packages());
  std::vector<int> progress;
  const auto done = store.download(release, http, [&](int percent) { progress.push_back(percent); });
  ASSERT_TRUE(done) << done.error();
  ASSERT_FALSE(progress.empty());
  // Sorted order allows repeats, so the same percentage may be reported twice but never a smaller
  // one after a larger.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  // Comparing the whole listing also proves that no partial file remains.
  EXPECT_EQ(files(), (std::vector<std::string>{"Velmor-0.1.4-full.json", "Velmor-0.1.4-full.tar.zst"}));
  EXPECT_EQ(testing::readFile(store.packagePath(release)), testing::readFile(built));
  const auto pending = store.pending("Velmor", installed, false);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version.text(), "0.1.4");
  EXPECT_EQ(pending->sha256, release.sha256);
  // These refusals must not delete anything: the last call, after three of them, still finds the
  // package.
  EXPECT_FALSE(store.pending("Other", installed, false)) << "another package's";
  EXPECT_FALSE(store.pending("Velmor", *SemanticVersion::parse("0.1.4"), false)) << "the installed version";
  EXPECT_FALSE(store.pending("Velmor", *SemanticVersion::parse("0.2.0"), false)) << "older, downgrades not allowed";
  EXPECT_TRUE(store.pending("Velmor", *SemanticVersion::parse("0.2.0"), true)) << "older, downgrades allowed";
}

TEST_F(PackageDownload, APackageThatDoesNotMatchItsReleaseIsNeverKept) {
  // One field is wrong in each case. With size - 1 the server sends a byte too many, so the limit
  // stops the transfer; with size + 1 the body ends a byte early; with another digest the length
  // is right and only the hash tells.
  const struct {
    std::string digest;
    std::uint64_t size;
    const char* message;
  } cases[] = {
      {std::string(64, '0'), release.size, "does not match its SHA-256 digest"},
      {release.sha256, release.size - 1, "more bytes than expected"},
      {release.sha256, release.size + 1, "bytes, expected"},
  };
  for (const auto& c : cases) {
    ReleaseEntry wrong = release;
    wrong.sha256 = c.digest;
    wrong.size = c.size;
    PackageStore store(packages());
    const auto done = store.download(wrong, http, {});
    ASSERT_FALSE(done) << c.message;
    EXPECT_NE(done.error().find(c.message), std::string::npos) << done.error();
    // The listing works here because the store has created its folder even though the download
    // failed.
    EXPECT_TRUE(files().empty()) << "no package, record or partial file is left";
    EXPECT_FALSE(store.pending("Velmor", installed, false));
  }
  ReleaseEntry missing = release;
  missing.downloadUrl = server.url("/nothing");
  const auto done = PackageStore(packages()).download(missing, http, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), server.url("/nothing") + " answered HTTP 404");
}

TEST_F(PackageDownload, APackageLeftByAnEarlierRunIsHashedAgainBeforeItCounts) {
  ASSERT_TRUE(PackageStore(packages()).download(release, http, {}));
  EXPECT_TRUE(PackageStore(packages()).pending("Velmor", installed, false)) << "intact";
  {
    // One byte changed in place, size and name kept.
    const int fd = ::open((packages() / "Velmor-0.1.4-full.tar.zst").c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "X", 1, 100), 1);
    ::close(fd);
  }
  // The store is new, so it can't rely on having checked the file before. pending() must hash it,
  // and it also does the deleting that the listing below confirms.
  PackageStore later(packages());
  EXPECT_FALSE(later.pending("Velmor", installed, false));
  EXPECT_TRUE(files().empty()) << "the altered package is deleted with its record";
}

TEST_F(PackageDownload, APartialFileBelongsToTheDownloadHoldingItUntilItEnds) {
  fs::create_directories(packages());
  const fs::path partial = packages() / "Velmor-0.1.4-full.tar.zst.partial";
  // flock() locks belong to the open file, not to the process, so this one blocks the store's own
  // attempt even within the same test program. Closing the descriptor further down releases it.
  const int held = ::open(partial.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto busy = PackageStore(packages()).download(release, http, {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Another download of Velmor-0.1.4-full.tar.zst is running");
  // Nobody holds a lock on this one, so it counts as left behind, whatever its version.
  testing::writeFile(packages() / "Velmor-0.1.3-full.tar.zst.partial", "stale");
  PackageStore(packages()).dropStalePartials();
  EXPECT_TRUE(fs::exists(partial)) << "held by a download";
  EXPECT_FALSE(fs::exists(packages() / "Velmor-0.1.3-full.tar.zst.partial"));
  ::close(held);
  // The same file that was spared a moment ago now goes: the lock decides, not the name.
  PackageStore(packages()).dropStalePartials();
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace velmor::velopack
