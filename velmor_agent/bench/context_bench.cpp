// Building a model request from histories of 50, 500 and 2,000 messages at a 32,000-token budget
// against one compact write of the same history; and one run step as the UI thread does it (a
// mutation applied to the snapshot, the save handed to the store, an event) in a conversation of
// 1,000 messages against parsing that snapshot's JSON.

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <velmor_agent/context/harness_context_builder.hpp>
#include <velmor_agent/storage/file_session_store.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::agent {
namespace context_bench {
namespace {

// A conversation of user prompts, assistant calls and tool results of a few hundred bytes.
std::vector<AgentMessage> conversation(std::int64_t messages) {
  std::vector<AgentMessage> history;
  for (std::int64_t i = 0; history.size() < static_cast<std::size_t>(messages); ++i) {
    const std::string id = "call-" + std::to_string(i);
    history.emplace_back(MessageRole::user, "Split clip " + std::to_string(i) + " at two seconds, then check it");
    history.push_back(AgentMessage(MessageFields{
        .role = MessageRole::assistant,
        .text = "Splitting.",
        .calls = {ToolCall(id, "timeline_split", Json{{"clipId", "clip-" + std::to_string(i)}, {"at", 2}})}}));
    history.push_back(AgentMessage(MessageFields{
        .role = MessageRole::tool,
        .text = compactJson(
            ToolResult("Committed", false, Json{{"version", i}, {"clips", std::string(300, 'c')}}).toJson()),
        .callId = id,
        .resultId = id}));
    history.emplace_back(MessageRole::assistant, "Done: the clip is split and verified.");
  }
  history.resize(static_cast<std::size_t>(messages), history.back());
  if (history.back().role() != MessageRole::user) history.back() = AgentMessage(MessageRole::user, "Next, please.");
  return history;
}

void BM_Build(benchmark::State& state) {
  const HarnessContextBuilder builder(32000, 4096);
  const std::vector<AgentMessage> history = conversation(state.range(0));
  const std::vector<AgentTool> tools = builder.runtimeTools({}, {});
  const CancellationToken token;
  for (auto _ : state) benchmark::DoNotOptimize(builder.build(token, history, "You edit video.", tools));
}

void BM_CompactWrite(benchmark::State& state) {
  const std::vector<AgentMessage> history = conversation(state.range(0));
  for (auto _ : state) {
    Json messages = Json::array();
    for (const AgentMessage& m : history) messages.push_back(m.toJson());
    benchmark::DoNotOptimize(compactJson(messages));
  }
}

template <class T>
T run(async::ManualExecutor& executor, async::Task<T> task) {
  if (!executor.runUntil([&] { return task.done(); }, std::chrono::minutes(5))) std::abort();
  return task.result();
}

SessionSnapshot sessionOf(std::int64_t messages) {
  return SessionSnapshot(
      SnapshotFields{.id = "s1", .runId = "r", .status = RunStatus::running, .history = conversation(messages)});
}

// The part of a step that runs on the UI thread: the mutation, the next snapshot, the store's
// hand-off (the delta record; the write itself runs on the store's worker) and one event. The
// worker's part is waited for outside the timing.
void BM_RunStep(benchmark::State& state) {
  const test_folder::TemporaryFolder folder("velmor-agent-bench");
  async::ManualExecutor executor;
  FileSessionStore store(executor, folder.path());
  const SessionLease lease = run(executor, store.acquire("s1"));
  SessionSnapshot current = sessionOf(state.range(0));
  run(executor, store.save(current, std::nullopt));
  async::StreamController<int> events(async::StreamMode::broadcast);
  int seen = 0;
  auto subscription = events.stream().listen([&seen](const int&) { ++seen; });
  std::int64_t i = 0;
  for (auto _ : state) {
    const ToolResult result("Committed", false, Json{{"version", i}});
    std::vector<AgentMessage> history = current.history();
    history.push_back(AgentMessage(MessageFields{
        .role = MessageRole::tool, .text = compactJson(result.toJson()), .callId = "c", .resultId = "c"}));
    SnapshotChanges changes(Json{{"revision", current.revision() + 1}, {"sequence", current.sequence() + 1}});
    changes.history(std::move(history));
    SessionSnapshot next = current.update(changes);
    auto saving = store.save(next, current.revision());
    events.add(static_cast<int>(++i));
    state.PauseTiming();
    run(executor, std::move(saving));
    current = std::move(next);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(seen);
  run(executor, store.release("s1", lease));
}

void BM_ParseSnapshot(benchmark::State& state) {
  const std::string text = compactJson(sessionOf(state.range(0)).toJson());
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}

BENCHMARK(BM_Build)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactWrite)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunStep)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSnapshot)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace context_bench
}  // namespace velmor::agent
