/*
 * Tests the store that keeps a session as a journal, a checkpoint and a lock file in one folder.
 * The tests save and read snapshots through one or more stores, then look at the bytes on disk or
 * damage them to see what a reader recovers. Writing is guarded by a lease and by the revision the
 * caller expects to replace. For locks between processes and sudden death, the program runs itself
 * again as a child that reports progress over a pipe, and the parent compares those reports with
 * the stored state.
 */
#include <velmor_agent/storage/file_session_store.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/agent_test_support.hpp"
#include <velmor_agent/errors.hpp>

namespace velmor::agent::file_session_store_test {
namespace {

using testing::readFileBytes;
using testing::runTask;
using testing::TemporaryFolder;
using testing::writeFileBytes;

template <class F>
std::string failureOf(F&& f) {
  // A successful call gives the marker "<no failure>" and not an empty string, so it cannot be
  // mistaken for an exception with an empty message.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

// Sets nothing but the id, which leaves revision 0 and an empty history; a session's first save in
// these tests starts from this.
SessionSnapshot first(const std::string& id = "s1") { return SessionSnapshot(SnapshotFields{.id = id}); }

// The revision after `s`, with one more message.
SessionSnapshot nextOf(const SessionSnapshot& s) {
  std::vector<AgentMessage> history = s.history();
  // One message is added for each revision from an empty start, so the history length equals the
  // revision. The killed-writer test relies on this to spot a lost or doubled message.
  history.emplace_back(MessageRole::user, "message " + std::to_string(s.revision() + 1));
  return s.update(
      SnapshotChanges(Json{{"revision", s.revision() + 1}, {"sequence", s.sequence() + 1}}).history(history));
}

class FileSessionStoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Task<T> task) {
    return runTask(executor_, std::move(task));
  }
  // The default base is the file name the store gives session "s1"; the first-save test finds the
  // same name on disk.
  std::filesystem::path journal(const std::string& base = "czE") const { return folder_.path() / (base + ".journal"); }
  // The suffix is added to the whole journal name, giving "czE.journal.checkpoint", and does not
  // replace its extension.
  std::filesystem::path checkpoint() const { return journal().string() + ".checkpoint"; }

  // Saves revisions up to `last` through `store`, from the stored one.
  void saveUpTo(FileSessionStore& store, std::int64_t last) {
    // Starting from what is stored lets a test call this again to go further, or to write once
    // more a revision lost to damage.
    std::optional<SessionSnapshot> current = run(store.read("s1"));
    if (!current) {
      run(store.save(first(), std::nullopt));
      current = first();
    }
    while (current->revision() < last) {
      const SessionSnapshot next = nextOf(*current);
      // A save names the revision it replaces, so revisions go up one at a time. When the stored
      // revision has already reached `last`, nothing is written.
      run(store.save(next, current->revision()));
      current = next;
    }
  }

  std::int64_t checkpointRevision() const {
    // A checkpoint is framed like a journal record: 12 bytes, then JSON.
    const std::string bytes = readFileBytes(checkpoint());
    return Json::parse(bytes.substr(12))["state"]["revision"].get<std::int64_t>();
  }

  TemporaryFolder folder_;
  async::ManualExecutor executor_;
};

TEST_F(FileSessionStoreTest, FirstSaveWritesASnapshotAndACheckpoint) {
  // Neither folder level exists yet. Reading must report no session instead of failing, and the
  // save must create the path.
  const auto folder = folder_.path() / "nested" / "conversation";
  FileSessionStore store(executor_, folder);
  EXPECT_FALSE(run(store.read("s1")).has_value());
  run(store.save(first(), std::nullopt));
  const std::filesystem::path file = folder / "czE.journal";
  const std::string bytes = readFileBytes(file);
  ASSERT_GT(bytes.size(), 12u);
  const Json record = Json::parse(bytes.substr(12));
  EXPECT_EQ(record["kind"], "snapshot");
  EXPECT_EQ(record["generation"].get<std::string>().size(), 24u);
  // The file is exactly one frame: the 12-byte header and the compact JSON, with nothing after it.
  EXPECT_EQ(bytes.size(), 12 + compactJson(record).size());
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".checkpoint"));
  EXPECT_TRUE(std::filesystem::exists(folder / "czE.lock"));
  EXPECT_EQ(run(store.read("s1")), first());
}

