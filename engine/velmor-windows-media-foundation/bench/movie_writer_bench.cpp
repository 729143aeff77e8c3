// The export's video write of 240 1080p frames from composed B8G8R8A8 textures:
//   BM_WriteTextureInPlace   the texture handed to the writer as it is
//   BM_WriteReadBack_Anchor  the plain way: read back as RGBA, then `write_movie_video_frame`
// Both movies are the same bytes. x264 runs at "ultrafast" here so that the write's own cost (copies
// and conversion), not the encoder's, is what the two differ in. Compare the two real times.

#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include <velmor_windows_media_foundation/movie_writer.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::windows_media_foundation {
namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 240;
constexpr MovieVideoFormat kHd{kWidth, kHeight, 30, 1, 8'000'000, MovieCodec::h264};

// Four pictures of noise, as a composed frame's texture holds them.
const std::vector<std::shared_ptr<gpu::Texture2D>>& textures() {
  static const auto made = [] {
    auto device = *gpu::D3D11CreateDevice(nullptr);
    std::mt19937 random(53);
    std::vector<std::shared_ptr<gpu::Texture2D>> out;
    for (int i = 0; i < 4; ++i) {
      auto texture = *device->CreateTexture2D(
          gpu::TextureDesc{.width = kWidth, .height = kHeight, .format = gpu::Format::B8G8R8A8_UNORM});
      for (auto& byte : texture->pixels()) byte = static_cast<std::uint8_t>(random());
      out.push_back(std::move(texture));
    }
    return out;
  }();
  return made;
}

// What reading a frame back gives: a fresh RGBA copy.
std::vector<std::uint8_t> read_back(const gpu::Texture2D& texture) {
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const auto* row = texture.pixels().data() + std::size_t{y} * texture.row_pitch();
    auto* out = rgba.data() + std::size_t{y} * kWidth * 4;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      out[4 * x] = row[4 * x + 2];
      out[4 * x + 1] = row[4 * x + 1];
      out[4 * x + 2] = row[4 * x];
      out[4 * x + 3] = row[4 * x + 3];
    }
  }
  return rgba;
}

void write_movie(benchmark::State& state, bool in_place) {
  auto runtime = start_media_foundation();
  if (!runtime) {
    state.SkipWithError("Media Foundation did not start");
    return;
  }
  mf::force_encoder_preset_for_testing("ultrafast");
  const auto& pictures = textures();
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmor-movie-writer-bench-" + std::to_string(::getpid()) + (in_place ? "-a.mp4" : "-b.mp4"));
  for (auto _ : state) {
    auto writer = create_movie_writer(path, kHd, false);
    if (!writer) {
      state.SkipWithError("writer refused");
      break;
    }
    for (int i = 0; i < kFrames; ++i) {
      const auto& texture = pictures[static_cast<std::size_t>(i) % pictures.size()];
      const std::int64_t time = i * 333'333LL;
      auto wrote = in_place ? write_movie_video_surface(*writer, texture, time, 333'333)
                            : write_movie_video_frame(*writer, read_back(*texture), time, 333'333);
      if (!wrote) state.SkipWithError("write failed");
    }
    if (!finalize_movie(std::move(*writer))) state.SkipWithError("finalize failed");
  }
  mf::force_encoder_preset_for_testing("");
  std::filesystem::remove(path);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void BM_WriteTextureInPlace(benchmark::State& state) { write_movie(state, true); }
void BM_WriteReadBack_Anchor(benchmark::State& state) { write_movie(state, false); }
BENCHMARK(BM_WriteTextureInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_WriteReadBack_Anchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
}  // namespace velmor::windows_media_foundation

BENCHMARK_MAIN();
