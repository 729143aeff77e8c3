// The dispatcher over fake hosts: replays and conflicts of the journal, refusals and their edit
// outcomes, unknown host outcomes, the queue with cancellation and disposal, the journal bound,
// recovery through a durable host, and the fingerprint's key order.
#include <velmor_tools/dispatcher.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_tools/fingerprint.hpp>

namespace velmor::tools::dispatcher_test {
namespace {

using namespace editor;

// Casts each index below enumSize, so it relies on the enumerators running from zero without gaps.
// An operation added to the enum is then supported by the fake hosts without an edit here.
std::vector<EditorOperation> allOperations() {
  std::vector<EditorOperation> all;
  for (std::size_t i = 0; i < enumSize<EditorOperation>(); ++i) all.push_back(static_cast<EditorOperation>(i));
  return all;
}

// A host that answers "done" (committed) at once, or after its gate opens; it can also refuse
// or fail on purpose.
template <class Base>
class FakeHostOf : public Base {
 public:
  std::vector<EditorOperation> supported = allOperations();
  // Ids in the order the host received them. A call is recorded before the gate, the refusal and
  // the failure, so a refused or failed call counts as well.
  std::vector<std::string> executed;
  // While this holds an uncompleted completer, execute suspends on it. Once completed, later calls
  // pass straight through.
  std::optional<async::Completer<>> gate;
  // The code of the CommandRejected to throw; it takes precedence over fail when both are set.
  std::optional<std::string> refuseWith;
  bool fail = false;

  [[nodiscard]] std::vector<EditorOperation> supportedOperations() const override { return supported; }
  // Checks its switches in a fixed order: record, wait, refuse, fail, answer. The refusal and
  // failure switches are read after the wait, so a value changed while a call is parked still
  // applies to it.
  async::Task<CommandResult> execute(std::shared_ptr<const EditorCommand> command, CommandContext context) override {
    executed.push_back(context.operationId);
    if (gate) {
      // The future lives in the coroutine's frame, so a suspended call no longer needs the gate
      // member. The disposal test depends on this when it moves the completer out of the host
      // mid-call.
      const async::SharedFuture<> open = gate->future();
      co_await open;
    }
    if (refuseWith) throw CommandRejected(*refuseWith, "Refused by host");
    if (fail) throw std::runtime_error("host broke");
    // The number is the count of calls received by now, so each execution that nothing overlaps
    // gets its own text: the first gives "done 1" and "v1", a second "done 2" and "v2". Comparing
    // whole results therefore tells a replay from a second run.
    CommandResult result(CommandStatus::succeeded, "done " + std::to_string(executed.size()),
                         {.edit = EditOutcome::committed, .version = "v" + std::to_string(executed.size())});
    // Runs before the result is handed back, so a durable record exists by the time the caller
    // sees its answer. A refused or failed call throws earlier and leaves no record.
    this->stored(context, result, *command);
    co_return result;
  }

 protected:
  virtual void stored(const CommandContext&, const CommandResult&, const EditorCommand&) {}
};

using FakeHost = FakeHostOf<EditorCommandHost>;

// Also keeps every result under its operation id and fingerprint, as a session's journal does.
class DurableHost final : public FakeHostOf<DurableEditorCommandHost> {
 public:
  // Maps an operation id to its request fingerprint and result. Tests also write here directly to
  // stand for work the host already knows about.
  std::map<std::string, std::pair<std::string, CommandResult>> records;
  // Ids the host can say for certain it never began, as opposed to ids it merely has no record of.
  std::vector<std::string> neverStarted;
  int recoveries = 0;

  // Gives one of four answers: the stored result, a conflict when the id was used with another
  // fingerprint, notStarted for a listed id, or neither a result nor notStarted when the host
  // can't tell. A stored record wins over neverStarted.
  async::Task<RecoveredCommand> recoverCommand(std::string operationId, std::string fingerprint) override {
    ++recoveries;
    const auto it = records.find(operationId);
    if (it != records.end()) {
      if (it->second.first != fingerprint)
        throw CommandRejected("operationIdConflict", "Operation ID belongs to a different request");
      co_return RecoveredCommand{.result = it->second.second};
    }
    const bool never = std::find(neverStarted.begin(), neverStarted.end(), operationId) != neverStarted.end();
    co_return RecoveredCommand{.notStarted = never};
  }

