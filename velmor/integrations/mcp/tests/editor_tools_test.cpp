// The sequence workspaces: shared dispatchers and the host's selection operations over a real
// editing session and its timeline views.
#include <velmor/integrations/mcp/editor_tools.hpp>

#include <algorithm>

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::integrations::mcp {
namespace {

using testing::kSecond;
using timeline::SequenceId;

const SequenceId kMain("main");

// Opens timeline t and holds the tools of its main sequence. The destructor body runs before any
// member is destroyed, so the release can still use the loop and the session.
struct SequenceFixture {
  testing::ToolLoop loop;
  testing::ProjectFixture project{loop};
  std::shared_ptr<testing::SessionAdapter> session = project.openSession("t");
  std::shared_ptr<tools::EditorToolDispatcher> tools = editorToolsFor(session, kMain);

  ~SequenceFixture() { loop.run(releaseEditorTools(*session, tools)); }

  // Runs a tool through the fixture's own dispatcher unless another is passed, which lets a test
  // address a second sequence with the same numbering of operations.
  editor::CommandResult call(const std::string& tool, project::Json arguments = project::Json::object(),
                             const std::shared_ptr<tools::EditorToolDispatcher>& through = nullptr) {
    editor::CommandContext context{"op-" + std::to_string(++calls), "", {}};
    return loop.run((through ? through : tools)->invoke(tool, std::move(arguments), std::move(context)));
  }
  timeline::ElementHandle handle(const std::string& id) {
    return *session->view(kMain).version().kernel()->sharedQuery().elementById(timeline::ElementId(id));
  }
  int calls = 0;
};

// Follows the holder count from two to one to none. After the first release the second holder can
// still run a query; after the last one the same dispatcher answers that it is closed.
TEST(EditorToolsTest, HoldersShareOneDispatcherUntilTheLastReleaseDisposesIt) {
  testing::ToolLoop loop;
  testing::ProjectFixture project(loop);
  auto session = project.openSession("t");
  const auto first = editorToolsFor(session, kMain);
  const auto second = editorToolsFor(session, kMain);
  EXPECT_EQ(first, second);
  EXPECT_EQ(editorToolHolders(*session, *first), 2u);
  EXPECT_NE(editorToolsFor(session, SequenceId("b")), first) << "another sequence, another dispatcher";
  loop.run(releaseEditorTools(*session, first));
  EXPECT_EQ(editorToolHolders(*session, *first), 1u);
  const editor::CommandResult shared =
      loop.run(second->invoke("selection.query", project::Json::object(), {"q1", "", {}}));
  EXPECT_EQ(shared.status(), editor::CommandStatus::succeeded) << shared.code().value_or("") << " " << shared.message();
  loop.run(releaseEditorTools(*session, second));
  const editor::CommandResult closed =
      loop.run(second->invoke("selection.query", project::Json::object(), {"q2", "", {}}));
  EXPECT_EQ(closed.code(), "closed");
  EXPECT_EQ(closed.message(), "Dispatcher is closed");
  // The old dispatcher is still referenced by first, so its address cannot be reused and different
  // pointers really mean different objects.
  EXPECT_NE(editorToolsFor(session, kMain), first) << "a later holder gets a fresh dispatcher";
}

// Here nobody releases the tools: closing the session alone has to dispose them, even though this
// test still holds a pointer.
TEST(EditorToolsTest, TheSessionsDisposalDisposesItsDispatchersAndRefusesNewHolders) {
  testing::ToolLoop loop;
  testing::ProjectFixture project(loop);
  auto session = project.openSession("t");
  const auto tools = editorToolsFor(session, kMain);
  // A sequence the timeline does not contain is refused with an exception instead of an empty
  // pointer.
  EXPECT_THROW((void)editorToolsFor(session, SequenceId("nowhere")), editor::CommandRejected);
  loop.run(session->close());
  // The dispatcher need not be closed yet when close() returns, so the query is repeated until the
  // closed answer appears.
  EXPECT_TRUE(testing::runLoopUntil([&] {
    return loop.run(tools->invoke("selection.query", project::Json::object(), {"q", "", {}})).message() ==
           "Dispatcher is closed";
  }));
  EXPECT_EQ(editorToolHolders(*session, *tools), 0u) << "the session's tables went with it";
  try {
    (void)editorToolsFor(session, kMain);
    ADD_FAILURE() << "a disposed session handed out tools";
  } catch (const editor::CommandRejected& e) {
    EXPECT_EQ(e.code(), "closed");
  }
}

TEST(EditorToolsTest, SetSelectionSelectsReadsBackAndClears) {
  SequenceFixture f;
  // The IDs are given as b, a and expected back in that order, so the reply must keep the caller's
  // order and not sort by ID or position.
  const editor::CommandResult set = f.call("selection.set", {{"clipIds", {"b", "a"}}});
  ASSERT_EQ(set.status(), editor::CommandStatus::succeeded) << set.message();
  EXPECT_EQ(set.message(), "UI selection");
  EXPECT_EQ(set.version(), f.session->editor().version());
  EXPECT_EQ(project::writeJson(set.data()),
            R"({"sequenceId":"main","active":true,"clipIds":["b","a"],"keyframe":null})");
  EXPECT_EQ(f.session->view(kMain).selectedIdentities().size(), 2u);
  // An empty list is a valid request that clears the selection, not a missing argument. Both the
  // reply and the view are checked, since either could be right alone.
  const editor::CommandResult cleared = f.call("selection.set", {{"clipIds", project::Json::array()}});
  EXPECT_EQ(cleared.data().at("clipIds"), project::Json::array());
  EXPECT_EQ(cleared.data().at("keyframe"), nullptr);
  EXPECT_TRUE(f.session->view(kMain).selectedIdentities().empty());
}

TEST(EditorToolsTest, AnIdThatNamesNoClipIsRefusedAndTheSelectionStays) {
  SequenceFixture f;
  ASSERT_EQ(f.call("selection.set", {{"clipIds", {"a"}}}).status(), editor::CommandStatus::succeeded);
  const auto before = f.session->view(kMain).selectedIdentities();
  // Each request pairs the valid clip b with a bad ID. The selection must stay at a, so IDs have
  // to be checked before any of them is applied. The spaces show that IDs are matched exactly: "
  // c" and "c " are not trimmed to c.
  for (const char* id : {"nowhere", " c", "c "}) {
    const editor::CommandResult refused = f.call("selection.set", {{"clipIds", {"b", id}}});
    EXPECT_EQ(refused.status(), editor::CommandStatus::rejected) << id;
    EXPECT_EQ(refused.code(), "missingClip") << id;
    EXPECT_EQ(refused.message(), "Selected clip does not exist") << id;
    EXPECT_EQ(f.session->view(kMain).selectedIdentities(), before) << id;
  }
  // Clip b exists, so only the expected version, which belongs to another session, can cause this
  // refusal.
  const editor::CommandResult stale =
      f.call("selection.set", {{"clipIds", {"b"}}, {"expectedVersion", "another-session:0"}});
  EXPECT_EQ(stale.code(), "staleVersion");
}

// While the user is dragging, a tool may read the selection but not replace it. The set is refused
// at once as busy; it is not queued until the drag ends.
TEST(EditorToolsTest, SetSelectionWaitsForAGestureWhileQueryAnswers) {
  SequenceFixture f;
  timeline_ui::TimelineViewController& view = f.session->view(kMain);
  // Presses 5 units left of the 4-second position, which starts a trim; the next assertion makes
  // sure of that before the busy check relies on it.
  ASSERT_TRUE(view.beginDrag(false, {f.session->xOf(kMain, 4 * kSecond) - 5, 92}, f.session->viewport(), 18, 6));
  ASSERT_TRUE(view.hasActiveTrim());
  const editor::CommandResult busy = f.call("selection.set", {{"clipIds", {"b"}}});
  EXPECT_EQ(busy.code(), "busy");
  EXPECT_EQ(busy.message(), "Finish the current gesture first");
  EXPECT_EQ(f.call("selection.query").status(), editor::CommandStatus::succeeded);
  // Ends the gesture so the fixture does not tear down the session in the middle of a trim.
  view.cancelDrag();
}

TEST(EditorToolsTest, TheQueryNamesTheKeyframeTheInactiveSequenceAndOmitsVocalSeparation) {
  SequenceFixture f;
  timeline_ui::TimelineViewController& view = f.session->view(kMain);
  // The keyframe is picked through the view at the 2-second position, as a user would do it, and
  // the query then reports it as clip a with offset 2/1.
  ASSERT_TRUE(view.selectKeyframeAt({f.session->xOf(kMain, 2 * kSecond), 92}, f.session->viewport(), 18));
  const editor::CommandResult query = f.call("selection.query");
  EXPECT_EQ(project::writeJson(query.data().at("keyframe")),
            R"({"clipId":"a","offset":{"numerator":"2","denominator":1}})");

  // Main is the active sequence, so the tools of b must report active as false. The answer depends
  // on which sequence the dispatcher serves, not only on the session.
  auto other = editorToolsFor(f.session, SequenceId("b"));
  EXPECT_EQ(f.call("selection.query", project::Json::object(), other).data().at("active"), false);
  const auto definitions = other->definitions();
  const auto named = [&](const char* name) {
    return std::any_of(definitions.begin(), definitions.end(), [&](const auto* d) { return d->name() == name; });
  };
  // The absent tool is checked together with two present ones, so an empty definition list could
  // not pass.
  EXPECT_FALSE(named("media.separateVocals"));
  EXPECT_TRUE(named("selection.query"));
  EXPECT_TRUE(named("selection.set"));
  // The fixture's destructor releases only its own dispatcher, so this extra holder has to be
  // released here.
  f.loop.run(releaseEditorTools(*f.session, other));
}

}  // namespace
}  // namespace velmor::integrations::mcp
