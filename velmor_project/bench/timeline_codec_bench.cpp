// Writing and reading a 10,000-clip sequence in the exchange form, the way the repository stores
// it (one body text per entity, plus the header), against two anchors: the kernel's own export
// and import of the same timeline (when the kernel library offers them) and writing and parsing
// the same JSON values without the codec.

#include <benchmark/benchmark.h>

#include <velmor_project/persistence/timeline_codec.hpp>

#if __has_include(<velmor_timeline/engine/kernel.hpp>)
#include <velmor_timeline/engine/kernel.hpp>
// Set only when the kernel header can be found. The kernel anchors at the end are compiled under
// it, so without that header the codec and JSON benchmarks still build.
#define VELMOR_BENCH_KERNEL 1
#endif

#include <string>
#include <utility>
#include <vector>

namespace timeline_codec_bench {
namespace {

using namespace velmor::timeline;
using velmor::project::Json;

// The benchmarks work on one generated sequence, built on first use and then kept. encodeStored
// splits it into a header text and one row per entity; decodeStored goes the other way, reading
// the header as a timeline without entities and filling the lists from the rows. Benchmarks that
// read stored text prepare it before their timed loop, so only the reading is measured.
constexpr std::size_t kClips = 10'000;

RationalTime t(std::int64_t n, std::int64_t d = 1) { return RationalTime(n, d); }

// A serial storyline of keyframed clips, each with its own payload, a transition every tenth.
TimelineDto clipSequence() {
  // Every clip carries this same curve, whose two keyframes differ in time, value and
  // interpolation, so each element body holds a nested list.
  const ParameterCurveDto opacity(TimelineParameterDefinition("canvas.opacity", 1.0, 0.0, 1.0),
                                  {ParameterKeyframeDto(t(0), 0.25, ParameterInterpolation::linear),
                                   ParameterKeyframeDto(t(1), 1.0, ParameterInterpolation::hold)});
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<TransitionDto> transitions;
  for (std::size_t i = 0; i < kClips; ++i) {
    const std::string id = "clip-" + std::to_string(i);
    // The range starts at 49 at the latest and lasts 2, so it ends by 51, well inside the media
    // range of 0 to 600.
    elements.emplace_back(ElementId(id), ElementStructure::content,
                          TimeRange(t(static_cast<std::int64_t>(i % 50)), t(2)), t(2),
                          ElementDtoOptions{.parameters = {opacity},
                                            .payloadRef = PayloadRef("payload-" + std::to_string(i)),
                                            .mediaRange = TimeRange(t(0), t(600))});
    members.emplace_back(id);
    // A transition joins clip i to clip i + 1, so the last clip cannot start one: 9, 19 and so on
    // up to 9989 qualify, 9999 does not, which gives 999 transitions.
    if (i % 10 == 9 && i + 1 < kClips) {
      transitions.emplace_back(TransitionId("transition-" + std::to_string(i)), StorylineId("primary"), ElementId(id),
                               ElementId("clip-" + std::to_string(i + 1)), t(1, 2), t(-1, 4),
                               TransitionTiming::overlap);
    }
  }
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("primary"), std::move(members), TimeDomain::serial)};
  // The empty list is the connections, so this sequence produces no connection rows.
  return TimelineDto(SequenceId("bench"), TimelineFormat::fps24(), StorylineId("primary"), std::move(storylines),
                     std::move(elements), {}, std::move(transitions), "Bench");
}

const TimelineDto& sequence() {
  static const TimelineDto dto = clipSequence();
  return dto;
}

// The stored form: the header text and one (kind, body) row per entity.
struct StoredSequence {
  std::string header;
  // The kind points to a string literal and is not owned, so rows can be moved or copied freely;
  // it must be a name that decodeBody accepts.
  std::vector<std::pair<const char*, std::string>> rows;
};