TEST_F(FileSessionStoreTest, RevisionConflictsChangeNothing) {
  FileSessionStore store(executor_, folder_.path());
  saveUpTo(store, 3);
  const std::string before = readFileBytes(journal());
  SessionSnapshot five = first().update(Json{{"revision", 5}});
  // The expected revision 3 is right, but 5 is not its successor, so the save is refused.
  EXPECT_EQ(failureOf([&] { run(store.save(five, 3)); }), "Session revision conflict: s1");
  // Here 5 would follow 4, but the stored revision is 3.
  EXPECT_EQ(failureOf([&] { run(store.save(five, 4)); }), "Session revision conflict: s1");
  // No expected revision claims that the session is new, which fails once one is stored.
  EXPECT_EQ(failureOf([&] { run(store.save(first(), std::nullopt)); }), "Session revision conflict: s1");
  // Comparing the bytes shows that a refused save leaves no partial or extra record behind.
  EXPECT_EQ(readFileBytes(journal()), before);
  EXPECT_EQ(run(store.read("s1"))->revision(), 3);
  EXPECT_EQ(failureOf([&] { run(store.save(nextOf(first()), std::nullopt)); }), "Session revision conflict: s1");
}

TEST_F(FileSessionStoreTest, OneWriterPerSessionInTheProcess) {
  const auto real = folder_.path() / "real";
  std::filesystem::create_directories(real);
  // The two stores reach one folder by different paths, so ownership has to follow the real folder
  // and not the path as given.
  std::filesystem::create_directory_symlink(real, folder_.path() / "link");
  FileSessionStore store(executor_, real);
  FileSessionStore other(executor_, folder_.path() / "link");
  const SessionLease lease = run(store.acquire("s1"));
  EXPECT_EQ(failureOf([&] { (void)run(store.acquire("s1")); }), "Session already has a writer: s1");
  EXPECT_EQ(failureOf([&] { (void)run(other.acquire("s1")); }), "Session already has a writer: s1");
  // A save without a lease is refused too while another store holds one.
  EXPECT_EQ(failureOf([&] { run(other.save(first(), std::nullopt)); }), "Session already has a writer: s1");
  // The holder saves through its lease; the other store reads what it wrote.
  run(store.save(first(), std::nullopt));
  EXPECT_EQ(run(other.read("s1")), first());

  const SessionLease otherSession = run(store.acquire("s2"));
  // A lease is tied to its session and to the store that issued it. The wrong session, the wrong
  // store and an empty lease are refused, and the real lease still works afterwards.
  EXPECT_EQ(failureOf([&] { run(store.release("s1", otherSession)); }), "Invalid session lease");
  EXPECT_EQ(failureOf([&] { run(other.release("s1", lease)); }), "Invalid session lease");
  EXPECT_EQ(failureOf([&] { run(store.release("s1", SessionLease())); }), "Invalid session lease");
  run(store.release("s1", lease));
  // A lease can be given back once; the second attempt counts as invalid.
  EXPECT_EQ(failureOf([&] { run(store.release("s1", lease)); }), "Invalid session lease");
  const SessionLease again = run(other.acquire("s1"));
  run(other.save(nextOf(first()), 0));
  run(other.release("s1", again));
  run(store.release("s2", otherSession));
}

