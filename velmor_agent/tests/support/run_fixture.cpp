/*
 * Builds counted tools and scripted answers, then stores, starts and drives a run on the fixture's
 * manual executor. A test can seed a snapshot, start a run from it, and settle it to get either
 * the final snapshot or the failure. These steps share the fixture's store, executor, scripted
 * adapter and event list, and waiting here means turning that executor until a condition holds or
 * time runs out.
 */
#include "run_fixture.hpp"

namespace velmor::agent::testing {

namespace {

// The count rises before the gate, so a test can see a call that is still waiting. The result
// reads the count at the end: two calls held at one gate both report n = 2.
async::Task<ToolResult> countedCall(std::shared_ptr<int> calls, std::shared_ptr<Gate> gate, bool throws,
                                    ToolCall call) {
  ++*calls;
  if (gate) co_await gate->opens->future();
  if (throws) throw std::runtime_error("tool broke");
  co_return ToolResult("ok: " + call.name(), false, Json{{"n", *calls}});
}

}  // namespace

CountedTool countedTool(const std::string& name, AgentTool::Recover recover, bool throws) {
  auto calls = std::make_shared<int>(0);
  auto gate = std::make_shared<Gate>();
  AgentTool tool(
      name, "Counts its calls", Json{{"type", "object"}},
      [calls, gate, throws](ToolCall call, ToolContext) {
        // The completer is looked up at each call, so a test may set it after building the tool;
        // while it is unset, calls do not wait.
        return countedCall(calls, gate->opens ? gate : nullptr, throws, std::move(call));
      },
      [](const Json&) { return std::nullopt; }, std::move(recover));
  return CountedTool{calls, gate, std::move(tool)};
}

ToolCall callOf(const std::string& id, const std::string& tool, Json arguments) {
  return ToolCall(id, tool, std::move(arguments));
}

ScriptedTurn answerWithCalls(std::vector<ToolCall> calls, std::string text) {
  return {respond(ModelResponse(std::move(calls), std::move(text)))};
}

ScriptedTurn answerText(std::string text) { return {respond(ModelResponse({}, std::move(text)))}; }

SessionSnapshot RunFixture::seed(std::vector<AgentMessage> history, SnapshotFields fields) {
  if (fields.id.empty()) fields.id = "s1";
  if (!fields.runId) fields.runId = "run-1";
  fields.status = RunStatus::running;
  // A limit of 20 is taken as not chosen and becomes 8; other limits are kept.
  if (fields.maxTurns == 20) fields.maxTurns = 8;
  fields.history = std::move(history);
  SessionSnapshot snapshot(std::move(fields));
  runTask(executor_, store_.save(snapshot, std::nullopt));
  return snapshot;
}

std::shared_ptr<AgentRun> RunFixture::startRun(const SessionSnapshot& snapshot, std::vector<AgentTool> tools,
                                               AgentRun::CompletionCheck check) {
  auto run = AgentRun::create(
      std::move(check), builder_, adapter_,
      [this]() -> async::Task<> {
        ++settledCalls_;
        co_return;
      },
      snapshot, store_, std::move(tools));
  // Listening comes before start() so that events emitted while starting are kept too.
  subscriptions_.push_back(run->events().listen([this](const AgentEvent& e) { events_.push_back(e); }));
  run->start();
  return run;
}

SessionSnapshot RunFixture::settle(const std::shared_ptr<AgentRun>& run) {
  const bool settled = executor_.runUntil([&] { return run->isSettled(); }, std::chrono::seconds(30));
  if (!settled) {
    ADD_FAILURE() << "run did not settle";
    return run->snapshot();
  }
  // The future is a parameter, not a capture, because the lambda object dies at the end of this
  // statement while its coroutine may still be suspended.
  auto task = [](async::SharedFuture<SessionSnapshot> done) -> async::Task<SessionSnapshot> {
    co_return co_await done;
  }(run->done());
  try {
    return runTask(executor_, std::move(task));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "run failed: " << e.what();
  }
  return run->snapshot();
}

// Returns the exception the run's future failed with, or null if the run succeeded. The exception
// travels as a value, because one thrown by the task would surface from runTask instead.
std::exception_ptr RunFixture::settleFailure(const std::shared_ptr<AgentRun>& run) {
  EXPECT_TRUE(executor_.runUntil([&] { return run->isSettled(); }, std::chrono::seconds(30)));
  auto task = [](async::SharedFuture<SessionSnapshot> done) -> async::Task<std::exception_ptr> {
    try {
      (void)co_await done;
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  }(run->done());
  return runTask(executor_, std::move(task));
}

SessionSnapshot RunFixture::stored(const std::string& id) {
  const std::optional<SessionSnapshot> snapshot = runTask(executor_, store_.read(id));
  if (!snapshot) throw std::runtime_error("no stored session " + id);
  return *snapshot;
}

}  // namespace velmor::agent::testing