 protected:
  // The key and fingerprint come from the context the dispatcher passed to execute. They must
  // match what it later passes to recoverCommand, or replaying a dropped entry would end in a
  // conflict.
  void stored(const CommandContext& context, const CommandResult& result, const EditorCommand&) override {
    records.insert_or_assign(context.operationId, std::make_pair(context.fingerprint, result));
  }
};

// Bridges a task to an optional the test can poll. The detached coroutine keeps only a reference
// to out, so out must outlive it; if the task throws, out stays empty.
template <class T>
async::Task<void> into(async::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

const std::string kTime = R"({"numerator":"1","denominator":1})";

// Parsing from text lets a test choose key order and number spelling, such as 2 against 2.0, both
// of which matter to the fingerprint tests.
Json args(const std::string& text) { return project::readJson(text); }
Json deleteClip(const std::string& clip) { return Json{{"clipId", clip}}; }

class ToolDispatcher : public ::testing::Test {
 protected:
  // Queued: the result appears once the executor has run.
  std::optional<CommandResult>& call(EditorToolDispatcher& d, const std::string& tool, const Json& arguments,
                                     const std::string& id, std::function<bool()> cancelled = {}) {
    // The slot is made before the call starts, because into writes to it through a reference.
    results.emplace_back();
    into(d.invoke(tool, arguments,
                  CommandContext{.operationId = id, .fingerprint = {}, .isCancelled = std::move(cancelled)}),
         results.back())
        .detach();
    return results.back();
  }
  // Drains the whole executor, so other pending calls advance too. It throws when the call is
  // still waiting, for instance behind a closed gate, rather than reading an empty optional.
  CommandResult now(EditorToolDispatcher& d, const std::string& tool, const Json& arguments, const std::string& id) {
    std::optional<CommandResult>& result = call(d, tool, arguments, id);
    executor.runUntilIdle();
    if (!result) throw std::runtime_error("call did not finish");
    return *result;
  }

  async::ManualExecutor executor;
  // A deque, because adding at the end leaves references to existing elements valid. Tests hold
  // several references from call while issuing more; a vector could move the elements and leave
  // them dangling.
  std::deque<std::optional<CommandResult>> results;
};

TEST_F(ToolDispatcher, ReplaysAnswerTheFirstResultAndConflictsAreRefused) {
  auto host = std::make_shared<FakeHost>();
  EditorToolDispatcher d(host);
  const CommandResult first = now(d, "clip.setSpeed", args(R"({"clipId":"a","speed":2})"), "op1");
  // The same members in another order make the same request. A second run would answer "done 2"
  // and break the equality.
  EXPECT_EQ(now(d, "clip.setSpeed", args(R"({"speed":2,"clipId":"a"})"), "op1"), first);
  EXPECT_EQ(host->executed.size(), 1u);

  // Here 2.0 is a real and 2 was an integer, so the fingerprints differ although the values are
  // numerically equal.
  const CommandResult conflict = now(d, "clip.setSpeed", args(R"({"clipId":"a","speed":2.0})"), "op1");
  EXPECT_EQ(conflict.code(), "operationIdConflict");
  EXPECT_EQ(conflict.message(), "Operation ID already belongs to a different request");
  EXPECT_EQ(conflict.edit(), EditOutcome::notCommitted);
  // lookupInvocation compares the request as well and throws on a mismatch, where invoke turns the
  // conflict into a result. The plain lookup below knows only the id, so it still finds the first
  // entry, which the conflict left untouched.
  EXPECT_THROW(static_cast<void>(d.lookupInvocation(args(R"({"clipId":"a","speed":2.0})"), "clip.setSpeed", "op1")),
               CommandRejected);
  EXPECT_EQ(d.lookup("op1").state, OperationState::completed);
  EXPECT_EQ(name(d.lookup("op1").state), "completed");

  // Read-only calls run every time and never meet the journal.
  now(d, "timeline.query", Json::object(), "op1");
  now(d, "timeline.query", Json::object(), "op1");
  // One edit plus two queries, though all of them used the id op1.
  EXPECT_EQ(host->executed.size(), 3u);
}

TEST_F(ToolDispatcher, RefusalsCarryTheirCodeAndEditOutcome) {
  auto host = std::make_shared<FakeHost>();
  EditorToolDispatcher d(host);
  // Both the id and the tool are bad here; the id is checked first.
  const CommandResult empty = now(d, "no.tool", Json::object(), "");
  EXPECT_EQ(empty.code(), "invalidOperationId");
  EXPECT_EQ(empty.message(), "Operation ID is empty");
  const CommandResult unknown = now(d, "no.tool", Json::object(), "x");
  EXPECT_EQ(unknown.code(), "unknownTool");
  // With no known tool there is no edit to speak of, so the outcome is notApplicable. The insert
  // below is an edit that didn't happen, hence notCommitted, while the export changes no timeline
  // and is notApplicable again.
  EXPECT_EQ(unknown.edit(), EditOutcome::notApplicable);
  const CommandResult insert = now(d, "timeline.insert", deleteClip("a"), "x");
  EXPECT_EQ(insert.message(), "Missing mediaId");
  EXPECT_EQ(insert.edit(), EditOutcome::notCommitted);
  EXPECT_EQ(now(d, "project.export", Json::object(), "x").edit(), EditOutcome::notApplicable);

  Json nan = deleteClip("a");
  // JSON text has no spelling for NaN, so the value is set in the tree directly. It sits under a
  // key the delete doesn't need, which shows that the whole argument tree is checked.
  nan["extra"] = std::nan("");
  for (const auto& [tool, arguments] : {std::pair<std::string, Json>{"timeline.delete", nan},
                                        {"caption.import", args(R"({"source":"/a.vtt","format":"vtt"})")}}) {
    const CommandResult refused = now(d, tool, arguments, "x");
    EXPECT_EQ(refused.code(), "invalidArguments") << tool;
    EXPECT_EQ(refused.message(), "Arguments must contain finite JSON values") << tool;
  }
  // Refused before the journal: the id stays free.
  EXPECT_EQ(d.lookup("x").state, OperationState::notRecorded);
  EXPECT_TRUE(host->executed.empty());

  // Unlike the refusals above, one thrown by the host is journaled. After the switch is cleared,
  // the same id still answers staleVersion and the host has seen a single call.
  host->refuseWith = "staleVersion";
  const CommandResult stale = now(d, "timeline.delete", deleteClip("a"), "stale");
  EXPECT_EQ(stale.code(), "staleVersion");
  host->refuseWith.reset();
  EXPECT_EQ(now(d, "timeline.delete", deleteClip("a"), "stale"), stale);
  EXPECT_EQ(host->executed.size(), 1u);

  // Support is narrowed after the dispatcher was built and still takes effect, so it isn't fixed
  // at construction. The id is fresh, as a used one would be answered from the journal.
  host->supported = {EditorOperation::queryTimeline};
  EXPECT_EQ(now(d, "timeline.delete", deleteClip("b"), "new").code(), "unsupported");
}

TEST_F(ToolDispatcher, AHostFailureIsAnUnknownOutcome) {
  auto host = std::make_shared<FakeHost>();
  // A plain runtime_error, unlike CommandRejected, doesn't say whether the edit took place, so the
  // dispatcher may not report notCommitted.
  host->fail = true;
  EditorToolDispatcher d(host);
  const CommandResult edit = now(d, "timeline.delete", deleteClip("a"), "1");
  EXPECT_EQ(edit.status(), CommandStatus::unknown);
  EXPECT_EQ(edit.code(), "outcomeUnknown");
  EXPECT_EQ(edit.message(), "Host outcome is unknown; reconcile before issuing another operation");
  EXPECT_EQ(edit.edit(), EditOutcome::unknown);
  // The status is unknown as for the edit, but an export has no edit outcome that could be in
  // doubt.
  const CommandResult exported = now(d, "project.export", Json{{"destination", "/a.mp4"}}, "2");
  EXPECT_EQ(exported.status(), CommandStatus::unknown);
  EXPECT_EQ(exported.edit(), EditOutcome::notApplicable);
  // The queue goes on.
  host->fail = false;
  EXPECT_EQ(now(d, "timeline.delete", deleteClip("a"), "3").status(), CommandStatus::succeeded);
}

TEST_F(ToolDispatcher, CapabilitiesListSupportedToolsAndDisposeKeepsTheSnapshot) {
  auto host = std::make_shared<FakeHost>();
  // Listed in the opposite order to the names expected below, so the tool list follows the
  // dispatcher's own order. The capabilities tool appears without being listed by the host, and
  // the host isn't called for it.
  host->supported = {EditorOperation::split, EditorOperation::queryTimeline};
  EditorToolDispatcher d(host);
  const CommandResult capabilities = now(d, "tools.capabilities", Json::object(), "c");
  EXPECT_EQ(capabilities.message(), "Available tools");
  std::vector<std::string> names;
  for (const Json& tool : capabilities.data().at("tools")) names.push_back(tool.at("name").get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"tools.capabilities", "timeline.query", "timeline.split"}));
  EXPECT_TRUE(host->executed.empty());

