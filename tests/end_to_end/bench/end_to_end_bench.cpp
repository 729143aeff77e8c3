// The road's costs, each beside its anchor in the same run: a trim command to its new frame on a
// long sequence against a short one; the canvas playing a 1080p H.264 clip against the ffmpeg
// command decoding it; a 60 s 1080p export against the ffmpeg command encoding the same source.
#include "../src/road.hpp"

#include <velmor_project/model/documents.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include <chrono>
#include <thread>

#include <map>
#include <memory>

namespace velmor::end_to_end {
namespace {

namespace fs = std::filesystem;
using timeline::RationalTime;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `clips` clips of `seconds` each of the asset "asset-1" on the primary storyline.
project::TimelineDocument sequenceOf(int clips, std::int64_t seconds = 1, Json settings = roadSettings()) {
  using namespace timeline;
  std::vector<ElementId> ids;
  std::vector<ElementDto> elements;
  for (int i = 0; i < clips; ++i) {
    ids.emplace_back(fmt::format("clip-{}", i));
    elements.emplace_back(ids.back(), ElementStructure::content,
                          TimeRange(RationalTime(0, 1), RationalTime(seconds, 1)), RationalTime(seconds, 1),
                          ElementDtoOptions{.payloadRef = PayloadRef("p-v"),
                                            .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(seconds, 1))});
  }
  TimelineDto sequence(kSequence, TimelineFormat(RationalTime(1, kRate)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), std::move(ids), TimeDomain::serial)}, std::move(elements));
  std::vector<project::PayloadDocument> payloads{
      project::PayloadDocument("p-v", "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}, {"asset-1"})};
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, kSequence,
                                   {.payloads = std::move(payloads), .settings = std::move(settings)});
}

// A project of the document's clips of `media`, bound to the engine.
std::unique_ptr<Road> roadWith(const std::string& name, project::TimelineDocument document, const fs::path& media) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("velmor-e2e-bench-{}-{}", ::getpid(), name);
  fs::remove_all(folder);
  {
    Road made(folder, {.create = true, .engineLibrary = {}, .document = std::move(document)});
    made.run(made.project->saveAsset(project::AssetDocument("asset-1", "clip", project::AssetStorage::external,
                                                            "file://" + media.string(), std::nullopt, Json::object())));
    made.close();
  }
  auto road = std::make_unique<Road>(folder, RoadOptions{.create = false, .engineLibrary = VELMOR_FFI_LIBRARY_PATH});
  road->sync();
  return road;
}

// A sequence of `clips` one-second clips, made once per size.
Road& roadOf(int clips) {
  static std::map<int, std::unique_ptr<Road>> roads;
  auto& road = roads[clips];
  if (!road) road = roadWith(std::to_string(clips), sequenceOf(clips), roadMedia().h264);
  return *road;
}

// A trim of the middle clip (alternately to 20 and 25 frames) until its new frame is leased.
void BM_TrimToFrame(benchmark::State& state) {
  Road& road = roadOf(static_cast<int>(state.range(0)));
  const auto middle = state.range(0) / 2;
  const std::string clip = fmt::format("clip-{}", middle);
  const std::int64_t start = middle * kRate;  // every clip before it keeps its 30 frames
  bool shorter = true;
  for (auto _ : state) {
    road.edit(editor::TrimClip(clip, editor::CommandTime(shorter ? 20 : 25, kRate)));
    road.sync();
    road.presentFrame(start + 10);
    shorter = !shorter;
  }
}
// The 10-clip sequence is the anchor.
BENCHMARK(BM_TrimToFrame)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

Json hdSettings() {
  Json settings = roadSettings();
  settings["renderSize"] = {{"width", 1920}, {"height", 1080}};
  return settings;
}

// The canvas playing the 10 s 1080p clip at 8× (it presents what it can decode in time), against
// the ffmpeg command decoding every frame with 8 threads. Counters in frames per second.
void BM_PlaybackDecode(benchmark::State& state) {
  const fs::path file = ffmpeg::testing::media(ffmpeg::testing::Media::h264_10s);
  auto road = roadWith("playback", sequenceOf(1, 10, hdSettings()), file);
  double canvas = 0;
  double anchor = 0;
  for (auto _ : state) {
    check(!road->request("seek", {{"time", {{"numerator", "0"}, {"denominator", 1}}}}).contains("error"), "seek");
    const Json before = road->request("snapshot").at("value");
    check(!road->request("setRate", {{"rate", 8.0}}).contains("error"), "setRate");
    const auto start = Clock::now();
    check(!road->request("play").contains("error"), "play");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const Json after = road->request("snapshot").at("value");
    const double wall = secondsSince(start);
    (void)road->request("pause");
    const auto count = [](const Json& s) {
      return s.at("presentedVideoFrameCount").is_string()
                 ? std::stod(s.at("presentedVideoFrameCount").get<std::string>())
                 : 0.0;
    };
    canvas = (count(after) - count(before)) / wall;
    const auto decoded = Clock::now();
    ffmpeg::testing::run_checked(
        {"ffmpeg", "-nostdin", "-v", "error", "-threads", "8", "-i", file.string(), "-f", "null", "-"});
    anchor = 300 / secondsSince(decoded);
  }
  state.counters["canvas_fps"] = canvas;
  state.counters["ffmpeg_fps"] = anchor;
  state.counters["ratio"] = canvas / anchor;
}
BENCHMARK(BM_PlaybackDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A 60 s 1080p export (three 20 s clips, H.264 at 8 Mbit/s + AAC) against the ffmpeg command
// encoding the same 60 s of source with libx264's medium preset at the same rate.
void BM_Export60s(benchmark::State& state) {
  const fs::path file = ffmpeg::testing::media(ffmpeg::testing::Media::h264_20s);
  auto road = roadWith("export", sequenceOf(3, 20, hdSettings()), file);
  const fs::path movie = road->folder.parent_path() / fmt::format("velmor-e2e-bench-{}-export.mp4", ::getpid());
  double ours = 0;
  double anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const Json reply = road->request(
        "export", {{"plan", road->planMap()},
                   {"destination", "file://" + movie.string()},
                   {"video", {{"codec", "h264"}, {"bitRate", 8'000'000}}},
                   {"audioOutputs", Json::array({{{"codec", "aac"}, {"sampleRate", 48000}, {"layout", "stereo"}}})}});
    ours = secondsSince(start);
    check(!reply.contains("error"), "export failed: " + reply.dump());
    start = Clock::now();
    ffmpeg::testing::run_checked({"ffmpeg",  "-nostdin", "-v",          "error", "-y", "-stream_loop",
                                  "2",       "-i",       file.string(), "-t",    "60", "-c:v",
                                  "libx264", "-preset",  "medium",      "-b:v",  "8M", "-c:a",
                                  "aac",     "-ar",      "48000",       "-ac",   "2",  movie.string()});
    anchor = secondsSince(start);
  }
  fs::remove(movie);
  state.counters["export_s"] = ours;
  state.counters["ffmpeg_s"] = anchor;
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_Export60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace velmor::end_to_end

BENCHMARK_MAIN();