TEST_F(FileSessionStoreTest, SessionIdsAreCountedInUtf8Bytes) {
  FileSessionStore store(executor_, folder_.path());
  std::string accented;
  // This letter takes two bytes in UTF-8, so 64 of them make exactly the 128 bytes allowed, and
  // one more "a" makes 129.
  for (int i = 0; i < 64; ++i) accented += "\u00e9";
  struct Case {
    std::string id;
    bool accepted;
  };
  // If characters were counted, the 65-character id would pass; counted in bytes it must fail.
  const Case cases[] = {{std::string(128, 'a'), true},
                        {std::string(129, 'a'), false},
                        {accented, true},
                        {accented + "a", false},
                        {"", false}};
  for (const Case& c : cases) {
    const std::string failure = failureOf([&] { run(store.save(first(c.id), std::nullopt)); });
    EXPECT_EQ(failure, c.accepted ? std::string("<no failure>") : "Session ID must contain 1\u2013128 UTF-8 bytes")
        << c.id.size();
  }
}

TEST_F(FileSessionStoreTest, CheckpointsEvery128Revisions) {
  FileSessionStore store(executor_, folder_.path());
  const SessionLease lease = run(store.acquire("s1"));
  saveUpTo(store, 127);
  // The checkpoint from the first save stays in place through revision 127; revision 128 replaces
  // it.
  EXPECT_EQ(checkpointRevision(), 0);
  saveUpTo(store, 128);
  EXPECT_EQ(checkpointRevision(), 128);
  saveUpTo(store, 130);
  run(store.release("s1", lease));
  // A new store has no memory of the earlier saves, so it must get to 130 from the files, where
  // the checkpoint stands at 128.
  FileSessionStore fresh(executor_, folder_.path());
  const JournalScan scanned = scanJournal(journal(), "s1");
  EXPECT_EQ(scanned.checkpointRevision, 128);
  EXPECT_EQ(run(fresh.read("s1"))->revision(), 130);
}

TEST_F(FileSessionStoreTest, SavesRunInOrderAndAfterAFailure) {
  FileSessionStore store(executor_, folder_.path());
  const SessionSnapshot zero = first();
  const SessionSnapshot one = nextOf(zero);
  const SessionSnapshot two = nextOf(one);
  // The three saves are requested before the executor runs. The expected revisions 0 and 1 hold
  // only if each earlier save has been written first.
  auto a = store.save(zero, std::nullopt);
  auto b = store.save(one, 0);
  auto c = store.save(two, 1);
  // Waiting for the last one must complete the two before it, which the done() checks confirm.
  run(std::move(c));
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_EQ(run(store.read("s1")), two);

  auto failing = store.save(two.update(Json{{"revision", 9}}), 2);
  // Queued behind a save that will fail. It still expects revision 2, because the failed save
  // changes nothing and must not block the queue.
  auto following = store.save(nextOf(two), 2);
  EXPECT_EQ(failureOf([&] { run(std::move(failing)); }), "Session revision conflict: s1");
  run(std::move(following));
  EXPECT_EQ(run(store.read("s1"))->revision(), 3);
}

TEST_F(FileSessionStoreTest, TornTailsReadAsTheRevisionBeforeAndAreCutOff) {
  FileSessionStore store(executor_, folder_.path());
  saveUpTo(store, 2);
  const std::string whole = readFileBytes(journal());
  // Imitates a write cut short: the last frame loses 5 bytes and 4096 zero bytes follow, as when a
  // file has grown but its data was not written.
  writeFileBytes(journal(), whole.substr(0, whole.size() - 5) + std::string(4096, '\0'));
  EXPECT_EQ(run(store.read("s1"))->revision(), 1);
  saveUpTo(store, 2);
  const std::string rewritten = readFileBytes(journal());
  // An equal size shows that the damaged tail was removed before revision 2 was written again;
  // otherwise the broken frame and the zeros would still be counted.
  EXPECT_EQ(rewritten.size(), whole.size());
  EXPECT_EQ(scanJournal(journal(), "s1").snapshots.back().revision(), 2);
}

