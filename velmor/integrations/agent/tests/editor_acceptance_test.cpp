// The acceptance check over a real editing session and its tool dispatcher: declarations that must
// cover the guarded writes, contracts that cannot be replaced, the reads that never grant
// acceptance when they fail, and a clean run's evidence.
#include <velmor/integrations/agent/editor_acceptance.hpp>

#include <gtest/gtest.h>

#include "support/caption_fixture.hpp"
#include "support/editor_binding_support.hpp"
#include <velmor/integrations/agent/editor_agent_binding.hpp>
#include <velmor_agent/errors.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_project/json.hpp>

namespace velmor::integrations::agent {
namespace {

using editor::Json;
using velmor::agent::ToolResult;

// Names the workspace in tool arguments, and is also the key under which the check reports
// versions and hashes.
const char* const kAcceptanceSequence = "sequence:sequence-1";

// One conversation's binding over a fixture's timeline, and the run it records.
struct AcceptanceRun {
  // The document moves into the session fixture first, because the workspace entry and the binding
  // are both made over that session. Creating the binding is asynchronous and is driven to its end
  // on the fixture's executor, so its tools and its check are ready when the constructor returns.
  explicit AcceptanceRun(project::TimelineDocument document = editor::testing::editorDocument())
      : f(std::move(document)) {
    workspace->add("p1", "t1", f);
    binding = testing::finishOn({&f.executor}, createEditorAgentBinding(workspace, "p1", "t1"));
  }
  // Releasing is asynchronous and needs the executor, so it has to happen in the destructor's
  // body, while the fixture and the workspace still exist.
  ~AcceptanceRun() { testing::finishOn({&f.executor}, binding.release()); }

  // Fills in the workspace, replacing one given by the caller, and runs the tool through the
  // history, so the later check sees the call and its result.
  ToolResult call(const std::string& name, Json arguments) {
    arguments["workspaceId"] = kAcceptanceSequence;
    return run.call(binding.tools, name, std::move(arguments));
  }
  ToolResult check() { return run.check(binding.check); }
  // The kinds of the check's issues, in order.
  std::vector<std::string> issueKinds(const ToolResult& result) {
    std::vector<std::string> kinds;
    // A missing list of issues reads as empty, and an issue without a kind as an empty string. The
    // result then fails a comparison instead of throwing.
    for (const Json& issue : result.data()->value("issues", Json::array())) kinds.push_back(issue.value("kind", ""));
    return kinds;
  }

