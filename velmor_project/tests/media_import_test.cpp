// The asset catalogue and crash-safe media import on a real project directory, with a movie made
// by the ffmpeg command.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/project_test_support.hpp"
#include "support/store_fixture.hpp"
#include <velmor_project/digest.hpp>
#include <velmor_project/project_file/project_file.hpp>

namespace velmor::project {
namespace {

namespace fs = std::filesystem;
using testing::failureText;
using testing::finish;
using testing::fixtureDocument;
using testing::TemporaryFolder;

// Reads in binary mode, so the bytes compare exactly. A file that cannot be opened gives an empty
// string, not an exception.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are written before the next line runs.
void writeBytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Gives each test a new project in its own temporary folder. Tasks are driven to their end by
// run(), so the test bodies read as plain sequential code.
class MediaImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = run(ProjectFile::create(executor, folder / "p.velmor", fixtureDocument(), "Demo"));
  }
  template <class T>
  T run(async::Task<T> task) {
    return finish(executor, std::move(task));
  }
  AssetDocument import(const fs::path& source, ImportOptions options = {}) {
    return run(project->importFile(source, source.filename().native(), std::move(options)));
  }
  // COUNT(*) yields exactly one row even for an empty table, so taking row 0 is valid.
  std::int64_t pendingRows() {
    return std::get<std::int64_t>(run(project->repository().rows("SELECT COUNT(*) AS n FROM pending_imports"))[0]["n"]);
  }
  // A folder that does not exist counts as empty: either way no partial copy is left.
  bool importsFolderEmpty() {
    const fs::path imports = project->directory() / ".imports";
    return !fs::exists(imports) || fs::is_empty(imports);
  }
  // Closes the project and opens it again from disk, which is when unfinished imports are dealt
  // with. The directory is copied first because project is replaced, and closing has to complete
  // before the open starts. A failed ASSERT leaves only this helper, not the test that called it.
  void reopen() {
    const fs::path directory = project->directory();
    const auto closing = project->close();
    ASSERT_TRUE(executor.runUntil([&] { return closing.isCompleted(); }));
    project = run(ProjectFile::open(executor, directory));
  }

  // Members are destroyed in reverse order: the project goes first, while its folder and the
  // executor still exist.
  async::ManualExecutor executor;
  TemporaryFolder folder;
  std::unique_ptr<ProjectFile> project;
};

TEST_F(MediaImportTest, AMovieIsCopiedIntoManagedMediaAndCatalogued) {
  const fs::path movie = folder / "take.mp4";
  // Half a second at 10 frames per second makes a movie of about five small frames.
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x36:rate=10 -t 0.5 -pix_fmt yuv420p '" + movie.native() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const AssetDocument asset = import(movie, {.metadata = Json{{"kind", "video"}}});
  // 36 characters is the length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(asset.id().size(), 36U);
  EXPECT_EQ(asset.location(), "media/originals/" + asset.id() + "/source.mp4");
  EXPECT_EQ(asset.byteLength(), static_cast<std::int64_t>(fs::file_size(movie)));
  // No recovery key was given, and then no content hash is recorded; the recovery test below shows
  // the other case.
  EXPECT_FALSE(asset.contentHash().has_value());
  EXPECT_EQ(asset.storage(), AssetStorage::managed);
  EXPECT_EQ(contents(project->directory() / asset.location()), contents(movie));
  // Once the import has succeeded, both its pending row and its partial file must be gone.
  EXPECT_EQ(pendingRows(), 0);
  EXPECT_TRUE(importsFolderEmpty());

  const auto listed = run(project->listAssets());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].metadata().value(), (Json{{"kind", "video"}}));
  EXPECT_EQ(run(project->resolveAsset(listed[0])), "file://" + (project->directory() / asset.location()).native());
}

// The stored file is called "source" plus the last extension, if that is acceptable. The table
// shows the limits: 16 characters after the dot are kept and 17 are not, a colon or a space drops
// the extension, and the letter case stays. ".hidden" has no extension at all, since a leading dot
// starts the name.
TEST_F(MediaImportTest, OnlyPlainExtensionsAreKept) {
  const struct Case {
    const char* file;
    const char* stored;
  } cases[] = {{"clip.MOV", "source.MOV"},
               {"noext", "source"},
               {".hidden", "source"},
               {"take.mp4:v2", "source"},
               {"a.b.wav", "source.wav"},
               {"x.seventeenchars123", "source"},
               {"x.sixteenchars1234", "source.sixteenchars1234"},
               {"odd.m p4", "source"}};
  for (const Case& c : cases) {
    writeBytes(folder / c.file, "bytes");
    const AssetDocument asset = import(folder / c.file);
    EXPECT_EQ(fs::path(asset.location()).filename(), c.stored) << c.file;
    EXPECT_TRUE(fs::exists(project->directory() / asset.location())) << c.file;
  }
}

