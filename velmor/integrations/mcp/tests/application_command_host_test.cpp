// The "application" workspace's host through its dispatcher, over the test workspace on a real
// project folder; and the failure adapter over the hosts' real refusals.
#include <velmor/integrations/mcp/application_command_host.hpp>

#include <fixture/settings_test_support.hpp>
#include <gtest/gtest.h>

#include "workspace_fixture.hpp"
#include <velmor/errors/app_failure_adapter.hpp>
#include <velmor/integrations/mcp/editor_tools.hpp>
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/settings/setting_notifiers.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::integrations::mcp {
namespace {

// Member order matters here: the project uses the loop, the workspace uses the project, and the
// dispatcher's host uses the workspace and the container. Destruction runs the other way round, so
// each member outlives those that refer to it.
struct HostFixture {
  testing::ToolLoop loop;
  testing::ProjectFixture project{loop};
  testing::TestWorkspace workspace{project};
  persistence::testing::SettingsTemporaryFolder settingsFolder;
  // Settings go to a real database in a temporary folder instead of the user's own. The dispose
  // callback closes the file when the container lets go of the provider.
  providers::ProviderContainer container{
      loop.executor, {persistence::appDatabaseProvider.overrideWith([this](providers::Ref& ref) {
        auto database = std::make_shared<persistence::AppDatabase>(
            ref.container().executor(), persistence::appDatabaseFileOpener(settingsFolder.path() / "Velmor"));
        ref.onDispose([database] { database->closeNow(); });
        return database;
      })}};
  int refreshes = 0;
  // The workspace is a plain member, so its shared pointer gets a deleter that does nothing; the
  // default one would delete an object the fixture owns. The refresh callback just counts, which
  // lets a test see whether a command awaited it.
  std::shared_ptr<tools::EditorToolDispatcher> dispatcher =
      std::make_shared<tools::EditorToolDispatcher>(std::make_shared<ApplicationCommandHost>(
          std::make_shared<WorkspaceCommandDependencies>(
              std::shared_ptr<ApplicationWorkspace>(&workspace, [](ApplicationWorkspace*) {}), container),
          [this]() -> async::Task<void> {
            ++refreshes;
            co_return;
          }));
  int calls = 0;

  // Gives every call a fresh operation ID (op-1, op-2 and so on) and runs the loop until the
  // dispatcher answers. The cancelled flag is fixed for the whole call, so true means cancelled
  // before the command starts.
  editor::CommandResult call(const std::string& tool, project::Json arguments = project::Json::object(),
                             bool cancelled = false) {
    editor::CommandContext context{"op-" + std::to_string(++calls), "", [cancelled] { return cancelled; }};
    return loop.run(dispatcher->invoke(tool, std::move(arguments), std::move(context)));
  }
};

// Runs one request for each kind of refusal and then checks that the workspace recorded no call at
// all, so a refusal that came after a change had begun would fail here.
TEST(ApplicationCommandHostTest, RefusalsComeBeforeAnyChange) {
  HostFixture f;
  f.workspace.show(f.workspace.openState("t"));
  ApplicationProjectState busy = f.workspace.openState("t");
  busy.projectBusy = true;
  const std::string otherProject = (f.project.directory().parent_path() / "Elsewhere.velmor").string();
  std::filesystem::create_directories(otherProject);
  // Each row is built to meet a single obstacle. The mismatch row, for example, uses the real
  // folder of project p together with the ID "other", so the path itself is readable and only the
  // ID can be refused. The blank names show that whitespace alone counts as empty.
  const struct {
    const char* tool;
    project::Json arguments;
    bool busy;
    bool cancelled;
    const char* code;
    const char* message;
  } cases[] = {
      {"project.query", project::Json::object(), false, true, "cancelled", "Cancelled before execution"},
      {"timeline.create",
       {{"projectId", "p"}, {"name", "x"}},
       true,
       false,
       "workspaceBusy",
       "Another workspace operation is running"},
      {"timeline.create",
       {{"projectId", "p"}, {"name", "   "}},
       false,
       false,
       "invalidArguments",
       "Timeline name is empty"},
      {"timeline.create",
       {{"projectId", "q"}, {"name", "x"}},
       false,
       false,
       "missingProject",
       "Open the addressed project first"},
      {"project.create", {{"name", " "}}, false, false, "invalidArguments", "Use a nonempty project name"},
      {"project.open",
       {{"path", "relative/Demo.velmor"}},
       false,
       false,
       "invalidArguments",
       "Use an absolute project path"},
      {"project.open",
       {{"path", "/nowhere/at/all.velmor"}},
       false,
       false,
       "missingProject",
       "Project path is not readable"},
      {"project.open",
       {{"path", f.project.directory().string()}, {"projectId", "other"}},
       false,
       false,
       "projectIdMismatch",
       "This path belongs to project p. Use project.query to read the current project."},
      {"timeline.open",
       {{"projectId", "p"}, {"timelineId", "gone"}},
       false,
       false,
       "missingTimeline",
       "Timeline does not exist"},
      {"sequence.select",
       {{"projectId", "p"}, {"timelineId", "u"}, {"sequenceId", "main"}},
       false,
       false,
       "missingTimeline",
       "Open the addressed timeline first"},
      {"sequence.select",
       {{"projectId", "p"}, {"timelineId", "t"}, {"sequenceId", "z"}},
       false,
       false,
       "missingSequence",
       "Sequence does not exist"},
      {"sourcePreview.open",
       {{"projectId", "p"}, {"timelineId", "t"}, {"mediaId", "m"}},
       false,
       false,
       "missingMedia",
       "Media is not in the current project"},
  };
  for (const auto& c : cases) {
    // The state is set again for every row, so the busy state of one row does not carry over into
    // the next.
    f.workspace.show(c.busy ? busy : f.workspace.openState("t"));
    const editor::CommandResult result = f.call(c.tool, c.arguments, c.cancelled);
    EXPECT_EQ(result.status(), editor::CommandStatus::rejected) << c.tool << " " << c.message;
    EXPECT_EQ(result.code().value_or(""), std::string(c.code)) << c.tool << " " << c.message;
    EXPECT_EQ(result.message(), c.message) << c.tool;
  }
  // The streamed front() is evaluated only when the expectation fails, and then the list has at
  // least one element.
  EXPECT_TRUE(f.workspace.calls.empty()) << f.workspace.calls.front();

  // The tool decoder asks for a medium first; the host refuses the command without one itself.
  ApplicationCommandHost host(
      std::make_shared<WorkspaceCommandDependencies>(
          std::shared_ptr<ApplicationWorkspace>(&f.workspace, [](ApplicationWorkspace*) {}), f.container),
      []() -> async::Task<void> { co_return; });
  // Built by hand because a call through the dispatcher would stop in the decoder. The nullopt is
  // the missing medium; the seek time of 1/1 is a valid one, so it is not what gets refused.
  const auto seek = std::make_shared<editor::SourcePreviewCommand>("p", "t", editor::SourcePreviewAction::seek,
                                                                   std::nullopt, editor::CommandTime(1, 1));
  // Calling the host directly lets its refusal surface as an exception, whereas calls through the
  // dispatcher in this test come back as a rejected result.
  try {
    (void)f.loop.run(host.execute(seek, {"direct", "", {}}));
    ADD_FAILURE() << "a seek without a medium ran";
  } catch (const editor::CommandRejected& e) {
    EXPECT_EQ(e.message(), "Source media ID is required");
  }

  // Taken before the busy state is shown, so this result describes the idle project while the next
  // query describes the busy one. Together they show that being busy blocks timeline.create but
  // not a read.
  const editor::CommandResult query = f.call("project.query");
  f.workspace.show(busy);
  EXPECT_EQ(f.call("project.query").data().at("busy"), true) << "reads answer while busy";
  EXPECT_EQ(query.data().at("active").at("projectId"), "p");
}

// Asking about the preview with nothing loaded is a success, not a refusal. The JSON is compared
// as text, which also fixes the form of a time: the numerator is a string and the denominator a
// number.
TEST(ApplicationCommandHostTest, TheSourceQueryWithoutASourceIsAllZero) {
  HostFixture f;
  f.workspace.show(f.workspace.openState("t"));
  const editor::CommandResult result = f.call("sourcePreview.query", {{"projectId", "p"}, {"timelineId", "t"}});
  ASSERT_EQ(result.status(), editor::CommandStatus::succeeded) << result.message();
  EXPECT_EQ(result.message(), "Workspace state");
  EXPECT_EQ(project::writeJson(result.data()),
            R"({"mediaId":null,"available":false,"ready":false,"playing":false,"failed":false,)"
            R"("position":{"numerator":"0","denominator":1411200000},)"
            R"("duration":{"numerator":"0","denominator":1411200000}})");
}

TEST(ApplicationCommandHostTest, OpeningAndCreatingAwaitTheRefreshAndAnswerTheNewState) {
  HostFixture f;
  // Starts with the project open but no timeline, so the sequences in the answer can only come
  // from the state after the open.
  f.workspace.show(f.workspace.openState(std::nullopt));
  const editor::CommandResult opened = f.call("timeline.open", {{"projectId", "p"}, {"timelineId", "t"}});
  ASSERT_EQ(opened.status(), editor::CommandStatus::succeeded) << opened.message();
  // The count is read as soon as the call returns, so it shows that the refresh had already run
  // before the answer was given.
  EXPECT_EQ(f.refreshes, 1);
  EXPECT_EQ(project::writeJson(opened.data().at("sequences")),
            R"([{"sequenceId":"main","name":null},{"sequenceId":"b","name":null}])");

  // Supplies the state that follows the creation: v is added to the list while t stays the open
  // timeline. The answer therefore has to find the new timeline in the list, and it reports v as
  // created next to t as active.
  f.workspace.afterCreate = [&] {
    ApplicationProjectState state = f.workspace.openState("t");
    state.timelines.push_back({"v", "Cut", 1, false});
    return state;
  };
  const editor::CommandResult created = f.call("timeline.create", {{"projectId", "p"}, {"name", "Cut"}});
  ASSERT_EQ(created.status(), editor::CommandStatus::succeeded) << created.message();
  EXPECT_EQ(project::writeJson(created.data()),
            R"({"projectId":"p","timelineId":"v","name":"Cut","activeTimelineId":"t"})");

  // The session is read afterwards as well, because a success status alone would not show that the
  // active sequence moved from main to b.
  const editor::CommandResult selected =
      f.call("sequence.select", {{"projectId", "p"}, {"timelineId", "t"}, {"sequenceId", "b"}});
  ASSERT_EQ(selected.status(), editor::CommandStatus::succeeded) << selected.message();
  EXPECT_EQ(f.workspace.session("t")->activeSequenceId(), timeline::SequenceId("b"));

  // With answer off, the workspace does not confirm the open and gives no reason for refusing it.
  // The host then reports unknown instead of rejected, since the project may or may not have been
  // opened.
  f.workspace.answer = false;
  const editor::CommandResult unknown = f.call("project.open", {{"path", f.project.directory().string()}});
  EXPECT_EQ(unknown.status(), editor::CommandStatus::unknown) << "nothing refused it: the outcome is not known";
  EXPECT_EQ(unknown.code(), "outcomeUnknown");
}

// The language is changed before the command, and the recorded call shows the title that reached
// the workspace: the project name, a bar, then the localized timeline name.
TEST(ApplicationCommandHostTest, ANewProjectsFirstTimelineIsNamedInTheInterfaceLanguage) {
  HostFixture f;
  f.workspace.show(ApplicationProjectState{});
  f.loop.run(
      f.container.notifier(settings::languageSettingsProvider).setLanguage(settings::AppLanguage::simplifiedChinese));
  // The creation is made to fail so that one call checks both the arguments passed on and the
  // failure reported back. Unlike the unconfirmed project.open in the test above, this failure has
  // a text, and so it gets a definite code.
  f.workspace.answer = false;
  const editor::CommandResult failed = f.call("project.create", {{"name", "Film"}});
  EXPECT_EQ(f.workspace.calls, (std::vector<std::string>{"createProject Film|时间线 1"}));
  EXPECT_EQ(failed.code(), "projectCreationFailed");
  EXPECT_EQ(failed.message(), "Name is not allowed") << "the workspace's failure text, verbatim";
}

// The user's sentence for each refusal comes from the failure adapter's table.
TEST(ApplicationCommandHostTest, TheFailureAdapterMapsTheHostsRealRefusals) {
  HostFixture f;
  f.workspace.show(f.workspace.openState("t"));
  auto session = f.project.openSession("t");
  // The selection refusal below comes from a sequence dispatcher, not from the application host,
  // so this test needs a real session and a holder of its own.
  auto sequence = editorToolsFor(session, timeline::SequenceId("main"));
  // Rebuilds the exception from a result's code and message, since the adapter takes errors rather
  // than results. It dereferences the code, so it may be used only after the loop has asserted
  // that there is one.
  const auto refusal = [&](const editor::CommandResult& result) {
    return editor::CommandRejected(*result.code(), result.message());
  };
  editor::CommandContext context{"s1", "", {}};
  // All the commands run while this array is being built, in the order written, because braced
  // initializers are evaluated left to right. The loop below only maps the stored results.
  // Different refusals may share a sentence: a blank name and a cancelled query both map to
  // operationFailed.
  const struct {
    editor::CommandResult result;
    errors::AppErrorCode code;
  } cases[] = {
      {f.call("timeline.create", {{"projectId", "q"}, {"name", "x"}}), errors::AppErrorCode::openProjectFirst},
      {f.call("sequence.select", {{"projectId", "p"}, {"timelineId", "u"}, {"sequenceId", "main"}}),
       errors::AppErrorCode::openTimelineFailed},
      {f.call("sourcePreview.open", {{"projectId", "p"}, {"timelineId", "t"}, {"mediaId", "m"}}),
       errors::AppErrorCode::mediaNoLongerExists},
      {f.call("project.open", {{"path", f.project.directory().string()}, {"projectId", "other"}}),
       errors::AppErrorCode::projectMismatch},
      {f.call("timeline.create", {{"projectId", "p"}, {"name", " "}}), errors::AppErrorCode::operationFailed},
      {f.call("project.query", project::Json::object(), true), errors::AppErrorCode::operationFailed},
      {f.loop.run(sequence->invoke("selection.set", {{"clipIds", {"gone"}}}, context)),
       errors::AppErrorCode::timelineChanged},
      {f.call("sequence.select", {{"projectId", "p"}, {"timelineId", "t"}, {"sequenceId", "z"}}),
       errors::AppErrorCode::diagnostic},
  };
  for (const auto& c : cases) {
    // Fatal on purpose: a command that succeeded carries no refusal code, and the next line would
    // dereference an empty optional.
    ASSERT_TRUE(c.result.code()) << c.result.message();
    const errors::AppFailure failure = errors::appFailureFromError(refusal(c.result));
    EXPECT_EQ(failure.code(), c.code) << *c.result.code();
    // The original message is kept as the detail, so mapping to a general code does not lose the
    // specific reason. A refusal has no HTTP status.
    EXPECT_EQ(failure.detail(), c.result.message()) << *c.result.code();
    EXPECT_EQ(failure.httpStatus(), std::nullopt);
  }
  // An error that already wraps an AppFailure comes back unchanged, including its 503 status,
  // instead of being mapped a second time.
  const errors::AppFailure passed(errors::AppErrorCode::resourceDownloadHttpFailed, "refused", 503);
  EXPECT_EQ(errors::appFailureFromError(errors::AppException(passed)), passed);
  // Gives back the holder taken above while the session and the loop still exist.
  f.loop.run(releaseEditorTools(*session, sequence));
}

}  // namespace
}  // namespace velmor::integrations::mcp