  // The session comes first because the history is built with a pointer to its executor and
  // because members are destroyed in reverse order.
  editor::testing::SessionFixture f;
  std::shared_ptr<testing::FixtureWorkspace> workspace = std::make_shared<testing::FixtureWorkspace>();
  EditorAgentBinding binding;
  testing::RunHistory run{{&f.executor}};
};

Json clipExpectation(const std::string& clip, Json declared) {
  declared["clipId"] = clip;
  return Json{{"clips", Json::array({declared})}};
}

// The audio write as the run loop keeps it: the fixture's clips have no audio track to run it on.
void recordAudioWrite(AcceptanceRun& r, Json arguments, const std::string& workspace = kAcceptanceSequence) {
  arguments["workspaceId"] = workspace;
  // The false marks the result as a success. The check counts only successful writes, so a
  // recorded error would ask for no declaration.
  r.run.record("clip_setAudio", std::move(arguments), ToolResult("Edit committed", false));
}

TEST(EditorAcceptanceTest, AGuardedWriteNeedsADeclarationThatCoversIt) {
  const Json mute = Json{{"parameterId", "velmor.audio.mute"}, {"value", 1}};
  const Json gain = Json{{"parameterId", "velmor.audio.gainDb"}, {"value", -6}};
  struct Case {
    const char* name;
    Json declared;
    Json write;
    bool missing;
  };
  // A write of "db" needs the gain parameter declared and "muted" needs the mute parameter, both
  // for the same clip. In the first case db -6 meets a contract that names only mute, so the write
  // is not covered. In the last one both parameters are declared, but for clip "a" while the write
  // goes to "b".
  const std::vector<Case> cases = {
      {"gain under a mute-only contract", Json{{"parameters", {mute}}}, Json{{"clipId", "a"}, {"db", -6}}, true},
      {"mute under a mute contract", Json{{"parameters", {mute}}}, Json{{"clipId", "a"}, {"muted", true}}, false},
      {"both under both", Json{{"parameters", {mute, gain}}}, Json{{"clipId", "a"}, {"db", -6}, {"muted", true}},
       false},
      {"another clip's contract", Json{{"parameters", {mute, gain}}}, Json{{"clipId", "b"}, {"db", -6}}, true},
  };
  for (const Case& c : cases) {
    // A fresh run for each case, since contracts and writes pile up within a run.
    AcceptanceRun r;
    ASSERT_FALSE(r.call("editor_expect_clips", clipExpectation("a", c.declared)).isError()) << c.name;
    recordAudioWrite(r, c.write);
    const ToolResult result = r.check();
    const std::vector<std::string> kinds = r.issueKinds(result);
    // Counts this one kind instead of comparing the whole list. The audio write was only recorded
    // and never carried out, so the check may also report that a declared value does not match.
    EXPECT_EQ(std::ranges::count(kinds, "missingExpectation"), c.missing ? 1 : 0) << c.name;
    if (c.missing) {
      EXPECT_EQ(result.text(), "Acceptance requirements are unresolved") << c.name;
      // The uncovered write comes first in the list and carries its tool and arguments, which tell
      // the agent what it has to declare.
      const Json& issue = result.data()->at("issues").at(0);
      EXPECT_EQ(issue["tool"], "clip_setAudio");
      EXPECT_EQ(issue["arguments"]["clipId"], c.write["clipId"]);
    }
  }
}

TEST(EditorAcceptanceTest, OnlyTheCurrentRunsDeclarationsAndSuccessfulResultsCount) {
  AcceptanceRun r;
  ASSERT_FALSE(
      r.call("editor_expect_clips",
             clipExpectation("a", Json{{"parameters", {{{"parameterId", "velmor.audio.gainDb"}, {"value", 0}}}}}))
          .isError());
  // Declarations made before this point stop counting, although they are still in the same
  // history.
  r.run.beginRun("Now lower the music");
  recordAudioWrite(r, Json{{"clipId", "a"}, {"db", -3}});
  // The list holds this one issue and nothing else, so the earlier contract is not used to cover
  // the write and is not checked either.
  EXPECT_EQ(r.issueKinds(r.check()), std::vector<std::string>{"missingExpectation"}) << "declared in an earlier run";

  AcceptanceRun failed;
  // Recorded as an error, so it asks for no declaration. With no contract either, the check has
  // nothing to compare and reports 0.
  failed.run.record("clip_setAudio", Json{{"workspaceId", kAcceptanceSequence}, {"clipId", "a"}, {"db", -3}},
                    ToolResult("Clip has no audio track", true));
  EXPECT_EQ(failed.check().data()->at("contracts"), 0) << "a failed write is no write; nothing to verify";
}

TEST(EditorAcceptanceTest, AContractCannotBeReplacedWithinARun) {
  AcceptanceRun r;
  ASSERT_FALSE(r.call("editor_expect_clips", clipExpectation("a", Json{{"name", "Intro"}})).isError());
  // Repeating a declaration word for word is allowed, so an agent can safely send the same call
  // again.
  ASSERT_FALSE(r.call("editor_expect_clips", clipExpectation("a", Json{{"name", "Intro"}})).isError());
  EXPECT_EQ(std::ranges::count(r.issueKinds(r.check()), "contractChanged"), 0) << "the same contract again";

  // The tool itself accepts the conflicting declaration. The conflict comes out later, in the
  // check.
  ASSERT_FALSE(r.call("editor_expect_clips", clipExpectation("a", Json{{"name", "Outro"}})).isError());
  // The first stays: declaring it again adds nothing, where a replaced one would conflict again.
  ASSERT_FALSE(r.call("editor_expect_clips", clipExpectation("a", Json{{"name", "Intro"}})).isError());
  ToolResult result = r.check();
  // Three declarations give one conflict, Intro against Outro. Had Outro taken the place of Intro,
  // the third would have conflicted as well and made two.
  ASSERT_EQ(r.issueKinds(result), std::vector<std::string>{"contractChanged"});
  EXPECT_EQ(result.data()->at("issues")[0]["target"], "sequence:sequence-1:clip:a");

  // A layout changed by an edit changes the contract of the same declaration.
  AcceptanceRun layout;
  ASSERT_FALSE(layout.call("editor_expect_clips", clipExpectation("a", Json{{"name", "Intro"}})).isError());
  // The time is a fraction with its numerator as text, here 3/1. Splitting "b" does not touch "a",
  // but it changes the layout that a contract for "a" records.
  ASSERT_FALSE(
      layout.call("timeline_split", Json{{"clipId", "b"}, {"at", {{"numerator", "3"}, {"denominator", 1}}}}).isError());
  ASSERT_FALSE(layout.call("editor_expect_clips", clipExpectation("a", Json{{"name", "Intro"}})).isError());
  // The two declarations have the same text, yet their contracts differ because each takes in the
  // layout at the time of its call.
  EXPECT_EQ(layout.issueKinds(layout.check()), std::vector<std::string>{"contractChanged"});
}

TEST(EditorAcceptanceTest, ALayoutThatChangedAfterTheDeclarationIsReportedForEveryClip) {
  for (const bool edited : {false, true}) {
    AcceptanceRun r;
    // preserveLayout is left out, and the layout is still guarded: leaving it out means that the
    // layout has to stay.
    ASSERT_FALSE(r.call("editor_expect_clips",
                        Json{{"clips", {{{"clipId", "a"}, {"name", "A"}}, {{"clipId", "c"}, {"name", "C"}}}}})
                     .isError());
    if (edited) {
      ASSERT_FALSE(
          r.call("timeline_split", Json{{"clipId", "b"}, {"at", {{"numerator", "3"}, {"denominator", 1}}}}).isError());
    }
    const std::vector<std::string> kinds = r.issueKinds(r.check());
    // Two issues for one split, because each declared clip has its own contract. Clip "b", the one
    // that was split, was not declared at all.
    EXPECT_EQ(std::ranges::count(kinds, "layoutChanged"), edited ? 2 : 0) << ::testing::PrintToString(kinds);
    EXPECT_EQ(std::ranges::count(kinds, "value"), 2) << "the names are checked either way";
  }
}

TEST(EditorAcceptanceTest, AnUnknownClipRegistersNothingAndRefusedDeclarationsReadNothing) {
  AcceptanceRun r;
  // "a" exists and "c9" does not. The call has to fail as a whole and not keep the half that it
  // could resolve.
  const ToolResult unknown = r.call(
      "editor_expect_clips", Json{{"clips", {{{"clipId", "a"}, {"name", "A"}}, {{"clipId", "c9"}, {"name", "C"}}}}});
  EXPECT_TRUE(unknown.isError());
  EXPECT_EQ(unknown.text(), "Unknown clipId c9");
  EXPECT_TRUE(unknown.data()->empty());
  // A write to "a" shows whether its half was registered after all. If it had been, the issues
  // would hold more than the missing declaration, or something else.
  recordAudioWrite(r, Json{{"clipId", "a"}, {"db", -3}});
  EXPECT_EQ(r.issueKinds(r.check()), std::vector<std::string>{"missingExpectation"});

  // The refusals are tested on the tool's validator alone. "w" is no workspace of this fixture, so
  // an answer about the arguments shows that they are judged before any project is read.
  const AgentTool& clips = testing::toolNamed(r.binding.tools, "editor_expect_clips");
  struct Refusal {
    Json arguments;
    const char* text;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {Json{{"workspaceId", ""}, {"clips", {{{"clipId", "a"}, {"name", "A"}}}}}, "Invalid clip expectations"},
           {Json{{"workspaceId", "w"}, {"clips", Json::array()}}, "Invalid clip expectations"},
           {Json{{"workspaceId", "w"}, {"preserveLayout", 1}, {"clips", {{{"clipId", "a"}, {"name", "A"}}}}},
            "Invalid clip expectations"},
           {Json{{"workspaceId", "w"}, {"clips", {{{"clipId", "a"}, {"name", "A"}}, {{"clipId", "a"}, {"name", "B"}}}}},
            "Supply unique clip IDs and valid names"},
           {Json{{"workspaceId", "w"}, {"clips", {{{"clipId", "a"}, {"parameters", 3}}}}},
            "parameters must be an array"},
           {Json{{"workspaceId", "w"}, {"clips", {{{"clipId", "a"}, {"parameters", Json::array()}}}}},
            "Declare a name or parameter value"},
           {Json{{"workspaceId", "w"},
                 {"clips", {{{"clipId", "a"}, {"parameters", {{{"parameterId", "p"}, {"value", "1"}}}}}}}},
            "Supply unique parameter IDs and finite values"},
       }) {
    // The validator returns no value for good arguments. The word "accepted" stands in for that,
    // so a case that is wrongly let through gives a readable failure.
    EXPECT_EQ(clips.validate(c.arguments).value_or("accepted"), c.text) << c.arguments.dump();
  }
  const AgentTool& translation = testing::toolNamed(r.binding.tools, "editor_expect_translation");
  EXPECT_EQ(translation.validate(Json{{"workspaceId", "w"}, {"sourceRoleId", "r"}, {"targetRoleId", "r"}}),
            "Supply distinct source and target tracks and a workspace");
}

TEST(EditorAcceptanceTest, AnUnsavedProjectGivesOneSaveStateIssuePerContract) {
  AcceptanceRun r;
  // With preserveLayout false, the contracts make no demand on the layout, which keeps this test
  // to the names and the save state.
  ASSERT_FALSE(r.call("editor_expect_clips",
                      Json{{"preserveLayout", false},
                           {"clips", {{{"clipId", "a"}, {"name", "A"}}, {{"clipId", "b"}, {"name", "B"}}}}})
                   .isError());
  r.f.setOpacity("c", 0.5);  // edited in the editor; its save waits for the debounce
  const ToolResult result = r.check();
  EXPECT_TRUE(result.isError());
  // One for each declared clip, even though both point to the same unsaved project and the edit
  // was made to a third clip.
  EXPECT_EQ(std::ranges::count(r.issueKinds(result), "saveState"), 2);
  const Json& issue = result.data()->at("issues")[0];
  // The actual state is copied from the issue itself, so this comparison fixes all other fields
  // without depending on which unsaved state it is. The last line of the test then rules out
  // "saved".
  EXPECT_EQ(issue, (Json{{"kind", "saveState"},
                         {"workspaceId", kAcceptanceSequence},
                         {"actual", issue["actual"]},
                         {"expected", "saved"},
                         {"action", "Use project_save, then recheck."}}));
  EXPECT_NE(issue["actual"], "saved");
}

// Caption listings of one role whose pages lie: the cursor stays, or the total is one too many.
std::vector<AgentTool> lyingCaptionTools(const std::vector<AgentTool>& tools, bool stuckCursor) {
  std::vector<AgentTool> changed;
  for (const AgentTool& tool : tools) {
    // The other tools pass through unchanged, so what fails later can come only from the altered
    // caption pages.
    if (tool.name() != "caption_list") {
      changed.push_back(tool);
      continue;
    }
    // Name, description, schema and validator are those of the real tool, so the wrapper can be
    // found and called in the same way and only its result differs.
    changed.emplace_back(
        tool.name(), tool.description(), *tool.inputSchema(),
        [tool, stuckCursor](velmor::agent::ToolCall call, velmor::agent::ToolContext context) {
          // The inner lambda is a coroutine and captures nothing on purpose. Captures would live
          // in the lambda object, a temporary that is gone when the task resumes, while parameters
          // are copied into the coroutine's own frame.
          return [](AgentTool inner, velmor::agent::ToolCall c, velmor::agent::ToolContext x,
                    bool stuck) -> async::Task<ToolResult> {
            auto listing = inner.execute(c, x);
            const ToolResult result = co_await listing;
            Json data = *result.data();
            // Only a listing of a single role carries a roleId, so a reply without one is passed
            // on as it is.
            if (data["data"].contains("roleId")) {
              if (stuck) {
                // Points back to the start, so a reader that follows the cursor would fetch the
                // same page for ever unless it notices that it gets no further.
                data["data"]["nextOffset"] = 0;
              } else {
                // For the two cues of the source track the total becomes 3, so the pages run out
                // after 2 and the reader has to see that one is missing.
                data["data"]["total"] = data["data"]["total"].get<std::int64_t>() + 1;
              }
            }
            co_return ToolResult(result.text(), result.isError(), std::move(data));
          }(tool, std::move(call), std::move(context), stuckCursor);
        },
        [tool](const Json& arguments) { return tool.validate(arguments); });
  }
  return changed;
}

// Two cues are enough to tell a full read from a short one: sourceCount has to be 2.
project::TimelineDocument twoCueDocument() {
  using timeline::RationalTime;
  return editor::testing::captionDocument(
      editor::testing::FixtureTrack{.cues = {{"c1", RationalTime(0, 1), RationalTime(2, 1), "Hello"},
                                             {"c2", RationalTime(2, 1), RationalTime(2, 1), "Bye"}}});
}

TEST(EditorAcceptanceTest, CaptionsThatCannotBeReadWholeNeverGrantAcceptance) {
  for (const bool stuck : {true, false}) {
    AcceptanceRun r(twoCueDocument());
    const ToolResult track = r.call("captionTrack_create", Json{{"name", "Deutsch"}, {"language", "de"}});
    ASSERT_FALSE(track.isError()) << track.text();
    const std::string target = track.data()->at("data").at("roleId").get<std::string>();
    // Registered with the real tools, so a good contract is in the history before the false pages
    // come in. Without it the check would have nothing to read and would pass.
    const ToolResult registered =
        r.call("editor_expect_translation", Json{{"sourceRoleId", "role"}, {"targetRoleId", target}});
    ASSERT_FALSE(registered.isError()) << registered.text();
    EXPECT_EQ(registered.data()->at("contracts")[0]["sourceCount"], 2);

    const std::vector<AgentTool> lying = lyingCaptionTools(r.binding.tools, stuck);
    const EditorAcceptance acceptance(lying);
    // A separate history keeps the failing declaration out of the run that is checked below.
    testing::RunHistory other({&r.f.executor});
    // EXPECT_THROW tests only the type, so the inner catch compares the message and throws again.
    // A stuck cursor and a wrong total have different messages, which shows that each is noticed
    // for its own reason.
    EXPECT_THROW(
        {
          try {
            (void)other.call(
                acceptance.tools(), "editor_expect_translation",
                Json{{"workspaceId", kAcceptanceSequence}, {"sourceRoleId", "role"}, {"targetRoleId", target}});
          } catch (const velmor::agent::AgentException& e) {
            EXPECT_STREQ(e.what(), stuck ? "Invalid cursor" : "Incomplete caption read");
            throw;
          }
        },
        velmor::agent::AgentException);

    // The check comes from the object over the false tools, but the history is the one with the
    // good contract. A read that fails has to end in a refusal, and here it is an error result,
    // not an exception as in the declaration.
    const ToolResult result = r.run.check(
        [&acceptance](auto snapshot, auto token) { return acceptance.check(std::move(snapshot), std::move(token)); });
    EXPECT_TRUE(result.isError());
    EXPECT_EQ(result.text(),
              "Current project evidence unavailable or changed during verification; query current state and retry. "
              "No acceptance granted.");
    // Taken from the end of the list, so issues found before the failed read do not disturb the
    // comparison.
    EXPECT_EQ(result.data()->at("issues").back(), (Json{{"kind", "unavailableEvidence"}}));
  }
}

TEST(EditorAcceptanceTest, ACleanRunIsAcceptedWithTheHashOfEachViewItRead) {
  AcceptanceRun r(twoCueDocument());
  const ToolResult track = r.call("captionTrack_create", Json{{"name", "Deutsch"}, {"language", "de"}});
  const std::string target = track.data()->at("data").at("roleId").get<std::string>();
  ASSERT_FALSE(r.call("editor_expect_translation", Json{{"sourceRoleId", "role"}, {"targetRoleId", target}}).isError());
  // Both source cues get a translation, since the contract was made over two. With one left out,
  // the run would not be clean.
  const ToolResult written = r.call(
      "caption_addTranslations",
      Json{{"roleId", target},
           {"cues",
            {{{"sourceCaptionId", "c1"}, {"text", "Hallo"}}, {{"sourceCaptionId", "c2"}, {"text", "Tschüss"}}}}});
  ASSERT_FALSE(written.isError()) << written.text();
  // The check also asks for a saved project, so leaving out this step would give a saveState
  // issue.
  ASSERT_FALSE(r.call("project_save", Json::object()).isError());

  const ToolResult result = r.check();
  EXPECT_FALSE(result.isError()) << velmor::agent::compactJson(*result.data());
  EXPECT_EQ(result.text(),
            "Declared deterministic outcomes verified from current project state; semantic quality is not certified.");
  const Json& data = *result.data();
  EXPECT_EQ(data["scope"], "declaredDeterministicOutcomes");
  EXPECT_EQ(data["semanticQuality"], "unverified");
  EXPECT_EQ(data["contracts"], 1);
  EXPECT_EQ(data["issues"], Json::array());
  // Queried after the check and with no edit in between, so it has to show the same version and
  // content as the view that the check read.
  const ToolResult view = r.call("timeline_query", Json::object());
  EXPECT_EQ(data["versions"], (Json{{kAcceptanceSequence, view.data()->at("version")}}));
  // The hash covers only the "data" part of the view, written as JSON by the project library. The
  // version is outside of it and is reported separately.
  EXPECT_EQ(data["artifactHashes"],
            (Json{{kAcceptanceSequence, project::sha256Hex(project::writeJson(view.data()->at("data")))}}));
}

TEST(EditorAcceptanceTest, ACancelledRunIsCancelledNotUnverified) {
  AcceptanceRun r;
  ASSERT_FALSE(r.call("editor_expect_clips", clipExpectation("a", Json{{"name", "Intro"}})).isError());
  r.run.token.cancel();
  // Cancelling has to come out as its own exception. If the check turned it into an error result,
  // it would look like evidence that could not be read, and the agent would be told to retry.
  EXPECT_THROW((void)r.check(), velmor::agent::AgentCancelled);
  EXPECT_THROW((void)r.call("editor_expect_clips", clipExpectation("b", Json{{"name", "Outro"}})),
               velmor::agent::AgentCancelled);
}

TEST(EditorAcceptanceTest, ARunWithoutDeclarationsOrGuardedWritesPasses) {
  AcceptanceRun r;
  // A query only reads, so it needs no declaration.
  ASSERT_FALSE(r.call("timeline_query", Json::object()).isError());
  const ToolResult result = r.check();
  EXPECT_FALSE(result.isError());
  EXPECT_EQ(result.data()->at("contracts"), 0);
  // Empty because versions are reported for the workspaces that contracts refer to. With no
  // contract none is read, even though the run queried one.
  EXPECT_EQ(result.data()->at("versions"), Json::object());
}

}  // namespace
}  // namespace velmor::integrations::agent
