// Project directories on disk: creation, the checks of opening, the process-wide open set, the
// job queue and its closing, path confinement and the timeline catalogue.
#include <velmor_project/project_file/project_file.hpp>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/project_test_support.hpp"
#include "support/store_fixture.hpp"

namespace velmor::project {
namespace {

namespace fs = std::filesystem;
using testing::failureText;
using testing::finish;
using testing::fixtureDocument;
using testing::TemporaryFolder;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the text is in place when the function returns. An existing file loses its old content
// first.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

// Changes the database behind the project's back, through a connection of its own that lives only
// for this call. The tests use it on directories that no ProjectFile holds open at that moment.
void rawSql(const fs::path& database, const std::string& sql) {
  const sqlite::Database db = sqlite::Database::open(database);
  db.execute(sql);
}

class ProjectFileTest : public ::testing::Test {
 protected:
  // Drives the fixture's executor through finish until the task ends and hands on its result. A
  // failure comes out as an exception, which failureText then turns into text.
  template <class T>
  T run(async::Task<T> task) {
    return finish(executor, std::move(task));
  }
  std::unique_ptr<ProjectFile> create(const fs::path& at) {
    return run(ProjectFile::create(executor, at, fixtureDocument(), "Demo"));
  }
  std::unique_ptr<ProjectFile> open(const fs::path& at) { return run(ProjectFile::open(executor, at)); }
  // Gives the text of the failed open, or an empty string if the open succeeds, in which case the
  // project is dropped at once.
  std::string openFailure(const fs::path& at) {
    return failureText([&] { (void)open(at); });
  }
  // Runs the executor until the closing completes. ASSERT_TRUE needs a function returning void,
  // and on failure it leaves just this helper, not the calling test.
  void close(ProjectFile& project) {
    const async::SharedFuture<> closing = project.close();
    ASSERT_TRUE(executor.runUntil([&] { return closing.isCompleted(); }));
  }

  // Locals of a test body are destroyed before the fixture's members, so a project held in a local
  // does not outlive its executor or its folder.
  async::ManualExecutor executor;
  TemporaryFolder folder;
};

TEST_F(ProjectFileTest, ACreatedProjectOpensWithItsFirstTimelinePinned) {
  const fs::path at = folder / "nested" / "Demo.velmor";
  auto project = create(at);
  EXPECT_EQ(project->directory(), fs::canonical(at));
  EXPECT_EQ(project->info().name, "Demo");
  std::ifstream in(at / "manifest.json");
  const std::string manifest(std::istreambuf_iterator<char>(in), {});
  // The manifest is compared byte for byte, so key order, the lack of spaces and the lack of a
  // final newline are all part of what is expected.
  EXPECT_EQ(manifest, R"({"format":"velmor.project","version":1,"projectId":")" + project->info().id +
                          R"(","database":"project.sqlite"})");
  const auto timelines = run(project->listTimelines());
  ASSERT_EQ(timelines.size(), 1U);
  EXPECT_EQ(timelines[0].id, "timeline-1");
  EXPECT_EQ(timelines[0].revision, 1);
  EXPECT_TRUE(timelines[0].pinned);
  // Creation may not leave an entry with its working prefix beside the finished project, so the
  // parent directory is searched and not the project itself.
  for (const auto& entry : fs::directory_iterator(at.parent_path())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".velmor-create-")) << entry.path();
  }
  // The id is copied out before closing and compared after a fresh open, so it has to come from
  // the disk and cannot be drawn anew.
  const std::string id = project->info().id;
  close(*project);
  EXPECT_EQ(open(at)->info().id, id);
}

