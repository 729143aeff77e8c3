// The assistant end to end: the real Chat Completions adapter against a local server that calls
// "timeline_split", a tool that invokes a real editor tool dispatcher on a project folder, and a
// real session journal; in this process, and in a child process killed while the call runs.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <gtest/gtest.h>

#include "support/local_http_server.hpp"
#include "support/session_fixture.hpp"
#include <velmor_agent/session/session_manager.hpp>
#include <velmor_agent/storage/file_session_store.hpp>
#include <velmor_agent_http/qt_model_http_client.hpp>
#include <velmor_editor/session/operations.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_tools/command_decoder.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::agent::agent_editor_test {
namespace {

using namespace std::chrono_literals;
// The sequence that the command host edits and primaryLength reads, so both must use this one id.
const timeline::SequenceId kSequence("sequence-1");

// Built on first use and shared by each pump in the process. The arguments are static too, because
// QCoreApplication goes on referring to argc and argv for as long as it lives.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "velmor_agent_http_agent_editor_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Turns the executor and Qt's socket events until `done` holds.
bool pump(async::ManualExecutor& executor, const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  (void)application();
  // The limit is checked between rounds, after `done`, so a condition that already holds returns
  // true without turning anything.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Socket events go first, so work they queue on the executor runs in the same round. The call
    // does not wait for new events, so the loop polls; 5 ms caps the time spent on events before
    // the executor gets its turn.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    executor.runUntilIdle();
  }
  return true;
}

// Shared by invokeEditor and recoverEditor, so a recovered call gives the model the same form of
// result as one that ran through. A status other than succeeded counts as an error.
ToolResult toolResultOf(const editor::CommandResult& result) {
  return ToolResult(result.message(), result.status() != editor::CommandStatus::succeeded, result.toJson());
}

// The id under which the dispatcher records the call; an operation id of X gives ["agent","X"].
// Invoking and recovering must build the same string, also in different processes, or recovery
// would not find the split that was made.
std::string editorOperationId(const ToolContext& context) {
  return compactJson(Json::array({"agent", context.operationId}));
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended.
async::Task<ToolResult> invokeEditor(std::shared_ptr<tools::EditorToolDispatcher> dispatcher, ToolCall call,
                                     ToolContext context, std::string reachedMarker) {
  auto invoking =
      dispatcher->invoke("timeline.split", *call.arguments(),
                         editor::CommandContext{.operationId = editorOperationId(context), .fingerprint = {}});
  const editor::CommandResult result = co_await invoking;
  // Empty except in the child process. The temporary stream is closed at the end of its statement,
  // so the marker is written out before the wait begins.
  if (!reachedMarker.empty()) {
    // The child reports the committed split and waits to be killed before the result is saved.
    std::ofstream(reachedMarker) << "split\n";
    // Nothing completes this, so the coroutine stays suspended and the result never gets back to
    // the session. That leaves the call recorded as started, the state the recovery test needs.
    const async::Completer<> never;
    co_await never.future();
  }
  co_return toolResultOf(result);
}

// Asks the dispatcher what became of the operation instead of invoking it again. The id is the one
// invokeEditor used, so a split committed by a killed process is found and its result handed on.
async::Task<ToolRecovery> recoverEditor(std::shared_ptr<tools::EditorToolDispatcher> dispatcher, ToolCall call,
                                        ToolContext context) {
  auto recovering = dispatcher->recoverInvocation(*call.arguments(), "timeline.split", editorOperationId(context));
  const tools::OperationReceipt receipt = co_await recovering;
  // The stored result is read only for a completed operation; a state that is neither completed
  // nor running is reported as not started.
  switch (receipt.state) {
    case tools::OperationState::completed:
      co_return ToolRecovery{RecoveryStatus::completed, toolResultOf(*receipt.result)};
    case tools::OperationState::running:
      co_return ToolRecovery{RecoveryStatus::running, {}};
    default:
      co_return ToolRecovery{RecoveryStatus::notStarted, {}};
  }
}

// Joins the two names of the operation: the model calls timeline_split, the dispatcher knows
// timeline.split. The marker goes to the invoking callback alone, so recovery does not stop to
// wait.
AgentTool splitTool(std::shared_ptr<tools::EditorToolDispatcher> dispatcher, std::string reachedMarker = {}) {
  return AgentTool(
      "timeline_split", "Split a clip", Json{{"type", "object"}},
      [dispatcher, reachedMarker](ToolCall call, ToolContext context) {
        // The lambda is a plain function that starts a coroutine. The captures are copied into the
        // coroutine's parameters, so the running call does not depend on the lambda object.
        return invokeEditor(dispatcher, std::move(call), std::move(context), reachedMarker);
      },
      [](const Json&) { return std::nullopt; },
      [dispatcher](ToolCall call, ToolContext context) {
        return recoverEditor(dispatcher, std::move(call), std::move(context));
      });
}

// Appends the closing [DONE] itself, so callers pass only the JSON payloads.
testing::ServerScript chatEvents(std::initializer_list<std::string> payloads) {
  testing::ServerScript script;
  for (const std::string& payload : payloads) script.body.push_back({"data: " + payload + "\n\n", 0ms});
  script.body.push_back({"data: [DONE]\n\n", 0ms});
  return script;
}

// One script per request, in order: the first asks for the split at 1/1, the second closes the
// turn with text. In the recovery test the child uses up the first and the resumed run gets the
// second.
std::vector<testing::ServerScript> splitThenAnswer() {
  return {
      chatEvents(
          {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call-1","type":"function","function":{"name":"timeline_split","arguments":""}}]}}]})",
           R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"clipId\":\"a\",\"at\":{\"numerator\":\"1\",\"denominator\":1}}"}}]},"finish_reason":"tool_calls"}]})"}),
      chatEvents({R"({"choices":[{"index":0,"delta":{"content":"Split."},"finish_reason":"stop"}]})"}),
  };
}

