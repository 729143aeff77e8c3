// A conversation's binding over real editing sessions and their dispatchers: the workspaces and
// tool sets it offers, the texts of its refusals, the timelines it follows, its leases checked
// before every call, and a release that gives back exactly what it took, once.
#include <velmor/integrations/agent/editor_agent_binding.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "support/editor_binding_support.hpp"
#include <velmor/errors/app_failure.hpp>
#include <velmor_agent/errors.hpp>
#include <velmor_project/json.hpp>
#include <velmor_project/project_file/project_file.hpp>
#include <velmor_tools/tool_definitions.hpp>

namespace velmor::integrations::agent {
namespace {

using editor::Json;
using velmor::agent::ToolResult;

// The ids become sequences in the order given, which is the order the binding later lists them in.
// The clips' names carry their sequence's id, so "s1" has a clip "a-s1" for the split tests to
// name.
project::TimelineDocument sequencesDocument(std::vector<std::string> ids) {
  std::vector<timeline::TimelineDto> sequences;
  for (const std::string& id : ids) sequences.push_back(editor::testing::editorSequence(id));
  return editor::testing::editorDocument(Json::object(), std::move(sequences));
}

// Timelines "t1" (sequences s1, s2), "t2" (s3) and "t3" (s1, s2 again) of project "p1", each a
// session of its own project folder, and one conversation's binding over "t1".
struct BindingWorld {
  // Adding a timeline also records the project id its manifest holds at that moment. A test that
  // rewrites the manifest afterwards therefore makes the lease's validation fail.
  BindingWorld() {
    workspace->add("p1", "t1", t1);
    workspace->add("p1", "t2", t2);
    workspace->add("p1", "t3", t3);
  }
  EditorAgentBinding bind() { return finish(createEditorAgentBinding(workspace, "p1", "t1")); }
  template <class T>
  T finish(async::Task<T> task) {
    return testing::finishOn(executors(), std::move(task));
  }
  // Each session runs its work on its own manual executor, which moves only when pumped. All three
  // are pumped for every task, because a call may end up in the session of any timeline.
  std::vector<async::ManualExecutor*> executors() { return {&t1.executor, &t2.executor, &t3.executor}; }
  // Each listing runs in a history of its own, so it leaves the call numbers and messages of a
  // test's own run alone.
  ToolResult listing(EditorAgentBinding& binding) {
    testing::RunHistory run(executors());
    return run.call(binding.tools, "velmor_workspaces", Json::object());
  }
  std::vector<std::string> workspaceIds(EditorAgentBinding& binding) {
    std::vector<std::string> ids;
    const Json listed = Json::parse(listing(binding).text());
    for (const Json& target : listed["targets"]) ids.push_back(target["workspaceId"]);
    return ids;
  }