TEST_F(ProjectFileTest, CreationNeverTouchesAnExistingPathAndCleansUpAFailure) {
  fs::create_directories(folder / "taken");
  // Even an empty directory counts as an existing destination, and it must still be there and
  // empty after the refusal.
  EXPECT_EQ(failureText([&] { (void)create(folder / "taken"); }),
            "ProjectFileException(conflict): Destination already exists");
  EXPECT_TRUE(fs::is_empty(folder / "taken"));

  auto payloads = testing::fixturePayloads();
  payloads.pop_back();  // the sequence still names "payload-wipe"
  EXPECT_EQ(
      failureText([&] {
        (void)run(ProjectFile::create(executor, folder / "bad.velmor", fixtureDocument({.payloads = payloads}), "Bad"));
      }),
      "ProjectFileException(invalidDocument): Missing payload: payload-wipe");
  EXPECT_FALSE(fs::exists(folder / "bad.velmor"));
  // Listing the whole folder catches leftovers under other names too: after both failures only the
  // directory made by the test itself may remain.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"taken"});
}

TEST_F(ProjectFileTest, OpeningRefusesDamagedProjectsWithTheirErrors) {
  const fs::path original = folder / "original.velmor";
  {
    // The project is closed before it is copied below, so the copies are taken from files that no
    // open project is still writing.
    auto project = create(original);
    close(*project);
  }
  // The real id goes into the altered manifests, so each of those differs from a valid one only in
  // the field its case is about.
  const std::string id = [&] {
    std::ifstream in(original / "manifest.json");
    return readJson(std::string(std::istreambuf_iterator<char>(in), {}))["projectId"].get<std::string>();
  }();
  // The returned function takes its own copy of the text, because it is called long after the
  // argument has gone.
  auto manifestWith = [&](const std::string& text) {
    return [text](const fs::path& p) { writeText(p / "manifest.json", text); };
  };
  // Each case applies one kind of damage to a fresh copy and names the exact error. The cases go
  // from the manifest to the database file, the lock file and finally the contents of the
  // database.
  const struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string expected;
  } cases[] = {
      {"version 2",
       manifestWith(R"({"format":"velmor.project","version":2,"projectId":")" + id +
                    R"(","database":"project.sqlite"})"),
       "ProjectFileException(unsupportedVersion): Unsupported project version: 2"},
      {"no version",
       manifestWith(R"({"format":"velmor.project","projectId":")" + id + R"(","database":"project.sqlite"})"),
       "ProjectFileException(unsupportedVersion): Unsupported project version: null"},
      {"numeric id",
       manifestWith(R"({"format":"velmor.project","version":1,"projectId":7,"database":"project.sqlite"})"),
       "ProjectFileException(invalidFormat): Unrecognized project manifest"},
      {"format case",
       manifestWith(R"({"format":"Velmor.project","version":1,"projectId":")" + id +
                    R"(","database":"project.sqlite"})"),
       "ProjectFileException(invalidFormat): Unrecognized project manifest"},
      {"array manifest", manifestWith("[1]"), "ProjectFileException(invalidFormat): Malformed project manifest"},
      {"not json", manifestWith("{format"), "ProjectFileException(invalidFormat): Malformed project manifest"},
      {"database version 0", [](const fs::path& p) { rawSql(p / "project.sqlite", "PRAGMA user_version = 0"); },
       "ProjectFileException(invalidFormat): Unsupported database version: 0"},
      {"database version 4", [](const fs::path& p) { rawSql(p / "project.sqlite", "PRAGMA user_version = 4"); },
       "ProjectFileException(unsupportedVersion): Unsupported database version: 4"},
      {"not a database", [](const fs::path& p) { writeText(p / "project.sqlite", std::string(4096, 'x')); },
       "ProjectFileException(invalidFormat): Invalid project database"},
      {"database link",
       [](const fs::path& p) {
         // The link leads to the intact database in the same directory, so the refusal can only be
         // about the link and not about the content behind it.
         fs::rename(p / "project.sqlite", p / "real.sqlite");
         fs::create_symlink(p / "real.sqlite", p / "project.sqlite");
       },
       "ProjectFileException(invalidFormat): Missing regular project database"},
      {"no database", [](const fs::path& p) { fs::remove(p / "project.sqlite"); },
       "ProjectFileException(invalidFormat): Missing regular project database"},
      {"lock link",
       [](const fs::path& p) {
         // Nothing exists at the link's target, so an open that followed the link would have to
         // create a file elsewhere; the link itself has to be refused.
         fs::remove(p / ".writer.lock");
         fs::create_symlink(p / "elsewhere", p / ".writer.lock");
       },
       "ProjectFileException(invalidFormat): Invalid project lock file"},
      {"schema", [](const fs::path& p) { rawSql(p / "project.sqlite", "ALTER TABLE timelines RENAME TO other"); },
       "ProjectFileException(invalidFormat): Unrecognized project database schema"},
      {"no project row", [](const fs::path& p) { rawSql(p / "project.sqlite", "DELETE FROM project_info"); },
       "ProjectFileException(invalidFormat): Project identity mismatch"},
      {"two project rows",
       [](const fs::path& p) { rawSql(p / "project.sqlite", "INSERT INTO project_info VALUES ('other', 'x')"); },
       "ProjectFileException(invalidFormat): Project identity mismatch"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // The copies are named case-0, case-1 and so on, so damage from one case cannot reach the
    // next. Links are copied as links and not followed.
    const fs::path copy = folder / ("case-" + std::to_string(index++));
    fs::copy(original, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.damage(copy);
    EXPECT_EQ(openFailure(copy), c.expected) << c.name;
    // A failed open leaves the project unregistered and unlocked.
    if (std::string(c.name) == "two project rows") {
      // Removing the added row restores the single original identity. The same copy must then open
      // in the same process, which it could not if the failed attempt had kept its registration or
      // lock.
      rawSql(copy / "project.sqlite", "DELETE FROM project_info WHERE id = 'other'");
      EXPECT_NE(open(copy), nullptr);
    }
  }
  // The original is damaged last because every case above copies it. Only the file name is looked
  // for in this message, not the full wording.
  fs::remove(original / "manifest.json");
  EXPECT_NE(openFailure(original).find("manifest.json"), std::string::npos);
}

