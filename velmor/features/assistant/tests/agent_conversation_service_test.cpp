// A conversation's turns over the real agent runtime: the provider's protocol answered by a local
// server, the tools of a real editing session, the conversation tree and its session journal on
// disk. The records' pure parts (titles, durations, what a snapshot shows) are tables beside them.
#include <velmor/features/assistant/agent_conversation_service.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "support/conversation_test_support.hpp"
#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/errors/app_failure.hpp>
#include <velmor/features/assistant/agent_message_codec.hpp>
#include <velmor_agent/storage/file_session_store.hpp>

namespace velmor::features::assistant {
namespace {

using namespace std::chrono_literals;
using testing::ConversationWorld;
using testing::Protocol;
namespace va = velmor::agent;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// What one turn's callbacks and change events saw.
struct TurnLog {
  // The pieces as onText delivers them, one entry per call, in contrast to the growing text in
  // partials.
  std::vector<std::string> texts;
  // The accumulated reply at each change, with repeats and the empty value left out: "Hel", then
  // "Hello".
  std::vector<std::string> partials;
  std::vector<AgentChatActivity> activities;
  std::vector<ConversationMetadata> published;
  // Empty until onPrepared has run, so a test can tell a turn that was never prepared from one
  // that was.
  std::optional<AgentConversationPreparation> prepared;
  std::optional<bool> pendingWhenPrepared;
  // Keeps the listener alive. The listener and the callbacks hold a pointer to this log, so the
  // log has to outlive the turn.
  async::StreamSubscription<std::monostate> changes;