StoredSequence encodeStored(const TimelineDto& dto) {
  using namespace velmor::project;
  StoredSequence stored;
  // The header holds only the four fields of the timeline itself, matching the 4 given to the
  // writer. A missing name is written as null rather than left out.
  stored.header = writeJson(ObjectWriter(4)
                                .add("id", dto.id().value())
                                .add("format", encodeTimelineFormat(dto.format()))
                                .add("primaryStorylineId", dto.primaryStorylineId().value())
                                .add("name", dto.name() ? Json(*dto.name()) : Json(nullptr))
                                .done());
  // For the generated sequence this is 1 storyline + 10,000 elements + 0 connections + 999
  // transitions = 11,000 rows, so the vector does not reallocate while it is filled.
  stored.rows.reserve(dto.storylines().size() + dto.elements().size() + dto.transitions().size());
  for (const auto& s : dto.storylines()) stored.rows.emplace_back("storylines", writeJson(encodeStorylineDto(s)));
  for (const auto& e : dto.elements()) stored.rows.emplace_back("elements", writeJson(encodeElementDto(e)));
  for (const auto& c : dto.connections()) stored.rows.emplace_back("connections", writeJson(encodeConnectionDto(c)));
  for (const auto& x : dto.transitions()) stored.rows.emplace_back("transitions", writeJson(encodeTransitionDto(x)));
  return stored;
}

TimelineDto decodeStored(const StoredSequence& stored) {
  using namespace velmor::project;
  Json header = readJson(stored.header);
  // The stored header has no entity lists, so empty ones are put in before it goes through the
  // reader for a whole timeline.
  for (const char* list : {"storylines", "elements", "connections", "transitions"}) header[list] = Json::array();
  const TimelineDto shell = decodeTimelineDto(header);
  TimelineBodyLists lists;
  // The kind selects which list receives the decoded body, so rows of different kinds need no
  // particular order among themselves.
  for (const auto& [kind, body] : stored.rows) decodeBody(kind, readJson(body), lists);
  // The timeline is built again from the shell's fields and the filled lists, which are moved in
  // and not used afterwards.
  return TimelineDto(shell.id(), shell.format(), shell.primaryStorylineId(), std::move(lists.storylines),
                     std::move(lists.elements), std::move(lists.connections), std::move(lists.transitions),
                     shell.name());
}

void CodecEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encodeStored(sequence()));
  // Items are clips, not rows, so the rate is clips per second although the storyline and
  // transitions are written too.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kClips));
}
BENCHMARK(CodecEncode)->Unit(benchmark::kMillisecond);

void CodecDecode(benchmark::State& state) {
  const StoredSequence stored = encodeStored(sequence());
  for (auto _ : state) benchmark::DoNotOptimize(decodeStored(stored));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kClips));
}
BENCHMARK(CodecDecode)->Unit(benchmark::kMillisecond);

// Anchor: the JSON work alone, the same bodies written from and parsed into JSON values.
void JsonOnlyWrite(benchmark::State& state) {
  std::vector<Json> bodies;
  // The elements are converted to JSON values before the loop, which leaves only the text writing
  // to be timed. Just the 10,000 element bodies are included, not the header or the other rows.
  for (const auto& e : sequence().elements()) bodies.push_back(velmor::project::encodeElementDto(e));
  for (auto _ : state) {
    for (const Json& body : bodies) benchmark::DoNotOptimize(body.dump());
  }
}
BENCHMARK(JsonOnlyWrite)->Unit(benchmark::kMillisecond);

void JsonOnlyParse(benchmark::State& state) {
  const StoredSequence stored = encodeStored(sequence());
  for (auto _ : state) {
    // Parses every row's text, but not the header, and drops each value at once, so releasing it
    // is part of the time.
    for (const auto& row : stored.rows) benchmark::DoNotOptimize(Json::parse(row.second));
  }
}
BENCHMARK(JsonOnlyParse)->Unit(benchmark::kMillisecond);

#ifdef VELMOR_BENCH_KERNEL
// Anchor: the kernel's own conversion of the same timeline.
void KernelExport(benchmark::State& state) {
  // The import happens once, outside the loop, so only the export is timed.
  const TimelineKernel kernel = TimelineKernel::importDto(sequence());
  for (auto _ : state) benchmark::DoNotOptimize(kernel.exportDto());
}
BENCHMARK(KernelExport)->Unit(benchmark::kMillisecond);

void KernelImport(benchmark::State& state) {
  // Each imported kernel is a temporary, so its destruction counts towards the iteration.
  for (auto _ : state) benchmark::DoNotOptimize(TimelineKernel::importDto(sequence()));
}
BENCHMARK(KernelImport)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace timeline_codec_bench
