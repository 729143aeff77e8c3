// The reader against FFmpeg itself, on a 1080p H.264 file of 10 s. Each benchmark reports its
// ratio to its anchor as a counter, measured in the same run:
//   decode_next_frame over the file at 1 and 8 threads   vs  ffmpeg -threads N -i f -an -f null -
//   sequential RGBA reads                                vs  the same with -vf format=rgba
//   200 random targets (p95 latency)                     vs  a plain libav seek + decode + convert loop
// A benchmark program of its own: it switches the reader's tracing on for the whole run.

#include <sched.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {
namespace {

using testing::Media;
using Clock = std::chrono::steady_clock;

const testing::TempDir& trace_dir() {
  static const testing::TempDir dir;
  return dir;
}

// Tracing is switched on for the whole run (it is read once); only the random-target benchmark
// reads its lines, and the cost of a line per request is part of what it measures.
const bool tracing = [] { return ::setenv("VELMOR_PREVIEW_TRACE_DIR", trace_dir().path().c_str(), 1) == 0; }();

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The best of three runs: the machine is shared, and the fastest run is the least disturbed one.
double time_command(const std::vector<std::string>& argv) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    testing::run_checked(argv);
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Restricts the process to `cpus` processors while alive, so the reader picks that many threads.
class Affinity {
 public:
  explicit Affinity(unsigned cpus) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = 0, given = 0; c < CPU_SETSIZE && given < cpus; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &set);
        ++given;
      }
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Affinity() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

