// The media canvas source on 1080p H.264 (the 20 s benchmark file), software decoder threads and
// the CPU canvas. Figures against their anchors in the same run (lower `ratio` is better):
//   a scripted drag over a 60 s timeline at 60 skims a second for 5 s, one and four layers:
//   skim-to-prepared latency p50/p95 over three alternating rounds and the share of skim
//   positions shown, read-ahead on (the skim mode) against off (exact reads)
//                                                                          (aim: on never slower)
//   the cut between two clips of one medium during playback: the preparation at the cut with the
//   spare decoder prerolled against without                                            (report)
//   an edit to its new frame through the session (the installation until the presenter shows
//   the frame), paused in the middle of a sequence of one-second clips of the file: 10,000 clips
//   against 10 (aim: 1.5 for an edit that moves no layer, 3 for a ripple in the middle), and at
//   10 clips sources carried over against opened anew                     (aim: never above 1)

// g++ 12 takes the moved-from alternatives of the request and reply variants for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/layer_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/media_source_fixtures.hpp"
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_runtime/media_canvas_source.hpp>

namespace velmor::runtime {
namespace sources_bench {
namespace {

using Clock = std::chrono::steady_clock;
using ffmpeg::testing::Media;

struct Prepared {
  std::unique_ptr<Canvas> canvas;
  std::shared_ptr<CanvasSource> source;
  std::unique_ptr<SourceSet> sources;
  PlaybackPlan plan;
  testing::PollingWaiter waiter;
};

// With `first_layer_only`, the sources open as if the plan held its first layer alone, so that
// the opening prerolls no cut (the preparations still see the whole plan).
Prepared open_plan(PlaybackPlan plan, bool first_layer_only = false) {
  Prepared p;
  auto canvas = graphics::create_preferred_canvas();
  if (!canvas) std::abort();
  p.canvas = std::move(*canvas);
  p.source = media_canvas_source(
      {.open_decoders = testing::logged_software_decoders(std::make_shared<testing::DecodeLog>()), .assessments = {}});
  auto slots = limit_video_decoders(plan.visual_layers);
  if (!slots) std::abort();
  PlaybackPlan opened_as = plan;
  if (first_layer_only) opened_as.visual_layers.resize(1);
  auto sources = p.source->open_sources(opened_as, *slots, *p.canvas, p.waiter);
  if (!sources) std::abort();
  p.sources = std::move(*sources);
  p.plan = std::move(plan);
  return p;
}

// `layers` layers over a 60 s timeline, each 16 s of the file from its own start (so each has a
// source and decoders of its own) slowed to 60 s.
PlaybackPlan drag_plan(int layers) {
  PlaybackPlan plan = testing::movie_plan(ffmpeg::testing::media(Media::h264_20s), 60);
  for (int i = 0; i < layers; ++i) {
    VideoLayer layer = testing::media_layer(fmt::format("v{}", i), i);
    layer.timeline_range = {Time{0, 1}, Time{60, 1}};
    layer.source_range = {Time{i, 1}, Time{16, 1}};
    plan.visual_layers.push_back(std::move(layer));
  }
  return plan;
}

// The newest skim target and when it was sent; a newer one replaces an untaken one.
struct SkimBoard {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::pair<Time, Clock::time_point>> pending;
  bool done = false;
};

struct DragFigures {
  double p50_ms = 0;
  double p95_ms = 0;
  double shown = 0;  // share of the skim positions prepared
};

constexpr int kSkims = 300;

// The skim-to-prepared latencies of 300 skims at 60 Hz from 0 to 60 s; the canvas side takes the
// newest target whenever it is free.
std::vector<double> drag(int layers, DecodeMode mode) {
  auto p = open_plan(drag_plan(layers));
  SkimBoard board;
  std::thread pointer([&] {
    auto next = Clock::now();
    for (int i = 0; i < kSkims; ++i) {
      {
        std::lock_guard lock(board.mutex);
        board.pending = std::pair{Time{i * 60, kSkims}, Clock::now()};
      }
      board.changed.notify_one();
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
    std::lock_guard lock(board.mutex);
    board.done = true;
    board.changed.notify_one();
  });
  std::vector<double> latencies;
  while (true) {
    std::pair<Time, Clock::time_point> taken;
    {
      std::unique_lock lock(board.mutex);
      board.changed.wait(lock, [&] { return board.pending || board.done; });
      if (!board.pending) break;
      taken = *board.pending;
      board.pending.reset();
    }
    auto prepared =
        p.source->prepare_layer_sources(*p.sources, p.plan, taken.first, nullptr, *p.canvas, mode, p.waiter);
    if (!prepared || prepared->size() != static_cast<std::size_t>(layers)) std::abort();
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - taken.second).count());
  }
  pointer.join();
  return latencies;
}

// Percentiles over the latencies of all the rounds' drags; shown is per drag.
DragFigures figures(std::vector<double> latencies, int drags) {
  std::ranges::sort(latencies);
  const auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  return {at(0.5), at(0.95), static_cast<double>(latencies.size()) / (kSkims * drags)};
}

// Three rounds, each a drag with read-ahead off and one with it on, in alternating order, so
// that a change of the machine's load falls on both sides alike.
void BM_SkimDragReadAhead(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  constexpr int kRounds = 3;
  for (auto _ : state) {
    std::vector<double> off_latencies, on_latencies;
    for (int round = 0; round < kRounds; ++round) {
      for (const bool on : round % 2 == 0 ? std::array{false, true} : std::array{true, false}) {
        auto& into = on ? on_latencies : off_latencies;
        std::ranges::copy(drag(layers, on ? DecodeMode::exact_read_ahead : DecodeMode::seek), std::back_inserter(into));
      }
    }
    const auto off = figures(std::move(off_latencies), kRounds);
    const auto on = figures(std::move(on_latencies), kRounds);
    state.counters["ratio"] = on.p50_ms / off.p50_ms;
    state.counters["p95_ratio"] = on.p95_ms / off.p95_ms;
    state.counters["on_p50_ms"] = on.p50_ms;
    state.counters["on_p95_ms"] = on.p95_ms;
    state.counters["on_shown"] = on.shown;
    state.counters["off_p50_ms"] = off.p50_ms;
    state.counters["off_p95_ms"] = off.p95_ms;
    state.counters["off_shown"] = off.shown;
  }
}
BENCHMARK(BM_SkimDragReadAhead)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Two clips of the file on one lane: source 2 s for the first second, then source 15 s.
PlaybackPlan cut_plan() {
  PlaybackPlan plan = testing::movie_plan(ffmpeg::testing::media(Media::h264_20s), 2);
  VideoLayer a = testing::media_layer("first", 0);
  a.timeline_range = {Time{0, 1}, Time{1, 1}};
  a.source_range = {Time{2, 1}, Time{1, 1}};
  VideoLayer b = a;
  b.id = "second";
  b.timeline_range = {Time{1, 1}, Time{1, 1}};
  b.source_range = {Time{15, 1}, Time{1, 1}};
  plan.visual_layers = {a, b};
  return plan;
}

// The playback preparation at the cut. The first clip's first and last frames are prepared half a
// second apart, as playback (the opening and the first frame preroll the spare decoder for the
// cut) or, without preroll, as exact reads on sources whose opening prerolled nothing; the cut
// comes one frame period after the last.
double cut_latency_ms(bool preroll) {
  auto p = open_plan(cut_plan(), !preroll);
  const auto mode = preroll ? DecodeMode::playback : DecodeMode::seek;
  for (const Time t : {Time{0, 1}, Time{29, 30}}) {
    if (!p.source->prepare_layer_sources(*p.sources, p.plan, t, nullptr, *p.canvas, mode, p.waiter)) std::abort();
    std::this_thread::sleep_for(t.numerator == 0 ? std::chrono::microseconds(500'000)
                                                 : std::chrono::microseconds(33'333));
  }
  const auto start = Clock::now();
  auto at_cut = p.source->prepare_layer_sources(*p.sources, p.plan, Time{1, 1}, nullptr, *p.canvas,
                                                DecodeMode::playback, p.waiter);
  if (!at_cut || at_cut->size() != 1) std::abort();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_CutPreroll(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> on, off;
    for (int round = 0; round < 5; ++round) {
      off.push_back(cut_latency_ms(false));
      on.push_back(cut_latency_ms(true));
    }
    std::ranges::sort(on);
    std::ranges::sort(off);
    state.counters["ratio"] = on[2] / off[2];
    state.counters["on_ms"] = on[2];
    state.counters["off_ms"] = off[2];
  }
}
BENCHMARK(BM_CutPreroll)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- an edit to its new frame --------------------------------------------------------------------

// `clips` one-second clips of the file end to end on one lane, each from its own second of the
// file, all served by one source.
PlaybackPlan sequence_plan(int clips) {
  PlaybackPlan plan = testing::movie_plan(ffmpeg::testing::media(Media::h264_20s), clips);
  plan.revision = 1;
  plan.render_size = {1920, 1080};
  plan.visual_layers.reserve(static_cast<std::size_t>(clips));
  for (int i = 0; i < clips; ++i) {
    VideoLayer layer = testing::media_layer(fmt::format("clip-{}", i), 0);
    layer.timeline_range = {Time{i, 1}, Time{1, 1}};
    layer.source_range = {Time{i % 20, 1}, Time{1, 1}};
    plan.visual_layers.push_back(std::move(layer));
  }
  return plan;
}

// The media source that opens every source anew at each installation: the plain way.
class FreshSources final : public CanvasSource {
 public:
  explicit FreshSources(std::shared_ptr<CanvasSource> inner) : inner_(std::move(inner)) {}
  Sampled<std::unique_ptr<SourceSet>> open_sources(const PlaybackPlan& plan, const LayerSourceKeys& slots,
                                                   Canvas& canvas, const DecodeWaiter& waiter) override {
    return inner_->open_sources(plan, slots, canvas, waiter);
  }
  Sampled<std::unique_ptr<FrameDecodes>> request_frame_decodes(SourceSet& sources, const PlaybackPlan& plan, Time time,
                                                               DecodeMode mode) override {
    return inner_->request_frame_decodes(sources, plan, time, mode);
  }
  Sampled<std::vector<PreparedLayerSource>> prepare_layer_sources(SourceSet& sources, const PlaybackPlan& plan,
                                                                  Time time, FrameDecodes* decodes, Canvas& canvas,
                                                                  DecodeMode mode,
                                                                  const DecodeWaiter& waiter) override {
    return inner_->prepare_layer_sources(sources, plan, time, decodes, canvas, mode, waiter);
  }
  Sampled<void> plan_prepared_continuation(SourceSet& sources, const PlaybackPlan& plan, Time time,
                                           const std::set<std::int64_t>& composed) override {
    return inner_->plan_prepared_continuation(sources, plan, time, composed);
  }
  Sampled<void> publish_decoder_target(SourceSet& sources, const DecoderTarget& target) override {
    return inner_->publish_decoder_target(sources, target);
  }

 private:
  std::shared_ptr<CanvasSource> inner_;
};

enum class EditKind : std::uint8_t { property, ripple };

// A paused session on a sequence, standing 10 frames into its middle clip.
struct EditSession {
  EditSession(int clips, bool carry) : plan(sequence_plan(clips)), session(services(carry)) {
    if (!session.install_plan(plan)) std::abort();
    if (!session.seek(Time{(clips / 2) * 30 + 10, 30})) std::abort();
  }
  static CanvasSessionServices services(bool carry) {
    CanvasSessionServices made;
    auto media =
        media_canvas_source({.open_decoders = testing::logged_software_decoders(std::make_shared<testing::DecodeLog>()),
                             .assessments = {}});
    made.source = carry ? media : std::make_shared<FreshSources>(media);
    return made;
  }
  std::uint64_t generation() const { return (*session.shared()->record.lock())->generation; }

  // The next edit: the last clip's opacity, or the middle clip trimmed to 20 frames and back,
  // which moves every clip after it.
  PlaybackPlan edited(EditKind kind) {
    PlaybackPlan next = plan;
    ++next.revision;
    auto& layers = next.visual_layers;
    if (kind == EditKind::property) {
      auto& last = layers.modify(layers.size() - 1);
      last.opacity = last.opacity == 1.0 ? 0.5 : 1.0;
      return next;
    }
    const std::size_t middle = layers.size() / 2;
    const bool trimmed = compare_times(layers[middle].timeline_range.duration, Time{1, 1}) != 0;
    const Time length = trimmed ? Time{1, 1} : Time{2, 3};
    auto& trimmed_layer = layers.modify(middle);
    trimmed_layer.timeline_range.duration = trimmed_layer.source_range.duration = length;
    // Reduced, as the application sends them.
    const auto moved = [trimmed](std::size_t at) {
      const auto i = static_cast<std::int64_t>(at);
      return trimmed ? Time{i, 1} : Time{i * 3 - 1, 3};
    };
    for (std::size_t i = middle + 1; i < layers.size(); ++i) layers.modify(i).timeline_range.start = moved(i);
    next.duration = moved(layers.size());
    return next;
  }

  double edit_ms(EditKind kind) {
    PlaybackPlan next = edited(kind);
    const auto before = generation();
    const auto start = Clock::now();
    if (auto installed = session.install_plan(next); !installed) {
      std::fprintf(stderr, "edit failed: %s\n", installed.error().message.c_str());
      std::abort();
    }
    while (generation() == before) std::this_thread::yield();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    plan = std::move(next);
    return ms;
  }

  PlaybackPlan plan;
  CanvasSession session;
};

// The median of 15 edits after 2 unmeasured ones.
double median_edit_ms(int clips, bool carry, EditKind kind) {
  EditSession s(clips, carry);
  for (int i = 0; i < 2; ++i) (void)s.edit_ms(kind);
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) times.push_back(s.edit_ms(kind));
  std::ranges::sort(times);
  return times[times.size() / 2];
}

void BM_EditToFrame(benchmark::State& state) {
  const auto kind = static_cast<EditKind>(state.range(0));
  for (auto _ : state) {
    const double plain = median_edit_ms(10, false, kind);
    const double short_sequence = median_edit_ms(10, true, kind);
    const double long_sequence = median_edit_ms(10'000, true, kind);
    state.counters["ms_10"] = short_sequence;
    state.counters["ms_10k"] = long_sequence;
    state.counters["ratio_10k"] = long_sequence / short_sequence;
    state.counters["plain_ms_10"] = plain;
    state.counters["ratio_carried"] = short_sequence / plain;
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
// 0: the last clip's opacity (no layer moves); 1: a ripple trim of the middle clip.
BENCHMARK(BM_EditToFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace sources_bench
}  // namespace velmor::runtime
