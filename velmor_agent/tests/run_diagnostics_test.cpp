/*
 * Checks the timing spans a run collects: how many are kept, which outcome each gets and which
 * diagnostics object counts as current. Model streams come from a scripted adapter and tasks run
 * on a manual executor, so the order of events is fixed by the test. Times vary from run to run,
 * so the tests look only at whether they are present and how they compare.
 */
#include <velmor_agent/run/run_diagnostics.hpp>

#include <gtest/gtest.h>

#include "support/agent_test_support.hpp"
#include "support/scripted_model.hpp"
#include <velmor_agent/errors.hpp>
#include <velmor_async/manual_executor.hpp>

namespace velmor::agent {
namespace {

using testing::ScriptedModelAdapter;

// Reads the whole stream; the failure, if any, is kept.
async::Task<std::exception_ptr> drain(ModelEventStream stream) {
  auto events = stream.iterate();
  try {
    // Events are thrown away; reading to the end is what lets the diagnostics see how the stream
    // finished.
    while (co_await events.next()) {}
  } catch (...) {
    // The failure is returned as a value, not rethrown, so the caller can go on to inspect the
    // span that was recorded for it.
    co_return std::current_exception();
  }
  co_return nullptr;
}

// EXPECT_EQ does not stop the function, so the empty case is handled again before front(), which
// must not be called on an empty list. The caller then gets a null value.
Json onlySpan(const RunDiagnostics& diagnostics) {
  EXPECT_EQ(diagnostics.spans().size(), 1u);
  return diagnostics.spans().empty() ? Json() : diagnostics.spans().front();
}

TEST(RunDiagnosticsSpans, KeepsTwoThousandFortyEightAndCountsTheRest) {
  auto diagnostics = RunDiagnostics::create();
  // One more than the limit: 2048 spans are kept and the 2049th only raises the dropped count to
  // 1.
  for (int i = 0; i < 2049; ++i) diagnostics->record("save", diagnostics->nowUs(), "completed");
  const Json report = diagnostics->toJson();
  EXPECT_EQ(report["spans"].size(), 2048u);
  EXPECT_EQ(report["dropped"], 1);
  const Json& span = report["spans"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : span.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "startUs", "durationUs", "outcome"}));
  // The elapsed time is taken when the report is made, after the span began, so it cannot be
  // smaller than the span's start.
  EXPECT_GE(report["elapsedUs"].get<std::int64_t>(), span["startUs"].get<std::int64_t>());
}

TEST(RunDiagnosticsSpans, MeasureNamesTheOutcomeOfTheAction) {
  async::ManualExecutor executor;
  auto diagnostics = RunDiagnostics::create();
  const auto ok = [] -> async::Task<int> { co_return 7; };
  EXPECT_EQ(testing::runTask(executor, diagnostics->measure("tool", ok)), 7);
  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // exception arises inside the task being measured and not in the call that creates it.
  const auto cancelled = [] -> async::Task<> {
    throw AgentCancelled();
    co_return;
  };
  EXPECT_THROW(testing::runTask(executor, diagnostics->measure("tool", cancelled)), AgentCancelled);
  // The form for plain functions, with no task or executor; it must record the span and still let
  // the exception through.
  EXPECT_THROW(diagnostics->measureNow("prepare", [] { throwState("broken"); }), AgentException);
  ASSERT_EQ(diagnostics->spans().size(), 3u);
  EXPECT_EQ(diagnostics->spans()[0]["outcome"], "completed");
  EXPECT_EQ(diagnostics->spans()[1]["outcome"], "cancelled");
  EXPECT_EQ(diagnostics->spans()[2]["outcome"], "error");
  EXPECT_EQ(diagnostics->spans()[2]["stage"], "prepare");
}