TEST_F(ProjectFileTest, OneProcessOpensADirectoryOnceAlsoThroughALink) {
  auto project = create(folder / "p.velmor");
  // The link has another path but leads to the same directory, so comparing the paths as given
  // would let the second open through.
  fs::create_directory_symlink(folder / "p.velmor", folder / "link.velmor");
  EXPECT_EQ(openFailure(folder / "p.velmor"), "ProjectFileException(conflict): Project is already open");
  EXPECT_EQ(openFailure(folder / "link.velmor"), "ProjectFileException(conflict): Project is already open");
  // The refused opens must not disturb the project that is already open.
  EXPECT_EQ(run(project->listTimelines()).size(), 1U);
}

TEST_F(ProjectFileTest, SafePathsStayInsideTheProject) {
  auto project = create(folder / "p.velmor");
  const std::string unsafe = "ProjectFileException(invalidDocument): Unsafe package-relative path";
  // Each path breaks one rule: empty, absolute, backslash, drive letter, a dot or dot-dot segment,
  // an empty segment in the middle or at the end. "media/../a" is refused even though it would
  // resolve to a place inside the project.
  for (const char* path :
       {"", "/etc/passwd", "media\\a", "C:/media", "media/./a", "media/../a", "..", "media//a", "media/a/", "."}) {
    EXPECT_EQ(failureText([&] { (void)project->safePath(path); }), unsafe) << path;
  }
  // Nothing has been created under media at this point, so a safe path need not exist; the result
  // is the project directory with the segments appended.
  EXPECT_EQ(project->safePath("media/originals/x/source.mp4"),
            project->directory() / "media" / "originals" / "x" / "source.mp4");
  // The text "media/a" obeys all the rules above, so from here on only a look at the disk can
  // reveal that it leads out of the project.
  fs::create_directory_symlink(folder.path(), project->directory() / "media");
  EXPECT_EQ(failureText([&] { (void)project->safePath("media/a"); }),
            "ProjectFileException(invalidDocument): Managed paths cannot contain symbolic links");
  // A link is refused as the last segment as well, not only as a directory on the way.
  EXPECT_EQ(failureText([&] { (void)project->safePath("media"); }),
            "ProjectFileException(invalidDocument): Managed paths cannot contain symbolic links");
}

