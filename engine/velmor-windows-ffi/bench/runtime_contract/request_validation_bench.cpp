// The request path before any handler: reading the text (UTF-8 and nesting checks, then the
// parse) against a bare parse of the same text, and validating a load request against a plain
// deep copy of its parameters (the one copy validation is allowed to make).

#include <string>

#include <benchmark/benchmark.h>

#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/json_text.hpp>
#include <velmor_ffi/parameter_validation.hpp>
#include <velmor_ffi/request_text.hpp>

namespace velmor::ffi {
namespace request_validation_bench {
namespace {

using json = nlohmann::json;

// The numerator is text and the denominator a number: time_value("1", 30) stands for one
// thirtieth.
json time_value(const char* numerator, unsigned denominator) {
  return {{"numerator", numerator}, {"denominator", denominator}};
}

json range_value() { return {{"start", time_value("0", 1)}, {"duration", time_value("1", 1)}}; }

// Layers differ in id and lane alone: index 3 gives "v3" on lane 3. In these initialiser lists,
// pairs that begin with a string become object members, and the extra braces around automation and
// keys make arrays.
json visual_layer(std::int64_t index) {
  const std::string id = "v" + std::to_string(index);
  return {{"id", id},
          {"mediaId", "m1"},
          {"sourceRange", range_value()},
          {"timelineRange", range_value()},
          {"lane", index},
          {"opacity", 1.0},
          {"automation",
           {{{"target", "opacity"},
             {"defaultValue", 1.0},
             {"keys",
              {{{"time", time_value("0", 1)}, {"value", 0.0}, {"interpolation", "linear"}},
               {{"time", time_value("1", 1)}, {"value", 1.0}, {"interpolation", "easeIn"}}}},
             {"transforms", json::array()}}}},
          {"trackSelection", {{"kind", "default"}}}};
}

// Builds the parameters without the envelope, in the form validate_parameters takes. The size of
// the document grows with the number of layers, while the rest stays constant.
json load_parameters(std::int64_t layers) {
  json visual = json::array();
  for (std::int64_t i = 0; i < layers; ++i) visual.push_back(visual_layer(i));
  return {{"plan",
           {{"revision", "1"},
            {"duration", time_value("10", 1)},
            {"renderSize", {{"width", 1920}, {"height", 1080}}},
            {"frameDuration", time_value("1", 30)},
            {"media", {{{"id", "m1"}, {"uri", "file:///clip.mov"}}}},
            {"visualLayers", std::move(visual)},
            {"audioLayers", json::array()}}}};
}

// Adds the envelope fields beside the plan and serialises the result, so both text benchmarks read
// identical input.
std::string load_request_text(std::int64_t layers) {
  json request = load_parameters(layers);
  request["contractVersion"] = 1;
  request["method"] = "load";
  return write_json_text(request);
}

// The baseline for BM_ReadRequestText. The text is built before the loop and its length is what
// the throughput counts.
void BM_ParseOnly(benchmark::State& state) {
  const std::string text = load_request_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// Passes a bare pointer, so the length is not handed over with the text.
void BM_ReadRequestText(benchmark::State& state) {
  const std::string text = load_request_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(read_request_text(text.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// The copy is destroyed within the iteration, so the time includes freeing it as well as making
// it.
void BM_DeepCopyOnly(benchmark::State& state) {
  const json parameters = load_parameters(state.range(0));
  for (auto _ : state) {
    json copy = parameters;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_ValidateLoad(benchmark::State& state) {
  const json parameters = load_parameters(state.range(0));
  // The schema is looked up once before the loop, which leaves validation alone in the measured
  // time.
  const json& schema = method_entry("load")->at("parameters");
  for (auto _ : state) benchmark::DoNotOptimize(validate_parameters(parameters, schema, "load"));
}

// The argument is the number of visual layers; comparing 10 with 1,000 shows how the cost grows
// with the plan.
BENCHMARK(BM_ParseOnly)->Arg(10)->Arg(1000);
BENCHMARK(BM_ReadRequestText)->Arg(10)->Arg(1000);
BENCHMARK(BM_DeepCopyOnly)->Arg(10)->Arg(1000);
BENCHMARK(BM_ValidateLoad)->Arg(10)->Arg(1000);

}  // namespace
}  // namespace request_validation_bench
}  // namespace velmor::ffi
