// The track table and the still-frame reader against plain libav doing the least they must.
//   build_native_track_table over 20 files   vs  two avformat_open_input + avformat_find_stream_info a file
//   read_rgb_frame_at 160×90 at 5 s of 1080p vs  one open, seek, decode and bicubic scale to that frame
// Compare each benchmark's time with its _Anchor's, from the same run.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "support/probe_media.hpp"
#include <velmor_base/ffmpeg_handles.hpp>
#include <velmor_windows_media_foundation/rgb_frames.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::windows_media_foundation {
namespace track_table_bench {
namespace {

using ffmpeg::testing::Media;
using testing::ProbeMedia;

// Built on the first call and kept for the process. Both table benchmarks call it before their
// timed loop, so preparing the files is never measured, and both walk the same twenty files in the
// same order.
const std::vector<std::filesystem::path>& fixtures() {
  static const std::vector<std::filesystem::path> files = [] {
    std::vector<std::filesystem::path> out;
    for (auto m :
         {ProbeMedia::h264_aac_mp4, ProbeMedia::audio_first_mp4, ProbeMedia::vp9_mkv, ProbeMedia::mp3, ProbeMedia::wav,
          ProbeMedia::flac, ProbeMedia::ac3_mp4, ProbeMedia::mpeg_ts, ProbeMedia::mov_text_mp4, ProbeMedia::frames_mp4})
      out.push_back(testing::probe_media(m));
    for (auto m : {Media::h264_small, Media::hevc_pq, Media::hevc_sdr10, Media::prores_proxy, Media::two_video_mkv,
                   Media::vfr, Media::mpeg_ts, Media::dovi_5, Media::aac44_stereo, Media::opus_stereo})
      out.push_back(ffmpeg::testing::media(m));
    return out;
  }();
  return files;
}

void BM_BuildNativeTrackTable(benchmark::State& state) {
  const auto& files = fixtures();
  for (auto _ : state) {
    for (const auto& f : files) {
      auto table = build_native_track_table(f);
      if (!table) state.SkipWithError(table.error().message().c_str());
      benchmark::DoNotOptimize(table);
    }
  }
}
BENCHMARK(BM_BuildNativeTrackTable)->Unit(benchmark::kMillisecond);

// Returns null on failure. The raw pointer gets an owner only after a successful open, because
// avformat_open_input frees the context itself when it fails; from then on every return closes the
// input.
ffmpeg::FormatContextPtr open_with_stream_info(const std::filesystem::path& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  ffmpeg::FormatContextPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  return input;
}

void BM_BuildNativeTrackTable_Anchor(benchmark::State& state) {
  ffmpeg::initialise_ffmpeg();
  const auto& files = fixtures();
  for (auto _ : state) {
    for (const auto& f : files) {
      for (int i = 0; i < 2; ++i) {
        auto input = open_with_stream_info(f);
        if (!input) state.SkipWithError("open failed");
        // The input is closed at the end of each pass, so the second open starts from nothing
        // again.
        benchmark::DoNotOptimize(input);
      }
    }
  }
}
BENCHMARK(BM_BuildNativeTrackTable_Anchor)->Unit(benchmark::kMillisecond);

// Times are in units of 100 ns, 10,000,000 to the second.
constexpr std::int64_t kMidFile = 50'000'000;  // 5 s of the 10 s file

void BM_ReadRgbFrameAt(benchmark::State& state) {
  const auto& file = ffmpeg::testing::media(Media::h264_10s);
  for (auto _ : state) {
    // The call takes a path, not an open reader, so each iteration pays for opening and seeking
    // just as the anchor does.
    auto frame = read_rgb_frame_at(file, std::nullopt, kMidFile, 160, 90);
    if (!frame) state.SkipWithError(frame.error().message().c_str());
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ReadRgbFrameAt)->Unit(benchmark::kMillisecond);

// Open, seek to the key frame before 5 s, decode to the frame at 5 s and scale it to 160×90 RGBA.
std::vector<std::uint8_t> libav_frame_at(const std::filesystem::path& path, std::int64_t ticks) {
  auto input = open_with_stream_info(path);
  if (!input) return {};
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return {};
  AVStream* stream = input->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), stream->codecpar);
  // Zero lets libavcodec choose the number of threads. It has to be set before avcodec_open2,
  // which creates them.
  decoder->thread_count = 0;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return {};
  // Packets and frames are stamped in the stream's own time base. With a base of 1/15360, for
  // example, 50,000,000 ticks become 5 × 15360 = 76,800.
  const std::int64_t target = av_rescale_q(ticks, AVRational{1, 10'000'000}, stream->time_base);
  // Backward lands on a key frame at or before the target, since decoding can't start in the
  // middle of a group of pictures.
  av_seek_frame(input.get(), index, target, AVSEEK_FLAG_BACKWARD);
  auto packet = ffmpeg::allocate_packet();
  auto frame = ffmpeg::allocate_frame();
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    // Read before the unref below, which resets the packet's fields, stream index included.
    const bool ours = packet->stream_index == index;
    if (ours) avcodec_send_packet(decoder.get(), packet.get());
    // Packets of other streams are released too, before the continue, as av_read_frame hands over
    // a new reference each time. The decoder keeps its own reference to what it was sent.
    av_packet_unref(packet.get());
    if (!ours) continue;
    // One packet may give no frame or several, so frames are taken until the decoder has none
    // ready.
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      // Frames between the key frame and the target are decoded only because later ones depend on
      // them. The first at or after the target is the one scaled.
      if (frame->best_effort_timestamp < target) continue;
      ffmpeg::ScalerPtr scaler(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                              160, 90, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr));
      std::vector<std::uint8_t> rgba(160 * 90 * 4);
      // RGBA is packed, so only the first plane and stride are used: 160 × 4 = 640 bytes a row and
      // 57,600 in all.
      std::uint8_t* dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
      int stride[4] = {160 * 4, 0, 0, 0};
      sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, dst, stride);
      return rgba;
    }
  }
  // An empty vector stands for every failure, and the benchmark below reports it as an error.
  return {};
}

void BM_ReadRgbFrameAt_Anchor(benchmark::State& state) {
  ffmpeg::initialise_ffmpeg();
  // The same file, time and output size as the benchmark above, so the two times can be compared
  // directly.
  const auto& file = ffmpeg::testing::media(Media::h264_10s);
  for (auto _ : state) {
    auto rgba = libav_frame_at(file, kMidFile);
    if (rgba.empty()) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(rgba);
  }
}
BENCHMARK(BM_ReadRgbFrameAt_Anchor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace track_table_bench
}  // namespace velmor::windows_media_foundation
