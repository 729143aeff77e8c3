/*
 * Checks the inspecting and preparing of project locations and the locating of stored projects,
 * using real folders below a temporary one. TestFileSystem sits between the code and the disk: it
 * redirects removable-media paths, throws chosen errno values, counts calls and can block a query
 * until released. LocationsFixture shares one such file system between the directory and the
 * locator, so a field changed by a test is seen by both. Their tasks run on a manual executor,
 * which lets the time-limit test pass five seconds without waiting. The last test covers path
 * rules that need no file system.
 */
#include <velmor/workspace/project_locations.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fixture/settings_test_support.hpp>

namespace velmor::workspace {
namespace {

namespace fs = std::filesystem;
using persistence::testing::awaitTask;

// The system's file system with the home folder placed in a test folder, paths below `/media`,
// `/run/media` and `/mnt` mapped into that folder as well (so volumes can be made and removed),
// injected failures, and a count of its calls.
class TestFileSystem final : public LocationFileSystem {
 public:
  explicit TestFileSystem(fs::path root) : root_(std::move(root)) {}

  // The one call that hold() can block. It counts first, so a blocked call is already in calls.
  EntryKind entryKind(const fs::path& path, bool follow) const override {
    count();
    waitIfHeld();
    return system_->entryKind(mapped(path), follow);
  }
  std::uint64_t device(const fs::path& path) const override {
    count();
    return system_->device(mapped(path));
  }
  void createExclusive(const fs::path& path) const override {
    count();
    // Thrown before the disk is touched, so an injected refusal leaves no probe file to clean up.
    if (probeError != 0)
      throw fs::filesystem_error("injected", path, std::error_code(probeError, std::generic_category()));
    system_->createExclusive(mapped(path));
  }
  void remove(const fs::path& path) const override {
    count();
    system_->remove(mapped(path));
  }
  void createDirectories(const fs::path& path) const override {
    count();
    if (createError != 0) {
      throw fs::filesystem_error("injected", path, std::error_code(createError, std::generic_category()));
    }
    system_->createDirectories(mapped(path));
  }
  std::optional<fs::path> homeFolder() const override {
    count();
    return home;
  }

  // The test folder's stand-in for a path below the removable-media folders.
  [[nodiscard]] fs::path mapped(const fs::path& path) const {
    // relative_path() drops the leading slash: /media/alice/Backup becomes
    // volumes/media/alice/Backup below the test folder. With the slash, the / operator would
    // discard the left side and give the real path.
    return location_rules::isRemovableMediaPath(path) ? root_ / "volumes" / path.relative_path() : path;
  }

  // Makes later entryKind calls wait. The waiting must happen on another thread than the test's,
  // since that same thread calls release().
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    wake_.notify_all();
  }

  std::optional<fs::path> home;
  int probeError = 0;
  int createError = 0;
  // Atomic because calls can come from threads other than the one that reads it, and mutable
  // because the interface is const.
  mutable std::atomic<int> calls{0};

 private:
  void count() const { ++calls; }
  void waitIfHeld() const {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !held_; });
  }

  fs::path root_;
  std::shared_ptr<const LocationFileSystem> system_ = systemLocationFileSystem();
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool held_ = false;
};

struct LocationsFixture {
  persistence::testing::SettingsTemporaryFolder folder;
  async::ManualExecutor executor;
  std::shared_ptr<TestFileSystem> files = std::make_shared<TestFileSystem>(folder.path());
  ProjectLocationDirectory directory{executor, files};
  ProjectLocator locator{executor, files};