TEST_F(ProjectFileTest, JobsRunInOrderUntilCloseAndNotAfter) {
  auto project = create(folder / "p.velmor");
  // These jobs are all requested before the executor runs, so they wait in the queue together. The
  // first is bound to fail, which must not stop the ones behind it.
  auto failing = project->renameTimeline("missing", "x");
  auto next = project->listTimelines();
  auto beforeClose = project->setTimelinePinned("timeline-1", false);
  const async::SharedFuture<> closing = project->close();
  auto afterClose = project->listTimelines();
  // The late call is refused on the spot: its task is done before the executor has taken a step.
  EXPECT_TRUE(afterClose.done());
  EXPECT_EQ(failureText([&] { (void)run(std::move(afterClose)); }), "ProjectFileException(closed): Project is closed");
  EXPECT_EQ(failureText([&] { run(std::move(failing)); }), "ProjectFileException(notFound): Unknown timeline: missing");
  EXPECT_EQ(run(std::move(next)).size(), 1U);
  // Closing has to wait for the jobs requested before it, and the unpinning is still outstanding
  // here.
  EXPECT_FALSE(closing.isCompleted());
  run(std::move(beforeClose));
  ASSERT_TRUE(executor.runUntil([&] { return closing.isCompleted(); }));
  EXPECT_FALSE(closing.hasFailed());
  // Closed: the lock is released and the directory can be opened again.
  auto again = open(folder / "p.velmor");
  // The project was created with this timeline pinned, so an unpinned one shows that the last job
  // before the close reached the disk.
  EXPECT_FALSE(run(again->listTimelines())[0].pinned);
}

TEST_F(ProjectFileTest, TheCatalogueRenamesDeletesAndPins) {
  auto project = create(folder / "p.velmor");
  EXPECT_EQ(failureText([&] { run(project->renameTimeline("timeline-1", "  \t")); }),
            "ProjectFileException(invalidDocument): Timeline name is empty");
  run(project->renameTimeline("timeline-1", "  Cut 2 "));
  EXPECT_EQ(run(project->loadTimeline("timeline-1")).name(), "Cut 2");
  // A rename trims the name but is not a new revision: the number stays at 1, so a holder of
  // revision 1 is not put in conflict.
  EXPECT_EQ(run(project->loadTimeline("timeline-1")).revision(), 1);

  EXPECT_EQ(run(project->saveTimeline(fixtureDocument({.id = "timeline-2", .name = "B"}))), 1);
  run(project->setTimelinePinned("timeline-2", true));
  run(project->setTimelinePinned("timeline-1", false));
  auto listed = run(project->listTimelines());
  ASSERT_EQ(listed.size(), 2U);
  // With timeline-2 pinned and timeline-1 unpinned, timeline-2 must head the list although it was
  // added later.
  EXPECT_EQ(listed[0].id, "timeline-2");

  // The caller passes the revision it believes is stored. Here 5 meets a stored 1, so nothing is
  // deleted; the call with 1 further down goes through.
  EXPECT_EQ(failureText([&] { run(project->deleteTimeline("timeline-2", 5)); }),
            "ProjectFileException(conflict): Project revision changed");
  EXPECT_EQ(run(project->listTimelines()).size(), 2U);
  run(project->deleteTimeline("timeline-2", 1));
  EXPECT_EQ(run(project->listTimelines()).size(), 1U);
  EXPECT_EQ(failureText([&] { (void)run(project->loadTimeline("timeline-2")); }),
            "ProjectFileException(notFound): Unknown timeline: timeline-2");
  // Saving under a deleted id continues its count, giving 2 and not 1, so a revision number from
  // before the deletion cannot match the new timeline.
  EXPECT_EQ(run(project->saveTimeline(fixtureDocument({.id = "timeline-2"}))), 2);

  EXPECT_EQ(failureText([&] { run(project->rename(" ")); }),
            "ProjectFileException(invalidDocument): Project name is empty");
  run(project->rename(" Renamed "));
  // The new name must show in the open project at once and again after a fresh open.
  EXPECT_EQ(project->info().name, "Renamed");
  close(*project);
  EXPECT_EQ(open(folder / "p.velmor")->info().name, "Renamed");
}

}  // namespace
}  // namespace velmor::project
