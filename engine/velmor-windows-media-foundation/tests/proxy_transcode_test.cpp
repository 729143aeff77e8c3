/*
 * Checks the making of proxy movies, first its small rules for bit rate, path prefix, progress and
 * format, then whole transcodes. The whole runs go through run_proxy_transcode, with sources that
 * ffmpeg makes in the scratch folder or that come from the shared media files, and the results are
 * read back with ffprobe or as raw pixels. A TranscodeJob is the link to a running transcode: its
 * copies share one state, through which another thread polls the progress or cancels. The H.264
 * and HEVC outputs take different paths, so several tests run both.
 */
#include <velmor_windows_media_foundation/proxy_transcode.hpp>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/media_files.hpp"
#include <velmor_media_foundation/sink_writer.hpp>

namespace velmor::windows_media_foundation {
namespace {

namespace fs = std::filesystem;
using mf::testing::ffprobe_lines;
using mf::testing::media_file;
using mf::testing::MediaFile;
using mf::testing::run_checked;
using mf::testing::scratch_dir;
using Kind = TranscodeError::Kind;

// Compared with the whole message, so any change of its wording in the transcoder has to be made
// here too.
constexpr std::string_view kDimensions = "proxy dimensions must be positive even values no greater than 8192";

// A source made once per program by the ffmpeg command with the given inputs and codecs.
fs::path make_source(const std::string& name, std::vector<std::string> args) {
  // The file name is the only key to a source already made: two calls with the same name but
  // different arguments would both get the file of the first call.
  const auto path = scratch_dir() / name;
  if (fs::exists(path)) return path;
  // ffmpeg applies options to the file named after them, so the global ones go in front and the
  // output path goes last.
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
  args.push_back(path.string());
  run_checked(args);
  return path;
}

// Has no audio stream, which lets a test ask for audio where there is none to copy.
fs::path video_only_source() {
  return make_source("proxy-video-only.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1", "-c:v",
                                              "libx264", "-preset", "ultrafast"});
}

// Long enough that a cancel lands while the encoder is still running.
fs::path long_source() {
  return make_source("long.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=10", "-c:v", "libx264",
                                  "-preset", "ultrafast"});
}

// Gives one line per stream, with the fields in ffprobe's own order, not the order asked for:
// "h264,video,640,360". Audio has no size, so its line is just "aac,audio".
std::vector<std::string> streams_of(const fs::path& file) {
  return ffprobe_lines(file, "stream=codec_type,codec_name,width,height");
}

class ProxyTranscodeTest : public ::testing::Test {
 protected:
  void SetUp() override { mf::force_encoder_preset_for_testing("ultrafast"); }
  // Runs even after a failed assertion. It also disarms a start-up failure that a test has set but
  // that was never used up, which would otherwise hit the next transcode in this process.
  void TearDown() override {
    mf::force_encoder_preset_for_testing("");
    mf::fail_next_startup(com::S_OK);
  }
  // Removes the folder and doesn't create it again. Tests that check whether the transcoder makes
  // folders depend on that; the others call create_directories themselves.
  static fs::path fresh_dir(const std::string& name) {
    auto dir = scratch_dir() / name;
    fs::remove_all(dir);
    return dir;
  }
};

