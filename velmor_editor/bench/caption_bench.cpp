// Caption operations over a real project folder, each beside its anchor:
//   BM_SetCaption/10 vs BM_SetCaption/10000: one caption's text edit in a small and a large track;
//   BM_ImportSrt vs BM_FfmpegSrt: a 10,000-cue SRT file imported through the built engine, and the
//     ffmpeg command reading and writing the same file;
//   BM_ListCaptionsPage vs BM_SortCuePairs: one page of a 20,000-cue track, and std::sort of its
//     (start, id) pairs;
//   BM_MapCaptionCues vs BM_MultiplyDivide128: 10,000 cues mapped through a clip of 10 retime
//     segments, and as many 128-bit multiply-divides as the mapping's two ends per cue and segment;
//   BM_ApplyTranscription vs BM_ImportSrt: a finished transcription of 10,000 cues applied under
//     a clip, and the import of a 10,000-cue SRT file.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "../tests/support/caption_fixture.hpp"
#include "../tests/support/engine_runtime_plugin.hpp"
#include "../tests/support/media_fixture.hpp"
#include "../tests/support/transcription_fixture.hpp"
#include <velmor_base/wide_integer.hpp>
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::editor {
namespace caption_bench {
namespace {

using testing::FixtureCue;
using testing::FixtureTrack;
using testing::kCaptionSequence;
using timeline::RationalTime;

// Cues of half a second every second under random UUIDs as the editor makes them, in shuffled
// storyline order; the first is "cue-0".
std::vector<FixtureCue> cues(int count) {
  std::vector<FixtureCue> list;
  list.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    list.push_back({i == 0 ? "cue-0" : project::randomUuidV4(), RationalTime(i, 1), RationalTime(1, 2),
                    "Cue " + std::to_string(i)});
  }
  std::shuffle(list.begin(), list.end(), std::mt19937(7));
  return list;
}

project::TimelineDocument trackDocument(int count) {
  return testing::captionDocument(
      FixtureTrack{.length = RationalTime(count + 1, 1), .cues = cues(count), .payloadPrefix = "p"},
      RationalTime(count + 1, 1));
}

void BM_SetCaption(benchmark::State& state) {
  testing::SessionFixture f(trackDocument(static_cast<int>(state.range(0))));
  EditorCaptionEditing captions(*f.session);
  // The first edit builds the sequence's layout.
  captions.setCaption(kCaptionSequence, SetCaption("cue-0", {.text = "Warm"}));
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    captions.setCaption(kCaptionSequence, SetCaption("cue-0", {.text = flip ? "Edited" : "Again"}));
  }
}
BENCHMARK(BM_SetCaption)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

std::string srtTime(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

std::string writeSrt(const std::filesystem::path& path, int count) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < count; ++i) {
    out << i + 1 << "\n"
        << srtTime(i * 1000LL) << " --> " << srtTime(i * 1000LL + 500) << "\nCue number " << i << "\n\n";
  }
  return path.string();
}

constexpr int kSrtCues = 10000;

// A session whose services hold a runtime over a real messenger served by the built engine.
struct EngineSession {
  EngineSession()
      : m(testing::captionDocument(std::nullopt, RationalTime(kSrtCues + 1, 1)), {},
          EditorSessionServices{.runtime = &runtime}) {
    engine.emplace(messenger->platformEnd(), f.executor, execution::test::loadEngineLibrary(VELMOR_FFI_LIBRARY_PATH));
  }
  ~EngineSession() {
    engine.reset();
    messenger->shutdown();
    f.executor.runUntilIdle();
  }

  testing::MediaSessionFixture m;
  testing::SessionFixture& f = m.f;
  ui_engine::EngineMessenger* messenger =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { f.executor.post(std::move(job)); });
  native_bridge::VelmorRuntime runtime{messenger->appEnd()};
  std::optional<testing::EngineRuntimePlugin> engine;
};

