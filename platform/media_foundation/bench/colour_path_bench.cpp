// The source reader's conversions of decoded 1080p H.264 frames (30 distinct pictures) before and
// after they kept the frame's range, in one run. Each benchmark reports anchor time ÷ its time
// (above 1 is faster):
//   NV12 with the frame's range kept            vs  NV12 with swscale's default details
//   RGB32 with the stream's matrix and range    vs  RGB32 with swscale's default (BT.601) table
// and the display turn, which only turned files pay: a 1080p frame turned by 90 degrees.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "../src/ffmpeg_bridge.hpp"
#include "support/media_files.hpp"
#include <velmor_base/display_rotation.hpp>

namespace velmor::mf {
namespace colour_path_bench {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<ffmpeg::FramePtr> decoded_frames() {
  std::vector<ffmpeg::FramePtr> frames;
  AVFormatContext* raw = nullptr;
  const auto path = testing::media_file(testing::MediaFile::h264_aac_mp4).string();
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return frames;
  ffmpeg::FormatContextPtr input(raw);
  avformat_find_stream_info(input.get(), nullptr);
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(input->streams[index]->codecpar->codec_id);
  ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), input->streams[index]->codecpar);
  avcodec_open2(decoder.get(), codec, nullptr);
  auto packet = ffmpeg::allocate_packet();
  auto receive = [&] {
    for (auto frame = ffmpeg::allocate_frame(); avcodec_receive_frame(decoder.get(), frame.get()) == 0;
         frame = ffmpeg::allocate_frame())
      frames.push_back(std::move(frame));
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    receive();
  }
  avcodec_send_packet(decoder.get(), nullptr);
  receive();
  return frames;
}

const std::vector<ffmpeg::FramePtr>& frames() {
  static const auto all = decoded_frames();
  return all;
}

// Seconds of the faster of the two passes over every frame, each pass timed apart; the two
// conversions take turns so that both see the same machine.
template <class Ours, class Anchor>
void compare(benchmark::State& state, Ours&& ours, Anchor&& anchor) {
  double best = 1e300, best_anchor = 1e300;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& f : frames()) ours(*f);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    for (const auto& f : frames()) anchor(*f);
    best_anchor = std::min(best_anchor, std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["frames"] = static_cast<double>(frames().size());
  state.counters["speed_vs_anchor"] = best_anchor / best;
}

detail::Picture picture_of(const AVFrame& f) {
  detail::Picture p;
  for (int i = 0; i < 4; ++i) {
    p.data[i] = f.data[i];
    p.linesize[i] = f.linesize[i];
  }
  p.width = f.width;
  p.height = f.height;
  p.format = static_cast<AVPixelFormat>(f.format);
  return p;
}

void BM_Nv12KeepsTheRange(benchmark::State& state) {
  const AVFrame& first = *frames().front();
  auto scaler = [&](bool keep) {
    ffmpeg::ScalerPtr s(sws_getContext(first.width, first.height, static_cast<AVPixelFormat>(first.format), first.width,
                                       first.height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (keep) (void)detail::keep_yuv_range(*s, first.color_range == AVCOL_RANGE_JPEG);
    return s;
  };
  auto ours = scaler(true), anchor = scaler(false);
  auto out = ffmpeg::allocate_frame();
  out->format = AV_PIX_FMT_NV12;
  out->width = first.width;
  out->height = first.height;
  (void)av_frame_get_buffer(out.get(), 32);
  auto convert = [&](SwsContext* s) {
    return [&, s](const AVFrame& f) {
      benchmark::DoNotOptimize(sws_scale(s, f.data, f.linesize, 0, f.height, out->data, out->linesize));
    };
  };
  compare(state, convert(ours.get()), convert(anchor.get()));
}
BENCHMARK(BM_Nv12KeepsTheRange)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Rgb32FollowsTheMatrix(benchmark::State& state) {
  const AVFrame& first = *frames().front();
  std::vector<std::uint8_t> rgb(std::size_t{4} * first.width * first.height);
  detail::Picture target;
  target.data[0] = rgb.data();
  target.linesize[0] = 4 * first.width;
  target.width = first.width;
  target.height = first.height;
  target.format = AV_PIX_FMT_BGR0;
  auto ours = detail::threaded_scaler(picture_of(first), target, SWS_BICUBIC);
  (void)detail::set_rgb_conversion(*ours, SWS_CS_ITU709, false);
  auto anchor = detail::threaded_scaler(picture_of(first), target, SWS_BICUBIC);
  auto convert = [&](SwsContext& s) {
    return [&](const AVFrame& f) { benchmark::DoNotOptimize(detail::scale_picture(s, picture_of(f), target)); };
  };
  compare(state, convert(*ours), convert(*anchor));
}
BENCHMARK(BM_Rgb32FollowsTheMatrix)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// What a turned file adds: the turn of each 1080p frame, against the NV12 conversion it precedes.
void BM_TurnAgainstNv12(benchmark::State& state) {
  const AVFrame& first = *frames().front();
  ffmpeg::ScalerPtr nv12(sws_getContext(first.width, first.height, static_cast<AVPixelFormat>(first.format),
                                        first.width, first.height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr,
                                        nullptr));
  auto out = ffmpeg::allocate_frame();
  out->format = AV_PIX_FMT_NV12;
  out->width = first.width;
  out->height = first.height;
  (void)av_frame_get_buffer(out.get(), 32);
  compare(
      state, [](const AVFrame& f) { benchmark::DoNotOptimize(ffmpeg::rotate_frame(f, 90)); },
      [&](const AVFrame& f) {
        benchmark::DoNotOptimize(sws_scale(nv12.get(), f.data, f.linesize, 0, f.height, out->data, out->linesize));
      });
}
BENCHMARK(BM_TurnAgainstNv12)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace colour_path_bench
}  // namespace velmor::mf