TEST_F(FileSessionStoreTest, LegacyJournalsMigrateOnTheFirstSave) {
  std::string legacy;
  SessionSnapshot s = first();
  // The old format frames whole snapshots with no "kind" around them. The loop writes revisions 0,
  // 1 and 2 and leaves `s` at 3.
  for (int r = 0; r < 3; ++r, s = nextOf(s)) legacy += journalFrame(s.toJson());
  writeFileBytes(journal(), legacy);
  FileSessionStore store(executor_, folder_.path());
  const SessionSnapshot stored = *run(store.read("s1"));
  EXPECT_EQ(stored.revision(), 2);
  run(store.save(nextOf(stored), 2));
  // retainAll keeps each snapshot the scan rebuilds, so the three old revisions and the new one
  // can be counted.
  const JournalScan scanned = scanJournal(journal(), "s1", {.retainAll = true});
  EXPECT_FALSE(scanned.legacy);
  ASSERT_EQ(scanned.snapshots.size(), 4u);
  EXPECT_EQ(scanned.snapshots.back(), nextOf(stored));
  const std::string bytes = readFileBytes(journal());
  // The parser rejects trailing bytes, so this also shows that the record at `offset` is the last
  // one. The new revision is stored as a delta on the migrated journal.
  EXPECT_EQ(Json::parse(bytes.substr(scanned.offset + 12))["kind"], "delta");
}

// A child process of this test program: the mode and folder come from the environment, reports
// go to descriptor 3, one line each.
class FileSessionStoreChild : public ::testing::Test {};

void report(const std::string& line) {
  // Written straight to the pipe with no stdio buffer, so a line reported before SIGKILL can still
  // be read by the parent.
  const std::string text = line + "\n";
  (void)!::write(3, text.data(), text.size());
}

TEST_F(FileSessionStoreChild, Run) {
  const char* mode = std::getenv("VELMOR_AGENT_CHILD_MODE");
  const char* folder = std::getenv("VELMOR_AGENT_CHILD_FOLDER");
  // An ordinary run of the whole program lacks these variables and skips this test.
  if (mode == nullptr || folder == nullptr) GTEST_SKIP() << "only as a child of the store tests";
  async::ManualExecutor executor;
  FileSessionStore store(executor, folder);
  const SessionLease lease = runTask(executor, store.acquire("s1"));
  if (std::string(mode) == "lock") {
    report("locked");
    char byte;
    (void)!::read(0, &byte, 1);  // until the parent closes the pipe
    return;
  }
  // A later child continues from whatever the previous, killed one left on disk.
  std::optional<SessionSnapshot> current = runTask(executor, store.read("s1"));
  if (!current) {
    runTask(executor, store.save(first(), std::nullopt));
    current = first();
    report("0");
  }
  while (true) {
    const SessionSnapshot next = nextOf(*current);
    runTask(executor, store.save(next, current->revision()));
    current = next;
    // The report follows the finished save. A kill between the two leaves at most one stored
    // revision unreported, which sets the upper bound checked by the parent.
    report(std::to_string(current->revision()));
  }
}

// Plain values without a destructor: the test that starts a child must wait for it and close both
// descriptors.
struct Child {
  pid_t pid = -1;
  int reports = -1;  // read end of descriptor 3
  int input = -1;    // write end of standard input
};

Child startChild(const std::string& mode, const std::filesystem::path& folder) {
  int reports[2];
  int input[2];
  // Close-on-exec keeps the pipe ends meant for the parent out of the child. With its own copy of
  // the input's write end, the child would not see end of file when the parent closes its end.
  if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string modeVar = "VELMOR_AGENT_CHILD_MODE=" + mode;
  const std::string folderVar = "VELMOR_AGENT_CHILD_FOLDER=" + folder.string();
  // Built before the fork, since a child forked from a program with threads should not allocate
  // memory. The vector holds bare pointers, so modeVar and folderVar must live until execve.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(modeVar.c_str()));
  env.push_back(const_cast<char*>(folderVar.c_str()));
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FileSessionStoreChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(reports[1], 3);
    // The test framework's own output is discarded, while reports keep descriptor 3 to themselves.
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::execve(self.c_str(), argv, env.data());
    ::_exit(127);
  }
  ::close(reports[1]);
  ::close(input[0]);
  // The parent has just closed its copy of the reports' write end; otherwise reading would not
  // reach end of file after the child dies.
  return Child{pid, reports[0], input[1]};
}