// Read from the project's current timeline. Both tests expect 3 after a single split, whether the
// project stayed open or was reopened.
std::int64_t primaryLength(editor::testing::SessionFixture& f) {
  const timeline::TimelineQuery& q = f.saveSession->timeline(kSequence).current()->sharedQuery();
  return q.storylineLength(q.version().roots().primaryStoryline);
}

// The assistant's side of the world, over a fixture's project.
struct Assistant {
  // The command host is built on *f.session, so the fixture must have an open session by now and
  // has to outlive the assistant.
  Assistant(editor::testing::SessionFixture& f, const std::string& baseUrl, const std::filesystem::path& sessions,
            std::string reachedMarker = {})
      : dispatcher(std::make_shared<tools::EditorToolDispatcher>(
            std::make_shared<editor::EditorSessionCommandHost>(*f.session, kSequence, tools::decodeEditorCommand))),
        store(f.executor, sessions),
        adapter("k", baseUrl + "/v1", "m", ModelTransportSettings{qtModelHttpClientFactory(), 60s, 8'388'608}),
        manager({}, builder, adapter, store, {splitTool(dispatcher, std::move(reachedMarker))}) {}

  // The order of these members matters: they are built from top to bottom, and the manager takes
  // the builder, adapter, store and a tool made from the dispatcher, so it has to come last. It is
  // also destroyed first.
  std::shared_ptr<tools::EditorToolDispatcher> dispatcher;
  FileSessionStore store;
  HarnessContextBuilder builder;
  OpenAiChatAdapter adapter;
  SessionManager manager;
};

TEST(AgentEditorEndToEnd, SplitsTheClipOnceAndCompletes) {
  editor::testing::SessionFixture f;
  testing::LocalHttpServer server(splitThenAnswer());
  Assistant assistant(f, server.baseUrl(), f.folder / "sessions");
  (void)f.run(assistant.manager.create("s1", "You edit video."));
  auto prompting = assistant.manager.prompt("s1", "Split clip a at one second", "You edit video.");
  ASSERT_TRUE(pump(f.executor, [&] { return prompting.done(); }));
  const std::shared_ptr<AgentRun> run = prompting.result();
  // The prompt being done only yields the run, which goes on by itself; the snapshot is worth
  // checking once the run has settled.
  ASSERT_TRUE(pump(f.executor, [&] { return run->isSettled(); }));
  const SessionSnapshot final = run->snapshot();
  EXPECT_EQ(final.status(), RunStatus::completed) << final.error().value_or("");
  EXPECT_EQ(primaryLength(f), 3);
  ASSERT_EQ(final.history().size(), 4u);
  // The tool result is at index 2 and the closing answer at 3, after the prompt and the model's
  // call.
  const ToolResult result = ToolResult::fromJson(Json::parse(final.history()[2].text()));
  EXPECT_FALSE(result.isError()) << result.text();
  EXPECT_EQ(final.history()[3].text(), "Split.");
  // The dispatcher journaled the call under the agent's operation id.
  const std::string operationId = final.history()[2].resultId().value_or("");
  EXPECT_EQ(assistant.dispatcher->lookup(compactJson(Json::array({"agent", operationId}))).state,
            tools::OperationState::completed);
  const std::vector<testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request has to carry the tool's result back to the model.
  EXPECT_NE(requests[1].body.find(R"("role":"tool")"), std::string::npos);
  f.run(assistant.dispatcher->dispose());
}