TEST(RunDiagnosticsModelStreams, RecordsHowTheStreamEnded) {
  struct Case {
    const char* name;
    testing::ScriptedTurn turn;
    bool cancel;
    bool summary;
    const char* outcome;
    bool firstEvent;
    bool firstText;
    Json failureKeys;
  };
  // An empty fragment counts as the first event but not as the first text. A stream that ends
  // without a response is incomplete yet raises no failure. In the last case cancellation decides
  // the outcome although the HTTP 500 is still recorded.
  const std::vector<Case> cases = {
      {"no final response", {testing::text("")}, false, false, "incomplete", true, false, Json::object()},
      {"empty fragment then empty response",
       {testing::text(""), testing::respond(ModelResponse({}, "", TokenUsage{3, 4, 7}))},
       false,
       true,
       "completed",
       true,
       false,
       Json::object()},
      {"text",
       {testing::text("Hi"), testing::respond(ModelResponse({}, "Hi"))},
       false,
       false,
       "completed",
       true,
       true,
       Json::object()},
      {"http 429",
       {testing::failWith(ModelHttpException(429))},
       false,
       false,
       "error",
       false,
       false,
       Json{{"httpStatus", 429}}},
      {"connection",
       {testing::failWith(
           ModelConnectionException(ModelConnectionKind::socket, ModelConnectionStage::connecting, 111))},
       false,
       false,
       "error",
       false,
       false,
       Json{{"connectionKind", "socket"}, {"connectionStage", "connecting"}, {"osErrorCode", 111}}},
      {"cancelled though it failed",
       {testing::text("a"), testing::failWith(ModelHttpException(500))},
       true,
       false,
       "cancelled",
       true,
       true,
       Json{{"httpStatus", 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    async::ManualExecutor executor;
    auto diagnostics = RunDiagnostics::create();
    ScriptedModelAdapter adapter;
    adapter.push(c.turn);
    CancellationToken token;
    // The token is cancelled before the stream is read, yet the scripted events still arrive,
    // which is why that case expects both first times to be set.
    if (c.cancel) token.cancel();
    const std::exception_ptr failure =
        testing::runTask(executor, drain(diagnostics->modelEvents(adapter, {}, token, c.summary)));
    // A case expects an exception exactly when it lists failure keys, so the table needs no
    // separate flag.
    EXPECT_EQ(failure != nullptr, !c.failureKeys.empty());
    const Json span = onlySpan(*diagnostics);
    EXPECT_EQ(span["stage"], c.summary ? "summaryModel" : "model");
    EXPECT_EQ(span["outcome"], c.outcome);
    EXPECT_EQ(span["firstEventUs"].is_null(), !c.firstEvent);
    EXPECT_EQ(span["firstTextUs"].is_null(), !c.firstText);
    // The summary case is also the one whose response carries token usage, so the same flag serves
    // for both checks.
    EXPECT_EQ(span.contains("usage"), c.summary) << span.dump();
    for (const auto& [key, value] : c.failureKeys.items()) EXPECT_EQ(span[key], value) << key;
  }
}

TEST(RunDiagnosticsModelStreams, AConsumerThatStopsEarlyRecordsTheSpan) {
  async::ManualExecutor executor;
  auto diagnostics = RunDiagnostics::create();
  ScriptedModelAdapter adapter;
  // After one text the script stalls, so the stream never ends by itself and the span can come
  // only from the consumer giving up.
  adapter.push({testing::text("a"), testing::Stall{}});
  CancellationToken token;
  {
    auto stream = diagnostics->modelEvents(adapter, {}, token);
    auto subscription = stream.listen([&](const ModelEvent&) { token.cancel(); }, {}, {});
    executor.runUntilIdle();
  }
  // The subscription and stream are gone by now; this second pass lets work still queued finish
  // before the span is read.
  executor.runUntilIdle();
  const Json span = onlySpan(*diagnostics);
  EXPECT_EQ(span["outcome"], "cancelled");
  EXPECT_FALSE(span["firstTextUs"].is_null());
}

TEST(RunDiagnosticsScope, IsTheCurrentDiagnosticsOfItsTaskOnly) {
  async::ManualExecutor executor;
  auto first = RunDiagnostics::create();
  auto second = RunDiagnostics::create();
  // The gate suspends both bodies halfway. The expected order first, second, first, second shows
  // that they overlap and that each finds its own diagnostics again after resuming.
  auto gate = std::make_shared<async::Completer<>>();
  std::vector<const RunDiagnostics*> seen;
  const auto body = [&seen, gate]() -> async::Task<> {
    seen.push_back(RunDiagnostics::current().get());
    co_await gate->future();
    seen.push_back(RunDiagnostics::current().get());
  };
  auto a = first->scope<void>(body);
  auto b = second->scope<void>(body);
  // Both scopes are still suspended here, yet the code that started them must see no current
  // diagnostics.
  EXPECT_EQ(RunDiagnostics::current(), nullptr);
  gate->complete();
  testing::runTask(executor, std::move(a));
  testing::runTask(executor, std::move(b));
  EXPECT_EQ(seen, (std::vector<const RunDiagnostics*>{first.get(), second.get(), first.get(), second.get()}));
}

}  // namespace
}  // namespace velmor::agent
