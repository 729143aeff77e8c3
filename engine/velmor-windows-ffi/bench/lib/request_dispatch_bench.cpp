// A parsed load request through the dispatcher up to the session lookup (the envelope checks and
// the parameter check against the contract), against a plain deep copy of the same request. The
// session is unknown, so no handler runs. Each row's "ratio" is its time over the copy's,
// timed beside it in the same run.

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include <velmor_ffi/lib/request_dispatch.hpp>
#include <velmor_ffi/lib/session_registry.hpp>

namespace velmor::ffi {
namespace request_dispatch_bench {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

json bench_time(const char* numerator, unsigned denominator) {
  return {{"numerator", numerator}, {"denominator", denominator}};
}

json bench_range() { return {{"start", bench_time("0", 1)}, {"duration", bench_time("1", 1)}}; }

json bench_layer(std::int64_t index) {
  return {{"id", "v" + std::to_string(index)},
          {"mediaId", "m1"},
          {"sourceRange", bench_range()},
          {"timelineRange", bench_range()},
          {"lane", index},
          {"opacity", 1.0},
          {"automation",
           {{{"target", "opacity"},
             {"defaultValue", 1.0},
             {"keys",
              {{{"time", bench_time("0", 1)}, {"value", 0.0}, {"interpolation", "linear"}},
               {{"time", bench_time("1", 1)}, {"value", 1.0}, {"interpolation", "easeIn"}}}},
             {"transforms", json::array()}}}},
          {"trackSelection", {{"kind", "default"}}}};
}

json load_request(std::int64_t layers) {
  json visual = json::array();
  for (std::int64_t i = 0; i < layers; ++i) visual.push_back(bench_layer(i));
  return {{"contractVersion", 1},
          {"method", "load"},
          {"sessionId", "s1"},
          {"plan",
           {{"revision", "1"},
            {"duration", bench_time("10", 1)},
            {"renderSize", {{"width", 1920}, {"height", 1080}}},
            {"frameDuration", bench_time("1", 30)},
            {"media", {{{"id", "m1"}, {"uri", "file:///clip.mov"}}}},
            {"visualLayers", std::move(visual)},
            {"audioLayers", json::array()}}}};
}

const SessionRegistry& empty_registry() {
  static const SessionRegistry registry([](const media::AssessmentRegistryRef&) { return nullptr; },
                                        [] { return SessionServices{}; });
  return registry;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The copy stands for the parsed request the export hands over; the dispatcher owns it from then
// on. The anchor copy is timed in the same iteration, so both meet the allocator in one state.
void BM_DispatchLoadRequest(benchmark::State& state) {
  const json request = load_request(state.range(0));
  double spent = 0;
  double anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    json plain = request;
    benchmark::DoNotOptimize(plain);
    anchor += seconds_since(start);
    start = Clock::now();
    json copy = request;
    auto outcome = dispatch_request(empty_registry(), 1, std::move(copy));
    const double dispatched = seconds_since(start);
    spent += dispatched;
    state.SetIterationTime(dispatched);
    if (outcome || outcome.error().at("message") != "Session is closed") {
      state.SkipWithError("the request did not reach the session lookup");
      break;
    }
  }
  state.counters["ratio"] = spent / anchor;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

BENCHMARK(BM_DispatchLoadRequest)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace request_dispatch_bench
}  // namespace velmor::ffi