  LocationsFixture() {
    files->home = folder.path() / "home";
    fs::create_directories(*files->home);
  }
  fs::path home() const { return *files->home; }
  ProjectLocationStatus inspect(const fs::path& path) { return awaitTask(executor, directory.inspect(path.string())); }
  // Turns the outcome into a value: nullopt for success, the code for an AppException. Other
  // exceptions pass through and fail the test.
  std::optional<errors::AppErrorCode> prepare(const fs::path& path) {
    try {
      awaitTask(executor, directory.prepare(path.string()));
      return std::nullopt;
    } catch (const errors::AppException& e) {
      return e.failure().code();
    }
  }
  ProjectAvailability locate(const fs::path& path) {
    return awaitTask(executor, locator.locate({"p", "P", path.string()})).project().availability;
  }
  // Searches the whole test folder for names with the prefix that writeProbeName gives, since the
  // probe of a missing location lies in an ancestor.
  bool probeLeftBehind() const {
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      if (entry.path().filename().string().starts_with(".velmor-write-")) return true;
    }
    return false;
  }
};

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(ProjectLocationDirectoryTest, InspectsEachKindOfLocation) {
  LocationsFixture f;
  fs::create_directories(f.home() / "Existing");
  touch(f.home() / "file");
  const struct {
    const char* what;
    fs::path path;
    ProjectLocationStatus expected;
  } cases[] = {
      {"an existing folder", f.home() / "Existing", ProjectLocationStatus::ready},
      {"missing below home", f.home() / "Documents" / "Velmor" / "Projects", ProjectLocationStatus::missing},
      {"a trailing separator", (f.home() / "Documents" / "Velmor").string() + "/", ProjectLocationStatus::missing},
      {"a file", f.home() / "file", ProjectLocationStatus::unavailable},
      {"below a file", f.home() / "file" / "Projects", ProjectLocationStatus::unavailable},
      {"another file system", "/proc/velmor-no-such-folder/Projects", ProjectLocationStatus::unavailable},
      {"a removable volume", "/media/alice/Backup/Projects", ProjectLocationStatus::unavailable},
  };
  // The volume exists, yet the folder lacking on it is expected to be unavailable: a location not
  // there yet is reported as missing below home, not on a removable volume.
  fs::create_directories(f.files->mapped("/media/alice/Backup"));
  for (const auto& c : cases) EXPECT_EQ(f.inspect(c.path), c.expected) << c.what;
  EXPECT_FALSE(fs::exists(f.home() / "Documents")) << "inspecting creates nothing";
  EXPECT_FALSE(f.probeLeftBehind());

  // Built before the reset, because home() dereferences the optional that the next line empties.
  const fs::path documents = f.home() / "Documents";
  f.files->home.reset();
  EXPECT_EQ(f.inspect(documents), ProjectLocationStatus::unavailable) << "without a home folder nothing new is created";
}

TEST(ProjectLocationDirectoryTest, ARelativeLocationTouchesNoFileSystem) {
  LocationsFixture f;
  EXPECT_EQ(f.inspect("Projects"), ProjectLocationStatus::unavailable);
  EXPECT_EQ(f.prepare("Projects"), errors::AppErrorCode::projectLocationUnavailable);
  // The path is refused before any query, even the one for the home folder.
  EXPECT_EQ(f.files->calls.load(), 0);
}

TEST(ProjectLocationDirectoryTest, PrepareCreatesAMissingLocationAndLeavesNoProbe) {
  LocationsFixture f;
  const fs::path location = f.home() / "Documents" / "Velmor" / "Projects";
  EXPECT_EQ(f.prepare(location), std::nullopt);
  EXPECT_TRUE(fs::is_directory(location));
  EXPECT_EQ(f.inspect(location), ProjectLocationStatus::ready);
  EXPECT_EQ(f.prepare(location), std::nullopt) << "a ready location stays ready";
  EXPECT_FALSE(f.probeLeftBehind());
}

TEST(ProjectLocationDirectoryTest, RefusalsOfTheAccessRulesAreNotWritable) {
  LocationsFixture f;
  fs::create_directories(f.home() / "Existing");
  touch(f.home() / "file");
  const struct {
    int error;
    ProjectLocationStatus expected;
    errors::AppErrorCode prepared;
  } cases[] = {
      {EROFS, ProjectLocationStatus::notWritable, errors::AppErrorCode::projectLocationNotWritable},
      {EACCES, ProjectLocationStatus::notWritable, errors::AppErrorCode::projectLocationNotWritable},
      {EPERM, ProjectLocationStatus::notWritable, errors::AppErrorCode::projectLocationNotWritable},
      {EIO, ProjectLocationStatus::unavailable, errors::AppErrorCode::projectLocationUnavailable},
  };
  for (const auto& c : cases) {
    f.files->probeError = c.error;
    EXPECT_EQ(f.inspect(f.home() / "Existing"), c.expected) << c.error;
    EXPECT_EQ(f.inspect(f.home() / "Missing"), c.expected) << c.error << ": the ancestor's probe";
    EXPECT_EQ(f.prepare(f.home() / "Missing"), c.prepared) << c.error;
    // Preparing probes before it creates, so a refused probe leaves no half-made location.
    EXPECT_FALSE(fs::exists(f.home() / "Missing"));
  }
  // Cleared so that the failure comes from creating the folder. The same EIO that made a probe
  // unavailable gives projectLocationCreateFailed here.
  f.files->probeError = 0;
  f.files->createError = EIO;
  EXPECT_EQ(f.prepare(f.home() / "Missing"), errors::AppErrorCode::projectLocationCreateFailed);
  // createError is still set, so this code shows that a file in the way is refused before any
  // creating is tried.
  EXPECT_EQ(f.prepare(f.home() / "file"), errors::AppErrorCode::projectLocationUnavailable);
}

