// A one-opacity patch of a 3-layer 1080p plan through the session (installation on the command
// thread until the presenter's generation rises) against one seek to the same position in the
// same run: what installing a patched plan costs over showing the same frame again.
//
// A skim while a drain is running against two uncontended lock/unlock pairs (what a coalesced skim
// should cost), with the drain rounds per 500 skims; and 300 frames through the renderer's seek and
// read-back against 300 scene evaluations and read-backs of the same plan.

#include <benchmark/benchmark.h>

#include <velmor_graphics/canvas.hpp>
#include <velmor_graphics/image_upload.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {
namespace {

namespace pc = playback_contract;

// Three 1280 × 720 pictures, uploaded once per canvas; no decoder threads.
class PictureSource final : public CanvasSource {
 public:
  // Uploads happen when the canvas address differs from the one remembered, so later installs on
  // the same canvas reuse the three textures and a timed patch pays for no upload. The returned
  // SourceSet is empty because the pictures live in this object.
  Sampled<std::unique_ptr<SourceSet>> open_sources(const PlaybackPlan&, const LayerSourceKeys&, Canvas& canvas,
                                                   const DecodeWaiter&) override {
    if (canvas_ != &canvas) {
      canvas_ = &canvas;
      pictures_.clear();
      // That is 3,686,400 bytes, each 200, so the alpha is 200 of 255 too and the pictures are
      // slightly see-through.
      std::vector<std::uint8_t> pixels(std::size_t{1280} * 720 * 4, 200);
      for (int i = 0; i < 3; ++i) {
        auto picture = graphics::upload_rgba_image(canvas, 1280, 720, pixels);
        if (!picture) return std::unexpected(pc::runtime_error("upload failed"));
        pictures_.push_back(std::move(*picture));
      }
    }
    return std::make_unique<SourceSet>();
  }
  // A null pointer inside a successful result means that no decode is under way;
  // prepare_layer_sources ignores its FrameDecodes argument, so nothing here waits on one.
  Sampled<std::unique_ptr<FrameDecodes>> request_frame_decodes(SourceSet&, const PlaybackPlan&, Time,
                                                               DecodeMode) override {
    return std::unique_ptr<FrameDecodes>();
  }
  // Layer i gets picture i, and the source carries the layer's id as its key. The loop ends at the
  // shorter of the two lists, so a fourth layer would get no source.
  Sampled<std::vector<PreparedLayerSource>> prepare_layer_sources(SourceSet&, const PlaybackPlan& plan, Time,
                                                                  FrameDecodes*, Canvas&, DecodeMode,
                                                                  const DecodeWaiter&) override {
    std::vector<PreparedLayerSource> prepared;
    for (std::size_t i = 0; i < plan.visual_layers.size() && i < pictures_.size(); ++i) {
      PreparedLayerSource source;
      source.key = plan.visual_layers[i].id;
      // Copied, not moved: pictures_ must still hold the picture when the next frame is prepared.
      source.picture = pictures_[i];
      source.picture_width = source.texture_width = 1280;
      source.picture_height = source.texture_height = 720;
      prepared.push_back(std::move(source));
    }
    return prepared;
  }
  Sampled<void> plan_prepared_continuation(SourceSet&, const PlaybackPlan&, Time,
                                           const std::set<std::int64_t>&) override {
    return {};
  }
  Sampled<void> publish_decoder_target(SourceSet&, const DecoderTarget&) override { return {}; }

