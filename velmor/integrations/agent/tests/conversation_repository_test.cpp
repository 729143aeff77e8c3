// The conversation tree on a temporary folder: the exact bytes of its files, what the live listing
// keeps, publishes, deletes or leaves alone, the remembered selection, trash and deletion (never
// through a link), the configured location, and a failed replacement.
#include <velmor/integrations/agent/conversation_repository.hpp>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fixture/settings_test_support.hpp>
#include <gtest/gtest.h>

#include <velmor_agent/storage/journal.hpp>
#include <velmor_project/json.hpp>

namespace velmor::integrations::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using persistence::testing::awaitTask;

// Its third group starts with 4 and its fourth with 9, so the id passes the form check and the
// tests that use it reach what comes after: a missing folder, an identity mismatch or an empty
// directory.
constexpr const char* kOtherConversation = "0b7e3c2a-1f4d-4a8e-9c6b-2d5f8e1a3b7c";

// The offset counts from 05:06:07 UTC on 4 March 2025. sevenPast(123ms) is written to disk as
// "2025-03-04T05:06:07.123Z", and sevenPast(123456us) as "2025-03-04T05:06:07.123456Z".
ConversationTime sevenPast(std::chrono::microseconds sinceSeven) {
  return std::chrono::sys_days{std::chrono::year(2025) / 3 / 4} + 5h + 6min + 7s + sinceSeven;
}

// Binary mode keeps the bytes as they are, which the exact comparisons depend on. A file that
// cannot be opened gives an empty string instead of an exception, so a missing file shows up as a
// failed comparison.
std::string treeFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file and creates the parent folders first. The stream is a temporary that
// closes at the end of its statement, so the text is on file before the repository reads it.
void writeTreeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Temporary files left in a folder.
std::vector<fs::path> temporariesIn(const fs::path& folder) {
  // Looks at this one folder without descending, and throws when the folder does not exist, so an
  // empty result means that the folder was really there.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  }
  return found;
}