  std::optional<bool> disposed;
  // The dispatcher and the flag are parameters, not captures: the lambda is a temporary that is
  // gone after this statement, while the coroutine may resume later. Captures would dangle,
  // whereas these references point to locals of the test.
  [](EditorToolDispatcher& dispatcher, std::optional<bool>& out) -> async::Task<void> {
    co_await dispatcher.dispose();
    out = true;
  }(d, disposed)
                                                                        .detach();
  executor.runUntilIdle();
  ASSERT_TRUE(disposed);
  // The two supported operations plus the capabilities tool stay listed after disposal, but
  // calling even that tool is refused as closed.
  EXPECT_EQ(d.definitions().size(), 3u);
  EXPECT_EQ(now(d, "tools.capabilities", Json::object(), "c").code(), "closed");
  EXPECT_THROW(static_cast<void>(d.host()), timeline::StateFailure);
}

TEST_F(ToolDispatcher, DisposeFinishesTheRunningCallCancelsTheQueuedOnesThenReleasesTheHost) {
  auto host = std::make_shared<FakeHost>();
  host->gate.emplace();
  // Watches the host without owning it, so expiry shows that the dispatcher let go of its share.
  std::weak_ptr<FakeHost> released = host;
  EditorToolDispatcher d(host);
  auto& running = call(d, "timeline.delete", deleteClip("a"), "1");
  auto& second = call(d, "timeline.delete", deleteClip("b"), "2");
  auto& third = call(d, "timeline.delete", deleteClip("c"), "3");
  std::optional<bool> disposed;
  [](EditorToolDispatcher& dispatcher, std::optional<bool>& out) -> async::Task<void> {
    co_await dispatcher.dispose();
    out = true;
  }(d, disposed)
                                                                        .detach();
  executor.runUntilIdle();
  // Disposal has to wait, since the first call is parked at the gate and is allowed to finish.
  EXPECT_FALSE(disposed);
  // The completer is taken out first, because the test then gives up its own pointer and can no
  // longer reach the gate through the host.
  async::Completer<> gate = std::move(*host->gate);
  host.reset();
  gate.complete();
  executor.runUntilIdle();
  ASSERT_TRUE(running && second && third && disposed);
  EXPECT_EQ(running->status(), CommandStatus::succeeded);
  EXPECT_EQ(second->code(), "cancelled");
  EXPECT_EQ(third->message(), "Cancelled before execution");
  EXPECT_TRUE(released.expired());
  // The journal stays readable after disposal and holds the cancelled calls too.
  EXPECT_EQ(d.lookup("3").result->code(), "cancelled");
}

TEST_F(ToolDispatcher, ACallerCancelledWhileQueuedNeverReachesTheHost) {
  auto host = std::make_shared<FakeHost>();
  host->gate.emplace();
  EditorToolDispatcher d(host);
  // Occupies the host at the gate, which keeps the next two calls in the queue.
  call(d, "timeline.delete", deleteClip("a"), "1");
  bool gaveUp = false;
  // The predicate refers to a local, which must live until the executor has run. The flag is still
  // false when the call is made and turns true before the call's turn comes.
  auto& cancelled = call(d, "timeline.delete", deleteClip("b"), "2", [&gaveUp] { return gaveUp; });
  auto& after = call(d, "timeline.delete", deleteClip("c"), "3");
  gaveUp = true;
  host->gate->complete();
  executor.runUntilIdle();
  ASSERT_TRUE(cancelled && after);
  EXPECT_EQ(cancelled->code(), "cancelled");
  EXPECT_EQ(after->status(), CommandStatus::succeeded);
  EXPECT_EQ(host->executed, (std::vector<std::string>{"1", "3"}));
}

TEST_F(ToolDispatcher, AFullJournalDropsItsOldestFinishedEntry) {
  auto plain = std::make_shared<FakeHost>();
  auto durable = std::make_shared<DurableHost>();
  for (const std::shared_ptr<EditorCommandHost>& host :
       std::vector<std::shared_ptr<EditorCommandHost>>{plain, durable}) {
    EditorToolDispatcher d(host);
    // Fills the journal exactly to its limit, with nothing dropped yet.
    for (std::size_t i = 0; i < EditorToolDispatcher::kJournalCapacity; ++i) {
      call(d, "timeline.delete", deleteClip("a"), "op" + std::to_string(i));
    }
    executor.runUntilIdle();
    // Finds op0 of this round, as results keeps growing across both hosts. With capacity N the
    // first round ends at size N and gives index 0; op-new adds one, so the second reaches 2N+1
    // and gives N+1. It must be read before the next call shifts the count.
    const CommandResult first = *results[results.size() - EditorToolDispatcher::kJournalCapacity];
    // One entry over the limit pushes out op0 alone; op1 is still there.
    EXPECT_EQ(now(d, "timeline.delete", deleteClip("a"), "op-new").status(), CommandStatus::succeeded);
    EXPECT_EQ(d.lookup("op0").state, OperationState::notRecorded);
    EXPECT_EQ(d.lookup("op1").state, OperationState::completed);
    EXPECT_EQ(name(d.lookup("op1").state), "completed");
    if (host == durable) {
      // The journal no longer knows op0, so the equal answer comes from the host's record, and the
      // unchanged count shows that nothing ran again.
      const std::size_t runs = durable->executed.size();
      EXPECT_EQ(now(d, "timeline.delete", deleteClip("a"), "op0"), first);
      EXPECT_EQ(durable->executed.size(), runs);
    }
  }
}

TEST_F(ToolDispatcher, WithEveryEntryRunningTheJournalIsFullButReplaysAndReadsWork) {
  auto host = std::make_shared<FakeHost>();
  host->gate.emplace();
  EditorToolDispatcher d(host);
  for (std::size_t i = 0; i < EditorToolDispatcher::kJournalCapacity; ++i) {
    call(d, "timeline.delete", deleteClip("a"), "op" + std::to_string(i));
  }
  // Calls fill results in order in a fresh fixture, so index 5 belongs to op5.
  auto& original = results[5];
  // Returns although the gate is closed, because the refusal doesn't wait for a turn in the queue.
  // No entry has finished, so none may be dropped to make room.
  const CommandResult full = now(d, "timeline.delete", deleteClip("a"), "one-more");
  EXPECT_EQ(full.code(), "journalFull");
  EXPECT_EQ(full.message(), "Operation journal capacity reached");
  // Only op0 has reached the host; a call still waiting in the queue also counts as running.
  EXPECT_EQ(d.lookup("op5").state, OperationState::running);
  // Joins the entry op5 already has and needs no new one, and the query below isn't journaled, so
  // a full journal stops neither.
  auto& replay = call(d, "timeline.delete", deleteClip("a"), "op5");
  auto& read = call(d, "timeline.query", Json::object(), "op5");
  host->gate->complete();
  executor.runUntilIdle();
  ASSERT_TRUE(original && replay && read);
  EXPECT_EQ(*replay, *original);
  EXPECT_EQ(read->status(), CommandStatus::succeeded);
}

TEST_F(ToolDispatcher, RecoveryAsksTheDurableHost) {
  auto host = std::make_shared<DurableHost>();
  EditorToolDispatcher d(host);
  const Json arguments = deleteClip("a");
  // Must be computed from the same tool and arguments as the recovery below, or the host would
  // answer with a conflict.
  const std::string fingerprint = toolFingerprint("timeline.delete", arguments);
  host->records.insert_or_assign(
      "earlier", std::make_pair(fingerprint, CommandResult(CommandStatus::succeeded, "stored", {.version = "v9"})));
  host->neverStarted.push_back("lost");

  std::optional<OperationReceipt> recovered;
  into(d.recoverInvocation(arguments, "timeline.delete", "earlier"), recovered).detach();
  std::optional<OperationReceipt> notStarted;
  into(d.recoverInvocation(arguments, "timeline.delete", "lost"), notStarted).detach();
  executor.runUntilIdle();
  ASSERT_TRUE(recovered && notStarted);
  EXPECT_EQ(recovered->state, OperationState::completed);
  EXPECT_EQ(recovered->result->message(), "stored");
  EXPECT_EQ(notStarted->state, OperationState::notStarted);

  // A replay of an id the host already answered runs nothing new.
  EXPECT_EQ(now(d, "timeline.delete", arguments, "earlier").message(), "stored");
  EXPECT_TRUE(host->executed.empty());

  // An unknown outcome is replaced by the recovered one.
  host->fail = true;
  EXPECT_EQ(now(d, "timeline.delete", deleteClip("b"), "broken").status(), CommandStatus::unknown);
  // The failed call threw before stored, so the host has no record of it. This one is added by
  // hand, as if the edit had gone through after all.
  host->records.insert_or_assign("broken", std::make_pair(toolFingerprint("timeline.delete", deleteClip("b")),
                                                          CommandResult(CommandStatus::succeeded, "settled")));
  std::optional<OperationReceipt> settled;
  into(d.recoverInvocation(deleteClip("b"), "timeline.delete", "broken"), settled).detach();
  executor.runUntilIdle();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->result->message(), "settled");
  EXPECT_EQ(d.lookup("broken").result->message(), "settled");
}