 private:
  const Canvas* canvas_ = nullptr;
  std::vector<graphics::CanvasTexture> pictures_;
};

// The opacity argument reaches the middle layer alone, the outer two staying at 0.8, so two plans
// of the same size differ in one layer's opacity and in their revision.
PlaybackPlan three_layer_plan(std::uint64_t revision, double opacity, pc::Size render = {1920, 1080}) {
  PlaybackPlan plan;
  plan.revision = revision;
  plan.duration = Time{10, 1};
  plan.frame_duration = Time{1, 30};
  plan.render_size = render;
  // The path is never opened in these benchmarks, since PictureSource takes nothing from the plan
  // but its layers' ids.
  plan.media.push_back(pc::MediaReference{"m", "/tmp/velmor-bench.mp4", false, std::nullopt, false});
  for (int i = 0; i < 3; ++i) {
    pc::VideoLayer layer;
    layer.id = "v" + std::to_string(i);
    layer.media_id = "m";
    layer.lane = i;
    layer.opacity = i == 1 ? opacity : 0.8;
    layer.timeline_range = layer.source_range = {Time{0, 1}, Time{10, 1}};
    plan.visual_layers.push_back(std::move(layer));
  }
  return plan;
}

// A session that already shows a frame: the constructor installs revision 1 and seeks to 5 s. The
// benchmarks then read generation(), send a command and call await_rise with the value read. The
// reading must come before the command, or a quick presenter could raise the generation first and
// the wait would look for a further rise.
struct Session {
  CanvasSession session{CanvasSessionServices{nullptr, std::make_shared<PictureSource>(), nullptr, std::nullopt}};
  Session() {
    (void)session.install_plan(three_layer_plan(1, 0.5));
    (void)session.seek(Time{5, 1});
  }
  // The guard is a temporary that lives to the end of the return expression, so the number is
  // copied out while the lock is still held.
  std::uint64_t generation() const { return (*session.shared()->record.lock())->generation; }
  void await_rise(std::uint64_t before) const {
    while (generation() == before) std::this_thread::yield();
  }
};

void BM_OpacityPatch(benchmark::State& state) {
  Session s;
  // Revision 1 went in with the constructor, so patches start at 2 and rise by one. The parity
  // picks the opacity, 0.4 for revision 2 and 0.6 for revision 3, so each install really changes
  // the layer. Building the small plan is inside the timed loop as well.
  std::uint64_t revision = 2;
  for (auto _ : state) {
    const auto before = s.generation();
    auto installed = s.session.install_plan(three_layer_plan(revision, revision % 2 == 0 ? 0.4 : 0.6));
    if (!installed) state.SkipWithError(installed.error().message.c_str());
    s.await_rise(before);
    ++revision;
  }
}
BENCHMARK(BM_OpacityPatch)->Unit(benchmark::kMillisecond);

// The constructor has already sought to 5 s, so even the first iteration asks for the position on
// show.
void BM_SeekSamePosition(benchmark::State& state) {
  Session s;
  for (auto _ : state) {
    const auto before = s.generation();
    auto sought = s.session.seek(Time{5, 1});
    if (!sought) state.SkipWithError(sought.error().message.c_str());
    s.await_rise(before);
  }
}
BENCHMARK(BM_SeekSamePosition)->Unit(benchmark::kMillisecond);

// ---- skimming ---------------------------------------------------------------------------------

void BM_SkimDuringDrain(benchmark::State& state) {
  Session s;
  // Taken out of the record once, so that reading the counter later needs no record lock.
  auto skim = (*s.session.shared()->record.lock())->skim;
  if (!s.session.begin_skimming(false)) state.SkipWithError("beginSkimming failed");
  // Read after begin_skimming, so rounds counted up to here are subtracted from the result.
  const auto rounds = skim->drain_rounds.load();
  std::int64_t skims = 0;
  for (auto _ : state) {
    // Targets run from 1/30 s to 290/30 s (about 9.67 s) and then wrap, which keeps them inside
    // the 10 s plan and makes each skim ask for another frame than the last.
    auto skimmed = s.session.skim(Time{(skims % 290) + 1, 30});
    if (!skimmed) state.SkipWithError(skimmed.error().message.c_str());
    ++skims;
  }
  // For example, 40 rounds over 10,000 skims give 2 per 500. The lower bound of 1 avoids a
  // division by zero if no skim ran.
  state.counters["drain rounds per 500 skims"] = static_cast<double>(skim->drain_rounds.load() - rounds) * 500.0 /
                                                 static_cast<double>(std::max<std::int64_t>(skims, 1));
}
BENCHMARK(BM_SkimDuringDrain)->Unit(benchmark::kNanosecond);

// Both locks are local to this thread, so neither is ever contended. Changing the guarded number
// and handing it to DoNotOptimize keeps the compiler from dropping the work.
void BM_TwoUncontendedLockPairs(benchmark::State& state) {
  PoisoningLock<int> first;
  PoisoningLock<int> second;
  for (auto _ : state) {
    if (auto guard = first.lock()) benchmark::DoNotOptimize(++**guard);
    if (auto guard = second.lock()) benchmark::DoNotOptimize(++**guard);
  }
}
BENCHMARK(BM_TwoUncontendedLockPairs)->Unit(benchmark::kNanosecond);

// ---- the renderer -----------------------------------------------------------------------------

constexpr std::int64_t kRenderedFrames = 300;
constexpr pc::Size kRenderSize{640, 360};

// One iteration is the whole run of 300 frames, so the reported milliseconds are for 300 frames
// together. The seek reports success or failure, and the picture itself is then fetched from the
// session with latest_frame.
void BM_RendererSeekAndReadBack(benchmark::State& state) {
  CanvasSession session{CanvasSessionServices{nullptr, std::make_shared<PictureSource>(), nullptr, std::nullopt}};
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (!renderer_install_plan(session, three_layer_plan(1, 0.5, kRenderSize), cancel)) {
    state.SkipWithError("install failed");
  }
  for (auto _ : state) {
    // At 30 fps, 300 frames cover the plan's 10 s: the last position is 299/30 s, just before the
    // end.
    for (std::int64_t k = 0; k < kRenderedFrames; ++k) {
      if (auto sought = renderer_seek(session, Time{k, 30}, cancel); !sought) {
        state.SkipWithError(sought.error().message.c_str());
        return;
      }
      auto frame = session.latest_frame();
      if (!frame) {
        state.SkipWithError("No composed frame");
        return;
      }
      benchmark::DoNotOptimize(graphics::read_frame_rgba(*frame));
    }
  }
}
BENCHMARK(BM_RendererSeekAndReadBack)->Unit(benchmark::kMillisecond);

// The same plan, size, positions and read-back as in BM_RendererSeekAndReadBack, but with
// PictureSource and evaluate_scene called directly, so the gap between the two is what the session
// adds. Opening the sources uploads the pictures and stays outside the timed loop.
void BM_EvaluateSceneAndReadBack(benchmark::State& state) {
  auto canvas = graphics::create_preferred_canvas();
  if (!canvas) {
    state.SkipWithError("no canvas");
    return;
  }
  const auto plan = three_layer_plan(1, 0.5, kRenderSize);
  PictureSource source;
  // The source's methods require a waiter; PictureSource has no decodes and ignores it, so this
  // one answers at once.
  class Waiter final : public DecodeWaiter {
    Sampled<void> await(FrameDecodes&) const override { return {}; }
  } waiter;
  auto sources = source.open_sources(plan, {}, **canvas, waiter);
  for (auto _ : state) {
    for (std::int64_t k = 0; k < kRenderedFrames; ++k) {
      auto prepared =
          source.prepare_layer_sources(**sources, plan, Time{k, 30}, nullptr, **canvas, DecodeMode::seek, waiter);
      auto frame = evaluate_scene(plan, Time{k, 30}, *prepared, {}, **canvas);
      if (!frame) {
        state.SkipWithError(frame.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(graphics::read_frame_rgba(*frame->block));
    }
  }
}
BENCHMARK(BM_EvaluateSceneAndReadBack)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmor::runtime

// Each BENCHMARK line registers its function during static initialisation, before main runs, which
// is why the functions can stay in an unnamed namespace.
BENCHMARK_MAIN();