void BM_ImportSrt(benchmark::State& state) {
  EngineSession s;
  testing::SessionFixture& f = s.f;
  const std::string path = writeSrt(f.folder / "in.srt", kSrtCues);
  EditorCaptionEditing captions(*f.session);
  for (auto _ : state) {
    const project::Json answer = f.run(captions.importCaptions(
        kCaptionSequence, std::make_shared<ImportCaptions>(path, EditorCaptionFileFormat::srt)));
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    f.session->undo(kCaptionSequence);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportSrt)->Unit(benchmark::kMillisecond);

void BM_FfmpegSrt(benchmark::State& state) {
  project::testing::TemporaryFolder folder;
  const std::string path = writeSrt(folder / "in.srt", kSrtCues);
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + path + "' -f srt - > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_FfmpegSrt)->Unit(benchmark::kMillisecond);

constexpr int kListedCues = 20000;

void BM_ListCaptionsPage(benchmark::State& state) {
  testing::SessionFixture f(trackDocument(kListedCues));
  EditorCaptionEditing captions(*f.session);
  // The first read builds the sequence's layout.
  (void)captions.listCaptions(kCaptionSequence, ListCaptions("role", 0, 20));
  for (auto _ : state) {
    benchmark::DoNotOptimize(captions.listCaptions(kCaptionSequence, ListCaptions("role", 0, 20)));
  }
}
BENCHMARK(BM_ListCaptionsPage)->Unit(benchmark::kMicrosecond);

void BM_SortCuePairs(benchmark::State& state) {
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  for (const FixtureCue& cue : cues(kListedCues)) {
    pairs.emplace_back(timeline::TimelineClock::toTicks(cue.offset), cue.id);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<std::int64_t, std::string>> sorted = pairs;
    state.ResumeTiming();
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
  }
}
BENCHMARK(BM_SortCuePairs)->Unit(benchmark::kMicrosecond);

constexpr int kMappedCues = 10000;
constexpr int kSegments = 10;

// 10,000 cues of 40 ms every 100 ms over 1,000 s of a track.
std::vector<native_bridge::TranscriptionCue> mappedCues() {
  std::vector<native_bridge::TranscriptionCue> list;
  for (int i = 0; i < kMappedCues; ++i) list.push_back({i * 100LL, i * 100LL + 40, "Cue"});
  return list;
}

void BM_MapCaptionCues(benchmark::State& state) {
  using namespace timeline;
  // Ten 100 s segments at speeds 1 to 10 (some reversed), over source continuing from 0.
  std::vector<RetimeSegmentDto> segments;
  RationalTime source(0, 1);
  RationalTime span(0, 1);
  for (int i = 0; i < kSegments; ++i) {
    const RationalTime delta(i % 3 == 2 ? -10 : 100, 1);
    segments.emplace_back(RationalTime(100 / (i + 1), 1), source, delta);
    source = source + delta;
    span = span + RationalTime(100 / (i + 1), 1);
  }
  const TimelineKernel kernel = TimelineKernel::importDto(TimelineDto(
      SequenceId("s"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
      {StorylineDto(StorylineId("primary"), {ElementId("clip")}, TimeDomain::serial)},
      {ElementDto(ElementId("clip"), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(1000, 1)),
                  span, {.retimeSegments = std::move(segments)})}));
  const TimelineQuery& query = kernel.current()->sharedQuery();
  const ElementRecord& clip = query.element(*query.elementById(ElementId("clip")));
  const std::vector<native_bridge::TranscriptionCue> cues = mappedCues();
  const native_bridge::MediaTrackTiming track{native_bridge::MediaTime(0, 1), native_bridge::MediaTime(2000, 1)};
  for (auto _ : state) benchmark::DoNotOptimize(mapCaptionCues(clip, cues, track));
}
BENCHMARK(BM_MapCaptionCues)->Unit(benchmark::kMicrosecond);

void BM_MultiplyDivide128(benchmark::State& state) {
  std::vector<std::int64_t> values;
  for (int i = 0; i < kMappedCues * kSegments * 2; ++i) values.push_back(1'411'200LL * (i + 1));
  for (auto _ : state) {
    checked::i128 sum = 0;
    for (const std::int64_t v : values) {
      benchmark::DoNotOptimize(sum += (static_cast<checked::i128>(v) * 1'411'200'000 + 500) / 2'822'400'001);
    }
  }
}
BENCHMARK(BM_MultiplyDivide128)->Unit(benchmark::kMicrosecond);

void BM_ApplyTranscription(benchmark::State& state) {
  testing::TranscriptionHarness h;
  // The speech clip's window starts 9.5 s into the track: 10,000 cues of 1 ms over its 10 s.
  h.recognition->cues.clear();
  for (int i = 0; i < kMappedCues; ++i) h.recognition->cues.push_back({i, i + 1, "Cue number " + std::to_string(i)});
  auto task = h.finished({.language = "en", .clipId = "speech"}, "rec");
  if (task->status != TranscriptionStatus::succeeded) state.SkipWithError("transcription failed");
  EditorCaptionEditing captions(h.session());
  for (auto _ : state) {
    const project::Json answer = h.fx.f.run(captions.applyTranscription(
        timeline::SequenceId("sequence-1"), std::make_shared<ApplyTranscription>("rec", "speech"), {}));
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    h.session().undo(timeline::SequenceId("sequence-1"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyTranscription)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace caption_bench
}  // namespace velmor::editor
