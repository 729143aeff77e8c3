/*
 * Creates, opens, edits and closes a project directory holding a manifest, a SQLite database and a
 * lock file. create() builds everything in a temporary sibling folder, renames it into place and
 * hands over to open(), which checks the manifest, registers the directory, takes the writer lock,
 * probes the database and clears unfinished imports. After that, timeline and rename operations go
 * through run(), while close() waits for the queue before it shuts the database. Teardown keeps
 * one order: database, writer lock, then the entry in the process-wide set of open paths.
 */
#include <velmor_project/project_file/project_file.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persistence/stored_values.hpp"
#include "project_file/durable_files.hpp"
#include <velmor_async/worker.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_project/timeline_save/timeline_save_session.hpp>

namespace velmor::project {

namespace fs = std::filesystem;
using detail::failure;
using detail::integer;
using detail::storedInteger;
using detail::storedText;
using detail::text;

namespace {

// The resolved directories this process has open.
class OpenPaths {
 public:
  // Looks up and inserts under one lock, so of two threads opening the same directory exactly one
  // gets true.
  bool add(const std::string& path) {
    const std::lock_guard lock(mutex_);
    return paths_.insert(path).second;
  }
  void remove(const std::string& path) {
    const std::lock_guard lock(mutex_);
    paths_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

OpenPaths& openPaths() {
  static OpenPaths* paths = new OpenPaths();  // outlives every static destructor that may close a project
  return *paths;
}

// WriterLock::take() turns these two codes into a conflict; other SQLite errors pass through
// unchanged.
bool isInUse(int primaryCode) noexcept { return primaryCode == 5 || primaryCode == 6; }

// Runs fn on a worker of its own, stopped when the call has answered.
template <class F>
async::Task<std::invoke_result_t<F&>> onShortLivedWorker(async::Executor& executor, F fn) {
  // The worker is a local of this coroutine, so it stays alive while the call is awaited and is
  // destroyed with the frame's locals afterwards.
  async::Worker worker(executor, "velmor-project-probe");
  auto call = worker.call(std::move(fn));
  co_return co_await std::move(call);
}

// Opens the file read-only, so the probe can neither create nor alter it. Errors that mark the
// file as no valid database become invalidFormat; the rest keep their SQLite error.
std::int64_t readDatabaseVersionNow(const fs::path& file) {
  try {
    const sqlite::Database db = sqlite::Database::open(file, sqlite::OpenMode::readOnly);
    const SqlValue version = db.queryValue("PRAGMA user_version");
    return storedInteger(version);
  } catch (const sqlite::SqliteException& error) {
    if (detail::isInvalidDatabaseCode(error.primaryCode())) {
      throw failure(ProjectFileError::invalidFormat, "Invalid project database");
    }
    throw;
  }
}

// Checks that the timelines table exists and has the columns this code relies on. Extra columns
// are accepted; a single missing one gives false.
bool hasTimelineSchemaNow(const fs::path& file) {
  const sqlite::Database db = sqlite::Database::open(file, sqlite::OpenMode::readOnly);
  {
    sqlite::Statement tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'timelines'");
    int count = 0;
    while (tables.step()) ++count;
    if (count != 1) return false;
  }
  std::set<std::string, std::less<>> columns;
  sqlite::Statement info = db.prepare("PRAGMA table_info(timelines)");
  // The position of the "name" column is looked up once, on the first row, and reused. table_info
  // gives one row per table column, so the set ends up holding the column names of timelines.
  for (int name = -1; info.step();) {
    if (name < 0) {
      for (int i = 0; i < info.columnCount(); ++i) {
        if (info.columnName(i) == "name") name = i;
      }
    }
    if (name >= 0) columns.insert(storedText(info.column(name)));
  }
  for (const char* required : {"id", "name", "ordinal", "revision", "default_sequence_id", "settings", "pinned"}) {
    if (!columns.contains(required)) return false;
  }
  return true;
}

// Only bad content becomes invalidFormat. The read stands outside the try, so a missing or
// unreadable file keeps its file system error.
Json readManifest(const fs::path& file) {
  const std::string textForm = detail::readTextFile(file);
  Json manifest;
  try {
    manifest = readJson(textForm);
  } catch (const DocumentException&) {
    throw failure(ProjectFileError::invalidFormat, "Malformed project manifest");
  }
  if (!manifest.is_object()) throw failure(ProjectFileError::invalidFormat, "Malformed project manifest");
  return manifest;
}

// A missing key or a value of another type counts as no match instead of throwing.
bool hasString(const Json& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

}  // namespace

// The lock that keeps other processes out: an exclusive SQLite transaction that is never
// committed, and flock on the same file.
struct ProjectFile::WriterLock {
  sqlite::Database connection;
  int fd = -1;

  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // Errors are dropped because an exception leaving a destructor would end the process. Callers
  // that need the error call release() first.
  ~WriterLock() {
    try {
      release();
    } catch (...) {}
  }

  // Takes both locks or neither: when a later step throws, the destructor of the half-filled lock
  // releases what was already acquired. A holder elsewhere is reported as a conflict.
  static std::unique_ptr<WriterLock> take(const fs::path& file) {
    auto lock = std::make_unique<WriterLock>();
    try {
      lock->connection = sqlite::Database::open(file, sqlite::OpenMode::readWriteCreate);
      // In WAL mode an exclusive transaction would still let other connections read; with a
      // rollback journal it shuts them out too.
      lock->connection.execute("PRAGMA journal_mode = DELETE");
      lock->connection.execute("BEGIN EXCLUSIVE");
    } catch (const sqlite::SqliteException& error) {
      if (isInUse(error.primaryCode())) throw failure(ProjectFileError::conflict, "Project is already in use");
      throw;
    }
    // SQLite has created the file by now, so O_CREAT is not needed. O_NOFOLLOW makes the open fail
    // if the path is a symbolic link.
    lock->fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock->fd < 0) detail::throwFileError("Cannot open project lock file", file);
    // LOCK_NB answers at once instead of waiting for the other holder to finish.
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) throw failure(ProjectFileError::conflict, "Project is already in use");
      detail::throwFileError("Cannot lock project", file);
    }
    return lock;
  }

