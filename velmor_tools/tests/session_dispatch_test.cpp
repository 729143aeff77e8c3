// The dispatcher over a real sequence host on a project folder: one split for two callers of one
// operation, conflicts, the stored request fingerprint, recovery after reopening the project, and
// read-only calls that run each time.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/session/operations.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_tools/command_decoder.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::tools::session_dispatch_test {
namespace {

using namespace editor;
using timeline::SequenceId;

// The host, the length check and the expected stored fingerprint must all name the same sequence.
const SequenceId kSequence("sequence-1");

// Stores the task's value in out, which the detached coroutine holds by reference, so out has to
// outlive it.
template <class T>
async::Task<void> into(async::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

class ToolSessionDispatch : public ::testing::Test {
 protected:
  // Builds a new host on whatever session the fixture holds at that moment, so it must be called
  // again after the project is reopened.
  std::shared_ptr<EditorSessionCommandHost> host() {
    return std::make_shared<EditorSessionCommandHost>(*f.session, kSequence, decodeEditorCommand);
  }
  // Takes the arguments as text, so that a test controls key order and number spelling.
  CommandResult invoke(EditorToolDispatcher& d, const std::string& tool, const std::string& arguments,
                       const std::string& id) {
    return f.run(d.invoke(tool, project::readJson(arguments), CommandContext{.operationId = id, .fingerprint = {}}));
  }
  // Reads the current timeline from the save session, past the dispatcher, to check what an edit
  // really did.
  [[nodiscard]] std::int64_t primaryLength() {
    const timeline::TimelineQuery& q = f.saveSession->timeline(kSequence).current()->sharedQuery();
    return q.storylineLength(q.version().roots().primaryStoryline);
  }

  testing::SessionFixture f;
};

const std::string kSplit = R"({"clipId":"a","at":{"numerator":"1","denominator":1}})";
const std::string kSplitReordered = R"({"at":{"denominator":1,"numerator":"1"},"clipId":"a"})";
// The canonical form of both spellings above, with keys sorted at each level: "at" before
// "clipId", "denominator" before "numerator".
const std::string kStored = R"(["timeline.split",{"at":{"denominator":1,"numerator":"1"},"clipId":"a"}])";

TEST_F(ToolSessionDispatch, OneOperationSplitsOnceForBothCallersAndIsRecoveredAfterReopening) {
  // Declared outside the block, since the first result is compared again after the reopening.
  std::optional<CommandResult> first;
  std::optional<CommandResult> second;
  {
    EditorToolDispatcher d(host());
    // Both calls are issued before the fixture settles, with the same id and only the key order
    // different, so the second must share the first one's result.
    into(d.invoke("timeline.split", project::readJson(kSplit), {.operationId = "op1", .fingerprint = {}}), first)
        .detach();
    into(d.invoke("timeline.split", project::readJson(kSplitReordered), {.operationId = "op1", .fingerprint = {}}),
         second)
        .detach();
    f.settle();
    ASSERT_TRUE(f.executor.runUntil([&] { return first && second; }));
    EXPECT_EQ(first->edit(), EditOutcome::committed) << first->message();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(primaryLength(), 3);

    const auto row = f.run(f.saveSession->readOperation("op1"));
    ASSERT_TRUE(row);
    // The project row holds a fingerprint derived from the sequence id and the canonical text
    // together, not the text alone.
    EXPECT_EQ(row->fingerprint(), journalFingerprint(kSequence, kStored));

    EXPECT_EQ(invoke(d, "clip.setSpeed", R"({"clipId":"b","speed":2})", "speed").status(), CommandStatus::succeeded);
    EXPECT_EQ(invoke(d, "clip.setSpeed", R"({"clipId":"b","speed":2.0})", "speed").code(), "operationIdConflict");
    // Ends the first dispatcher's work on the old session before the project is reopened.
    f.run(d.dispose());
  }

  f.reopenProject();
  // The new dispatcher starts with an empty journal, so the receipt can only come from what the
  // project stored.
  EditorToolDispatcher fresh(host());
  const OperationReceipt receipt =
      f.run(fresh.recoverInvocation(project::readJson(kSplitReordered), "timeline.split", "op1"));
  EXPECT_EQ(receipt.state, OperationState::completed);
  ASSERT_TRUE(receipt.result);
  EXPECT_EQ(*receipt.result, *first);
  // A replay after the restart runs nothing either.
  EXPECT_EQ(invoke(fresh, "timeline.split", kSplit, "op1"), *first);
  EXPECT_EQ(primaryLength(), 3);
  f.run(fresh.dispose());
}

TEST_F(ToolSessionDispatch, AReadOnlyCallUnderOneIdRunsEveryTime) {
  EditorToolDispatcher d(host());
  const CommandResult before = invoke(d, "timeline.query", "{}", "q");
  EXPECT_EQ(before.status(), CommandStatus::succeeded) << before.message();
  // The edit between the two queries moves the version on; a replayed query would still report the
  // old one.
  EXPECT_EQ(invoke(d, "timeline.split", kSplit, "edit").edit(), EditOutcome::committed);
  const CommandResult after = invoke(d, "timeline.query", "{}", "q");
  EXPECT_EQ(after.status(), CommandStatus::succeeded);
  EXPECT_NE(after.version(), before.version());
  EXPECT_EQ(after.version(), f.session->version());
  f.run(d.dispose());
}

}  // namespace
}  // namespace velmor::tools::session_dispatch_test