// With a recovery key the asset id is the key's hash, so a repeated import finds the earlier asset
// and answers from the catalogue.
TEST_F(MediaImportTest, ARecoveryKeyNamesTheAssetAndAnswersARepeatedImport) {
  writeBytes(folder / "a.wav", "first bytes");
  const AssetDocument first = import(folder / "a.wav", {.metadata = Json{{"n", 1}}, .recoveryKey = "job-7"});
  EXPECT_EQ(first.id(), sha256Hex("job-7"));
  EXPECT_EQ(first.contentHash(), sha256Hex("first bytes"));
  fs::remove(folder / "a.wav");  // nothing is copied again
  const AssetDocument again = import(folder / "a.wav", {.recoveryKey = "job-7"});
  EXPECT_EQ(again.location(), first.location());
  // The second call passed no metadata; the answer carries that of the first import.
  EXPECT_EQ(again.metadata().value(), (Json{{"n", 1}}));
  EXPECT_EQ(again.contentHash(), first.contentHash());

  const fs::path stored = project->directory() / first.location();
  // Both texts are 11 bytes long, so comparing lengths would miss the change; only the content
  // hash shows it.
  writeBytes(stored, "other bytes");  // same length, other content
  const std::string changed = "ProjectFileException(conflict): Previously imported artifact is missing or changed";
  EXPECT_EQ(failureText([&] { (void)import(folder / "a.wav", {.recoveryKey = "job-7"}); }), changed);
  // A missing file gives the same message as a changed one. The source was removed earlier, so a
  // fresh copy could not be made in its place.
  fs::remove(stored);
  EXPECT_EQ(failureText([&] { (void)import(folder / "a.wav", {.recoveryKey = "job-7"}); }), changed);
}

