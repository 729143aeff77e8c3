/*
 * Packs small archives with writePackage(), unpacks them with extractPackage() and examines the
 * result on disk. The accepted package mixes all the kinds of entry that are allowed, while the
 * refused ones each break one rule. A failed extraction must remove the destination it made, but
 * leave one that was there before.
 */
#include <velmor_velopack/package_archive.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/package_writer.hpp"

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;
using testing::PackageEntry;
using Kind = PackageEntry::Kind;

TEST(PackageExtraction, FilesFoldersAndLinksInsideThePackageAreWritten) {
  testing::TemporaryFolder folder;
  const fs::path package = folder.path / "p.tar.zst";
  // The "./" prefixes must be accepted and dropped. For links the third field is the target: a
  // symbolic one is relative to the link's own folder, a hard one to the package root. The mode
  // 04755 carries a set-user-ID bit for the check at the end.
  testing::writePackage(package, {{Kind::folder, "./", "", 0755},
                                  {Kind::file, "./velmor", "#!program", 04755},
                                  {Kind::folder, "data", "", 0755},
                                  {Kind::file, "data/libapp.so.1", "module", 0644},
                                  {Kind::symlink, "data/libapp.so", "libapp.so.1"},
                                  {Kind::symlink, "data/up", "../velmor"},
                                  {Kind::hardlink, "data/again", "data/libapp.so.1"}});
  const fs::path out = folder.path / "out";
  const auto done = extractPackage(package, out);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::readFile(out / "velmor"), "#!program");
  EXPECT_EQ(testing::readFile(out / "data" / "libapp.so"), "module");
  EXPECT_EQ(testing::readFile(out / "data" / "up"), "#!program");
  // The count is 2 only if both names share one file; a copy would leave it at 1, and the symbolic
  // link does not add to it.
  EXPECT_EQ(fs::hard_link_count(out / "data" / "again"), 2u);
  struct stat info{};
  ::stat((out / "velmor").c_str(), &info);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so 04755 has to have become
  // 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "executable, but no set-id bit";
}

TEST(PackageExtraction, EntriesThatCouldLeaveTheTreeAreRefusedAndNothingStays) {
  // Some cases look harmless as text. "sub/../.." enters sub, returns to the root and then leaves
  // it. "s/.." seems to stay inside, but s is a link to ".", so its parent is the root's parent.
  // "d/f" already makes d a folder, so a link d collides with it. The link a/b/l to "../.." is
  // allowed, since it ends at the root, but a hard link to it placed at the root would carry the
  // same target and lead outside.
  const struct {
    std::vector<PackageEntry> entries;
    const char* message;
  } cases[] = {
      {{{Kind::file, "/etc/evil", "x"}}, "Package entry /etc/evil leaves the package"},
      {{{Kind::file, "a/../../evil", "x"}}, "leaves the package"},
      {{{Kind::file, "..", "x"}}, "leaves the package"},
      {{{Kind::symlink, "l", "/etc"}}, "Package link l leaves the package"},
      {{{Kind::symlink, "a/l", "../../x"}}, "Package link a/l leaves the package"},
      {{{Kind::symlink, "l", "sub/../.."}}, "Package link l leaves the package"},
      {{{Kind::symlink, "s", "."}, {Kind::symlink, "t", "s/.."}}, "Package link t leaves the package"},
      {{{Kind::symlink, "l", "sub"}, {Kind::file, "l/x", "x"}}, "Package entry l/x lies below a link"},
      {{{Kind::file, "a", "1"}, {Kind::file, "./a", "2"}}, "Package entry a appears twice"},
      {{{Kind::file, "d/f", "1"}, {Kind::symlink, "d", "e"}}, "Package entry d appears twice"},
      {{{Kind::symlink, "a/b/l", "../.."}, {Kind::hardlink, "l2", "a/b/l"}}, "Package link l2 is not to a file"},
      {{{Kind::hardlink, "h", "/etc/passwd"}}, "Package link h is not to a file"},
      {{{Kind::fifo, "pipe", ""}}, "Package entry pipe is not a file, folder or link"},
  };
  testing::TemporaryFolder folder;
  // Each case has its own package and destination, so nothing left by one can decide the next.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path package = folder.path / ("p" + std::to_string(i) + ".tar.zst");
    testing::writePackage(package, cases[i].entries);
    const fs::path out = folder.path / ("out" + std::to_string(i));
    const auto done = extractPackage(package, out);
    ASSERT_FALSE(done) << cases[i].message;
    EXPECT_NE(done.error().find(cases[i].message), std::string::npos) << done.error();
    EXPECT_FALSE(fs::exists(out)) << "the destination goes with the failure";
  }
  EXPECT_FALSE(fs::exists("/etc/evil"));
}

TEST(PackageExtraction, AnUnreadablePackageOrAnExistingDestinationFails) {
  testing::TemporaryFolder folder;
  testing::writeFile(folder.path / "junk.tar.zst", "not an archive");
  EXPECT_FALSE(extractPackage(folder.path / "junk.tar.zst", folder.path / "out"));
  EXPECT_FALSE(fs::exists(folder.path / "out"));
  // This package is sound, which leaves the existing folder as the only ground for failure.
  testing::writePackage(folder.path / "p.tar.zst", {{Kind::file, "a", "1"}});
  fs::create_directories(folder.path / "there");
  EXPECT_FALSE(extractPackage(folder.path / "p.tar.zst", folder.path / "there"));
  EXPECT_TRUE(fs::is_empty(folder.path / "there")) << "an existing folder is left alone";
}

}  // namespace
}  // namespace velmor::velopack
