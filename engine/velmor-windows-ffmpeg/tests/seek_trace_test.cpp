// Seek traces, and through them which strategy served each request. Its own program: the trace
// folder is read once per process, so it is set before anything runs.

#include <velmor_windows_ffmpeg/seek_trace.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg::seek_trace_test {
namespace {

namespace fs = std::filesystem;
using testing::Media;
using testing::media;

constexpr std::uint64_t kSecond = 10'000'000;
constexpr std::uint64_t kTwoSeconds = 2 * kSecond;

// Made by the process that runs the tests, before the first: a program's cases may run in
// processes forked from one that made nothing.
class TraceFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    ::setenv("VELMOR_PREVIEW_TRACE_DIR", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  [[nodiscard]] const fs::path& path() const { return dir_->path(); }

 private:
  std::optional<testing::TempDir> dir_;
};
// Registered during static initialization, before the tests start. GoogleTest owns the environment
// and deletes it, so this pointer only borrows it to reach the folder's path, which exists from
// SetUp to TearDown.
const TraceFolder* const trace_folder = static_cast<TraceFolder*>(::testing::AddGlobalTestEnvironment(new TraceFolder));

std::set<fs::path> trace_files() {
  std::set<fs::path> files;
  for (const auto& entry : fs::directory_iterator(trace_folder->path())) files.insert(entry.path());
  return files;
}

struct ThreadTrace {
  fs::path file;  // empty when the thread wrote none
  std::vector<std::vector<std::string>> lines;
};

// Runs `work` on a thread of its own and returns the trace file that thread left.
ThreadTrace traced_on_thread(const std::function<void()>& work) {
  // The thread's file is found by comparing the folder before and after: a name that was not there
  // at the start is taken as its own. Tests that use this must therefore not run another tracing
  // thread at the same time.
  const std::set<fs::path> before = trace_files();
  std::thread(work).join();  // the thread's buffer reaches its file when it ends
  ThreadTrace trace;
  for (const fs::path& f : trace_files()) {
    if (before.contains(f)) continue;
    trace.file = f;
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      trace.lines.push_back(fields);
    }
  }
  return trace;
}