TEST_F(MediaImportTest, AFailedImportLeavesNothingBehind) {
  // The folder has a movie's extension, so the refusal must come from what the entry is and not
  // from its name.
  fs::create_directory(folder / "folder.mp4");
  const std::string notFile = failureText([&] { (void)import(folder / "folder.mp4"); });
  EXPECT_NE(notFile.find("Source is not a file"), std::string::npos) << notFile;
  EXPECT_EQ(pendingRows(), 0);
  EXPECT_TRUE(importsFolderEmpty());

  // A source that reads longer than its size said, every time: the kernel's own files state no
  // size, as a file that grew between the size check and the end of the copy would read.
  const fs::path growing = folder / "growing.wav";
  fs::create_symlink("/proc/self/status", growing);
  // These two lines check the premise of the case: the size is stated as 0 and yet reading gives
  // bytes. Without that the import would have nothing to notice.
  ASSERT_EQ(fs::file_size(growing), 0U);
  ASSERT_FALSE(contents(growing).empty());
  const std::string grew = failureText([&] { (void)import(growing); });
  EXPECT_EQ(grew, "ProjectFileException(conflict): Source changed during import");
  EXPECT_EQ(pendingRows(), 0);
  EXPECT_TRUE(importsFolderEmpty());
  EXPECT_TRUE(run(project->listAssets()).empty());
  // Folders may remain under media; only a regular file would be a leftover of the failed copy.
  for (const auto& entry : fs::recursive_directory_iterator(project->directory() / "media")) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(MediaImportTest, AnImportCutShortBeforeItsCommitIsRolledBackOnOpen) {
  // What a crash after the rename and before the commit leaves: the row and the placed file.
  const std::string id = "0f0f0f0f-0000-4000-8000-000000000000";
  // Built in the same form that a finished import uses, so the file looks as if it had been
  // placed.
  const std::string destination = "media/originals/" + id + "/source.mp4";
  fs::create_directories(project->directory() / "media/originals" / id);
  fs::create_directories(project->directory() / ".imports");
  writeBytes(project->directory() / destination, "placed");
  writeBytes(project->directory() / ".imports" / (id + ".part"), "partial");
  // The row holds the id, the partial file's path and the destination path, both relative to the
  // project directory. Opening uses it to find what to undo.
  run(project->repository().statement(
      "INSERT INTO pending_imports VALUES (?, ?, ?)",
      SqlArgs{SqlValue(id), SqlValue(".imports/" + id + ".part"), SqlValue(destination)}));
  reopen();
  EXPECT_EQ(pendingRows(), 0);
  // The placed file goes too, although its copy was complete: without the commit no asset refers
  // to it.
  EXPECT_FALSE(fs::exists(project->directory() / destination));
  EXPECT_TRUE(importsFolderEmpty());
  EXPECT_TRUE(run(project->listAssets()).empty());

  // The partial path points outside the project. Opening must fail on such a row instead of acting
  // on the path it names.
  run(project->repository().statement("INSERT INTO pending_imports VALUES ('x', '../x', 'media/originals/x/source')"));
  const fs::path directory = project->directory();
  // Closed by hand instead of through reopen(), because the open is expected to throw and
  // failureText() has to wrap exactly that call.
  const auto closing = project->close();
  ASSERT_TRUE(executor.runUntil([&] { return closing.isCompleted(); }));
  EXPECT_EQ(failureText([&] { (void)run(ProjectFile::open(executor, directory)); }),
            "ProjectFileException(invalidFormat): Invalid pending import paths");
}

TEST_F(MediaImportTest, SavedAssetsFollowTheCatalogueRules) {
  const auto asset = [](std::string id, AssetStorage storage, std::string location,
                        std::optional<std::int64_t> length = std::nullopt) {
    return AssetDocument(std::move(id), "name", storage, std::move(location), length, Json::object());
  };
  // The cases are an id with a trailing space, a negative length, managed media outside media/, a
  // path that climbs with "..", an external location without a scheme, and a URI with a space. The
  // last one's text has no ProjectFileException prefix, so it is another sort of error than the
  // five before it.
  const struct Case {
    AssetDocument asset;
    const char* expected;
  } cases[] = {
      {asset("a ", AssetStorage::external, "https://x/a"),
       "ProjectFileException(invalidDocument): Invalid asset identity or size"},
      {asset("a", AssetStorage::external, "https://x/a", -1),
       "ProjectFileException(invalidDocument): Invalid asset identity or size"},
      {asset("a", AssetStorage::managed, "other/a"),
       "ProjectFileException(invalidDocument): Managed media must be under media/"},
      {asset("a", AssetStorage::managed, "media/../a"),
       "ProjectFileException(invalidDocument): Unsafe package-relative path"},
      {asset("a", AssetStorage::external, "/home/a.mp4"),
       "ProjectFileException(invalidDocument): External media needs an absolute URI"},
      {asset("a", AssetStorage::external, "https://x/a b"), "Invalid URI: https://x/a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureText([&] { run(project->saveAsset(c.asset)); }), c.expected) << c.asset.location();
  }
  run(project->saveAsset(asset("a", AssetStorage::external, "https://x/a")));
  auto listed = run(project->listAssets());
  // One asset in the list also shows that none of the refused cases above was stored.
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_FALSE(listed[0].byteLength().has_value());
  EXPECT_EQ(run(project->resolveAsset(listed[0])), "https://x/a");
  // Saving under an existing id replaces the entry, here even turning an external asset into a
  // managed one.
  run(project->saveAsset(AssetDocument("a", "renamed", AssetStorage::managed, "media/a.wav", 3, Json{{"k", 1}},
                                       {.contentHash = "hash", .accessData = Json{{"bookmark", "b"}}})));
  listed = run(project->listAssets());
  EXPECT_EQ(listed[0].name(), "renamed");
  EXPECT_EQ(listed[0].storage(), AssetStorage::managed);
  EXPECT_EQ(listed[0].byteLength(), 3);
  EXPECT_EQ(listed[0].contentHash(), "hash");
  EXPECT_EQ(listed[0].accessData().value(), (Json{{"bookmark", "b"}}));

  // Several at once: all of them, or none when one is refused.
  EXPECT_EQ(failureText([&] {
              // The valid asset comes before the refused one, so a save that stored them one by
              // one would leave "b" behind and the count below would be 2.
              run(project->saveAssets(
                  {asset("b", AssetStorage::external, "https://x/b"), asset("c", AssetStorage::managed, "x/c")}));
            }),
            "ProjectFileException(invalidDocument): Managed media must be under media/");
  EXPECT_EQ(run(project->listAssets()).size(), 1U);
  // One new and one existing id in a single call: "b" is added and "a" replaced, giving two
  // entries. "a" is listed first although it was passed second, so the list does not follow the
  // order of the arguments.
  run(project->saveAssets(
      {asset("b", AssetStorage::external, "https://x/b"), asset("a", AssetStorage::external, "https://x/a2")}));
  listed = run(project->listAssets());
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].location(), "https://x/a2");
  EXPECT_EQ(listed[1].id(), "b");
}

}  // namespace
}  // namespace velmor::project
