// A one-opacity patch of a 3-layer 1080p plan through the session (installation on the command
// thread until the presenter's generation rises) against one seek to the same position in the
// same run: what installing a patched plan costs over showing the same frame again.

#include <benchmark/benchmark.h>

#include <velmor_graphics/image_upload.hpp>
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime {
namespace {

namespace pc = playback_contract;

// Three 1280 × 720 pictures, uploaded once per canvas; no decoder threads.
class PictureSource final : public CanvasSource {
 public:
  Sampled<std::unique_ptr<SourceSet>> open_sources(const PlaybackPlan&, const LayerSourceKeys&, Canvas& canvas,
                                                   const DecodeWaiter&) override {
    if (canvas_ != &canvas) {
      canvas_ = &canvas;
      pictures_.clear();
      std::vector<std::uint8_t> pixels(std::size_t{1280} * 720 * 4, 200);
      for (int i = 0; i < 3; ++i) {
        auto picture = graphics::upload_rgba_image(canvas, 1280, 720, pixels);
        if (!picture) return std::unexpected(pc::runtime_error("upload failed"));
        pictures_.push_back(std::move(*picture));
      }
    }
    return std::make_unique<SourceSet>();
  }
  Sampled<std::unique_ptr<FrameDecodes>> request_frame_decodes(SourceSet&, const PlaybackPlan&, Time,
                                                               DecodeMode) override {
    return std::unique_ptr<FrameDecodes>();
  }
  Sampled<std::vector<PreparedLayerSource>> prepare_layer_sources(SourceSet&, const PlaybackPlan& plan, Time,
                                                                  FrameDecodes*, Canvas&, DecodeMode,
                                                                  const DecodeWaiter&) override {
    std::vector<PreparedLayerSource> prepared;
    for (std::size_t i = 0; i < plan.visual_layers.size() && i < pictures_.size(); ++i) {
      PreparedLayerSource source;
      source.key = plan.visual_layers[i].id;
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

PlaybackPlan three_layer_plan(std::uint64_t revision, double opacity) {
  PlaybackPlan plan;
  plan.revision = revision;
  plan.duration = Time{10, 1};
  plan.frame_duration = Time{1, 30};
  plan.render_size = {1920, 1080};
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

struct Session {
  CanvasSession session{CanvasSessionServices{nullptr, std::make_shared<PictureSource>(), nullptr, std::nullopt}};
  Session() {
    (void)session.install_plan(three_layer_plan(1, 0.5));
    (void)session.seek(Time{5, 1});
  }
  std::uint64_t generation() const { return (*session.shared()->record.lock())->generation; }
  void await_rise(std::uint64_t before) const {
    while (generation() == before) std::this_thread::yield();
  }
};

void BM_OpacityPatch(benchmark::State& state) {
  Session s;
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

}  // namespace
}  // namespace velmor::runtime

BENCHMARK_MAIN();