VideoReader open_20s() {
  auto reader = open_scaled_software_video_reader(media(Media::h264_20s), 0, 64, 36);
  EXPECT_TRUE(reader) << reader.error();
  return std::move(*reader);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal with exactly six fractional digits.
bool is_decimal6(std::string_view s) {
  const auto dot = s.find('.');
  return dot != std::string_view::npos && all_digits(s.substr(0, dot)) && s.size() - dot - 1 == 6 &&
         all_digits(s.substr(dot + 1));
}

// "ffmpeg-<pid>-ThreadId(<n>).tsv"
bool is_trace_file_name(std::string_view name) {
  const std::string prefix = "ffmpeg-" + std::to_string(::getpid()) + "-ThreadId(";
  if (!name.starts_with(prefix) || !name.ends_with(").tsv")) return false;
  // The 5 is the length of ").tsv". The prefix ends in "(" and the suffix begins with ")", so they
  // cannot overlap and the length is at least 0; an empty number fails in all_digits.
  return all_digits(name.substr(prefix.size(), name.size() - prefix.size() - 5));
}

std::vector<std::string> strategies(const ThreadTrace& trace) {
  std::vector<std::string> s;
  for (const auto& line : trace.lines) s.push_back(line.at(3));
  return s;
}

TEST(SeekTrace, OneLinePerRequestInItsThreadsFile) {
  // The first request and the jump to 5 s seek. 6 s is one second on, inside the two-second
  // threshold, so it is read linearly. 59,666,667 lies in frame 179 at 30 frames a second, which
  // starts at 5.9667 s and was decoded on the way to 6 s, so the cache serves it.
  const std::vector<std::uint64_t> targets = {0, 50'000'000, 60'000'000, 59'666'667};
  const ThreadTrace trace = traced_on_thread([&] {
    VideoReader reader = open_20s();
    for (std::uint64_t t : targets) ASSERT_TRUE(seek_video_reader(reader, t, true, kTwoSeconds, 64, 36));
  });
  EXPECT_TRUE(is_trace_file_name(trace.file.filename().string())) << trace.file;
  EXPECT_EQ(strategies(trace), (std::vector<std::string>{"seek", "seek", "linear", "cache"}));
  for (std::size_t i = 0; i < trace.lines.size(); ++i) {
    const auto& f = trace.lines[i];
    ASSERT_EQ(f.size(), 11u) << "line " << i;
    EXPECT_EQ(f[1], std::to_string(targets[i]));
    EXPECT_EQ(f[2], "false");
    for (int k : {0, 5, 6, 7, 8, 9, 10}) EXPECT_TRUE(is_decimal6(f[k])) << "line " << i << " field " << k;
  }
  const auto& cache = trace.lines.at(3);
  EXPECT_EQ(cache[4], "0");
  EXPECT_EQ(cache[5], "0.000000");
  EXPECT_EQ(cache[6], "0.000000");
  EXPECT_NE(trace.lines.at(1)[4], "0");  // the seek to 5 s decoded from its keyframe
}

TEST(SeekTrace, DistanceAndDirectionChooseTheStrategy) {
  struct Case {
    const char* name;
    std::uint64_t target;
    std::uint64_t threshold;
    const char* strategy;
  };
  // The reader is at 10 s when the target is asked for. The same 11.5 s is linear under a
  // two-second threshold and a seek under a one-second one, and a step back is a seek even when it
  // is shorter than the threshold.
  const std::vector<Case> cases = {
      {"1.5 s ahead", 115 * kSecond / 10, kTwoSeconds, "linear"},
      {"2.5 s ahead", 125 * kSecond / 10, kTwoSeconds, "seek"},
      {"1 s back", 9 * kSecond, kTwoSeconds, "seek"},
      {"1.5 s ahead in playback", 115 * kSecond / 10, kSecond, "seek"},
  };
  for (const Case& c : cases) {
    const ThreadTrace trace = traced_on_thread([&] {
      VideoReader reader = open_20s();
      ASSERT_TRUE(read_frame_at(reader, 10 * kSecond, c.threshold, 64, 36));
      auto out = read_frame_at(reader, c.target, c.threshold, 64, 36);
      ASSERT_TRUE(out) << out.error();
      EXPECT_LE(output_start(*out), c.target);
      // The frame returned must cover the target: it starts no later, and a frame lasts 333,333
      // whole ticks, with one more for the truncated third.
      EXPECT_GT(output_start(*out) + kSecond / 30 + 1, c.target);
    });
    ASSERT_EQ(trace.lines.size(), 2u) << c.name;
    EXPECT_EQ(trace.lines[1][3], c.strategy) << c.name;
  }
}

// Frames decoded ahead of a request, as a decoder thread's read-ahead keeps them, move the reader
// on: half a second past them is a linear read, though 3 s past the last request.
TEST(SeekTrace, AJumpCountsFromTheFramesDecodedAheadOfTheLastRequest) {
  const ThreadTrace trace = traced_on_thread([] {
    VideoReader reader = open_20s();
    ASSERT_TRUE(read_frame_at(reader, 10 * kSecond, kTwoSeconds, 64, 36));
    // 75 frames at 30 a second move the reader from 10 s to 12.5 s. The target is then 13 s: 3 s
    // past the request but 15 frames past the current frame, which is the count the trace must
    // show.
    for (int i = 0; i < 75; ++i) {
      auto next = decode_next_frame(reader);
      ASSERT_TRUE(next && *next);
      // This call needs current_frame and the next start as they are, so it comes before the
      // moves, and current_frame must go to previous_frame before the next one replaces it.
      remember_recent_frame(reader, reader.current_frame, (*next)->start, 10 * kSecond);
      reader.previous_frame = std::move(reader.current_frame);
      reader.current_frame = std::move(*next);
    }
    const std::uint64_t target = reader.current_frame->start + kSecond / 2;
    // Makes sure the target is past the threshold when measured from the last request, since
    // otherwise the linear read would prove nothing about the decoded frames.
    ASSERT_GT(target, 10 * kSecond + kTwoSeconds);
    auto out = read_frame_at(reader, target, kTwoSeconds, 64, 36);
    ASSERT_TRUE(out) << out.error();
    EXPECT_LE(output_start(*out), target);
    EXPECT_GT(output_start(*out) + kSecond / 30 + 1, target);
    // Far past the decoded frames it still seeks.
    ASSERT_TRUE(read_frame_at(reader, target + 3 * kSecond, kTwoSeconds, 64, 36));
  });
  ASSERT_EQ(trace.lines.size(), 3u);
  EXPECT_EQ(trace.lines[1][3], "linear");
  EXPECT_EQ(trace.lines[1][4], "15");
  EXPECT_EQ(trace.lines[2][3], "seek");
}

TEST(SeekTrace, FirstSecondOpensAFreshReaderAboveItSeeks) {
  traced_on_thread([] {
    VideoReader reader = open_20s();
    ASSERT_TRUE(seek_video_reader(reader, 20 * kSecond - 1, true, kTwoSeconds, 64, 36));
    const SharedDecodeTarget cell = reader.decode_target;
    const AVFormatContext* input = reader.input.get();
    ASSERT_TRUE(seek_video_reader(reader, kSecond + 1, true, kTwoSeconds, 64, 36));
    EXPECT_EQ(reader.input.get(), input) << "10,000,001 seeks";
    // Goes back to the end so that the next request is the same long jump back as the one to
    // kSecond + 1. The targets then differ by one tick, and the input pointer shows whether the
    // reader was opened anew.
    ASSERT_TRUE(seek_video_reader(reader, 20 * kSecond - 1, true, kTwoSeconds, 64, 36));
    auto out = seek_video_reader(reader, kSecond, true, kTwoSeconds, 64, 36);
    ASSERT_TRUE(out);
    EXPECT_EQ(output_start(*out), kSecond);
    EXPECT_NE(reader.input.get(), input) << "10,000,000 opens a fresh reader";
    EXPECT_TRUE(reader.seek_enabled);
    EXPECT_EQ(reader.decode_target, cell);
    EXPECT_EQ(reader.first_frame_time, 0u);
  });
}

TEST(SeekTrace, AReopenedRequestWritesTheInnerLineFirst) {
  // The index promises frames past the cut: the seek finds nothing, the reader reopens and asks again.
  const std::uint64_t last = testing::probe_frame_starts(media(Media::truncated_mp4)).back();
  const ThreadTrace trace = traced_on_thread([&] {
    auto reader = open_software_video_reader(media(Media::truncated_mp4), 0);
    ASSERT_TRUE(reader);
    // 60 s is far past the three-second source, so the answer is the last frame that can still be
    // decoded, and seek_enabled is off afterwards.
    auto out = seek_video_reader(*reader, 600'000'000, true, kTwoSeconds, 32, 24);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(output_start(*out), last);
    EXPECT_FALSE(reader->seek_enabled);
  });
  ASSERT_EQ(trace.lines.size(), 2u);
  EXPECT_EQ(trace.lines[0][1], "600000000");
  EXPECT_NE(trace.lines[0][4], "0");  // inner: decoded from the start
  EXPECT_EQ(trace.lines[1][4], "0");  // outer: the seek found nothing
}

TEST(SeekTrace, ThreadWhoseFileExistsWritesNothing) {
  const auto one_request = [] {
    auto reader = open_software_video_reader(media(Media::h264_small), 0);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(seek_video_reader(*reader, 0, true, kTwoSeconds, 32, 24));
  };
  const ThreadTrace first = traced_on_thread(one_request);
  const std::string name = first.file.filename().string();
  const auto open = name.find('(') + 1;
  const int number = std::stoi(name.substr(open, name.find(')') - open));
  // Takes the name the next thread would use, which relies on thread numbers going up by one per
  // traced thread. The file exists before the second snapshot, so traced_on_thread does not count
  // it as new, and its one byte shows that nothing was appended.
  const fs::path taken = first.file.parent_path() / (name.substr(0, open) + std::to_string(number + 1) + ").tsv");
  std::ofstream(taken).put('x');
  const ThreadTrace blocked = traced_on_thread(one_request);
  EXPECT_TRUE(blocked.file.empty());
  EXPECT_EQ(fs::file_size(taken), 1u);
  const ThreadTrace next = traced_on_thread(one_request);
  EXPECT_EQ(next.lines.size(), 1u);
}

TEST(SeekTrace, LineFormat) {
  SeekTrace trace;
  trace.wall_clock = 1.5;
  trace.target = 42;
  trace.strategy = "adaptive-seek";
  trace.frames_decoded = 3;
  trace.seek_ms = 0.25;
  trace.decode_ms = 1.0 / 3;
  // 1/3 is rounded to six decimals, the frame count stays an integer and the third field reads
  // false. The second argument becomes field 7, counted from 0, and the three counters fields 8 to
  // 10.
  EXPECT_EQ(format_seek_trace_line(trace, 2, SeekTraceCounters{0.5, 0.125, 7}),
            "1.500000\t42\tfalse\tadaptive-seek\t3\t0.250000\t0.333333\t2.000000\t0.500000\t0.125000\t7.000000");
}

}  // namespace
}  // namespace velmor::ffmpeg::seek_trace_test
