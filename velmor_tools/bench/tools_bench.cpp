// Dispatch cost: read-only queries through `invoke` against the same commands run on the host
// directly, and decoding a 64-edit keyframe call against reading its JSON text.
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include <velmor_async/manual_executor.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_project/json.hpp>
#include <velmor_tools/command_decoder.hpp>
#include <velmor_tools/dispatcher.hpp>

namespace velmor::tools {
namespace tools_bench {
namespace {

using namespace editor;

// Both dispatch benchmarks use this count per iteration, so their rates compare directly, and it
// is also the number of successes each iteration must reach.
constexpr int kCalls = 10'000;

// Answers every command at once.
class ImmediateHost final : public EditorCommandHost {
 public:
  [[nodiscard]] std::vector<EditorOperation> supportedOperations() const override {
    return {EditorOperation::queryTimeline, EditorOperation::split};
  }
  // Reaches co_return without awaiting anything and ignores the command, so the time measured is
  // the cost of getting a call here and its result back.
  async::Task<CommandResult> execute(std::shared_ptr<const EditorCommand>, CommandContext) override {
    co_return CommandResult(CommandStatus::succeeded, "Timeline", {.version = "v1"});
  }
};

// Takes the task by value so that the detached coroutine owns it until it finishes. `done` is a
// reference into the caller's loop body, so the call must finish before that iteration ends.
async::Task<void> count(async::Task<CommandResult> task, int& done) {
  const CommandResult result = co_await std::move(task);
  done += result.status() == CommandStatus::succeeded ? 1 : 0;
}

void BM_QueriesThroughInvoke(benchmark::State& state) {
  async::ManualExecutor executor;
  EditorToolDispatcher dispatcher(std::make_shared<ImmediateHost>());
  for (auto _ : state) {
    int done = 0;
    for (int i = 0; i < kCalls; ++i) {
      // Repeating the id "q" is harmless because a read-only query is not journaled; a journaled
      // tool would answer from the first call's result and skip the host.
      count(dispatcher.invoke("timeline.query", Json::object(), CommandContext{.operationId = "q", .fingerprint = {}}),
            done)
          .detach();
    }
    // Drains the queued work while `done` is still in scope, since the detached calls write to it.
    executor.runUntilIdle();
    // A refused or unfinished call leaves the count short, say at 9,999, and the run is reported
    // as an error instead of a timing.
    if (done != kCalls) state.SkipWithError("calls did not finish");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_QueriesThroughInvoke)->Unit(benchmark::kMillisecond);

void BM_QueriesOnTheHostDirectly(benchmark::State& state) {
  async::ManualExecutor executor;
  ImmediateHost host;
  for (auto _ : state) {
    int done = 0;
    for (int i = 0; i < kCalls; ++i) {
      // The command is allocated inside the loop, so the direct baseline also pays for building
      // one command per call.
      count(
          host.execute(std::make_shared<const QueryTimeline>(), CommandContext{.operationId = "q", .fingerprint = {}}),
          done)
          .detach();
    }
    executor.runUntilIdle();
    if (done != kCalls) state.SkipWithError("calls did not finish");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_QueriesOnTheHostDirectly)->Unit(benchmark::kMillisecond);

std::string keyframeCall() {
  std::string edits;
  for (int i = 0; i < 64; ++i) {
    // The comma goes before each edit but the first. Numerators are quoted and denominators are
    // not, as exact times require: i = 63 gives "63" over 30 with the value 15.750000.
    edits += std::string(i ? "," : "") + R"({"parameterId":"canvas.position.x","action":"set","at":{"numerator":")" +
             std::to_string(i) + R"(","denominator":30},"value":)" + std::to_string(i * 0.25) +
             R"(,"interpolation":"easeInOut"})";
  }
  return R"({"clipId":"clip-1","expectedVersion":"v1","edits":[)" + edits + "]}";
}

void BM_DecodeKeyframeEditMany(benchmark::State& state) {
  // Parsed once outside the loop, so the timing covers decoding alone.
  const Json arguments = project::readJson(keyframeCall());
  for (auto _ : state) benchmark::DoNotOptimize(decodeEditorCommand("keyframe.editMany", arguments));
}
BENCHMARK(BM_DecodeKeyframeEditMany)->Unit(benchmark::kMicrosecond);

void BM_ReadKeyframeEditManyText(benchmark::State& state) {
  const std::string text = keyframeCall();
  for (auto _ : state) benchmark::DoNotOptimize(project::readJson(text));
}
BENCHMARK(BM_ReadKeyframeEditManyText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tools_bench
}  // namespace velmor::tools
