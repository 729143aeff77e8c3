/*
 * Stores each session in a journal file and lets one writer at a time append to it. A lease joins
 * a process-wide claim, an flock on a lock file and a worker that does the appends. acquire keeps
 * a lease in leases_ until release, while a save without one opens a lease for just that save.
 * Saves of one session wait for each other through pendingSaves_, and release waits for those
 * queued before it. Lookups in these maps are repeated after a co_await, because other tasks may
 * have changed them meanwhile.
 */
#include <velmor_agent/storage/file_session_store.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

#include "files.hpp"
#include <velmor_agent/errors.hpp>
#include <velmor_async/worker.hpp>

namespace velmor::agent {

namespace {

constexpr std::size_t kMaximumIdBytes = 128;

// size() counts bytes, not characters: 128 ASCII letters pass, but 65 two-byte letters make 130
// and throw.
void checkId(const std::string& id) {
  if (id.empty() || id.size() > kMaximumIdBytes) throwArgument("Session ID must contain 1\u2013128 UTF-8 bytes");
}

// The base path of a session: the folder with its links resolved, then the encoded id.
std::filesystem::path resolveBase(const std::filesystem::path& folder, const std::string& id) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::system_error(error, "Cannot create " + folder.string());
  char resolved[PATH_MAX];
  // realpath needs an existing path, hence the folder is created first. Resolving links gives two
  // spellings of one folder the same key in Owners.
  if (::realpath(folder.c_str(), resolved) == nullptr) files::fail("Cannot resolve", folder);
  // The encoding keeps slashes out of the file name. The longest id, 128 bytes, becomes 171
  // characters, which leaves room for the suffixes within the usual limit of 255.
  return std::filesystem::path(resolved) / base64UrlWithoutPadding(id);
}

std::filesystem::path journalOf(const std::filesystem::path& base) { return base.string() + ".journal"; }

// The writers of the whole process, by base path: stores of any executor may share a folder.
class Owners {
 public:
  // Throws when the base path is taken, even by the same store. The lease pointer serves only as
  // an identity and is never dereferenced here.
  void claim(const std::string& base, const void* lease, const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!owners_.emplace(base, lease).second) throwState("Session already has a writer: " + id);
  }
  // Removes the entry only if this lease made it, so a late or repeated drop can't evict the next
  // writer.
  void drop(const std::string& base, const void* lease) noexcept {
    std::lock_guard lock(mutex_);
    if (const auto found = owners_.find(base); found != owners_.end() && found->second == lease) owners_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, const void*> owners_;
};

// One table for all stores, created on first use; its mutex is needed because claims are made on
// worker threads.
Owners& owners() {
  static Owners table;
  return table;
}

// Runs `fn` on a worker of its own, which ends with the call.
template <class F>
async::Task<std::invoke_result_t<F&>> oneShot(async::Executor& executor, F fn) {
  async::Worker worker(executor, "velmor-agent-journal");
  auto call = worker.call(std::move(fn));
  co_return co_await call;
}

struct Opened {
  std::filesystem::path base;
  // A bare descriptor to carry the lock from the worker back to openLease, which wraps it again.
  int lockFd = -1;
};

}  // namespace

struct FileSessionStore::Lease final : SessionLease::Token {
  std::string id;
  std::filesystem::path base;
  // The flock lasts as long as this descriptor stays open.
  files::File lock;
  // The journal's state as last seen under this lease. It can stand in for the file because the
  // lock keeps other writers out; when empty, the next read or save scans the file.
  std::optional<JournalScan> cached;
  std::unique_ptr<async::Worker> worker;

  [[nodiscard]] std::filesystem::path journal() const { return journalOf(base); }
};

FileSessionStore::FileSessionStore(async::Executor& executor, std::filesystem::path folder)
    : executor_(executor), folder_(std::move(folder)) {}

// A destructor can't await closeLease, so it closes the descriptors directly. The claim goes last,
// so that the next writer in this process finds the lock already free.
FileSessionStore::~FileSessionStore() {
  for (auto& [id, lease] : leases_) {
    lease->worker->stop();
    ::close(lease->lock.release());
    owners().drop(lease->base.string(), lease.get());
  }
}

// Doesn't enter the lease in leases_. acquire does that, while saveNow keeps its temporary lease
// to itself.
async::Task<std::shared_ptr<FileSessionStore::Lease>> FileSessionStore::openLease(std::string id) {
  checkId(id);
  auto lease = std::make_shared<Lease>();
  lease->id = id;
  lease->worker = std::make_unique<async::Worker>(executor_, "velmor-agent-session");
  std::exception_ptr error;
  try {
    auto open = [folder = folder_, id, token = lease.get()] {
      Opened result;
      result.base = resolveBase(folder, id);
      // The claim comes before the lock file, so a second writer in this process gets a clear
      // state error instead of a failed flock.
      owners().claim(result.base.string(), token, id);
      try {
        const std::filesystem::path lockPath = result.base.string() + ".lock";
        files::File lock = files::open(lockPath, O_WRONLY | O_APPEND | O_CREAT);
        // LOCK_NB makes this fail at once when another process holds the lock, instead of blocking
        // the worker.
        if (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) files::fail("Cannot lock", lockPath);
        result.lockFd = lock.release();
      } catch (...) {
        // Without this the session would stay claimed, and refuse writers, after a failed lock.
        owners().drop(result.base.string(), token);
        throw;
      }
      return result;
    };
    auto call = lease->worker->call(std::move(open));
    const Opened opened = co_await call;
    lease->base = opened.base;
    lease->lock = files::File(opened.lockFd);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    lease->worker->stop();
    std::rethrow_exception(error);
  }
  co_return lease;
}