  // Subscribes as a side effect, so it must be called before the turn starts; called as an
  // argument of send, as the tests do, it is.
  AgentConversationService::SendCallbacks callbacks(const std::shared_ptr<AgentConversationService>& service) {
    changes = service->changes().listen([this, service](const std::monostate&) {
      // The event carries no data, so the service is read when it fires. Equal neighbours are
      // folded: an entry means the activity changed, not that an event came.
      if (activities.empty() || activities.back() != service->activity()) activities.push_back(service->activity());
      if (!service->partialResponse().empty() && (partials.empty() || partials.back() != service->partialResponse())) {
        partials.push_back(service->partialResponse());
      }
    });
    return {.onConversation = [this](const ConversationMetadata& m) { published.push_back(m); },
            .onPrepared =
                [this, service](const AgentConversationPreparation& p) {
                  prepared = p;
                  // Read inside the callback, because the record stops being pending later in the
                  // turn.
                  pendingWhenPrepared = service->conversation() && service->conversation()->pending;
                },
            .onText = [this](const std::string& text) { texts.push_back(text); }};
  }
};

AgentConversationFailure failureOf(const std::exception_ptr& error) {
  try {
    // Needs a real exception: rethrowing a null pointer is undefined. Any other exception type
    // leaves this function and fails the test that called it.
    std::rethrow_exception(error);
  } catch (const AgentConversationException& e) {
    return e.failure();
  }
}

// The same turn runs against a fresh world for each protocol and every expectation is shared, so a
// difference between the protocols shows as a failure under the traced name.
TEST(AgentConversationServiceTurn, StreamsOneTurnInEachProtocolAndKeepsTheConversation) {
  for (const Protocol protocol : {Protocol::chat, Protocol::responses, Protocol::messages}) {
    SCOPED_TRACE(testing::apiTypeName(protocol));
    ConversationWorld w({testing::textReply(protocol, {"Hel", "lo"})}, protocol);
    const auto service = w.service();
    TurnLog log;
    const AgentConversationOutcome outcome = w.finish(service->send("Make it shorter", log.callbacks(service), "t1"));

    EXPECT_EQ(outcome.response, "Hello");
    EXPECT_TRUE(outcome.completed);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Hel", "lo"}));
    // The partial text grows during the turn and is cleared at its end; TurnLog skips that empty
    // value, and the next check covers it.
    EXPECT_EQ(log.partials, (std::vector<std::string>{"Hel", "Hello"}));
    EXPECT_TRUE(service->partialResponse().empty());
    EXPECT_FALSE(service->busy());
    ASSERT_TRUE(log.prepared);
    EXPECT_TRUE(log.prepared->sessionChanged) << "a draft's session is new";
    EXPECT_EQ(log.pendingWhenPrepared, true) << "written as pending before the run";
    // The conversation is written as pending first and announced once, after the pending mark is
    // gone. A listener therefore never receives an unpublished record here.
    ASSERT_EQ(log.published.size(), 1u);
    EXPECT_FALSE(log.published[0].pending);
    EXPECT_EQ(w.aliases, std::vector<std::string>{log.published[0].id}) << "filed under the conversation";

    ASSERT_TRUE(outcome.conversation);
    const ConversationMetadata& updated = *outcome.conversation;
    EXPECT_EQ(updated.title, "Make it shorter");
    EXPECT_EQ(updated.providerId + "/" + updated.modelId, "prov/m1");
    // A new conversation has one reply, so its list holds exactly the duration that the outcome
    // reports.
    EXPECT_EQ(updated.responseDurationsMs, std::vector<std::optional<std::int64_t>>{outcome.elapsedMs});
    EXPECT_TRUE(outcome.elapsedMs.has_value());
    EXPECT_EQ(w.finish(w.repository->read("p1", updated.id)), updated) << "the metadata on disk";
    EXPECT_EQ(w.bindings, 1);
    EXPECT_EQ(w.releases, 1) << "the binding goes back at the end of the turn";

    const std::vector<std::string> reports = w.reportFiles();
    ASSERT_EQ(reports.size(), 1u);
    // The name is "request-", sixteen digits and a 36-character id, which makes it unique per
    // turn.
    EXPECT_TRUE(std::regex_match(reports[0], std::regex(R"(request-\d{16}-[0-9a-f-]{36}\.json)"))) << reports[0];
    const Json report = Json::parse(std::ifstream(w.repository->root() / "diagnostics" / reports[0]));
    EXPECT_EQ(report["outcome"], "completed");
    ASSERT_EQ(w.eventMessages("requestFinished").size(), 1u);
    const Json context = Json::parse(w.eventMessages("requestFinished")[0]);
    EXPECT_EQ(context["requestId"].get<std::string>().size(), 36u) << "the turn's diagnostic context";
    EXPECT_EQ(context["projectId"], "p1");
    EXPECT_EQ(context["timelineId"], "t1");
    EXPECT_EQ(context["outcome"], "completed");

    // The same service answers the stored conversation's history.
    const std::optional<AgentConversationHistory> history = w.finish(service->restore());
    ASSERT_TRUE(history);
    ASSERT_EQ(history->messages.size(), 2u);
    // The restored reply carries its duration again, matched to it by its position among the
    // replies.
    EXPECT_EQ(history->messages[1], (AgentConversationMessage{"Hello", false, outcome.elapsedMs}));
  }
}

TEST(AgentConversationServiceTurn, TheTurnsRequestReportReachesTheApplicationDiagnostics) {
  ConversationWorld w({testing::textReply(Protocol::chat, {"Done"})});
  diagnostics::AppDiagnosticsOptions options;
  // Both folders lie inside the fixture's own folder, so nothing is written to the user's real
  // support folder.
  options.applicationSupportFolder = [&w] { return w.f.folder.path() / "Support"; };
  options.temporaryFolder = w.f.folder.path() / "tmp";
  // This sets up a process-wide instance. The turn's report reaches it without the service being
  // handed anything.
  const auto application = diagnostics::AppDiagnostics::initialize(w.f.executor, options);
  const auto service = w.service();
  TurnLog log;
  const AgentConversationOutcome outcome = w.finish(service->send("Make it shorter", log.callbacks(service), "t1"));
  ASSERT_TRUE(outcome.completed);
  // The report is written beside its place, then renamed there.
  const fs::path requests = application->store().folder() / "requests";
  std::vector<fs::path> files;
  // Scans again at each call and starts from an empty list, so repeated polling adds no
  // duplicates. The folder may not exist yet, and the extension filter skips a report that still
  // has its temporary name.
  const auto stored = [&] {
    files.clear();
    if (!fs::exists(requests)) return false;
    for (const auto& entry : fs::directory_iterator(requests)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    return !files.empty();
  };
  ASSERT_TRUE(w.pump(stored)) << "no request report stored";
  // Resets the global instance before the assertions that could leave the test early, so later
  // tests do not report into this folder. The local handle is still used below.
  diagnostics::AppDiagnostics::resetInstance();

  ASSERT_EQ(files.size(), 1u);
  const Json report = Json::parse(std::ifstream(files[0]));
  const Json context = Json::parse(w.eventMessages("requestFinished").at(0));
  // The report file and the diagnostic event are written separately; the shared request id is what
  // ties them to one turn.
  EXPECT_EQ(report["requestId"], context["requestId"]) << "filed under the turn's request id";
  EXPECT_EQ(report["sessionId"], application->runId());
  EXPECT_EQ(report["outcome"], "completed");
  EXPECT_TRUE(files[0].filename().string().ends_with("-" + report["requestId"].get<std::string>() + ".json"))
      << files[0];
}

TEST(AgentConversationServiceTurn, AToolCallReachesTheSessionAndItsResultTheNextRequest) {
  // Three replies make three requests: the two tool calls each lead to a further request that
  // carries the result, and the third reply ends the turn.
  ConversationWorld w(
      {testing::toolCallReply(Protocol::chat, "call-1", "timeline_query", Json{{"workspaceId", "sequence:sequence-1"}}),
       testing::toolCallReply(Protocol::chat, "call-2", "mark_cut", Json::object()),
       testing::textReply(Protocol::chat, {"Done"})});
  // A tool outside the editing session, so the turn has a second kind of tool call to show. The
  // last function is the argument check, and nullopt accepts the arguments.
  w.extraTools.push_back(va::AgentTool(
      "mark_cut", "Marks a cut", Json{{"type", "object"}},
      [](va::ToolCall, va::ToolContext) -> async::Task<va::ToolResult> { co_return va::ToolResult("Marked", false); },
      [](const Json&) { return std::nullopt; }));
  const auto service = w.service();
  TurnLog log;
  const AgentConversationOutcome outcome = w.finish(service->send("Look", log.callbacks(service), "t1"));
  EXPECT_EQ(outcome.response, "Done");
  // The query shows as verifying and "mark_cut" as editing, with no return to replying between the
  // two calls. The final text brings replying back.
  EXPECT_EQ(log.activities, (std::vector<AgentChatActivity>{AgentChatActivity::replying, AgentChatActivity::verifying,
                                                            AgentChatActivity::editing, AgentChatActivity::replying,
                                                            AgentChatActivity::verifying}))
      << "the last check is the completion check";
  const auto requests = w.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The second request is the first that can hold a tool result, and the result of the call just
  // made is its last message.
  const Json second = Json::parse(requests[1].body);
  const Json& tool = second["messages"].back();
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_EQ(tool["tool_call_id"], "call-1");
  // The tool message's content is JSON inside a JSON string, hence the second parse.
  const Json answered = Json::parse(tool["content"].get<std::string>());
  EXPECT_FALSE(answered["isError"].get<bool>()) << answered.dump();
}

TEST(AgentConversationServiceTurn, ATimelineReferenceOfTheProjectIsLeasedBeforeTheRun) {
  ConversationWorld w({testing::textReply(Protocol::chat, {"Both"})});
  // A second editing session, registered as the timeline "t2" of the same project.
  editor::testing::SessionFixture second;
  w.workspace->add("p1", "t2", second);
  // That session runs on its own executor. Unless it is pumped as well, work queued there would
  // not move on and the turn could not finish.
  w.alsoPump.push_back(&second.executor);
  const ComposerReference other{ComposerReferenceKind::timeline, QStringLiteral("p9"), QStringLiteral("t9"),
                                QStringLiteral("Elsewhere")};
  const ComposerReference own{ComposerReferenceKind::timeline, QStringLiteral("p1"), QStringLiteral("t2"),
                              QStringLiteral("Second")};
  // Two references in one message: one to the turn's own project "p1", one to "p9". Both show in
  // the title by their names, and the first alone leads to a lease.
  const QString message =
      AgentComposerMessage::encodeDocument({ComposerText{QStringLiteral("Compare ")}, ComposerReferenceSegment{own},
                                            ComposerText{QStringLiteral(" and ")}, ComposerReferenceSegment{other}},
                                           {});
  const auto service = w.service();
  const AgentConversationOutcome outcome = w.finish(service->send(message.toStdString(), {}, "t1"));
  EXPECT_TRUE(outcome.completed) << outcome;
  EXPECT_EQ(w.workspace->leasesTaken, 2) << "t1, then the referenced t2; another project's timeline is left alone";
  EXPECT_EQ(w.workspace->leasesReleased, 2);
  EXPECT_EQ(outcome.conversation->title, "Compare Second and Elsewhere");
}

TEST(AgentConversationServiceTurn, RefusesASecondSendAndTurnsWhileUnavailable) {
  ConversationWorld w({testing::textReply(Protocol::chat, {"Hel", "lo"})});
  const auto service = w.service();
  // Started and deliberately not finished, so that the second send meets a running turn.
  auto first = service->send("One", {}, "t1");
  const std::exception_ptr busy = w.failure(service->send("Two", {}, "t1"));
  // The refusal is an AppException with its own code, not the AgentConversationException that
  // failureOf unpacks.
  try {
    std::rethrow_exception(busy);
  } catch (const errors::AppException& e) {
    EXPECT_EQ(e.failure().code(), errors::AppErrorCode::agentLocationBusy);
  }
  EXPECT_TRUE(service->busy()) << "the running turn is untouched";
  EXPECT_EQ(w.finish(std::move(first)).response, "Hello");

  w.available = false;
  int changes = 0;
  // Subscribed after the first turn has ended, so the count belongs to the refused send alone. A
  // refusal at this point changes no state and must not notify listeners.
  auto counting = service->changes().listen([&](const std::monostate&) { ++changes; });
  EXPECT_EQ(failureOf(w.failure(service->send("Three", {}, "t1"))), AgentConversationFailure::request);
  EXPECT_EQ(changes, 0);
  // Neither refusal reached the provider; the one request is from the first turn.
  EXPECT_EQ(w.server.requests().size(), 1u);
  // The service is a parameter and not a capture, because a coroutine keeps its parameters in its
  // own frame while captures live in the lambda object.
  EXPECT_TRUE(w.finish([](std::shared_ptr<AgentConversationService> s) -> async::Task<bool> {
    auto cancelling = s->cancel();
    co_await cancelling;
    co_return true;
  }(service)))
      << "cancel without a turn completes at once";
}

// A stored conversation whose session was left with an unfinished run, as after a crash.
std::string unfinishedConversation(ConversationWorld& w, va::RunStatus status) {
  const auto service = w.service();
  // Runs a whole turn first, so the world must have a reply scripted for it, and the session
  // already holds a question and an answer.
  const AgentConversationOutcome first = w.finish(service->send("Start", {}, "t1"));
  const std::string id = first.conversation->id;
  const va::SessionSnapshot snapshot = *w.stored(id);
  const auto store = w.repository->store(*first.conversation);
  // Just the status and the revision are changed. The save names the revision it read and writes
  // the next one, as any later write to the session must.
  w.finish(store->save(
      snapshot.update(
          va::SnapshotChanges().set("revision", snapshot.revision() + 1).set("status", std::string(va::name(status)))),
      snapshot.revision()));
  return id;
}

TEST(AgentConversationServiceTurn, AnUnfinishedRunNeedsRecoveryAndResumesWithoutAUserMessage) {
  ConversationWorld w({testing::textReply(Protocol::chat, {"First"})});
  const std::string id = unfinishedConversation(w, va::RunStatus::running);
  // A new service opened by id has no memory of the first turn, so what it knows about the
  // unfinished run comes from disk.
  const auto service = w.service(id);
  const std::optional<AgentConversationHistory> history = w.finish(service->restore());
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->resumeAvailable);

  // A new message is refused through the outcome and not through an exception, so the caller can
  // offer recovery in its place.
  const AgentConversationOutcome refused = w.finish(service->send("Next", {}, "t1"));
  EXPECT_TRUE(refused.failed);
  EXPECT_TRUE(refused.recoveryRequired);
  EXPECT_EQ(refused.response, "");
  EXPECT_EQ(w.server.requests().size(), 1u) << "no run started";

  const std::int64_t turnsBefore = w.stored(id)->turns();
  // The last argument asks to resume, and the text stays empty. No second reply is scripted, so
  // the run has to end with the stored answer.
  const AgentConversationOutcome resumed = w.finish(service->send("", {}, "t1", true));
  EXPECT_TRUE(resumed.completed) << resumed;
  EXPECT_EQ(resumed.response, "First") << "the answer the run had already given";
  const va::SessionSnapshot after = *w.stored(id);
  // The turn limit is counted from the turns already used, so a resumed run gets a full allowance.
  // With one turn used, the new limit would be 81.
  EXPECT_EQ(after.maxTurns(), turnsBefore + 80);
  // The runtime writes notices under the user role too. They are filtered out, so the count covers
  // what the user really sent.
  const auto users = std::ranges::count_if(after.history(), [](const va::AgentMessage& m) {
    return m.role() == va::MessageRole::user && !m.runtimeNotice();
  });
  EXPECT_EQ(users, 1) << "no user message added";
}

TEST(AgentConversationServiceTurn, ACancelledStreamEndsWithItsTextAndNoFailure) {
  // The reply is cut after its first piece and the stream is then held open, so the turn cannot
  // end by itself and the cancel is what ends it.
  testing::ServerScript stalled = testing::textReply(Protocol::chat, {"Hel"});
  stalled.body.resize(1);
  stalled.end = testing::ScriptEnd::stall;
  ConversationWorld w({stalled});
  const auto service = w.service();
  TurnLog log;
  auto sending = service->send("Go", log.callbacks(service), "t1");
  // Cancelling after the first piece has arrived makes sure that a run is streaming and not still
  // being prepared.
  ASSERT_TRUE(w.pump([&] { return service->partialResponse() == "Hel"; }));
  auto cancelling = service->cancel();
  const AgentConversationOutcome outcome = w.finish(std::move(sending));
  ASSERT_TRUE(w.pump([&] { return cancelling.done(); }));
  EXPECT_FALSE(outcome.completed);
  EXPECT_FALSE(outcome.failed);
  // The piece already went out through onText, but a cancelled turn reports no final response. It
  // is neither completed nor failed, and the stored session says cancelled.
  EXPECT_EQ(outcome.response, "");
  EXPECT_EQ(log.texts, std::vector<std::string>{"Hel"});
  EXPECT_EQ(w.stored(outcome.conversation->id)->status(), va::RunStatus::cancelled);
  EXPECT_EQ(w.releases, 1);
}

TEST(AgentConversationServiceTurn, ACancelDuringToolPreparationEndsCancelled) {
  ConversationWorld w({});
  // The gate holds the turn while its tools are being prepared, before any run exists.
  w.toolsGate.emplace();
  const auto service = w.service();
  auto sending = service->send("Go", {}, "t1");
  auto cancelling = service->cancel();
  EXPECT_TRUE(cancelling.done()) << "no run to wait for";
  // The cancel has already returned. Opening the gate lets the preparation go on, and it has to
  // notice the cancel and not start a run.
  w.toolsGate->complete();
  const AgentConversationOutcome outcome = w.finish(std::move(sending));
  // Equal to a default outcome: no response, no failure and no conversation, as none was created
  // yet.
  EXPECT_EQ(outcome, AgentConversationOutcome{});
  EXPECT_FALSE(service->busy());
  EXPECT_EQ(w.releases, 1);
  EXPECT_NE(w.eventMessages("requestFinished").at(0).find(R"("outcome":"cancelled")"), std::string::npos);
  EXPECT_TRUE(w.reportFiles().empty()) << "no repository was obtained, so no report is stored";
}

TEST(AgentConversationServiceTurn, FailuresBeforeTheRunAreReportedByKind) {
  // Each row fails at a different step before the provider is called, and each has to come out as
  // its own kind of failure.
  struct Case {
    const char* name;
    testing::RuntimeMode mode;
    std::optional<std::int64_t> contextWindow;
    AgentConversationFailure failure;
  };
  for (const Case& c :
       {Case{"no runtime", testing::RuntimeMode::none, std::nullopt, AgentConversationFailure::notConfigured},
        Case{"unreadable settings", testing::RuntimeMode::failing, std::nullopt,
             AgentConversationFailure::configurationRead},
        Case{"tiny budget", testing::RuntimeMode::configured, 3000, AgentConversationFailure::contextBudget}}) {
    SCOPED_TRACE(c.name);
    ConversationWorld w({}, Protocol::chat, c.contextWindow);
    // Set before the service is used, so the turn meets this runtime from its first step.
    w.runtimeMode = c.mode;
    const auto service = w.service();
    EXPECT_EQ(failureOf(w.failure(service->send("Hi", {}, "t1"))), c.failure);
    EXPECT_FALSE(service->busy());
    // The binding is given back even though no run started. Leaving it out on an early failure
    // would keep the editing session bound.
    EXPECT_EQ(w.releases, 1);
    EXPECT_EQ(w.server.requests().size(), 0u);
    EXPECT_EQ(w.eventMessages("send").size(), 1u);
  }
}

TEST(AgentConversationServiceTurn, ProviderFailuresEndTheRunWithTheirKind) {
  testing::ServerScript cut = testing::textReply(Protocol::chat, {"Hel", "lo"});
  // One piece is delivered and then the connection closes, which must read as a connection failure
  // and not as a short but complete reply.
  cut.body.resize(1);
  cut.end = testing::ScriptEnd::earlyClose;
  struct Case {
    const char* name;
    testing::ServerScript script;
    va::RunFailure failure;
    std::vector<std::string> texts;
  };
  for (const Case& c : {Case{"401", testing::statusReply(401), va::RunFailure::authentication, {}},
                        Case{"cut stream", cut, va::RunFailure::connection, {"Hel"}}}) {
    SCOPED_TRACE(c.name);
    ConversationWorld w({c.script});
    const auto service = w.service();
    TurnLog log;
    const AgentConversationOutcome outcome = w.finish(service->send("Hi", log.callbacks(service), "t1"));
    EXPECT_TRUE(outcome.failed);
    EXPECT_FALSE(outcome.completed);
    EXPECT_EQ(outcome.failure, c.failure);
    // Text that arrived before the failure has already been handed out and is not taken back.
    EXPECT_EQ(log.texts, c.texts);
    const std::string expected = "Agent run failed: " + std::string(va::name(c.failure));
    EXPECT_EQ(w.eventMessages("run"), std::vector<std::string>{expected});
  }
}

TEST(AgentConversationServiceTurn, AToolThatFailsLeavesTheRunWaitingForRecovery) {
  ConversationWorld w({testing::toolCallReply(Protocol::chat, "call-1", "explode", Json::object())});
  w.extraTools.push_back(va::AgentTool(
      "explode", "Fails", Json{{"type", "object"}},
      [](va::ToolCall, va::ToolContext) -> async::Task<va::ToolResult> {
        // The unreachable co_return is needed: it makes the lambda a coroutine, so the exception
        // is stored in the task and not thrown at the call.
        throw std::runtime_error("boom");
        co_return va::ToolResult("", false);
      },
      [](const Json&) { return std::nullopt; }));
  const auto service = w.service();
  const AgentConversationOutcome outcome = w.finish(service->send("Hi", {}, "t1"));
  EXPECT_TRUE(outcome.failed);
  EXPECT_TRUE(outcome.recoveryRequired);
  // The provider did nothing wrong, so there is no failure kind. The run waits for recovery, since
  // the effect of the broken tool call is unknown.
  EXPECT_EQ(outcome.failure, std::nullopt);
  EXPECT_EQ(w.eventMessages("run"), std::vector<std::string>{"Agent run waiting: request"});
}

TEST(AgentConversationServiceTurn, AFailedPublicationStopsTheRunBeforeTheBindingGoes) {
  testing::ServerScript slow = testing::textReply(Protocol::chat, {"Hel", "lo"});
  // The first piece is held back so that the run is still going when the publication fails; a fast
  // reply could finish first and leave nothing to stop.
  slow.body[0].delayBefore = std::chrono::milliseconds(300);
  ConversationWorld w({slow});
  int writes = 0;
  // Counts the writes and fails the second one once. The first, the pending record, goes through,
  // and so does the retry of the publication.
  w.beforeRename = [&](const std::filesystem::path&) {
    if (++writes == 2) throw std::runtime_error("disk full");  // the publication's write
  };
  const auto service = w.service();
  TurnLog log;
  const std::exception_ptr failure = w.failure(service->send("Go", log.callbacks(service), "t1"));
  EXPECT_EQ(failureOf(failure), AgentConversationFailure::request);
  EXPECT_FALSE(service->busy());
  EXPECT_EQ(w.releases, 1);
  ASSERT_EQ(log.published.size(), 1u) << "published on the second try, after the run stopped";
  // The run works through the editor binding, so it has to be stopped before the binding is
  // released. The stored status shows that it was stopped and did not complete.
  EXPECT_EQ(w.stored(log.published[0].id)->status(), va::RunStatus::cancelled) << "no run outlives the turn";
  EXPECT_FALSE(w.finish(w.repository->read("p1", log.published[0].id))->pending);
}

TEST(AgentConversationServiceTurn, ARenameDuringTheTurnSurvivesItsEnd) {
  testing::ServerScript slow = testing::textReply(Protocol::chat, {"Hel", "lo"});
  // The second piece comes late, which leaves time to rename the conversation in the middle of the
  // turn.
  slow.body[1].delayBefore = 300ms;
  ConversationWorld w({slow});
  const auto service = w.service();
  TurnLog log;
  auto sending = service->send("Original", log.callbacks(service), "t1");
  ASSERT_TRUE(w.pump([&] { return !log.published.empty(); }));
  // Starts from the published record, so the update changes the title and keeps the other fields.
  ConversationMetadata renamed = log.published[0];
  renamed.title = "Renamed";
  (void)w.finish(w.repository->update(renamed));
  const AgentConversationOutcome outcome = w.finish(std::move(sending));
  // At its end the turn must build on the record on disk. Writing back the copy it started with
  // would bring "Original" back.
  EXPECT_EQ(outcome.conversation->title, "Renamed");
  EXPECT_EQ(outcome.conversation->responseDurationsMs.size(), 1u);
}

TEST(AgentConversationServiceTurn, TheRepliesElapsedTimeCountsFromTheStartOfTheTurn) {
  // "lo" waits until the test has seen "Hel": under load the two could otherwise arrive in one read.
  std::promise<void> firstSeen;
  testing::ServerScript reply = testing::textReply(Protocol::chat, {"Hel", "lo"});
  // The future is shared because the callback has to be copyable. The wait has a limit, so a test
  // that stops early does not hang the server for good.
  reply.beforePiece = [seen = firstSeen.get_future().share()](std::size_t piece) {
    if (piece == 1) seen.wait_for(std::chrono::seconds(30));
  };
  ConversationWorld w({reply});
  const auto service = w.service();
  auto sending = service->send("Hi", {}, "t1");
  ASSERT_TRUE(w.pump([&] { return service->partialResponse() == "Hel"; }));
  // The turn reads the executor's clock, which moves by exactly 1200 ms here. The clock moves
  // before the second piece is let through, so the whole step falls within the turn.
  w.f.executor.advance(1200ms);
  firstSeen.set_value();
  const AgentConversationOutcome outcome = w.finish(std::move(sending));
  EXPECT_EQ(outcome.elapsedMs, 1200);
  EXPECT_EQ(outcome.conversation->responseDurationsMs, (std::vector<std::optional<std::int64_t>>{1200}));
}

// A session that failed only in the reply after a finished export.
va::SessionSnapshot exportedSnapshot(const std::string& id) {
  // The tool's own result is fine and the nested operation has succeeded with a destination: the
  // export is done, whatever the run's status says.
  const Json exported{{"text", "Exported"},
                      {"isError", false},
                      {"data", {{"status", "succeeded"}, {"data", {{"destination", "/movies/cut.mp4"}}}}}};
  // The status is failed with a connection failure, and the history stops at the tool result. What
  // is missing is the reply, so a new export would be the wrong recovery.
  return va::SessionSnapshot(va::SnapshotFields{
      .id = id,
      .runId = "run-1",
      .status = va::RunStatus::failed,
      .system = "timeline rules",
      .history = {va::AgentMessage(va::MessageRole::user, "Export it"),
                  va::AgentMessage(va::MessageFields{.role = va::MessageRole::assistant,
                                                     .calls = {va::ToolCall("c1", "project_export", Json::object())}}),
                  va::AgentMessage(va::MessageFields{
                      .role = va::MessageRole::tool, .text = exported.dump(), .callId = "c1", .resultId = "op-1"})},
      .failure = va::RunFailure::connection});
}

TEST(AgentConversationServiceTurn, AFailedExportReplyIsSummarisedWithoutTools) {
  ConversationWorld w({testing::textReply(Protocol::chat, {"Saved to /movies/cut.mp4"})});
  const ConversationMetadata begun = w.finish(w.repository->begin("p1", "Export", "prov", "m1", "t1"));
  const auto store = w.repository->store(begun);
  w.finish(store->save(exportedSnapshot(begun.id), std::nullopt));
  const auto service = w.service(begun.id);
  const std::optional<AgentConversationHistory> history = w.finish(service->restore());
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->exportReplyFailed);