TEST(ProxyVideoBitrate, IsTheAreaRuleWithItsFloorAndCeiling) {
  // The rule is 2.2 bits per pixel: 1920 × 1080 = 2,073,600 gives 4,561,920, and 8192 × 8192 gives
  // 147,639,500.8, cut to a whole number. In the last case the area alone is 2^32, which no longer
  // fits 32 bits, so the product has to be formed in a wider type and then held at the 32-bit
  // maximum.
  const struct {
    std::uint32_t width, height, expected;
  } cases[] = {
      {640, 360, 750'000},  // 506,880 lies below the floor
      {1920, 1080, 4'561'920},
      {8192, 8192, 147'639'500},  // the remainder is dropped
      {65536, 65536, 4'294'967'295},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy_video_bitrate(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(StripVerbatimPrefix, DropsOnlyTheExtendedLengthPrefix) {
  // The UNC form must get its two leading backslashes back after the prefix goes, while the drive
  // form only loses the prefix. Paths without the prefix, the empty one included, come back
  // unchanged.
  const struct {
    std::string in, out;
  } cases[] = {
      {R"(\\?\UNC\server\share\a.mp4)", R"(\\server\share\a.mp4)"},
      {R"(\\?\C:\media\a.mp4)", R"(C:\media\a.mp4)"},
      {R"(C:\media\a.mp4)", R"(C:\media\a.mp4)"},
      {R"(\\server\share\a.mp4)", R"(\\server\share\a.mp4)"},
      {"/home/user/a.mp4", "/home/user/a.mp4"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
}

TEST(TranscodeProgress, OnlyEverRises) {
  TranscodeJob job;
  EXPECT_EQ(transcode_progress(job), 0.0);
  // Traced: 0.25 is taken, 0.1 is lower and ignored, NaN is ignored, 0.5 is taken, 0.3 is ignored.
  // The NaN matters because, once stored, it would compare false with every later value.
  for (double v : {0.25, 0.1, std::nan(""), 0.5, 0.3}) raise_transcode_progress(job, v);
  EXPECT_EQ(transcode_progress(job), 0.5);
  // A copy refers to the same state, so cancelling the copy is seen through the original.
  TranscodeJob copy = job;
  cancel_transcode(copy);
  EXPECT_TRUE(is_transcode_cancelled(job));
}

TEST(ProxyVideoFormat, TakesTheSourceRateOrThirtyFramesASecond) {
  // A new media type carries no frame rate, which is the case that falls back to 30/1.
  auto native = *mf::MFCreateMediaType();
  auto format = proxy_video_format(*native, 640, 360);
  EXPECT_EQ(format.frame_rate_numerator, 30U);
  EXPECT_EQ(format.frame_rate_denominator, 1U);
  EXPECT_EQ(format.bit_rate, 750'000U);
  EXPECT_EQ(format.codec, MovieCodec::hevc);
  (void)mf::MFSetAttributeRatio(*native, mf::MF_MT_FRAME_RATE, 30000, 1001);
  // The rate is passed on as the fraction 30000/1001; rounding it to 30 would let the proxy drift
  // from its source.
  format = proxy_video_format(*native, 640, 360);
  EXPECT_EQ(format.frame_rate_numerator, 30000U);
  EXPECT_EQ(format.frame_rate_denominator, 1001U);
}

TEST_F(ProxyTranscodeTest, SizesOutsideTheRuleAreRefusedFirst) {
  // The source doesn't exist, so a size check that came after opening it would give IoFailed
  // instead of the size message. The list has a value too large, a zero and an odd value for each
  // side.
  const auto missing = (scratch_dir() / "missing.mp4").string();
  const struct {
    std::uint32_t width, height;
  } refused[] = {{8194, 100}, {0, 100}, {641, 360}, {100, 8194}, {100, 0}, {640, 361}};
  for (const auto& c : refused) {
    auto result = run_proxy_transcode(missing, (scratch_dir() / "p.mp4").string(), false, c.width, c.height, true, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Message) << c.width << "x" << c.height;
    EXPECT_EQ(result.error().message(), kDimensions) << c.width << "x" << c.height;
  }
  // 8192 × 8192 passes the check and goes on to the (missing) source.
  auto result = run_proxy_transcode(missing, (scratch_dir() / "p.mp4").string(), false, 8192, 8192, true, {});
  EXPECT_EQ(result.error().kind, Kind::IoFailed);
}

TEST_F(ProxyTranscodeTest, AMissingSourceFailsBeforeAnyFolderIsMade) {
  // Nothing exists at this path yet, so its absence afterwards shows that the source is opened
  // before the destination's parent folders are created.
  const auto dir = fresh_dir("never-made");
  auto result = run_proxy_transcode((scratch_dir() / "missing.mp4").string(), (dir / "sub" / "p.mp4").string(), false,
                                    640, 360, true, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::IoFailed);
  EXPECT_EQ(result.error().stage, TranscodeStage::OpenSource);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ProxyTranscodeTest, AJobCancelledBeforehandNeverStartsMediaFoundation) {
  TranscodeJob job;
  cancel_transcode(job);
  mf::fail_next_startup(com::E_FAIL);  // a start-up would answer Startup instead
  auto result = run_proxy_transcode(media_file(MediaFile::h264_2s).string(), (scratch_dir() / "c.mp4").string(), true,
                                    640, 360, true, job);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  EXPECT_FALSE(fs::exists(scratch_dir() / "c.mp4"));
}

TEST_F(ProxyTranscodeTest, AnExistingDestinationIsLeftAsItWas) {
  const auto dir = fresh_dir("existing");
  fs::create_directories(dir);
  const auto target = dir / "proxy.mp4";
  std::ofstream(target) << "keep me";
  // Both output paths must refuse the existing file, and the second pass also finds it as the
  // first one left it.
  for (bool hevc : {false, true}) {
    auto result =
        run_proxy_transcode(media_file(MediaFile::h264_2s).string(), target.string(), hevc, 640, 360, true, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::DestinationExists);
    // The error carries the resolved path of the existing file, not the text that was passed in.
    EXPECT_EQ(result.error().text, fs::canonical(target).string());
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  }
}

TEST_F(ProxyTranscodeTest, FailedTranscodesRemoveOnlyTheFile) {
  const auto dir = fresh_dir("made");
  const struct {
    const char* name;
    fs::path source;
    bool hevc;
    std::string message;
  } cases[] = {
      {"subtitles to h264", media_file(MediaFile::subtitle_only), false,
       "Windows cannot execute the proxy profile: TranscodeFailureReason(3)"},
      {"audio to hevc", media_file(MediaFile::wav), true, "source has no video track"},
  };
  for (const auto& c : cases) {
    // Neither parent folder exists beforehand. Finding the folder later, but not the file, shows
    // that the run got past creating folders, and that the clean-up takes back the file and leaves
    // the folders.
    const auto target = dir / c.name / "deeper" / "proxy.mp4";
    auto result = run_proxy_transcode(c.source.string(), target.string(), c.hevc, 640, 360, true, {});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_TRUE(fs::is_directory(target.parent_path())) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
  // A path that ends in a slash has an empty file name, which is refused even though the source is
  // good.
  auto nameless = run_proxy_transcode(media_file(MediaFile::h264_2s).string(), (dir / "folder/").string(), false, 640,
                                      360, true, {});
  EXPECT_EQ(nameless.error().message(), "proxy destination must include a file name");
}

TEST_F(ProxyTranscodeTest, ProxiesAreReadBackAsRequested) {
  const auto dir = fresh_dir("proxies");
  fs::create_directories(dir);
  // Audio is in the result only when it is both requested and present: the silent source with
  // include_audio set still succeeds, with the video stream alone.
  const struct {
    const char* name;
    fs::path source;
    bool hevc;
    bool include_audio;
    std::vector<std::string> streams;
  } cases[] = {
      {"h264", media_file(MediaFile::h264_2s), false, true, {"h264,video,640,360", "aac,audio"}},
      {"h264 without audio", media_file(MediaFile::h264_2s), false, false, {"h264,video,640,360"}},
      {"hevc", media_file(MediaFile::h264_2s), true, true, {"hevc,video,640,360", "aac,audio"}},
      {"hevc of a silent source", video_only_source(), true, true, {"hevc,video,640,360"}},
  };
  for (const auto& c : cases) {
    TranscodeJob job;
    std::atomic<bool> running{true};
    // Needs no lock: only the poll thread writes it, and the test reads it after the join. Only
    // changed values are kept, so the spinning loop doesn't fill it with repeats.
    std::vector<double> seen;
    std::thread poll([&] {
      while (running) {
        const double now = transcode_progress(job);
        if (seen.empty() || now != seen.back()) seen.push_back(now);
        std::this_thread::yield();
      }
    });
    auto result = run_proxy_transcode(c.source.string(), (dir / (std::string(c.name) + ".mp4")).string(), c.hevc, 640,
                                      360, c.include_audio, job);
    // The thread has to be stopped and joined before the first ASSERT, because an early return
    // that destroys a joinable std::thread ends the whole program.
    running = false;
    poll.join();
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_TRUE(result->is_absolute()) << c.name;
    EXPECT_EQ(streams_of(*result), c.streams) << c.name;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << c.name;
    // Before the final 1, which the poll may catch before it stops, progress stays within 0.99.
    while (!seen.empty() && seen.back() == 1.0) seen.pop_back();
    // Nothing is left if the poll thread first ran after the transcode had finished and saw only
    // 1.
    if (!seen.empty()) {
      EXPECT_LE(seen.back(), 0.99) << c.name;
    }
    EXPECT_EQ(transcode_progress(job), 1.0) << c.name;
  }
}

// Frame 5 of `file` upright (ffmpeg turns it), read with BT.709 and brought to 640×360 as RGB.
std::string rgb_frame(const fs::path& file, const std::string& scale_flags) {
  // The filter counts frames from zero, so n = 5 is the sixth. The comma is escaped because a
  // plain one would end the filter in ffmpeg's syntax.
  return run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf",
                      "select=eq(n\\,5),scale=640:360:flags=" + scale_flags + ":in_color_matrix=bt709,format=rgb24",
                      "-frames:v", "1", "-f", "rawvideo", "-"});
}

// PSNR over the colour bytes of two RGB pictures, in dB.
double colour_psnr(const std::string& a, const std::string& b) {
  // The loop runs over the length of `a`, so `b` must be at least as long.
  double error = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(static_cast<unsigned char>(a[i])) - double(static_cast<unsigned char>(b[i]));
    error += d * d;
  }
  // Equal pictures would divide by zero, so they get a fixed high value. If every byte is off by
  // one, the mean square is 1 and the result 10 × log10(65,025), about 48 dB; the 35 dB asked for
  // below allows a root mean square error of about 4.5 levels.
  return error == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / error);
}

// An HEVC proxy shows its source's colours and stands upright: a BT.709 HD source and a portrait
// file turned 90° by its display matrix, both softened, the source brought to the proxy size with
// the bicubic filter the proxy is scaled with.
TEST_F(ProxyTranscodeTest, HevcProxiesKeepTheSourcesColourAndTurn) {
  const auto dir = fresh_dir("proxy-colour");
  fs::create_directories(dir);
  // The scale filter converts the pixels to BT.709 and -colorspace writes the matching tag into
  // the stream. Both are needed: with only one of them, pixels and tag would disagree and the
  // colours would shift on reading.
  const auto soft = [](const std::string& size) {
    return std::vector<std::string>{"-f",          "lavfi",
                                    "-i",          "testsrc2=size=" + size + ":rate=10:duration=1",
                                    "-vf",         "boxblur=2:1,scale=out_color_matrix=bt709",
                                    "-c:v",        "libx264",
                                    "-qp",         "6",
                                    "-pix_fmt",    "yuv420p",
                                    "-colorspace", "bt709"};
  };
  // Made first because the turned file is a stream copy of it: the coded pictures stay 360×640 and
  // only the rotation is added. Shown upright it is 640×360, the size of the proxy.
  const fs::path portrait = make_source("proxy-portrait.mp4", soft("360x640"));
  const struct {
    const char* name;
    fs::path source;
  } cases[] = {
      {"BT.709 HD", make_source("proxy-hd709.mp4", soft("1280x720"))},
      {"turned 90",
       make_source("proxy-turned.mp4", {"-i", portrait.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"})},
  };
  for (const auto& c : cases) {
    auto proxy = run_proxy_transcode(c.source.string(), (dir / (std::string(c.name) + ".mp4")).string(), true, 640, 360,
                                     false, {});
    ASSERT_TRUE(proxy.has_value()) << c.name << ": " << proxy.error().message();
    EXPECT_EQ(streams_of(*proxy), std::vector<std::string>{"hevc,video,640,360"}) << c.name;
    // The proxy already has the target size, so no resampling of its own should enter the
    // comparison; the source has to be reduced and so gets the bicubic filter.
    const std::string picture = rgb_frame(*proxy, "neighbor");
    ASSERT_EQ(picture.size(), 640U * 360U * 3U) << c.name;
    EXPECT_GE(colour_psnr(picture, rgb_frame(c.source, "bicubic")), 35.0) << c.name;
  }
}

TEST_F(ProxyTranscodeTest, ABareFileNameLandsInTheCurrentFolder) {
  const auto dir = fresh_dir("current");
  fs::create_directories(dir);
  // The current folder belongs to the whole process, so it is put back before any assertion can
  // leave the test.
  const auto before = fs::current_path();
  fs::current_path(dir);
  auto result = run_proxy_transcode(video_only_source().string(), "bare.mp4", true, 320, 180, false, {});
  fs::current_path(before);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, fs::canonical(dir) / "bare.mp4");
  EXPECT_TRUE(fs::exists(dir / "bare.mp4"));
}

// The OS names of this process's threads.
std::vector<std::string> thread_names() {
  // Linux keeps one folder per thread here, and its comm file holds the thread's name, cut to 15
  // bytes.
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(ProxyTranscodeTest, CancellingDuringTheEncodeLeavesNoFile) {
  const auto dir = fresh_dir("cancelled");
  for (bool hevc : {false, true}) {
    const auto target = dir / (hevc ? "hevc.mp4" : "h264.mp4");
    TranscodeJob job;
    // A plain bool is enough, since it is written by the canceller and read only after the join.
    bool watcher_named = false;
    std::atomic<bool> returned{false};  // keeps the canceller from waiting on a transcode that ended early
    std::thread canceller([&] {
      while (transcode_progress(job) == 0.0 && !returned) std::this_thread::yield();
      // The names are collected before the cancel, while the transcode should still be running;
      // afterwards the watcher may already be gone.
      const auto names = thread_names();
      watcher_named = std::find(names.begin(), names.end(), "velmor-transcod") != names.end();
      cancel_transcode(job);
    });
    auto result = run_proxy_transcode(long_source().string(), target.string(), hevc, 640, 360, true, job);
    returned = true;
    canceller.join();
    ASSERT_FALSE(result.has_value()) << hevc;
    EXPECT_EQ(result.error().kind, Kind::Cancelled) << hevc;
    EXPECT_FALSE(fs::exists(target)) << hevc;
    EXPECT_TRUE(fs::is_directory(dir)) << hevc;
    EXPECT_LT(transcode_progress(job), 1.0) << hevc;
    if (!hevc) {
      EXPECT_TRUE(watcher_named);  // the H.264 path's watcher, cut to 15 bytes
    }
  }
}

}  // namespace
}  // namespace velmor::windows_media_foundation
