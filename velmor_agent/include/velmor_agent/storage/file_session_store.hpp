#pragma once
// Agent sessions on disk: one journal per session (journal.hpp) in one folder.
//
// A session's files are named by its base: the Base64url form of the id's UTF-8 bytes without
// "=" ("s1" is "czE"), with ".lock" (held with an exclusive flock while a lease lasts) and
// ".journal". One writer per session: across the process through a table of owners keyed by the
// real path of the folder, across processes through the lock. No lock is ever waited for.
//
// Saves of a session run one after another in call order, each whatever the outcome of the one
// before. Everything that touches the disk runs off the executor's thread: the journal scan, its
// migration and the checkpoint in one-shot workers on copied values (snapshots are immutable and
// may be shared), the lock and the append with its flush on the session's own worker. The
// executor's thread only builds the delta record of each save; a leased session keeps its scan,
// so a save after the first reads nothing back.
//
// Failures: AgentException(argument, "Session ID must contain 1–128 UTF-8 bytes"),
// AgentException(state) "Session already has a writer: <id>", "Invalid session lease",
// "Session revision conflict: <id>"; the journal's format errors; std::system_error for file
// failures, the lock's own failure unchanged (EWOULDBLOCK when another process holds it).

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <velmor_agent/storage/journal.hpp>
#include <velmor_agent/storage/session_store.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::agent {

class FileSessionStore final : public SessionStore {
 public:
  // The folder is created with its parents on first use.
  FileSessionStore(async::Executor& executor, std::filesystem::path folder);
  ~FileSessionStore() override;
  FileSessionStore(const FileSessionStore&) = delete;
  FileSessionStore& operator=(const FileSessionStore&) = delete;

  async::Task<std::optional<SessionSnapshot>> read(std::string id) override;
  async::Task<void> save(SessionSnapshot snapshot, std::optional<std::int64_t> expectedRevision) override;
  async::Task<SessionLease> acquire(std::string id) override;
  async::Task<void> release(std::string id, SessionLease lease) override;

  // Checkpoints are written when a save's revision is 0 or this far above the last one.
  static constexpr std::int64_t kCheckpointInterval = 128;

 private:
  struct Lease;
  async::Task<std::shared_ptr<Lease>> openLease(std::string id);
  async::Task<void> closeLease(std::shared_ptr<Lease> lease);
  async::Task<JournalScan> scan(std::shared_ptr<Lease> lease, std::string id);
  async::Task<void> saveNow(SessionSnapshot snapshot, std::optional<std::int64_t> expectedRevision);
  async::Task<void> saveChained(async::SharedFuture<> previous, async::Completer<> done, SessionSnapshot snapshot,
                                std::optional<std::int64_t> expectedRevision);

  async::Executor& executor_;
  std::filesystem::path folder_;
  std::map<std::string, std::shared_ptr<Lease>> leases_;
  std::map<std::string, async::SharedFuture<>> pendingSaves_;
};

}  // namespace velmor::agent