// Another process that holds a session journal's lock until it is let go.
class JournalLockHolder {
 public:
  // The two pipes carry the handshake. The child reports on "ready" whether it got the lock, and
  // the parent ends the child by closing its end of "stop". The constructor returns only after the
  // child's answer, so the lock is held before the test goes on.
  explicit JournalLockHolder(const fs::path& lockFile) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // The child closes its own copy of the write end of "stop". While that copy was open, its read
    // below would never see end of file and the parent's waitpid would hang.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      // O_CREAT makes the lock file if no journal has made it yet.
      const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
      // LOCK_NB turns a lock that is already taken into the answer 'n' instead of a child that
      // waits without end.
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      // The child sleeps in this read until the parent closes the pipe. It then leaves with _exit,
      // which skips the destructors and exit handlers copied from the test process; the end of the
      // process closes the descriptor and with it drops the lock.
      char ignored;
      (void)::read(stop[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    // Starts as 'n' so that a child that dies before writing counts as a failure: the read then
    // returns end of file and leaves the value alone.
    char ok = 'n';
    (void)::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (ok != 'y') throw std::runtime_error("the lock holder could not lock");
  }
  ~JournalLockHolder() { letGo(); }
  // Closing the pipe has to come before waitpid, since the child exits only on that end of file.
  // After waitpid the lock is gone for certain. Setting pid_ to -1 makes a second call, such as
  // the one from the destructor, do nothing.
  void letGo() {
    if (pid_ <= 0) return;
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// Holds one repository over a temporary tree together with the clock, the executor and the file
// hook that it uses. Tests change "now" and "hooks" between calls, and run() drives each task on
// the manual executor until its result is there.
struct ConversationWorld {
  template <class T>
  T run(async::Task<T> task) {
    return awaitTask(executor, std::move(task));
  }
  // A repository of another run of the application over the same tree.
  std::unique_ptr<ConversationRepository> otherRun() {
    // Shares the executor, the root and the clock, but gets no hook and knows nothing of what the
    // main repository began. The clock lambda holds this world's address, so the repository must
    // not outlive it.
    return std::make_unique<ConversationRepository>(executor, root, [this] { return now; });
  }
  // The fixed project, provider, model and timeline ids are the values that the exact-bytes test
  // expects to find in metadata.json.
  ConversationMetadata begin(ConversationRepository& in, std::string title = "Cut") {
    return run(in.begin("p1", std::move(title), "prov", "m1", "t1"));
  }
  // Journals the conversation's session with these messages.
  void journal(ConversationRepository& in, const ConversationMetadata& c, std::vector<velmor::agent::AgentMessage> h) {
    // An empty message list still saves a session, which gives a journal on disk without a user
    // message. That differs from a conversation that was begun and never journaled.
    run(in.store(c)->save(velmor::agent::SessionSnapshot(velmor::agent::SnapshotFields{.id = c.id, .history = h}),
                          std::nullopt));
  }
  // Keeps the order of the listing, so comparing ids also checks the sorting.
  std::vector<std::string> ids(std::vector<ConversationMetadata> listed) {
    std::vector<std::string> result;
    for (const ConversationMetadata& c : listed) result.push_back(c.id);
    return result;
  }
  // The folder name is the project id in unpadded base64url, here "cDE" for "p1". Trashed
  // conversations sit under the same name one level down, in "Trash".
  fs::path project(bool trash = false) {
    return trash ? root / "Trash" / velmor::agent::base64UrlWithoutPadding("p1")
                 : root / velmor::agent::base64UrlWithoutPadding("p1");
  }

  // The order of these members matters. The root is built from the folder, and the repository
  // takes the executor, the root and lambdas over "now" and "hooks", so it comes last. Destruction
  // runs in reverse and removes the folder after the repository is gone.
  persistence::testing::SettingsTemporaryFolder folder;
  fs::path root = folder.path() / "Conversations";
  async::ManualExecutor executor;
  // Read through a lambda at the time of each call, so assigning to it moves the repository's
  // clock.
  ConversationTime now = sevenPast(123ms);
  ConversationFileHooks hooks;
  // The repository gets a forwarding hook instead of the "hooks" member itself. It looks up
  // beforeRename when it is called, so a test can install a failure after construction and after
  // its first writes have gone through.
  ConversationRepository repository{executor, root, [this] { return now; },
                                    ConversationFileHooks{[this](const fs::path& t) {
                                      if (hooks.beforeRename) hooks.beforeRename(t);
                                    }}};
};

velmor::agent::AgentMessage journalUserMessage() { return {velmor::agent::MessageRole::user, "Trim the intro"}; }
velmor::agent::AgentMessage journalAssistantMessage() { return {velmor::agent::MessageRole::assistant, "Hello"}; }

// Catches ConversationException and nothing else, so a filesystem error still fails the test as
// itself. A call that succeeds throws runtime_error, since there is no kind to return. "message"
// is written only when a failure was caught.
template <class F>
ConversationErrorKind conversationFailureKind(F call, std::string* message = nullptr) {
  try {
    call();
  } catch (const ConversationException& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  throw std::runtime_error("no conversation failure");
}

TEST(ConversationRepositoryTest, MetadataFilesHaveExactBytesAndAreReadStrictly) {
  ConversationWorld w;
  // The spaces around the title are there to show that begin trims it: the file holds "Cut".
  const ConversationMetadata begun = w.begin(w.repository, "  Cut  ");
  const fs::path file = w.repository.directory("p1", begun.id) / "metadata.json";
  EXPECT_EQ(treeFileText(file), R"({"id":")" + begun.id +
                                    R"(","projectId":"p1","title":"Cut","createdAt":"2025-03-04T05:06:07.123Z",)"
                                    R"("updatedAt":"2025-03-04T05:06:07.123Z","providerId":"prov","modelId":"m1",)"
                                    R"("timelineId":"t1","pending":true,"responseDurationsMs":[]})");
  // Six digits instead of three show that microseconds are kept when they are not a whole number
  // of milliseconds. "changed" still carries the old updatedAt, so the new one in the file comes
  // from the clock.
  w.now = sevenPast(123456us);
  ConversationMetadata changed = begun;
  changed.responseDurationsMs = {1200, std::nullopt};
  const ConversationMetadata updated = w.run(w.repository.update(changed));
  EXPECT_NE(treeFileText(file).find(R"("updatedAt":"2025-03-04T05:06:07.123456Z")"), std::string::npos);
  EXPECT_NE(treeFileText(file).find(R"("pending":true,"responseDurationsMs":[1200,null]})"), std::string::npos);
  EXPECT_EQ(w.run(w.repository.read("p1", begun.id)), updated);

  const std::string stored = treeFileText(file);
  // Works on a copy of the stored text, so the cases do not add up. It replaces the first match;
  // the pattern ".123Z" matches only createdAt, because updatedAt now ends in ".123456Z". A
  // pattern that is not found makes std::string::replace throw, so an outdated case cannot pass
  // unnoticed.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = stored;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    ConversationErrorKind kind;
  };
  for (const Case& c : std::vector<Case>{
           {"no pending", replaced(R"("pending":true,)", ""), ConversationErrorKind::missingKey},
           {"null pending", replaced(R"("pending":true)", R"("pending":null)"), ConversationErrorKind::nullValue},
           {"null durations", replaced("[1200,null]", "null"), ConversationErrorKind::nullValue},
           {"title a number", replaced(R"("title":"Cut")", R"("title":7)"), ConversationErrorKind::type},
           {"not a date", replaced("2025-03-04T05:06:07.123Z", "yesterday"), ConversationErrorKind::format},
           {"another project", replaced(R"("projectId":"p1")", R"("projectId":"p2")"), ConversationErrorKind::format},
           {"another conversation", replaced(begun.id, kOtherConversation), ConversationErrorKind::format},
           {"not JSON", "{", ConversationErrorKind::format},
       }) {
    writeTreeFile(file, c.text);
    EXPECT_EQ(conversationFailureKind([&] { (void)w.run(w.repository.read("p1", begun.id)); }), c.kind) << c.name;
  }
  std::string message;
  // The loop ended with "{" in the file, so the mismatch is written again to read its message.
  writeTreeFile(file, replaced(begun.id, kOtherConversation));
  (void)conversationFailureKind([&] { (void)w.run(w.repository.read("p1", begun.id)); }, &message);
  EXPECT_EQ(message, "Conversation identity mismatch");
  EXPECT_EQ(w.run(w.repository.read("p1", kOtherConversation)), std::nullopt) << "no metadata.json";
}

TEST(ConversationRepositoryTest, ConversationIdsMustBeInUuidFormAndAnyProjectIdGetsAFolder) {
  ConversationWorld w;
  // The all-zero and all-f ids are accepted although they fit no version. Upper case is accepted
  // too, and so is version 8 with variant b.
  for (const char* id : {"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
                         "0B7E3C2A-1F4D-4A8E-9C6B-2D5F8E1A3B7C", "0b7e3c2a-1f4d-8a8e-bc6b-2d5f8e1a3b7c"}) {
    EXPECT_NO_THROW((void)w.repository.directory("p1", id)) << id;
  }
  // The last three differ from a good id in one place each: version digit 9, variant digit c, and
  // one character too many.
  for (const char* id : {"", "../escape", "0b7e3c2a-1f4d-9a8e-9c6b-2d5f8e1a3b7c",
                         "0b7e3c2a-1f4d-4a8e-cc6b-2d5f8e1a3b7c", "0b7e3c2a-1f4d-4a8e-9c6b-2d5f8e1a3b7c0"}) {
    try {
      (void)w.repository.directory("p1", id);
      ADD_FAILURE() << id;
    } catch (const ConversationException& e) {
      EXPECT_EQ(e.kind(), ConversationErrorKind::argument);
      EXPECT_EQ(e.name(), "conversationId");
      EXPECT_EQ(e.value(), id);
    }
  }
  // The id is encoded before it becomes a path, so its slash cannot open a second folder level:
  // "a/b:c" turns into the single name "YS9iOmM".
  EXPECT_EQ(w.repository.directory("a/b:c", kOtherConversation), w.root / "YS9iOmM" / kOtherConversation);
}

TEST(ConversationRepositoryTest, TheLiveListingSettlesWhatAnEarlierRunLeftPending) {
  ConversationWorld w;
  auto earlier = w.otherRun();
  const ConversationMetadata published = w.begin(*earlier, "published");
  w.journal(*earlier, published, {journalUserMessage()});
  w.run(earlier->publish(published));
  const ConversationMetadata withMessage = w.begin(*earlier, "left with a message");
  // Still pending, but its journal holds a user message, so the listing has to publish it instead
  // of deleting it.
  w.journal(*earlier, withMessage, {journalUserMessage(), journalAssistantMessage()});
  const ConversationMetadata abandoned = w.begin(*earlier, "left without a message");
  // Its journal has no user message, so only the lock taken further down keeps the first listing
  // from deleting it.
  const ConversationMetadata locked = w.begin(*earlier, "still written by another process");
  w.journal(*earlier, locked, {});
  const ConversationMetadata unreadable = w.begin(*earlier, "unreadable journal");
  w.journal(*earlier, unreadable, {});
  const fs::path unreadableFolder = w.repository.directory("p1", unreadable.id);
  // Damage before a complete frame is not a torn write: reading the journal fails.
  const fs::path journalFile = unreadableFolder / (velmor::agent::base64UrlWithoutPadding(unreadable.id) + ".journal");
  writeTreeFile(journalFile, std::string(16, 'x') + treeFileText(journalFile));
  // Begun by the listing repository itself, so it has to stay pending and out of the result,
  // although it has no message either.
  const ConversationMetadata current = w.begin(w.repository, "begun in this run");

  // Entries the listing skips.
  fs::create_directories(w.project() / kOtherConversation);
  const std::string publishedText = treeFileText(w.repository.directory("p1", published.id) / "metadata.json");
  const std::string noPending = "0b7e3c2a-1f4d-4a8e-9c6b-2d5f8e1a3b7d";
  std::string text = publishedText;
  // The folder name and the id inside must agree before the missing key is tested; otherwise the
  // entry would be skipped for a mismatch instead.
  text.replace(text.find(published.id), published.id.size(), noPending);
  // 16 is the length of "pending":false, with its quotes and comma, so exactly that member is cut
  // out and the text stays valid JSON.
  text.replace(text.find(R"("pending":false,)"), 16, "");
  writeTreeFile(w.project() / noPending / "metadata.json", text);
  writeTreeFile(w.project() / "0b7e3c2a-1f4d-4a8e-9c6b-2d5f8e1a3b7e" / "metadata.json", publishedText);  // a copy
  writeTreeFile(w.project() / "stray.json", "{}");
  writeTreeFile(w.project() / "not-a-uuid" / "metadata.json", publishedText);

  // The later time shows which conversation this listing published: that one gets .900, while the
  // one published earlier keeps .123.
  w.now = sevenPast(900ms);
  {
    // The lock file lies next to the journal under the same encoded name. The block ends the
    // holder before the second listing, which then finds the journal free.
    JournalLockHolder holder(w.repository.directory("p1", locked.id) /
                             (velmor::agent::base64UrlWithoutPadding(locked.id) + ".lock"));
    const std::vector<ConversationMetadata> listed = w.run(w.repository.list("p1"));
    // Newest first by updatedAt, so the conversation published just now stands before the earlier
    // one. Pending ones do not appear.
    EXPECT_EQ(w.ids(listed), (std::vector<std::string>{withMessage.id, published.id}));
    EXPECT_FALSE(listed[0].pending);
    EXPECT_EQ(listed[0].updatedAt, sevenPast(900ms));
    // Reads the file again to show that the change was stored and not only made in the returned
    // list.
    EXPECT_FALSE(w.run(w.repository.read("p1", withMessage.id))->pending);
    EXPECT_FALSE(fs::exists(w.repository.directory("p1", abandoned.id)));
    EXPECT_TRUE(fs::exists(w.repository.directory("p1", locked.id))) << "another process holds its journal";
    EXPECT_TRUE(fs::exists(unreadableFolder)) << "a failed read decides nothing";
    EXPECT_TRUE(w.run(w.repository.read("p1", current.id))->pending);
  }
  (void)w.run(w.repository.list("p1"));
  EXPECT_FALSE(fs::exists(w.repository.directory("p1", locked.id))) << "once no one writes it";
  EXPECT_TRUE(fs::exists(unreadableFolder));

  // The trash listing takes a trashed pending conversation as it is.
  w.run(w.repository.trash("p1", current.id));
  // Trashing does not change the metadata, so the record equals the one from begin, still pending
  // and with its old updatedAt. The live listing's rule for leftovers is not applied here.
  const std::vector<ConversationMetadata> trashed = w.run(w.repository.list("p1", true));
  ASSERT_EQ(w.ids(trashed), std::vector<std::string>{current.id});
  EXPECT_EQ(trashed[0], current);
  // A project without a folder gives an empty list and no error.
  EXPECT_EQ(w.run(w.repository.list("p2")), std::vector<ConversationMetadata>{});

  std::string message;
  const ConversationMetadata empty = w.begin(w.repository);
  EXPECT_EQ(conversationFailureKind([&] { (void)w.run(w.repository.publish(empty)); }, &message),
            ConversationErrorKind::state);
  EXPECT_EQ(message, "Conversation has no saved user message");
}

TEST(ConversationRepositoryTest, TheRememberedSelectionFallsBackToTheNewestLiveConversation) {
  ConversationWorld w;
  EXPECT_EQ(w.run(w.repository.selected("p1")), std::nullopt);
  const ConversationMetadata older = w.begin(w.repository, "older");
  w.journal(w.repository, older, {journalUserMessage()});
  w.run(w.repository.publish(older));
  // Gives the second conversation a later updatedAt, which decides the fallback below.
  w.now = sevenPast(500ms);
  const ConversationMetadata newer = w.begin(w.repository, "newer");
  w.journal(w.repository, newer, {journalUserMessage()});
  w.run(w.repository.publish(newer));
  const fs::path state = w.project() / "state.json";

  // Storing no selection writes an explicit null, and selected() then answers with the newest
  // conversation, not with nothing.
  w.run(w.repository.select("p1", std::nullopt));
  EXPECT_EQ(treeFileText(state), R"({"version":1,"conversationId":null})");
  EXPECT_EQ(w.run(w.repository.selected("p1")), newer.id);
  w.run(w.repository.select("p1", older.id));
  EXPECT_EQ(treeFileText(state), R"({"version":1,"conversationId":")" + older.id + R"("})");
  EXPECT_EQ(w.run(w.repository.selected("p1")), older.id);
  writeTreeFile(state, R"({"version":2,"conversationId":")" + older.id + R"("})");
  EXPECT_EQ(w.run(w.repository.selected("p1")), newer.id) << "another version";
  // A state file that cannot be parsed counts as no selection, so damage here does not keep the
  // project from opening a conversation.
  writeTreeFile(state, "not json");
  EXPECT_EQ(w.run(w.repository.selected("p1")), newer.id);

  // The file was just overwritten with damaged text, so the selection is made anew; otherwise
  // trashing would have no selected conversation to clear.
  w.run(w.repository.select("p1", older.id));
  w.run(w.repository.trash("p1", older.id));
  EXPECT_EQ(treeFileText(state), R"({"version":1,"conversationId":null})") << "trashing the selected one clears it";
  EXPECT_EQ(w.run(w.repository.selected("p1")), newer.id);
  try {
    // The folder still exists in the trash, but select accepts only a live conversation and names
    // the refused id in the exception.
    w.run(w.repository.select("p1", older.id));
    ADD_FAILURE() << "selected a trashed conversation";
  } catch (const ConversationException& e) {
    EXPECT_EQ(e.kind(), ConversationErrorKind::argument);
    EXPECT_EQ(e.value(), older.id);
  }
}

TEST(ConversationRepositoryTest, TrashRestoreAndDeleteMoveWholeFoldersAndNeverFollowLinks) {
  ConversationWorld w;
  const ConversationMetadata c = w.begin(w.repository);
  const fs::path live = w.repository.directory("p1", c.id);
  const fs::path trashed = w.repository.directory("p1", c.id, true);
  std::string message;

  w.run(w.repository.trash("p1", kOtherConversation));  // no such folder: nothing happens
  w.run(w.repository.trash("p1", c.id));
  EXPECT_FALSE(fs::exists(live));
  EXPECT_TRUE(fs::exists(trashed / "metadata.json"));
  // Updating a trashed conversation fails and does not write a new live folder next to the trashed
  // one.
  EXPECT_EQ(conversationFailureKind([&] { (void)w.run(w.repository.update(c)); }, &message),
            ConversationErrorKind::state);
  EXPECT_EQ(message, "Conversation no longer exists");
  EXPECT_EQ(conversationFailureKind([&] { w.run(w.repository.restore("p1", kOtherConversation)); }),
            ConversationErrorKind::argument);
  // An empty folder is enough to block the restore; it needs no metadata.json.
  fs::create_directories(live);
  EXPECT_EQ(conversationFailureKind([&] { w.run(w.repository.restore("p1", c.id)); }, &message),
            ConversationErrorKind::state);
  EXPECT_EQ(message, "Conversation already exists");
  // A trashed folder of the same conversation is not silently replaced, even an empty one.
  fs::remove(trashed / "metadata.json");
  // Puts the conversation back among the live ones by hand while an empty trashed folder remains.
  // A POSIX rename replaces an empty directory without an error, so the refusal expected here
  // cannot be left to rename alone.
  writeTreeFile(live / "metadata.json", conversationMetadataJson(c));
  EXPECT_THROW(w.run(w.repository.trash("p1", c.id)), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(live / "metadata.json"));
  // fs::remove takes away only an empty folder, which also confirms that the refused move put
  // nothing into it.
  fs::remove(trashed);
  w.run(w.repository.trash("p1", c.id));
  w.run(w.repository.restore("p1", c.id));
  // Equal to the record from begin: going to the trash and back does not touch updatedAt or the
  // pending mark.
  EXPECT_EQ(w.run(w.repository.read("p1", c.id)), c);

  // In both trees at once, with links to what lies outside the tree.
  const fs::path outside = w.folder.path() / "outside";
  writeTreeFile(outside / "keep.txt", "keep");
  // With the trashed folder made again, the id exists in both trees, and one deletion has to clear
  // both.
  fs::create_directories(trashed);
  fs::create_directory_symlink(outside, live / "linked-folder");
  fs::create_symlink(outside / "keep.txt", trashed / "linked-file");
  w.run(w.repository.select("p1", c.id));
  w.run(w.repository.deletePermanently("p1", c.id));
  // symlink_status looks at the entry itself. Plain fs::exists follows links, so it would call a
  // leftover link gone once its target was missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(live)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(trashed)));
  EXPECT_EQ(treeFileText(outside / "keep.txt"), "keep");
  EXPECT_EQ(treeFileText(w.project() / "state.json"), R"({"version":1,"conversationId":null})");

  // A conversation folder that is itself a link: the link goes, its target stays.
  fs::create_directory_symlink(outside, live);
  // Deleting through the link would empty the outside folder, so the check on keep.txt is the one
  // that matters here.
  w.run(w.repository.deletePermanently("p1", c.id));
  EXPECT_FALSE(fs::exists(fs::symlink_status(live)));
  EXPECT_EQ(treeFileText(outside / "keep.txt"), "keep");
}

TEST(ConversationRepositoryTest, AFailedReplacementLeavesTheOldFileAndNoTemporary) {
  ConversationWorld w;
  const ConversationMetadata c = w.begin(w.repository);
  const fs::path folder = w.repository.directory("p1", c.id);
  const std::string before = treeFileText(folder / "metadata.json");
  fs::path seen;
  // Installed after begin, so the first metadata.json is written normally. The hook throws when
  // the temporary exists but has not yet taken the place of the old file.
  w.hooks.beforeRename = [&](const fs::path& temporary) {
    seen = temporary;
    throw fs::filesystem_error("Cannot replace", temporary, std::make_error_code(std::errc::io_error));
  };
  ConversationMetadata renamed = c;
  renamed.title = "Renamed";
  EXPECT_THROW((void)w.run(w.repository.update(renamed)), fs::filesystem_error);
  // The temporary lies in the target's own folder, which keeps the rename within one filesystem.
  EXPECT_EQ(seen.parent_path(), folder);
  const std::string name = seen.filename().string();
  // 14 is the length of "metadata.json.", 36 that of a UUID in text form and 4 that of ".tmp", 54
  // characters in all.
  EXPECT_TRUE(name.starts_with("metadata.json.") && name.ends_with(".tmp") && name.size() == 14 + 36 + 4) << name;
  EXPECT_EQ(treeFileText(folder / "metadata.json"), before);
  EXPECT_EQ(temporariesIn(folder), std::vector<fs::path>{});
  // The selection is written by the same route. There was no state.json before, so a failed first
  // write must leave none.
  EXPECT_THROW(w.run(w.repository.select("p1", std::nullopt)), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(w.project() / "state.json"));
  EXPECT_EQ(temporariesIn(w.project()), std::vector<fs::path>{});
}

TEST(ConversationRepositoryTest, TheLocationIsTheConfiguredFolderOrTheDocumentsDefault) {
  persistence::testing::SettingsDatabaseFixture db;
  const fs::path documents = db.folder.path() / "Documents";
  ConversationLocation location(
      std::make_shared<persistence::DatabaseConversationLocationSettingsRepository>(*db.database),
      [&] { return documents; });
  const auto load = [&] { return awaitTask(db.executor, location.load()); };
  // With no row in the table, the location is built from the documents folder, and loading only
  // computes the path.
  EXPECT_EQ(load(), documents / "Velmor" / "Conversations");
  EXPECT_FALSE(fs::exists(documents)) << "the first write creates it";

  const fs::path configured = db.folder.path() / "Chats";
  // The second value is a proper absolute path but its folder does not exist yet. A configured
  // location is refused in that case and is neither created nor swapped for the default.
  for (const std::string& bad : {std::string("relative/Chats"), configured.string()}) {
    // Both passes write key 0, so the second value replaces the first and is still configured
    // after the loop.
    db.sql(R"(INSERT OR REPLACE INTO "conversation_location_configurations" VALUES (0, ')" + bad + "')");
    try {
      (void)load();
      ADD_FAILURE() << bad;
    } catch (const errors::AppException& e) {
      EXPECT_EQ(e.failure().code(), errors::AppErrorCode::agentLocationUnavailable);
      EXPECT_EQ(e.failure().detail(), bad);
    }
  }
  // The setting has not changed since the last failure. Creating the folder is enough, so load()
  // looks at the disk again on each call.
  fs::create_directories(configured);
  EXPECT_EQ(load(), configured);
}

}  // namespace
}  // namespace velmor::integrations::agent