// The child: the same run on the parent's project folder, reporting through a marker file once the
// split is committed, and then waiting to be killed.
TEST(AgentEditorChild, Run) {
  // An ordinary run of the test program sets none of these, so the test skips itself.
  const char* project = std::getenv("VELMOR_AGENT_E2E_PROJECT");
  const char* base = std::getenv("VELMOR_AGENT_E2E_URL");
  const char* marker = std::getenv("VELMOR_AGENT_E2E_MARKER");
  if (project == nullptr || base == nullptr || marker == nullptr)
    GTEST_SKIP() << "only as a child of the end-to-end test";
  editor::testing::SessionFixture f;
  // The fixture starts with a project of its own. Its sessions and then its file are let go before
  // the parent's project takes their place.
  f.session->dispose();
  f.session.reset();
  f.saveSession.reset();
  f.await(f.project->close());
  // This process is killed: its own folder goes now, not at the fixture's end.
  std::filesystem::remove_all(f.folder.path());
  f.project = f.run(project::ProjectFile::open(f.executor, std::filesystem::path(project) / "p.velmor"));
  f.open();
  // The session folder and the id "s1" are those the parent reads after the kill; the marker makes
  // the tool stop once the split is committed.
  Assistant assistant(f, base, std::filesystem::path(project) / "sessions", marker);
  (void)f.run(assistant.manager.create("s1", "You edit video."));
  auto prompting = assistant.manager.prompt("s1", "Split clip a at one second", "You edit video.");
  // The condition never holds, so the child keeps turning until it is killed; the limit ends it if
  // no kill comes.
  pump(f.executor, [] { return false; }, 60s);
}

TEST(AgentEditorEndToEnd, AKilledRunIsSettledByRecoveryWithoutASecondSplit) {
  editor::testing::SessionFixture f;
  testing::LocalHttpServer server(splitThenAnswer());
  const std::filesystem::path project = f.folder.path();
  const std::filesystem::path marker = project / "split-marker";
  // The child owns the project while it runs.
  f.session->dispose();
  f.session.reset();
  f.saveSession.reset();
  f.await(f.project->close());

  // The link names the running test program on Linux, so the child executes this same binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("VELMOR_AGENT_E2E_PROJECT", project.c_str(), 1);
    ::setenv("VELMOR_AGENT_E2E_URL", server.baseUrl().c_str(), 1);
    ::setenv("VELMOR_AGENT_E2E_MARKER", marker.c_str(), 1);
    // Keeps the child's test report out of the parent's standard output.
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    // Must match the name of the child's test. Otherwise the child would run nothing, and the
    // parent would wait out its 60 seconds for a marker that never comes.
    const std::string filter = "--gtest_filter=AgentEditorChild.Run";
    ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The parent only sleeps here and turns no events, so the server has to answer the child on its
  // own.
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone, along with its hold on the project files, before
  // the project is opened again.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked after the kill and the wait, so a failure here leaves no child behind.
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the child never split the clip";
  std::filesystem::remove(marker);

  f.project = f.run(project::ProjectFile::open(f.executor, project / "p.velmor"));
  f.open();
  // The child's split is already in the project before anything is resumed.
  EXPECT_EQ(primaryLength(f), 3);
  Assistant assistant(f, server.baseUrl(), project / "sessions");
  const std::optional<SessionSnapshot> interrupted = f.run(assistant.store.read("s1"));
  ASSERT_TRUE(interrupted);
  // The session knows that the call began but not how it ended; only the dispatcher's record can
  // tell that the split was made.
  ASSERT_EQ(interrupted->pending().size(), 1u);
  EXPECT_EQ(interrupted->pending()[0].status, CallStatus::started);

  auto resuming = assistant.manager.resume("s1", interrupted->turns() + 80);
  ASSERT_TRUE(pump(f.executor, [&] { return resuming.done(); }));
  const std::shared_ptr<AgentRun> run = resuming.result();
  ASSERT_TRUE(pump(f.executor, [&] { return run->isSettled(); }));
  const SessionSnapshot final = run->snapshot();
  EXPECT_EQ(final.status(), RunStatus::completed) << final.error().value_or("");
  // Still 3 after resuming: the call was settled from the record, not run again.
  EXPECT_EQ(primaryLength(f), 3);
  const ToolResult result = ToolResult::fromJson(Json::parse(final.history()[2].text()));
  EXPECT_FALSE(result.isError()) << result.text();
  // Counts both processes: the child's request for the call and the resumed run's request for the
  // answer. The model was not asked for the call a second time.
  EXPECT_EQ(server.requests().size(), 2u);
  f.run(assistant.dispatcher->dispose());
}

}  // namespace
}  // namespace velmor::agent::agent_editor_test