  // Closes the SQLite connection first: closing another descriptor of the file while SQLite holds
  // its record locks would drop them.
  void release() {
    // A failed SQLite close is kept until the descriptor is closed as well, so the flock is
    // dropped in either case. A repeated call finds fd at -1 and does not close it twice.
    std::exception_ptr error;
    try {
      if (connection.isOpen()) connection.close();
    } catch (...) {
      error = std::current_exception();
    }
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (error) std::rethrow_exception(error);
  }
};

// open() checks these same four fields, so a change to a key or value here must be matched there,
// or newly created projects are refused.
std::string manifestText(const std::string& projectId) {
  return writeJson(ObjectWriter(4)
                       .add("format", std::string(kManifestFormat))
                       .add("version", 1)
                       .add("projectId", projectId)
                       .add("database", std::string(kDatabaseFileName))
                       .done());
}

// repository_ is built from *database_, so database must not be null and the class must declare
// database_ before repository_: members are initialized in declaration order, not in the order
// written here.
ProjectFile::ProjectFile(async::Executor& executor, fs::path directory, ProjectInfo info,
                         std::unique_ptr<ProjectDatabase> database, std::unique_ptr<WriterLock> lock)
    : executor_(&executor),
      directory_(std::move(directory)),
      info_(std::move(info)),
      database_(std::move(database)),
      repository_(*database_),
      writerLock_(std::move(lock)),
      queue_(executor) {}

// The database goes first, so the lock still keeps other processes out while it shuts down. The
// path is freed last, and only if close() or a failed open() has not already done so.
ProjectFile::~ProjectFile() {
  database_.reset();
  writerLock_.reset();
  if (registered_) openPaths().remove(directory_.native());
}

// The project becomes visible at its destination only through the final rename, so a failure while
// it is being built leaves no partial project there. The temporary folder shares the target's
// parent because a rename cannot cross file systems.
async::Task<std::unique_ptr<ProjectFile>> ProjectFile::create(async::Executor& executor, fs::path directory,
                                                              TimelineDocument firstTimeline, std::string name) {
  const fs::path target = fs::absolute(directory).lexically_normal();
  auto requireAbsent = [&] {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link also counts as existing. So does a
    // path whose status cannot be read, since its type is then not not_found.
    if (fs::symlink_status(target, ignored).type() != fs::file_type::not_found) {
      throw failure(ProjectFileError::conflict, "Destination already exists");
    }
  };
  requireAbsent();
  // A trailing slash survives normalization as an empty file name: for "/a/b/" the first
  // parent_path() gives "/a/b" and the second "/a". Taking only one would create the target itself
  // in the next step.
  const fs::path parent = target.has_filename() ? target.parent_path() : target.parent_path().parent_path();
  fs::create_directories(parent);
  // mkdtemp writes the chosen name over the X characters, hence a modifiable string that is read
  // back afterwards.
  std::string pattern = (parent / ".velmor-create-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) detail::throwFileError("Cannot create project folder", parent);
  const fs::path temporary(pattern);
  const std::string projectId = randomUuidV4();

  std::unique_ptr<ProjectDatabase> database;
  std::exception_ptr error;
  try {
    database = std::make_unique<ProjectDatabase>(openProjectConnection(executor, temporary / kDatabaseFileName), true);
    TimelineRepository repository(*database);
    auto info =
        repository.statement("INSERT INTO project_info(id, name) VALUES (?, ?)", SqlArgs{text(projectId), text(name)});
    co_await std::move(info);
    // Copied now because the document is moved into save() on the next line, and the pin below
    // still needs the id.
    const std::string firstId = firstTimeline.id();
    auto save = repository.save(std::move(firstTimeline));
    co_await std::move(save);
    auto pin = repository.statement("UPDATE timelines SET pinned = 1 WHERE id = ?", SqlArgs{text(firstId)});
    co_await std::move(pin);
    // Closed before the folder moves, so that no connection is left working with the old path;
    // open() makes its own.
    auto closing = database->close();
    co_await std::move(closing);
    database.reset();
    // The manifest is flushed, then the folder's entries, before the rename publishes them. The
    // parent is flushed after it, so that the new name itself survives a power loss.
    detail::writeDurableFile(temporary / "manifest.json", manifestText(projectId));
    detail::syncDirectory(temporary);
    // Time has passed in the awaits above, so this looks again. A destination that appears even
    // later is caught by renameNoReplace, which is why its error is mapped to the same conflict.
    requireAbsent();
    try {
      detail::renameNoReplace(temporary, target);
    } catch (const fs::filesystem_error& renameError) {
      if (renameError.code() == std::errc::file_exists || renameError.code() == std::errc::directory_not_empty) {
        throw failure(ProjectFileError::conflict, "Destination already exists");
      }
      throw;
    }
    detail::syncDirectory(parent);
  } catch (...) {
    // co_await is not allowed inside a catch block, so the error is stored and the cleanup that
    // has to await runs after it.
    error = std::current_exception();
  }
  // The connection is closed before its files are deleted. Errors during cleanup are ignored so
  // that the caller sees the original one.
  if (error) {
    if (database) {
      try {
        auto closing = database->close();
        co_await std::move(closing);
      } catch (...) {}
      database.reset();
    }
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    std::rethrow_exception(error);
  }
  auto opening = open(executor, target);
  co_return co_await std::move(opening);
}

// The manifest and file type are checked before anything is acquired. Once the path is registered,
// each failure goes through the cleanup at the end, which gives everything back.
async::Task<std::unique_ptr<ProjectFile>> ProjectFile::open(async::Executor& executor, fs::path directory) {
  // canonical() resolves symbolic links and throws for a missing directory. Two spellings of one
  // directory thus give the same key in openPaths().
  const fs::path resolved = fs::canonical(fs::absolute(directory));
  const Json manifest = readManifest(resolved / "manifest.json");
  if (!hasString(manifest, "format", kManifestFormat) || !hasString(manifest, "database", kDatabaseFileName) ||
      !manifest.contains("projectId") || !manifest["projectId"].is_string()) {
    throw failure(ProjectFileError::invalidFormat, "Unrecognized project manifest");
  }
  const auto version = manifest.find("version");
  // The value must be the integer 1; a string "1" is refused. A missing version is shown as null
  // in the message.
  if (version == manifest.end() || !version->is_number_integer() || *version != 1) {
    throw failure(
        ProjectFileError::unsupportedVersion,
        "Unsupported project version: " + (version == manifest.end() ? std::string("null") : version->dump()));
  }
  const std::string projectId = manifest["projectId"].get<std::string>();
  const fs::path databaseFile = resolved / kDatabaseFileName;
  std::error_code statusError;
  // The status is that of the path itself, so a symbolic link is refused even when it points at a
  // regular file.
  if (fs::symlink_status(databaseFile, statusError).type() != fs::file_type::regular) {
    throw failure(ProjectFileError::invalidFormat, "Missing regular project database");
  }
  // This throw stands outside the try on purpose: a refused second open must not reach the
  // cleanup, which would remove the entry belonging to the first one.
  if (!openPaths().add(resolved.native())) throw failure(ProjectFileError::conflict, "Project is already open");

  std::unique_ptr<WriterLock> lock;
  std::unique_ptr<ProjectDatabase> database;
  std::unique_ptr<ProjectFile> project;
  std::exception_ptr error;
  try {
    const fs::path lockFile = resolved / ".writer.lock";
    // Checked before take(), whose first step would otherwise let SQLite open or create whatever
    // the link points at.
    if (detail::isSymbolicLink(lockFile)) throw failure(ProjectFileError::invalidFormat, "Invalid project lock file");
    lock = WriterLock::take(lockFile);
    // Version and schema are read through read-only connections before the working one is opened.
    // A version of 0 is reported as invalidFormat, another mismatch as unsupportedVersion.
    auto readVersion = onShortLivedWorker(executor, [databaseFile] { return readDatabaseVersionNow(databaseFile); });
    const std::int64_t databaseVersion = co_await std::move(readVersion);
    if (databaseVersion != ProjectDatabase::kSchemaVersion) {
      throw failure(databaseVersion == 0 ? ProjectFileError::invalidFormat : ProjectFileError::unsupportedVersion,
                    "Unsupported database version: " + std::to_string(databaseVersion));
    }
    auto readSchema = onShortLivedWorker(executor, [databaseFile] { return hasTimelineSchemaNow(databaseFile); });
    if (!co_await std::move(readSchema)) {
      throw failure(ProjectFileError::invalidFormat, "Unrecognized project database schema");
    }
    database = std::make_unique<ProjectDatabase>(openProjectConnection(executor, databaseFile), false);
    auto readInfo = database->query("SELECT id, name FROM project_info");
    const CompactResult info = co_await std::move(readInfo);
    // There must be exactly one info row, and its id must match the manifest. This catches a
    // database file that was swapped in from another project.
    if (info.size() != 1 || info[0]["id"] != SqlValue(projectId)) {
      throw failure(ProjectFileError::invalidFormat, "Project identity mismatch");
    }
    project.reset(new ProjectFile(executor, resolved, ProjectInfo{projectId, storedText(info[0]["name"])},
                                  std::move(database), std::move(lock)));
    // Runs before the project is handed out, so callers never work beside leftovers of an
    // interrupted import.
    auto recovery = project->recoverImports();
    co_await std::move(recovery);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return project;
  if (project) {
    project->registered_ = false;  // unregistered below, once
    // Taken back from the project so that the database can be closed with an awaited call, which a
    // destructor cannot make. The project is then destroyed without either resource.
    database = std::move(project->database_);
    lock = std::move(project->writerLock_);
    project.reset();
  }
  if (database) {
    try {
      auto closing = database->close();
      co_await std::move(closing);
    } catch (...) {}
  }
  // The lock is released only after the database has closed, and the path is freed after that, so
  // a new open of this directory cannot meet a lock still held here.
  lock.reset();
  openPaths().remove(resolved.native());
  std::rethrow_exception(error);
}

// The first call starts the shutdown; later calls get the same shared future, and so the same
// result or error.
async::SharedFuture<> ProjectFile::close() {
  if (!closing_.valid()) closing_ = async::SharedFuture<>::from(closeAfterJobs(queue_.close()));
  return closing_;
}

// A failing step does not stop the ones after it: lock and path are given up even when the
// database close fails. If both fail, the lock error is the one thrown. The project must stay
// alive until this ends, since the coroutine uses its members.
async::Task<void> ProjectFile::closeAfterJobs(async::SharedFuture<> jobsDone) {
  co_await jobsDone;
  std::exception_ptr databaseError;
  try {
    auto closing = database_->close();
    co_await std::move(closing);
  } catch (...) {
    databaseError = std::current_exception();
  }
  std::exception_ptr lockError;
  try {
    writerLock_->release();
  } catch (...) {
    lockError = std::current_exception();
  }
  openPaths().remove(directory_.native());
  // Keeps the destructor from removing the path again, which could drop the entry of a project
  // opened on the same directory in the meantime.
  registered_ = false;
  if (lockError) std::rethrow_exception(lockError);
  if (databaseError) std::rethrow_exception(databaseError);
}

// Turns a package-relative path into one below directory_. "media/a.wav" passes, while "/a",
// "a\b", "c:x", "a/../b", "a//b" and "a/" are refused.
fs::path ProjectFile::safePath(std::string_view relative) const {
  const auto unsafe = [] { return failure(ProjectFileError::invalidDocument, "Unsafe package-relative path"); };
  if (relative.empty() || relative.front() == '/' || relative.find_first_of("\\:") != std::string_view::npos) {
    throw unsafe();
  }
  std::vector<std::string_view> components;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    // Without a further slash, npos as the length takes the rest of the string. "a/b" gives "a",
    // then start becomes 2 and the rest is "b".
    components.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const std::string_view component : components) {
    // An empty component is a doubled or trailing "/": not in normal form.
    if (component.empty() || component == "." || component == "..") throw unsafe();
  }
  // Each prefix is tested, not just the full path, because a linked folder in the middle would
  // also lead out of the project. Components that do not exist yet pass.
  fs::path path = directory_;
  for (const std::string_view component : components) {
    path /= component;
    if (detail::isSymbolicLink(path)) {
      throw failure(ProjectFileError::invalidDocument, "Managed paths cannot contain symbolic links");
    }
  }
  return path;
}

// Rolls back imports that were still recorded as pending: deletes their files, then the row. In
// that order, a crash in between leaves the row, and the next open repeats the work, skipping
// files already gone.
async::Task<void> ProjectFile::recoverImports() {
  auto pending = repository_.rows("SELECT * FROM pending_imports");
  const CompactResult rows = co_await std::move(pending);
  for (const CompactRow row : rows) {
    const std::string id = storedText(row["id"]);
    const std::string temporaryPath = storedText(row["temporary_path"]);
    const std::string destinationPath = storedText(row["destination_path"]);
    // For the id "7" the paths must be ".imports/7.part" and something under "media/originals/7/".
    // Files are deleted below, so a damaged row must not be able to name others.
    if (temporaryPath != ".imports/" + id + ".part" || !destinationPath.starts_with("media/originals/" + id + "/")) {
      throw failure(ProjectFileError::invalidFormat, "Invalid pending import paths");
    }
    auto committed = repository_.rows("SELECT id FROM assets WHERE id = ? OR (storage = ? AND location = ?)",
                                      SqlArgs{text(id), text("managed"), text(destinationPath)});
    // A matching asset means the media is in use by the project. Opening fails here rather than
    // deleting a file that an asset refers to.
    if (!(co_await std::move(committed)).empty()) {
      throw failure(ProjectFileError::invalidFormat, "Pending import conflicts with committed media");
    }
    for (const std::string& relative : {temporaryPath, destinationPath}) {
      const fs::path file = safePath(relative);
      std::error_code status;
      if (fs::symlink_status(file, status).type() == fs::file_type::regular) fs::remove(file);
    }
    auto done = repository_.statement("DELETE FROM pending_imports WHERE id = ?", SqlArgs{text(id)});
    co_await std::move(done);
  }
}

namespace {

// Returns the trimmed name, which is what gets stored; a name of blanks alone is rejected with the
// caller's message.
std::string requireName(const std::string& name, const char* emptyMessage) {
  std::string trimmedName = detail::trimmed(name);
  if (trimmedName.empty()) throw failure(ProjectFileError::invalidDocument, emptyMessage);
  return trimmedName;
}

// An UPDATE that matches no row still succeeds, so the jobs below call this first to report an
// unknown id. The id is taken by reference and must outlive the awaited task.
async::Task<void> requireTimeline(TimelineRepository& repository, const std::string& id) {
  auto found = repository.rows("SELECT id FROM timelines WHERE id = ?", SqlArgs{text(id)});
  if ((co_await std::move(found)).empty()) throw failure(ProjectFileError::notFound, "Unknown timeline: " + id);
}

// The strings are taken by value so that they live in the coroutine frame across the awaits. An
// empty name is reported before the timeline is looked up.
async::Task<void> renameTimelineJob(TimelineRepository& repository, std::string id, std::string name) {
  const std::string trimmedName = requireName(name, "Timeline name is empty");
  auto found = requireTimeline(repository, id);
  co_await std::move(found);
  auto update =
      repository.statement("UPDATE timelines SET name = ? WHERE id = ?", SqlArgs{text(trimmedName), text(id)});
  co_await std::move(update);
}

async::Task<void> setPinnedJob(TimelineRepository& repository, std::string id, bool pinned) {
  auto found = requireTimeline(repository, id);
  co_await std::move(found);
  auto update =
      repository.statement("UPDATE timelines SET pinned = ? WHERE id = ?", SqlArgs{integer(pinned ? 1 : 0), text(id)});
  co_await std::move(update);
}

}  // namespace

async::Task<std::vector<TimelineSummary>> ProjectFile::listTimelines() {
  return run([this] { return repository_.listTimelines(); });
}

async::Task<TimelineDocument> ProjectFile::loadTimeline(std::string timelineId) {
  return run([this, timelineId = std::move(timelineId)] { return repository_.load(timelineId); });
}

async::Task<std::int64_t> ProjectFile::saveTimeline(TimelineDocument document) {
  return run([this, document = std::move(document)] { return repository_.save(document); });
}

async::Task<void> ProjectFile::renameTimeline(std::string timelineId, std::string name) {
  return run([this, timelineId = std::move(timelineId), name = std::move(name)] {
    return renameTimelineJob(repository_, timelineId, name);
  });
}

// Deletes only the revision the caller last saw: with 4 expected and 5 stored it fails with a
// conflict. The check and both writes share one transaction, so the revision cannot change between
// them.
async::Task<void> ProjectFile::deleteTimeline(std::string timelineId, std::int64_t expectedRevision) {
  return run([this, timelineId = std::move(timelineId), expectedRevision] {
    return database_->transaction([timelineId, expectedRevision](NativeExecutor& native) {
      const CompactResult found =
          native.query("SELECT revision FROM timelines WHERE id = ?", SqlArgs{text(timelineId)});
      if (found.empty()) throw failure(ProjectFileError::notFound, "Unknown timeline: " + timelineId);
      if (storedInteger(found[0]["revision"]) != expectedRevision) {
        throw failure(ProjectFileError::conflict, "Project revision changed");
      }
      // Records the revision at which the id was deleted. If the id was deleted before, the
      // existing row is updated instead of violating the key.
      native.execute(
          "INSERT INTO deleted_timeline_revisions(id, revision) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET "
          "revision = excluded.revision",
          SqlArgs{text(timelineId), integer(expectedRevision)});
      native.execute("DELETE FROM timelines WHERE id = ?", SqlArgs{text(timelineId)});
    });
  });
}

async::Task<void> ProjectFile::setTimelinePinned(std::string timelineId, bool pinned) {
  return run(
      [this, timelineId = std::move(timelineId), pinned] { return setPinnedJob(repository_, timelineId, pinned); });
}

async::Task<void> ProjectFile::rename(std::string name) {
  return run([this, name = std::move(name)]() -> async::Task<void> {
    // The inner lambda captures nothing and receives its values as parameters, which are stored in
    // the coroutine frame. Captures would live in the closure object, which may be gone when the
    // coroutine resumes.
    return [](ProjectFile& project, std::string given) -> async::Task<void> {
      const std::string trimmedName = requireName(given, "Project name is empty");
      // No WHERE is needed, as open() accepts only a database with a single project_info row.
      auto update = project.repository_.statement("UPDATE project_info SET name = ?", SqlArgs{text(trimmedName)});
      co_await std::move(update);
      // Set only after the update has succeeded, so a failed write leaves the old name in memory
      // too.
      project.info_ = ProjectInfo{project.info_.id, trimmedName};
    }(*this, name);
  });
}

// Loads the timeline in a job of its own and builds the session from the result. Values are passed
// as parameters for the same reason as in rename().
async::Task<std::unique_ptr<TimelineSaveSession>> ProjectFile::openTimelineSaveSession(std::string timelineId) {
  return run([this, timelineId = std::move(timelineId)] {
    return [](ProjectFile& project, std::string id) -> async::Task<std::unique_ptr<TimelineSaveSession>> {
      auto loading = project.repository_.loadForEditing(id);
      LoadedTimeline loaded = co_await std::move(loading);
      co_return std::make_unique<TimelineSaveSession>(project, std::move(loaded));
    }(*this, timelineId);
  });
}

}  // namespace velmor::project
