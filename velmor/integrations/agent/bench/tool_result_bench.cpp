// The model's form of a 10,000-clip timeline query (its JSON with every clip's default parameter
// entries dropped) against parsing the same result's bytes.
#include <string>

#include "agent_bench_ratios.hpp"
#include <velmor/integrations/agent/editor_agent_tools.hpp>

namespace tool_result_bench {
namespace {

using velmor::editor::CommandResult;
using velmor::editor::Json;

// Times the conversion of a large query result into the form given to the model against parsing
// that result's JSON bytes. benchResult builds the result once, and both benchmarks start from it:
// one converts it directly, the other serialises it before its loop and times the parse alone.
// main reports the first time as a ratio of the second.
constexpr int kClips = 10'000;

Json rational(std::int64_t numerator, std::int64_t denominator = 25) {
  return Json{{"numerator", std::to_string(numerator)}, {"denominator", denominator}};
}

// The entry carries a default and an empty keyframe list but no value of its own, so it is the
// kind the conversion drops. Four per clip make 40,000 entries to examine.
Json benchParameter(const char* id, double value, const char* unit, double minimum, double maximum) {
  return Json{{"id", id},           {"defaultValue", value}, {"unit", unit}, {"keyframes", Json::array()},
              {"minimum", minimum}, {"maximum", maximum}};
}

// A query result as the timeline's query gives it: clips with their placement and parameters.
CommandResult queryResult() {
  Json clips = Json::array();
  // Start times run on across lanes instead of restarting in each: clip 4 is in lane 1 (4 % 3) and
  // starts at 200.
  for (int i = 0; i < kClips; ++i) {
    clips.push_back(Json{{"clipId", "clip-" + std::to_string(i)},
                         {"name", "Shot " + std::to_string(i)},
                         {"structure", "content"},
                         {"lane", i % 3},
                         {"start", rational(i * 50)},
                         {"duration", rational(50)},
                         {"sourceRange", {{"start", rational(0)}, {"duration", rational(50)}}},
                         {"parameters", Json::array({benchParameter("velmor.opacity", 1, "", -1e6, 1e6),
                                                     benchParameter("velmor.audio.gainDb", 0, "dB", -60, 12),
                                                     benchParameter("canvas.position.x", 0, "", -1e6, 1e6),
                                                     benchParameter("canvas.position.y", 0, "", -1e6, 1e6)})}});
  }
  // The array is moved, which avoids copying 10,000 clips with their nested parameters.
  Json data = {{"sequenceId", "s1"}, {"saveState", "saved"}, {"clips", std::move(clips)}};
  return CommandResult(velmor::editor::CommandStatus::succeeded, "Timeline queried",
                       {.version = "v42", .data = std::move(data)});
}

// Returned as const, so neither benchmark can change the input of the other.
const CommandResult& benchResult() {
  static const CommandResult result = queryResult();
  return result;
}

void BM_ModelResultOfAQuery(benchmark::State& state) {
  const CommandResult& result = benchResult();
  for (auto _ : state) {
    auto model = velmor::integrations::agent::editorToolResult(result);
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_ModelResultOfAQuery)->Unit(benchmark::kMillisecond);

void BM_ParseTheQueryBytes(benchmark::State& state) {
  // Serialised ahead of the loop, so the anchor holds the cost of parsing and none of the cost of
  // writing the JSON.
  const std::string bytes = benchResult().toJson().dump();
  for (auto _ : state) {
    auto parsed = Json::parse(bytes);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseTheQueryBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tool_result_bench

// Both names must equal the registered ones, or the ratio line is left out. The exit code does not
// depend on the ratio.
int main(int argc, char** argv) {
  return velmor::integrations::agent::bench::runWithAgentRatios(
      argc, argv, {{"BM_ModelResultOfAQuery", "BM_ParseTheQueryBytes", "<= 2x"}});
}
