/*
 * Checks that temporary folders are created under the chosen parent, removed with their contents
 * by their last owner, and reported by name when they cannot be made. TMPDIR is process-wide, so
 * tests change it only through a scoped helper that restores it.
 */
#include <velmor_test_folder/temporary_folder.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmor::test_folder {
namespace temporary_folder_test {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for the scope, then puts back what was there.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const fs::path& value) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* before = std::getenv("TMPDIR")) before_ = before;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirSetting() {
    if (before_) {
      ::setenv("TMPDIR", before_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirSetting(const TmpdirSetting&) = delete;
  TmpdirSetting& operator=(const TmpdirSetting&) = delete;

 private:
  // Empty when TMPDIR was not set at all, which differs from set to an empty text: the destructor
  // then unsets it.
  std::optional<std::string> before_;
};

TEST(TemporaryFolder, IsNewUnderTmpdirAndGoesWithAllItHolds) {
  const TemporaryFolder root("velmor-test-folder-root");
  // Copies of the paths, needed after the folders' owners are gone.
  fs::path first;
  fs::path second;
  {
    // Must come before the two folders, whose default parent is read from TMPDIR when each is
    // constructed.
    const TmpdirSetting tmpdir(root.path());
    const TemporaryFolder a("velmor-scratch");
    const TemporaryFolder b("velmor-scratch");
    first = a.path();
    second = b.path();
    EXPECT_NE(first, second);
    for (const fs::path& made : {first, second}) {
      EXPECT_EQ(made.parent_path(), root.path());
      EXPECT_TRUE(made.filename().string().starts_with("velmor-scratch-")) << made;
      EXPECT_TRUE(fs::is_directory(made)) << made;
      EXPECT_TRUE(fs::is_empty(made)) << made;
    }
    fs::create_directories(a / "nested/deeper");
    std::ofstream(a / "nested/deeper/file.txt") << "kept until the folder goes";
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(TemporaryFolder, AMovedFolderIsRemovedOnceByItsLastHolder) {
  std::optional<TemporaryFolder> from(std::in_place, "velmor-moved");
  const fs::path made = from->path();
  std::optional<TemporaryFolder> to(std::move(*from));
  // The moved-from object has an empty path, so destroying it removes nothing.
  from.reset();
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(to->path(), made);
  TemporaryFolder other("velmor-moved-over");
  const fs::path replaced = other.path();
  other = std::move(*to);
  EXPECT_FALSE(fs::exists(replaced)) << "the folder moved over is removed";
  to.reset();
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(other.path(), made);
}

TEST(TemporaryFolder, AFolderThatCannotBeMadeIsAnErrorNamingIt) {
  const TemporaryFolder root("velmor-test-folder-root");
  // Never created, and mkdtemp makes only the last part of a path, so it fails for want of a
  // parent.
  const fs::path missing = root / "missing";
  try {
    const TemporaryFolder never("velmor-never", missing);
    FAIL() << "made " << never.path();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    // The error names the template with its X's intact, since mkdtemp works on a separate copy.
    EXPECT_NE(std::string(error.what()).find((missing / "velmor-never-XXXXXX").string()), std::string::npos)
        << error.what();
  }
  // The same failure again, this time with the parent taken from TMPDIR.
  const TmpdirSetting tmpdir(missing);
  EXPECT_THROW(makeTemporaryFolder("velmor-never"), std::system_error);
}

}  // namespace
}  // namespace temporary_folder_test
}  // namespace velmor::test_folder