  // The flags are resume off and summary on. The export is not repeated; the model is asked only
  // to report it.
  const AgentConversationOutcome outcome = w.finish(service->send("Summarize", {}, "t1", false, true));
  EXPECT_TRUE(outcome.completed) << outcome;
  EXPECT_EQ(w.bindings, 0) << "no editor tools for a summary";
  const Json request = Json::parse(w.server.request().body);
  // The instructions are in the first message of the request.
  EXPECT_NE(request["messages"][0]["content"].get<std::string>().find(agentSummaryOnlyInstructions()),
            std::string::npos);
  // The whole request is searched for the tool's name, so it is absent from the tool list and from
  // the instructions alike.
  EXPECT_EQ(request.dump().find("velmor_workspaces"), std::string::npos);
}

// The limit counts UTF-16 units and not bytes or characters, although the strings here are UTF-8.
TEST(AgentConversationRecords, TitlesAreCutAtSixtyFourUnitsOutsideAPair) {
  const std::string a64(64, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  EXPECT_EQ(agentConversationTitle(a64), a64);
  // Exactly 64 units stay whole; the 65th is replaced, together with anything after it, by an
  // ellipsis that does not count towards the limit.
  EXPECT_EQ(agentConversationTitle(a64 + "b"), a64 + "\xE2\x80\xA6");
  EXPECT_EQ(agentConversationTitle(std::string(62, 'a') + emoji), std::string(62, 'a') + emoji);
  // 63 + 2 is 65 units, one too many, and a cut at 64 would split the emoji's pair. The cut moves
  // back to 63.
  EXPECT_EQ(agentConversationTitle(std::string(63, 'a') + emoji), std::string(63, 'a') + "\xE2\x80\xA6");
  // A message with no text takes its title from the attachment's name.
  const QString attached = AgentComposerMessage::encodeDocument({}, {{"m1", "Beach.mp4", "video"}});
  EXPECT_EQ(agentConversationTitle(attached.toStdString()), "Beach.mp4");
}

TEST(AgentConversationRecords, RecordsPrintTheirFieldsAndHashAsTheyCompare) {
  const AgentConversationMessage message{"Hi", true, std::nullopt};
  std::ostringstream printed;
  printed << message << " " << AgentConversationPreparation{{message}, true};
  EXPECT_EQ(printed.str(),
            "AgentConversationMessage(text: Hi, isUser: true, elapsedMs: null) AgentConversationPreparation(messages: "
            "[AgentConversationMessage(text: Hi, isUser: true, elapsedMs: null)], sessionChanged: true)");
  const AgentConversationHistory history{{message}, false, true, false};
  EXPECT_EQ(std::hash<AgentConversationHistory>{}(history),
            std::hash<AgentConversationHistory>{}(AgentConversationHistory{{message}, false, true, false}));
  // Different values may share a hash in general. This pair differs in isUser alone, so the check
  // shows that the field takes part in the hash.
  EXPECT_NE(std::hash<AgentConversationMessage>{}(message),
            std::hash<AgentConversationMessage>{}(AgentConversationMessage{"Hi", false, std::nullopt}));
}

TEST(AgentConversationRecords, AReplysDurationGoesToItsPosition) {
  using Durations = std::vector<std::optional<std::int64_t>>;
  // The last argument is the number of replies, so the new duration belongs at index count - 1,
  // here 1.
  EXPECT_EQ(mergedResponseDurations({1200}, 800, 2), (Durations{1200, 800}));
  // An earlier reply without a known duration gets an empty entry, so the new one still lands at
  // its own position.
  EXPECT_EQ(mergedResponseDurations({}, 800, 2), (Durations{std::nullopt, 800}));
  // A value already at that position is replaced, not pushed along.
  EXPECT_EQ(mergedResponseDurations({1200, 5}, 800, 2), (Durations{1200, 800}));
  // Without a new duration, or with no reply to give it to, the list is returned unchanged.
  EXPECT_EQ(mergedResponseDurations({1200}, std::nullopt, 2), (Durations{1200}));
  EXPECT_EQ(mergedResponseDurations({1200}, 800, 0), (Durations{1200}));
}

TEST(AgentConversationRecords, ASnapshotHidesToolsNoticesAndRefusedReplies) {
  const auto message = [](va::MessageRole role, std::string text, bool notice = false) {
    return va::AgentMessage(va::MessageFields{.role = role, .text = std::move(text), .runtimeNotice = notice});
  };
  // The history holds one case for each rule: "Cut." is superseded by the reply after the runtime
  // notice, the notice and the empty reply are dropped, and the last answer is hidden because the
  // completion evidence is an error.
  const va::SessionSnapshot snapshot(va::SnapshotFields{
      .id = "s",
      .history = {message(va::MessageRole::user, "Cut it"), message(va::MessageRole::assistant, "Cut."),
                  message(va::MessageRole::user, "[Runtime artifact verification, not a new user request] {}", true),
                  message(va::MessageRole::assistant, ""), message(va::MessageRole::assistant, "Cut again."),
                  message(va::MessageRole::user, "Thanks"), message(va::MessageRole::assistant, "Refused answer")},
      .completionEvidence = Json{{"runId", "r"}, {"result", {{"isError", true}}}}});
  // Durations are matched to the replies that are shown: "Cut again." is the first of them and
  // takes 700, while 900 has no visible reply to go to.
  EXPECT_EQ(visibleConversationMessages(snapshot, {700, 900}),
            (std::vector<AgentConversationMessage>{
                {"Cut it", true, std::nullopt}, {"Cut again.", false, 700}, {"Thanks", true, std::nullopt}}));
  // The same kind of refused session without a finished export must not offer a summary; the
  // exported one below must.
  EXPECT_FALSE(isExportReplyFailure(snapshot));
  EXPECT_TRUE(isExportReplyFailure(exportedSnapshot("s")));
}

}  // namespace
}  // namespace velmor::features::assistant
