// The kernel's exchange-form boundary: importing a timeline against parsing the same timeline's
// JSON (the work a load does before import), and comparing an unchanged kernel with its stored
// form (matchesDto) against exporting it and comparing the two records deeply.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "large_timeline.hpp"
#include <velmor_base/json.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_dto_equality.hpp>

namespace velmor::timeline {
namespace kernel_bench {
namespace {

// The same timeline as JSON text, times as [numerator, denominator].
std::string jsonOf(const TimelineDto& dto) {
  using nlohmann::json;
  // Keeps times as exact integer pairs, so nothing is rounded to floating point on the way to
  // text.
  const auto time = [](const RationalTime& t) { return json::array({t.numerator(), t.denominator()}); };
  const auto range = [&](const TimeRange& r) {
    return json{{"start", time(r.start())}, {"duration", time(r.duration())}};
  };
  json elements = json::array();
  for (const ElementDto& e : dto.elements()) {
    // nlohmann::json turns a braced list of pairs that begin with a string into an object, so each
    // pair here becomes a key and its value.
    json element{{"id", e.id().value()},
                 {"structure", std::string(name(e.structure()))},
                 {"sourceRange", range(e.sourceRange())},
                 {"duration", time(e.duration())},
                 {"sourceExtendable", e.sourceExtendable()},
                 {"enabled", e.enabled()}};
    // Absent optional fields are left out rather than written as null, so titles, which have no
    // media, payload or name, give shorter objects than clips.
    if (e.mediaRange()) element["mediaRange"] = range(*e.mediaRange());
    if (e.payloadRef()) element["payloadRef"] = e.payloadRef()->value();
    if (e.name()) element["name"] = *e.name();
    // Written even when empty: in the large timeline 19 of 20 clips get an empty array here, and
    // so do the titles.
    json parameters = json::array();
    for (const auto& c : e.parameters()) {
      json keyframes = json::array();
      for (const auto& k : c.keyframes()) {
        keyframes.push_back({{"sourceTime", time(k.sourceTime())},
                             {"value", k.value()},
                             {"interpolation", std::string(name(k.interpolation()))}});
      }
      parameters.push_back({{"id", c.definition().id()},
                            {"default", c.definition().defaultValue()},
                            {"minimum", c.definition().minimum()},
                            {"maximum", c.definition().maximum()},
                            {"keyframes", keyframes}});
    }
    element["parameters"] = parameters;
    // Moved, as the element is not used again and a copy would duplicate its whole tree.
    elements.push_back(std::move(element));
  }
  json storylines = json::array();
  for (const StorylineDto& s : dto.storylines()) {
    json ids = json::array();
    // Only ids go here, in storyline order; the elements themselves stand in their own array.
    for (const auto& id : s.elementIds()) ids.push_back(id.value());
    storylines.push_back(
        {{"id", s.id().value()}, {"elementIds", ids}, {"timeDomain", std::string(name(s.timeDomain()))}});
  }
  json connections = json::array();
  for (const ConnectionDto& c : dto.connections()) {
    connections.push_back({{"id", c.id().value()},
                           {"anchorId", c.anchorId().value()},
                           {"targetId", c.targetId().value()},
                           {"anchorTime", time(c.anchorTime())},
                           {"targetTime", time(c.targetTime())},
                           {"side", std::string(name(c.side()))}});
  }
  json transitions = json::array();
  for (const TransitionDto& t : dto.transitions()) {
    // Both neighbours are dereferenced unchecked, so a transition needs a left and a right clip.
    // Those of largeTimeline have both.
    transitions.push_back({{"id", t.id().value()},
                           {"storylineId", t.storylineId().value()},
                           {"leftId", t.leftId()->value()},
                           {"rightId", t.rightId()->value()},
                           {"duration", time(t.duration())},
                           {"startOffset", time(t.startOffset())},
                           {"timing", std::string(name(t.timing()))}});
  }
  // The timeline's name is dereferenced too, so the record must have one. The text serves only to
  // be parsed and is not turned back into a record.
  const json timeline{
      {"id", dto.id().value()},    {"name", *dto.name()},  {"primaryStorylineId", dto.primaryStorylineId().value()},
      {"storylines", storylines},  {"elements", elements}, {"connections", connections},
      {"transitions", transitions}};
  // Without an indent argument dump writes compact text, so the parser's time is not spent on
  // whitespace.
  return timeline.dump();
}

// The record is made once, outside the loop. The imported kernel is a temporary, so destroying it
// is timed along with the import.
void BM_ImportDto(benchmark::State& state) {
  const TimelineDto dto = largeTimeline(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(TimelineKernel::importDto(dto));
  // Counts primary clips, not elements: at 10,000 the record also holds 1,000 titles.
  // BM_ParseTimelineJson counts the same way, so the two rates compare directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Two sizes a factor of ten apart show whether the cost per clip holds as the timeline grows.
BENCHMARK(BM_ImportDto)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Anchor: parsing the same timeline's JSON text.
void BM_ParseTimelineJson(benchmark::State& state) {
  const std::string text = jsonOf(largeTimeline(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // A plain total, the length of the text, not a rate per second.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseTimelineJson)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MatchesDto(benchmark::State& state) {
  const TimelineKernel kernel = TimelineKernel::importDto(largeTimeline(state.range(0)));
  // The stored form comes from the kernel itself, so the two agree. No early difference can cut
  // the comparison short, which makes this the longest case.
  const TimelineDto stored = kernel.exportDto();
  for (auto _ : state) benchmark::DoNotOptimize(kernel.matchesDto(stored));
}
BENCHMARK(BM_MatchesDto)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Anchor: export the whole record, then compare it deeply.
void BM_ExportAndDeepCompare(benchmark::State& state) {
  const TimelineKernel kernel = TimelineKernel::importDto(largeTimeline(state.range(0)));
  const TimelineDto stored = kernel.exportDto();
  // The export sits inside the loop, so building and freeing the whole record counts along with
  // the comparison.
  for (auto _ : state) benchmark::DoNotOptimize(detail::dtoEquals(kernel.exportDto(), stored));
}
BENCHMARK(BM_ExportAndDeepCompare)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kernel_bench
}  // namespace velmor::timeline