  editor::testing::SessionFixture t1{sequencesDocument({"s1", "s2"})};
  editor::testing::SessionFixture t2{sequencesDocument({"s3"})};
  // Repeating the ids of "t1" makes a sequence id ambiguous on its own: a release that went by id
  // instead of session would give back the wrong dispatcher.
  editor::testing::SessionFixture t3{sequencesDocument({"s1", "s2"})};
  std::shared_ptr<testing::FixtureWorkspace> workspace = std::make_shared<testing::FixtureWorkspace>();
};

// Checks the shape of the offer: the workspace listing comes first, the editor catalog follows,
// and two expectation tools close the list, hence 1 + catalog + 2.
TEST(EditorAgentBindingTest, OffersTheApplicationAndEachSequenceWithTheirToolSets) {
  BindingWorld w;
  EditorAgentBinding binding = w.bind();
  const auto& catalog = tools::editorToolDefinitions();
  ASSERT_EQ(binding.tools.size(), 1 + catalog.size() + 2);
  EXPECT_EQ(binding.tools.front().name(), "velmor_workspaces");
  EXPECT_EQ(binding.tools[1].name(), "editor_verify") << "then the catalog in its order";
  EXPECT_EQ(binding.tools[binding.tools.size() - 2].name(), "editor_expect_clips");
  EXPECT_EQ(binding.tools.back().name(), "editor_expect_translation");
  const Json& split = *testing::toolNamed(binding.tools, "timeline_split").inputSchema();
  // The binding adds workspaceId to the catalog's schema. On an object back() gives only the
  // value, so the property's type is checked here and its name through the required list.
  EXPECT_EQ(split["properties"].back(), (Json{{"type", "string"}}));
  EXPECT_EQ(split["required"].back(), "workspaceId");

  // Three targets need only two tool sets, because both sequences support the same tools and share
  // "tools1".
  const Json listed = Json::parse(w.listing(binding).text());
  EXPECT_EQ(listed["targets"], (Json::parse(R"([{"workspaceId":"application","toolSetId":"tools0"},
      {"workspaceId":"sequence:s1","toolSetId":"tools1"},{"workspaceId":"sequence:s2","toolSetId":"tools1"}])")));
  ASSERT_EQ(listed["toolSets"].size(), 2u);
  const Json& sequenceTools = listed["toolSets"]["tools1"];
  EXPECT_TRUE(std::ranges::is_sorted(sequenceTools));
  EXPECT_NE(std::ranges::find(sequenceTools, "timeline_split"), sequenceTools.end());
  // Splitting needs a sequence, so the application's set must leave it out.
  EXPECT_EQ(std::ranges::find(listed["toolSets"]["tools0"], "timeline_split"), listed["toolSets"]["tools0"].end());
  // A text from validate is a refusal; the listing accepts no argument at all.
  EXPECT_EQ(testing::toolNamed(binding.tools, "velmor_workspaces").validate(Json{{"x", 1}}), "No arguments expected");
  // Release is a task like any other and has to be pumped to its end while the sessions and their
  // executors still exist.
  w.finish(binding.release());
}

// Walks through the refusals as a model would meet them: no workspace named, a workspace without
// the operation, then a fitting workspace with incomplete arguments. The exact texts matter, since
// they tell the model which ids it can copy.
TEST(EditorAgentBindingTest, RefusesAnUnknownWorkspaceAndAToolTheWorkspaceDoesNotOffer) {
  BindingWorld w;
  EditorAgentBinding binding = w.bind();
  const AgentTool& insert = testing::toolNamed(binding.tools, "timeline_insert");
  EXPECT_EQ(
      insert.validate(Json{{"mediaId", "m"}}),
      R"(Unknown workspaceId. Copy an exact ID from ["application","sequence:s1","sequence:s2"]. Call velmor_workspaces for supported tools.)");
  // This list is narrower than the one above: "application" is known but left out, because only
  // workspaces that offer the operation help here. The text uses the dotted operation name, not
  // the tool's underscored one.
  EXPECT_EQ(
      insert.validate(Json{{"workspaceId", "application"}, {"mediaId", "m"}}),
      R"(This workspace does not support timeline.insert. Use a workspaceId from ["sequence:s1","sequence:s2"]. Call velmor_workspaces to inspect workspace tools.)");
  EXPECT_EQ(testing::toolNamed(binding.tools, "timeline_split").validate(Json{{"workspaceId", "sequence:s1"}}),
            "Missing clipId")
      << "the decoder's own refusal";
  w.finish(binding.release());
}

// A successful open makes the binding lease the timeline and add its sequences, but only within
// the binding's own project.
TEST(EditorAgentBindingTest, FollowsATimelineTheModelOpensInTheSameProject) {
  BindingWorld w;
  EditorAgentBinding binding = w.bind();
  testing::RunHistory run(w.executors());
  const auto openOnApplication = [&](const char* projectId, const char* timelineId) {
    return run.call(binding.tools, "timeline_open",
                    Json{{"workspaceId", "application"}, {"projectId", projectId}, {"timelineId", timelineId}});
  };
  // The open itself succeeds, yet "p2" is not the binding's project, so the list of workspaces
  // must stay as it was.
  ASSERT_FALSE(openOnApplication("p2", "t2").isError());
  EXPECT_EQ(w.workspaceIds(binding), (std::vector<std::string>{"application", "sequence:s1", "sequence:s2"}))
      << "another project's timeline";
  ASSERT_FALSE(openOnApplication("p1", "t2").isError());
  EXPECT_EQ(w.workspaceIds(binding),
            (std::vector<std::string>{"application", "sequence:s1", "sequence:s2", "sequence:s3"}));
  // "s3" exists only in the session of "t2", so this answer shows that the call was routed to the
  // newly leased timeline.
  const ToolResult query = run.call(binding.tools, "timeline_query", Json{{"workspaceId", "sequence:s3"}});
  EXPECT_EQ(query.data()->at("data").at("sequenceId"), "s3");
  // One lease for "t1" from binding and one for "t2" from the open; the "p2" open took none.
  EXPECT_EQ(w.workspace->leasesTaken, 2);
  // "timeline_create" takes the new timeline from its result; one that is not open fails the call.
  EXPECT_THROW((void)run.call(binding.tools, "timeline_create",
                              Json{{"workspaceId", "application"}, {"projectId", "p1"}, {"name", "Cut"}}),
               errors::AppException);
  w.finish(binding.release());
}

// Covers two reductions: clip parameters lose fields that carry nothing, and the capabilities list
// keeps two fields for each tool. First the clip function is tested alone, then the capabilities
// through a real call.
TEST(EditorAgentBindingTest, ResultsReachTheModelCompacted) {
  struct Case {
    Json clip;
    Json expected;
  };
  // An empty unit, an empty keyframe list, a minimum of -1000000 and a maximum of 1000000 are
  // dropped, leaving parameterId and value. The maximum is a floating-point number here, so the
  // comparison must not depend on the number's type.
  const Json full = {{"parameterId", "p"},  {"unit", ""},           {"keyframes", Json::array()},
                     {"minimum", -1000000}, {"maximum", 1000000.0}, {"value", 1}};
  // The same four fields with other contents all have to survive.
  const Json kept = {{"parameterId", "p"}, {"unit", "dB"}, {"keyframes", {1}}, {"minimum", -60}, {"maximum", 12}};
  // Values of an unexpected shape pass through unchanged: a parameter that is the number 7,
  // parameters that are a string, and a clip that is no object.
  for (const Case& c : std::vector<Case>{
           {Json{{"clipId", "a"}, {"parameters", {full, 7}}},
            Json{{"clipId", "a"}, {"parameters", {{{"parameterId", "p"}, {"value", 1}}, 7}}}},
           {Json{{"clipId", "a"}, {"parameters", {kept}}}, Json{{"clipId", "a"}, {"parameters", {kept}}}},
           {Json{{"clipId", "a"}, {"parameters", "none"}}, Json{{"clipId", "a"}, {"parameters", "none"}}},
           {Json("not a clip"), Json("not a clip")},
       }) {
    EXPECT_EQ(detail::compactClip(c.clip), c.expected) << c.clip.dump();
  }
  BindingWorld w;
  EditorAgentBinding binding = w.bind();
  testing::RunHistory run(w.executors());
  const ToolResult capabilities = run.call(binding.tools, "tools_capabilities", Json{{"workspaceId", "sequence:s1"}});
  const Json& listed = capabilities.data()->at("data").at("tools");
  ASSERT_FALSE(listed.empty());
  for (const Json& tool : listed) EXPECT_EQ(tool.size(), 2u) << tool.dump();
  EXPECT_EQ(listed[0], (Json{{"name", "editor.verify"}, {"readOnly", true}}));
  // Only the tools are cut down; the status around them stays.
  EXPECT_EQ(capabilities.data()->at("status"), "succeeded");
  w.finish(binding.release());
}

// When a call may or may not have taken effect, the binding must throw instead of answering, and
// recovery may report completion only if a journal proves it.
TEST(EditorAgentBindingTest, AnUnknownOutcomeIsNeverAResult) {
  BindingWorld w;
  EditorAgentBinding binding = w.bind();
  const AgentTool& create = testing::toolNamed(binding.tools, "project_create");
  const Json arguments = {{"workspaceId", "application"}, {"name", "Film"}};
  const velmor::agent::ToolCall call("c1", "project_create", arguments);
  const velmor::agent::ToolContext context{"op-1", {}};
  // The application host throws while creating a project, so nobody can tell whether the folder
  // was made. The expected exception tells the model to reconcile first.
  try {
    (void)w.finish(create.execute(call, context));
    ADD_FAILURE() << "an unknown outcome answered";
  } catch (const velmor::agent::AgentException& e) {
    EXPECT_STREQ(e.what(), kReconcileFirst);
  }
  // The context's "op-1" reaches the host as the JSON array ["agent","op-1"]. A single entry also
  // shows that the command was run once.
  EXPECT_EQ(w.workspace->applicationHost->operationIds, std::vector<std::string>{R"(["agent","op-1"])"});
  EXPECT_EQ(w.finish(create.recover(call, context)).status, velmor::agent::RecoveryStatus::unknown);

  // A committed edit whose answer was lost is recovered from the journal, not run again.
  const AgentTool& split = testing::toolNamed(binding.tools, "timeline_split");
  const velmor::agent::ToolCall splitCall(
      "c2", "timeline_split",
      Json{{"workspaceId", "sequence:s1"}, {"clipId", "a-s1"}, {"at", {{"numerator", "1"}, {"denominator", 1}}}});
  // Execution and recovery share "op-2", the key under which the journal finds the finished edit.
  const ToolResult first = w.finish(split.execute(splitCall, {"op-2", {}}));
  ASSERT_FALSE(first.isError()) << velmor::agent::compactJson(first.toJson());
  const velmor::agent::ToolRecovery recovered = w.finish(split.recover(splitCall, {"op-2", {}}));
  EXPECT_EQ(recovered.status, velmor::agent::RecoveryStatus::completed);
  EXPECT_EQ(recovered.result, first);
  // The session's host keeps no records of its own, so a call its journal never saw may still have run.
  EXPECT_EQ(w.finish(split.recover(splitCall, {"op-9", {}})).status, velmor::agent::RecoveryStatus::unknown);
  w.finish(binding.release());
}

// The lease is validated before a call is dispatched, so a folder that now holds another project
// stops the call without touching the session.
TEST(EditorAgentBindingTest, AProjectFolderThatChangedProjectFailsEveryCallBeforeAnyDispatcherAndCancelsTheRun) {
  BindingWorld w;
  EditorAgentBinding binding = w.bind();
  const auto before = w.t1.session->version();
  // The temporary stream closes at the end of this statement, so the new manifest is on disk
  // before the call reads it.
  std::ofstream(w.t1.folder / "p.velmor" / "manifest.json") << project::manifestText("another-project");
  const velmor::agent::ToolContext context{"op-1", {}};
  const velmor::agent::ToolCall call(
      "c1", "timeline_split",
      Json{{"workspaceId", "sequence:s1"}, {"clipId", "a-s1"}, {"at", {{"numerator", "1"}, {"denominator", 1}}}});
  try {
    (void)w.finish(testing::toolNamed(binding.tools, "timeline_split").execute(call, context));
    ADD_FAILURE() << "the call ran";
  } catch (const errors::AppException& e) {
    EXPECT_EQ(e.failure().code(), errors::AppErrorCode::projectMismatch);
  }
  // The failure ends the whole run, not just this call.
  EXPECT_TRUE(context.cancellation.isCancelled());
  const auto dispatcher = w.workspace->dispatcherOf(*w.t1.session, "s1");
  // The lookup uses the id the dispatcher would have seen; finding no record proves that the call
  // stopped before it.
  EXPECT_EQ(dispatcher->lookup(R"(["agent","op-1"])").state, tools::OperationState::notRecorded);
  EXPECT_EQ(w.t1.session->version(), before) << "nothing was split";
  // Even the listing, which edits nothing, is refused once the lease no longer holds.
  EXPECT_THROW((void)w.listing(binding), errors::AppException);
  // Release must still complete after the mismatch, or the lease would never be given back.
  w.finish(binding.release());
}

// Counts references per dispatcher and leases per timeline, with one dispatcher shared with a
// holder outside the binding.
TEST(EditorAgentBindingTest, ReleaseGivesBackExactlyWhatEachLeaseTookAndOnlyOnce) {
  BindingWorld w;
  const auto mcp = w.workspace->hold(*w.t1.session, "s1");  // an MCP workspace holds t1's s1
  EditorAgentBinding binding = w.bind();
  // The first call leases "t3"; the second finds it already followed. With "t1" that makes two
  // leases, not three.
  w.finish(binding.ensureTimeline("t3"));  // t3 has sequences of the same ids
  w.finish(binding.ensureTimeline("t3"));
  EXPECT_EQ(w.workspace->leasesTaken, 2);
  // Looking a dispatcher up adds no reference, so these lines do not disturb the counts. The
  // pointers also keep the dispatchers alive for the queries after release.
  const auto t1s2 = w.workspace->dispatcherOf(*w.t1.session, "s2");
  const auto t3s1 = w.workspace->dispatcherOf(*w.t3.session, "s1");
  // The outside holder and the binding make two; the other dispatchers belong to the binding
  // alone.
  EXPECT_EQ(w.workspace->references(mcp), 2);
  EXPECT_EQ(w.workspace->references(t1s2), 1);
  EXPECT_EQ(w.workspace->references(t3s1), 1);

  w.finish(binding.release());
  // A second release that subtracted again would take the shared dispatcher from 1 to gone, and
  // dispose it under its remaining holder.
  w.finish(binding.release());
  EXPECT_EQ(w.workspace->references(mcp), 1) << "the MCP workspace still holds it";
  EXPECT_EQ(w.workspace->references(t1s2), 0);
  EXPECT_EQ(w.workspace->references(t3s1), 0);
  EXPECT_EQ(w.workspace->leasesReleased, 2);
  // A real call tells a live dispatcher from a disposed one, which the reference counts alone
  // cannot show.
  const auto query = [&](const std::shared_ptr<tools::EditorToolDispatcher>& d) {
    return w.finish(d->invoke("timeline.query", Json::object(), {.operationId = "q", .fingerprint = {}})).status();
  };
  EXPECT_EQ(query(mcp), editor::CommandStatus::succeeded);
  EXPECT_EQ(query(t1s2), editor::CommandStatus::rejected) << "disposed with its last holder";
  // A released binding must not take new leases, since nothing would release them again.
  EXPECT_THROW(w.finish(binding.ensureTimeline("t2")), velmor::agent::AgentException);
  EXPECT_EQ(w.workspace->leasesTaken, 2);
}

// Creation can fail after the lease is taken, and then no binding exists whose release could
// return it.
TEST(EditorAgentBindingTest, AFailedBindingGivesItsLeaseBack) {
  BindingWorld w;
  w.t1.session->dispose();
  // The fixture grants a lease without looking at the session's state, so the disposed session is
  // met only afterwards.
  EXPECT_THROW((void)w.bind(), editor::CommandRejected);
  EXPECT_EQ(w.workspace->leasesTaken, 1);
  EXPECT_EQ(w.workspace->leasesReleased, 1);
  // Here the lease itself is refused, before it is counted, so there is nothing to give back.
  EXPECT_THROW((void)w.finish(createEditorAgentBinding(w.workspace, "p1", "t9")), errors::AppException);
}

}  // namespace
}  // namespace velmor::integrations::agent