TEST(ProjectLocatorTest, LocatesFoldersFilesAndVolumes) {
  LocationsFixture f;
  const fs::path project = f.home() / "A.velmor";
  fs::create_directories(project);
  EXPECT_EQ(f.locate(project), ProjectAvailability::available);
  fs::remove(project);
  EXPECT_EQ(f.locate(project), ProjectAvailability::missing);
  touch(project);
  EXPECT_EQ(f.locate(project), ProjectAvailability::invalid) << "a folder replaced by a file";

  // Each path is tried without and with its volume folder: an absent volume means volumeOffline, a
  // present one without the project means missing. /media/alice has no third part, so there is no
  // volume to be offline.
  const struct {
    const char* path;
    const char* volume;  // made before locating, or none
    ProjectAvailability expected;
  } volumes[] = {
      {"/media/alice/Backup/Projects/A.velmor", nullptr, ProjectAvailability::volumeOffline},
      {"/media/alice/Backup/Projects/A.velmor", "/media/alice/Backup", ProjectAvailability::missing},
      {"/run/media/alice/Card/A.velmor", nullptr, ProjectAvailability::volumeOffline},
      {"/run/media/alice/Card/A.velmor", "/run/media/alice/Card", ProjectAvailability::missing},
      {"/mnt/nas/A.velmor", nullptr, ProjectAvailability::volumeOffline},
      {"/mnt/nas/A.velmor", "/mnt/nas", ProjectAvailability::missing},
      {"/media/alice", nullptr, ProjectAvailability::missing},  // names no volume
  };
  for (const auto& v : volumes) {
    // Keeps rows independent of their order: a volume left from one row would turn an offline case
    // for the same path into a missing one.
    fs::remove_all(f.folder.path() / "volumes");
    if (v.volume != nullptr) fs::create_directories(f.files->mapped(v.volume));
    EXPECT_EQ(f.locate(v.path), v.expected) << v.path << (v.volume ? " with its volume" : " without its volume");
  }
}

TEST(ProjectLocationsTest, AFileSystemThatDoesNotAnswerGivesUnavailableAfterFiveSeconds) {
  LocationsFixture f;
  f.files->hold();
  auto inspected = f.directory.inspect((f.home() / "Projects").string());
  auto located = f.locator.locate({"p", "P", (f.home() / "A.velmor").string()});
  // One millisecond short of the limit both are still waiting; the next one makes 5000 and ends
  // both.
  f.executor.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(inspected.done());
  EXPECT_FALSE(located.done());
  f.executor.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(inspected.done());
  ASSERT_TRUE(located.done());
  EXPECT_EQ(inspected.result(), ProjectLocationStatus::unavailable);
  const ProjectLocation location = located.result();
  EXPECT_EQ(location.project().availability, ProjectAvailability::unavailable);
  EXPECT_EQ(location.project().path, (f.home() / "A.velmor").string());
  // Lets the blocked calls go before the fixture is destroyed; they wait on the mutex and
  // condition that TestFileSystem owns.
  f.files->release();
  // The late answers are dropped; a new check answers normally.
  EXPECT_EQ(f.locate(f.home()), ProjectAvailability::available);
}

TEST(LocationRulesTest, VolumesAndWindowsDrives) {
  // Below /media and /run/media a volume is the second part, after the user; below /mnt it is the
  // first. The volume folder is its own volume folder.
  EXPECT_EQ(location_rules::volumeFolderOf("/media/u/V/x"), fs::path("/media/u/V"));
  EXPECT_EQ(location_rules::volumeFolderOf("/media/u/V"), fs::path("/media/u/V"));
  EXPECT_EQ(location_rules::volumeFolderOf("/run/media/u/V/x/y"), fs::path("/run/media/u/V"));
  EXPECT_EQ(location_rules::volumeFolderOf("/mnt/V/x"), fs::path("/mnt/V"));
  EXPECT_EQ(location_rules::volumeFolderOf("/home/u/x"), std::nullopt);
  // Whole path parts are compared, so a name that merely begins with media does not match.
  EXPECT_EQ(location_rules::volumeFolderOf("/mediafiles/u/V"), std::nullopt);
  EXPECT_TRUE(location_rules::isRemovableMediaPath("/run/media"));
  EXPECT_FALSE(location_rules::isRemovableMediaPath("/run/user/1000"));

  const std::optional<std::string> c = "C:";
  EXPECT_FALSE(location_rules::isExternalWindowsPath("C:\\Users\\a\\Projects", c));
  EXPECT_FALSE(location_rules::isExternalWindowsPath("c:/Users", c));
  EXPECT_TRUE(location_rules::isExternalWindowsPath("D:\\Projects", c));
  EXPECT_TRUE(location_rules::isExternalWindowsPath("\\\\server\\share\\x", c));
  // With no system drive known, C: has nothing to match and counts as external.
  EXPECT_TRUE(location_rules::isExternalWindowsPath("C:\\Users", std::nullopt));
  EXPECT_EQ(location_rules::writeProbeName(42, 1700000000000000), ".velmor-write-42-1700000000000000");
}

}  // namespace
}  // namespace velmor::workspace