// The report lines of a child, read as they come; `last` is the newest complete line.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  // Reads until `done` holds for a line or the child's end; false at the end.
  bool readUntil(const std::function<bool(const std::string&)>& done) {
    char chunk[4096];
    while (true) {
      // Buffered lines are used up before more is read. From "12\n13", `last` becomes "12" and
      // "13" waits for its newline, so a half-written number is not taken as a report.
      for (std::size_t line; (line = buffer_.find('\n')) != std::string::npos;) {
        last = buffer_.substr(0, line);
        buffer_.erase(0, line + 1);
        if (done && done(last)) return true;
      }
      pollfd p{fd_, POLLIN, 0};
      // Silence for 20 seconds also gives false, so a stuck child cannot hang the test.
      if (::poll(&p, 1, 20000) <= 0) return false;
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string last;

 private:
  int fd_;
  std::string buffer_;
};

TEST_F(FileSessionStoreTest, AnotherProcessHoldingTheLockFailsAcquire) {
  const Child child = startChild("lock", folder_.path());
  Reports reports(child.reports);
  // The child reports after it has the lease, so waiting for this line makes the failed acquire
  // below certain rather than a race.
  ASSERT_TRUE(reports.readUntil([](const std::string& line) { return line == "locked"; }));
  FileSessionStore store(executor_, folder_.path());
  try {
    (void)run(store.acquire("s1"));
    ADD_FAILURE() << "acquired a session another process holds";
  } catch (const std::system_error& e) {
    // A lock held by another process shows up as a system error with this code, unlike the
    // "already has a writer" text for a conflict inside one process.
    EXPECT_EQ(e.code().value(), EWOULDBLOCK) << e.what();
  }
  EXPECT_THROW(run(store.save(first(), std::nullopt)), std::system_error);
  ::close(child.input);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.reports);
  // Its lock went with it; the failed attempts left no owner behind.
  const SessionLease lease = run(store.acquire("s1"));
  run(store.release("s1", lease));
}

TEST_F(FileSessionStoreTest, KilledWritersNeverLoseAReportedSave) {
  // The fixed seed repeats the same pauses in each run, although the exact point of the kill still
  // depends on timing.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> pause(0, 40);
  FileSessionStore store(executor_, folder_.path());
  for (int round = 0; round < 30; ++round) {
    const Child child = startChild("save", folder_.path());
    // Let it save at least once, then kill it at a random instant.
    Reports reports(child.reports);
    ASSERT_TRUE(reports.readUntil([](const std::string&) { return true; })) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ::kill(child.pid, SIGKILL);
    // Waiting for the child first means nothing more can be written, so the drain that follows
    // collects its last report.
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.input);
    (void)reports.readUntil({});
    ::close(child.reports);
    const std::int64_t reported = std::stoll(reports.last);

    const std::optional<SessionSnapshot> stored = run(store.read("s1"));
    ASSERT_TRUE(stored.has_value()) << "round " << round;
    // If revision 12 was saved but the kill came before its report, `reported` is 11 and `stored`
    // is 12. Less than 11 would be a lost save, more than 12 an impossible one.
    EXPECT_GE(stored->revision(), reported) << "round " << round;
    EXPECT_LE(stored->revision(), reported + 1) << "round " << round;
    EXPECT_EQ(static_cast<std::int64_t>(stored->history().size()), stored->revision()) << "round " << round;
    // The parent can write at once, so the dead child's lock is gone and a torn tail does not
    // prevent new saves. The next round builds on this revision.
    run(store.save(nextOf(*stored), stored->revision()));
    EXPECT_EQ(run(store.read("s1"))->revision(), stored->revision() + 1);
  }
}

}  // namespace
}  // namespace velmor::agent::file_session_store_test