// Takes the lock descriptor out of the lease and closes it on the lease's worker. A failure to
// close is reported only after the claim is dropped and the worker stopped.
async::Task<void> FileSessionStore::closeLease(std::shared_ptr<Lease> lease) {
  std::exception_ptr error;
  try {
    auto close = [fd = lease->lock.release(), path = lease->base.string() + ".lock"] { files::File(fd).close(path); };
    auto call = lease->worker->call(std::move(close));
    co_await call;
  } catch (...) {
    error = std::current_exception();
  }
  owners().drop(lease->base.string(), lease.get());
  lease->worker->stop();
  if (error) std::rethrow_exception(error);
}

async::Task<SessionLease> FileSessionStore::acquire(std::string id) {
  auto opening = openLease(id);
  std::shared_ptr<Lease> lease = co_await opening;
  leases_[id] = lease;
  co_return SessionLease(lease);
}

async::Task<void> FileSessionStore::release(std::string id, SessionLease lease) {
  const auto found = leases_.find(id);
  // The lease must be the one registered now, so releasing twice throws.
  if (found == leases_.end() || found->second != lease.token()) throwState("Invalid session lease");
  std::shared_ptr<Lease> mine = found->second;
  if (const auto pending = pendingSaves_.find(id); pending != pendingSaves_.end()) {
    // Copied because the save may erase its map entry as it ends, which would leave the iterator
    // dangling. The lease stays registered during the wait, since queued saves look it up there.
    const async::SharedFuture<> queued = pending->second;
    co_await queued;
  }
  if (const auto current = leases_.find(id); current != leases_.end() && current->second == mine) {
    leases_.erase(current);
  }
  auto closing = closeLease(std::move(mine));
  co_await closing;
}

// With a lease the path is already resolved; without one it is resolved inside the job, on the
// worker. Reading takes no lock.
async::Task<JournalScan> FileSessionStore::scan(std::shared_ptr<Lease> lease, std::string id) {
  // Jobs and tasks are named: g++ 12 mishandles temporaries that live across a suspension.
  std::optional<std::filesystem::path> journal;
  if (lease) journal = lease->journal();
  auto job = [folder = folder_, journal, id] {
    return scanJournal(journal ? *journal : journalOf(resolveBase(folder, id)), id);
  };
  auto task = oneShot(executor_, std::move(job));
  co_return co_await task;
}

async::Task<std::optional<SessionSnapshot>> FileSessionStore::read(std::string id) {
  checkId(id);
  std::shared_ptr<Lease> lease;
  if (const auto found = leases_.find(id); found != leases_.end()) lease = found->second;
  if (lease && lease->cached) {
    if (lease->cached->snapshots.empty()) co_return std::nullopt;
    co_return lease->cached->snapshots.back();
  }
  auto scanning = scan(lease, id);
  JournalScan scanned = co_await scanning;
  // While the scan ran, a save may have filled the cache or the lease may have been released; in
  // both cases the result is returned but not cached.
  if (lease && !lease->cached) {
    if (const auto found = leases_.find(id); found != leases_.end() && found->second == lease) lease->cached = scanned;
  }
  if (scanned.snapshots.empty()) co_return std::nullopt;
  co_return scanned.snapshots.back();
}

// Not a coroutine itself, so a save takes its place in the queue at the call: of two calls in a
// row, the second waits on the first one's future. The returned task must run to its end, because
// done is completed only there and later saves and release wait for it.
async::Task<void> FileSessionStore::save(SessionSnapshot snapshot, std::optional<std::int64_t> expectedRevision) {
  const std::string id = snapshot.id();
  async::SharedFuture<> previous = async::SharedFuture<>::ready();
  if (const auto found = pendingSaves_.find(id); found != pendingSaves_.end()) previous = found->second;
  async::Completer<> done;
  pendingSaves_[id] = done.future();
  return saveChained(std::move(previous), std::move(done), std::move(snapshot), expectedRevision);
}

async::Task<void> FileSessionStore::saveChained(async::SharedFuture<> previous, async::Completer<> done,
                                                SessionSnapshot snapshot,
                                                std::optional<std::int64_t> expectedRevision) {
  const std::string id = snapshot.id();
  co_await previous;  // completes, never fails: each save's outcome reaches only its caller
  std::exception_ptr error;
  try {
    auto saving = saveNow(std::move(snapshot), expectedRevision);
    co_await saving;
  } catch (...) {
    error = std::current_exception();
  }
  // Completed after a failure too, or the saves behind this one would wait forever.
  done.complete();
  // The entry goes when no later save has been queued behind this one (its future would still
  // be open).
  if (const auto found = pendingSaves_.find(id); found != pendingSaves_.end() && found->second.isCompleted()) {
    pendingSaves_.erase(found);
  }
  if (error) std::rethrow_exception(error);
}