TEST(ToolFingerprint, OrdersKeysByUtf16CodeUnitsAndKeepsRealsApartFromIntegers) {
  // Characters beyond the basic plane become surrogate pairs in UTF-16, with a first unit between
  // D800 and DBFF, so they sort before characters from E000 up. In UTF-8 bytes the order is
  // reversed, as F0 is greater than EE; a plain string comparison would fail here.
  const Json arguments{{"\xEE\x80\x80", 1}, {"\xF0\x9F\x98\x80", 2}, {"b", Json{{"z", 1.0}, {"a", 1}}}, {"a", 1e21}};
  // The fingerprint is a compact array of tool name and arguments, sorted at each level. The real
  // 1.0 keeps its fraction while the integer 1 has none.
  EXPECT_EQ(toolFingerprint("t", arguments),
            "[\"t\",{\"a\":1e+21,\"b\":{\"a\":1,\"z\":1.0},\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}]");
  EXPECT_TRUE(utf16Less("\xF0\x9F\x98\x80", "\xEE\x80\x80"));
  // A prefix sorts before the longer string, and equal strings aren't less than each other, as a
  // strict ordering requires.
  EXPECT_TRUE(utf16Less("a", "ab"));
  EXPECT_FALSE(utf16Less("ab", "ab"));
}

}  // namespace
}  // namespace velmor::tools::dispatcher_test