void BM_DecodeNextFrame(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const std::string file = testing::media(Media::h264_10s).string();
  const double anchor = time_command(
      {"ffmpeg", "-nostdin", "-v", "error", "-threads", std::to_string(threads), "-i", file, "-an", "-f", "null", "-"});
  double best = 1e300;
  std::int64_t frames = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Affinity pinned(threads);
    auto reader = open_software_video_reader(file, 0);
    if (!reader) state.SkipWithError(reader.error().c_str());
    for (;;) {
      auto frame = decode_next_frame(*reader);
      if (!frame || *frame == nullptr) break;
      ++frames;
    }
    best = std::min(best, seconds_since(start));
  }
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["speed_vs_ffmpeg"] = anchor / best;
}
BENCHMARK(BM_DecodeNextFrame)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SequentialRgba(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const std::string file = testing::media(Media::h264_10s).string();
  const std::vector<std::uint64_t> starts = testing::probe_frame_starts(file);
  const double anchor = time_command({"ffmpeg", "-nostdin", "-v", "error", "-threads", std::to_string(threads), "-i",
                                      file, "-an", "-sws_flags", "bilinear", "-vf", "format=rgba", "-f", "null", "-"});
  double best = 1e300;
  for (auto _ : state) {
    const auto start = Clock::now();
    Affinity pinned(threads);
    auto reader = open_software_video_reader(file, 0);
    for (std::uint64_t t : starts) {
      auto out = read_frame_at(*reader, t, 20'000'000, 1920, 1080);
      if (!out) state.SkipWithError(out.error().c_str());
      benchmark::DoNotOptimize(out);
    }
    best = std::min(best, seconds_since(start));
  }
  state.counters["speed_vs_ffmpeg"] = anchor / best;
}
BENCHMARK(BM_SequentialRgba)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The plain loop: seek back to the keyframe, decode to the target, convert.
class PlainLibavReader {
 public:
  explicit PlainLibavReader(const std::string& file) {
    avformat_open_input(&input_, file.c_str(), nullptr, nullptr);
    avformat_find_stream_info(input_, nullptr);
    stream_ = av_find_best_stream(input_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVStream* s = input_->streams[stream_];
    decoder_ = avcodec_alloc_context3(nullptr);
    avcodec_parameters_to_context(decoder_, s->codecpar);
    decoder_->thread_count = static_cast<int>(decoder_thread_count(available_parallelism()));
    decoder_->thread_type = FF_THREAD_FRAME;
    avcodec_open2(decoder_, avcodec_find_decoder(decoder_->codec_id), nullptr);
    frame_ = av_frame_alloc();
    rgba_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~PlainLibavReader() {
    sws_freeContext(scaler_);
    av_packet_free(&packet_);
    av_frame_free(&rgba_);
    av_frame_free(&frame_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&input_);
  }

  void read(std::uint64_t target_ticks) {
    const AVRational tb = input_->streams[stream_]->time_base;
    const std::int64_t ts = av_rescale_q(static_cast<std::int64_t>(target_ticks), AVRational{1, 10'000'000}, tb);
    av_seek_frame(input_, stream_, ts, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(decoder_);
    for (bool sent_end = false;;) {
      if (avcodec_receive_frame(decoder_, frame_) == 0) {
        if (frame_->best_effort_timestamp >= ts) break;
        continue;
      }
      if (sent_end) return;
      if (av_read_frame(input_, packet_) < 0) {
        avcodec_send_packet(decoder_, nullptr);
        sent_end = true;
        continue;
      }
      if (packet_->stream_index == stream_) avcodec_send_packet(decoder_, packet_);
      av_packet_unref(packet_);
    }
    scaler_ =
        sws_getCachedContext(scaler_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                             frame_->width, frame_->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (rgba_->data[0] == nullptr) {
      rgba_->format = AV_PIX_FMT_RGBA;
      rgba_->width = frame_->width;
      rgba_->height = frame_->height;
      av_frame_get_buffer(rgba_, 32);
    }
    sws_scale(scaler_, frame_->data, frame_->linesize, 0, frame_->height, rgba_->data, rgba_->linesize);
    benchmark::DoNotOptimize(rgba_->data[0][0]);
  }

 private:
  AVFormatContext* input_ = nullptr;
  int stream_ = -1;
  AVCodecContext* decoder_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* rgba_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
};

double p95(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

void BM_RandomTargets(benchmark::State& state) {
  const std::string file = testing::media(Media::h264_10s).string();
  const std::vector<std::uint64_t> starts = testing::probe_frame_starts(file);
  std::mt19937 random(35);
  std::vector<std::uint64_t> targets;
  for (int i = 0; i < 200; ++i) targets.push_back(starts[random() % starts.size()]);

  std::vector<double> plain;
  {
    PlainLibavReader anchor(file);
    for (std::uint64_t t : targets) {
      const auto start = Clock::now();
      anchor.read(t);
      plain.push_back(seconds_since(start));
    }
  }
  std::vector<double> ours;
  std::map<std::string, int> split;
  for (auto _ : state) {
    ours.clear();
    const std::set<std::filesystem::path> before = [] {
      std::set<std::filesystem::path> s;
      for (const auto& e : std::filesystem::directory_iterator(trace_dir().path())) s.insert(e.path());
      return s;
    }();
    // On its own thread, so that its trace lines land in a file of their own.
    std::thread([&] {
      auto reader = open_software_video_reader(file, 0);
      for (std::uint64_t t : targets) {
        const auto start = Clock::now();
        auto out = seek_video_reader(*reader, t, true, 20'000'000, 1920, 1080);
        benchmark::DoNotOptimize(out);
        ours.push_back(seconds_since(start));
      }
    }).join();
    for (const auto& e : std::filesystem::directory_iterator(trace_dir().path())) {
      if (before.contains(e.path())) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 4; ++i) std::getline(fields, field, '\t');
        ++split[field];
      }
    }
  }
  state.counters["p95_ms"] = p95(ours) * 1000;
  state.counters["anchor_p95_ms"] = p95(plain) * 1000;
  state.counters["p95_ratio"] = p95(ours) / p95(plain);
  for (const auto& [strategy, count] : split) {
    state.counters["share_" + strategy] = static_cast<double>(count) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_RandomTargets)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velmor::ffmpeg