async::Task<void> FileSessionStore::saveNow(SessionSnapshot snapshot, std::optional<std::int64_t> expectedRevision) {
  const std::string id = snapshot.id();
  checkId(id);
  std::shared_ptr<Lease> lease;
  bool temporary = false;
  if (const auto found = leases_.find(id); found != leases_.end()) {
    lease = found->second;
  } else {
    auto opening = openLease(id);
    lease = co_await opening;
    temporary = true;
  }

  std::exception_ptr error;
  try {
    // Copied rather than moved, so reads that come while the append runs still find the cached
    // state.
    std::optional<JournalScan> cached = lease->cached;
    if (!cached) {
      auto scanning = scan(lease, id);
      cached = co_await scanning;
    }
    JournalScan scanned = std::move(*cached);
    const std::optional<std::int64_t> stored =
        scanned.snapshots.empty() ? std::nullopt : std::optional(scanned.snapshots.back().revision());
    // Each save moves the revision on by one: expecting 4 needs a stored 4 and a snapshot numbered
    // 5. Expecting none needs an empty journal and a snapshot numbered 0.
    const std::int64_t wanted = expectedRevision ? *expectedRevision + 1 : 0;
    if (stored != expectedRevision || snapshot.revision() != wanted) throwState("Session revision conflict: " + id);
    const std::filesystem::path journal = lease->journal();
    if (scanned.legacy) {
      auto migrate = [journal, id] { return migrateJournal(journal, id); };
      auto migrating = oneShot(executor_, std::move(migrate));
      // The old scan is replaced whole, because the end, generation and snapshots used below must
      // describe the migrated file.
      scanned = co_await migrating;
    }
    // A journal keeps its generation from its first record on; a new one is made only when the
    // scan found none.
    const std::string generation = scanned.generation ? *scanned.generation : newJournalGeneration();
    Json record = journalRecord(scanned.snapshots.empty() ? nullptr : &scanned.snapshots.back(), snapshot, generation);

    struct Appended {
      std::uint64_t length;
      std::uint32_t crc;
    };
    const std::uint64_t end = scanned.end;
    auto append = [record = std::move(record), journal, end, folder = journal.parent_path()] {
      const std::string frame = journalFrame(record);
      files::File file = files::open(journal, O_WRONLY | O_CREAT);
      // Drops a torn tail, and anything after the last complete frame.
      if (::ftruncate(file.fd(), static_cast<off_t>(end)) != 0) files::fail("Cannot truncate", journal);
      files::writeAt(file, end, frame, journal);
      files::sync(file, journal);
      file.close(journal);
      // At position 0 the file may have just been created, so the folder that lists it is synced
      // as well.
      if (end == 0) files::syncFolder(folder);
      const auto* h = reinterpret_cast<const unsigned char*>(frame.data() + 4);
      // Reads the checksum back from bytes 4 to 7 of the frame, highest byte first: 0, 0, 1, 2
      // gives 258.
      return Appended{frame.size(),
                      (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3]};
    };
    auto appending = lease->worker->call(std::move(append));
    const Appended appended = co_await appending;

    // The first snapshot gets a checkpoint, then each save at least kCheckpointInterval revisions
    // after the last one.
    const bool checkpointDue =
        snapshot.revision() == 0 || snapshot.revision() >= scanned.checkpointRevision + kCheckpointInterval;
    JournalScan next;
    next.snapshots.push_back(snapshot);
    // offset is where this frame starts and end is where the next one goes: a 120-byte frame at
    // 500 gives 500 and 620.
    next.offset = end;
    next.end = end + appended.length;
    next.crc = appended.crc;
    next.generation = generation;
    next.checkpointRevision = checkpointDue ? snapshot.revision() : scanned.checkpointRevision;
    // Set before the checkpoint is written, since the append alone decides whether the save
    // succeeded.
    lease->cached = next;
    if (checkpointDue) {
      try {
        auto write = [journal, id, next] { writeJournalCheckpoint(journal, id, next); };
        auto writing = oneShot(executor_, std::move(write));
        co_await writing;
      } catch (...) {
        // A missing checkpoint only costs a longer scan later.
      }
    }
  } catch (...) {
    error = std::current_exception();
    // After a failure the file may no longer match the cache, so the next use scans it again.
    lease->cached.reset();
  }
  if (temporary) {
    std::exception_ptr closing;
    try {
      auto releasing = closeLease(lease);
      co_await releasing;
    } catch (...) {
      closing = std::current_exception();
    }
    // The save's own error takes precedence over one from closing the temporary lease.
    if (!error) error = closing;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace velmor::agent
