/*
 * Exports short synthetic clips through the Windows export job and judges the finished MP4s from
 * outside, with ffprobe, ffmpeg and a raw look at the file's own boxes. The helpers up front build
 * a source clip, a playback plan over it and an export request; started() turns the request into a
 * running job whose result() gives the outcome. The first fixture drives jobs directly, through
 * success, cancellation, refusal and release, while the one derived from it sends JSON requests
 * through a session registry. Encoder overrides are state shared by the tests, so a test that
 * changes one has to put it back.
 */
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <support/decoded_canvas_source.hpp>
#include <support/layer_fixture.hpp>
#include <support/media_fixtures.hpp>
#include <support/plan_pieces.hpp>
#include <support/process.hpp>

#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/session_registry.hpp>
#include <velmor_ffi/lib/session_request.hpp>
#include <velmor_ffi/lib/worker_canvas_session.hpp>
#include <velmor_media/media_services.hpp>
#include <velmor_media_foundation/sink_writer.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_windows/export_job.hpp>

namespace velmor::render_windows {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::ffprobe_lines;
using ffmpeg::testing::run_checked;
using ffmpeg::testing::TempDir;
using nlohmann::json;
using playback_contract::ErrorCode;
using playback_contract::PlaybackPlan;
using testing::media_context;
using testing::time_json;

// testsrc2 with a 440 Hz tone at 48 kHz stereo, coded nearly lossless in BT.709 (the export's own
// matrix) so that the export's coding loss is what a comparison sees.
const fs::path& clip(int width, int height, int seconds) {
  // The name carries the size and length, so clip(320, 240, 12) becomes
  // export_source_320x240_12s.mp4 and different clips never share a cached file. The coding
  // settings below are not part of it.
  const std::string name =
      "export_source_" + std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(seconds) + "s.mp4";
  return ffmpeg::testing::cached_media_file(name, [&](const fs::path& out) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // A key frame comes at least every 30 frames, one second at this rate. The sine source is mono
    // and -ac 2 spreads it over two channels, which is why tone() can judge the sound from the
    // left channel alone.
    run_checked({"ffmpeg",
                 "-nostdin",
                 "-v",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc2=size=" + size + ":rate=30:duration=" + std::to_string(seconds),
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
                 "-c:v",
                 "libx264",
                 "-preset",
                 "veryfast",
                 "-crf",
                 "10",
                 "-g",
                 "30",
                 "-pix_fmt",
                 "yuv420p",
                 "-c:a",
                 "aac",
                 "-b:a",
                 "256k",
                 "-ac",
                 "2",
                 out.string()});
  });
}

// One full-frame layer of the clip and its audio over [0, duration).
PlaybackPlan clip_plan(const fs::path& source, Time duration, playback_contract::Size size, bool audio = true) {
  PlaybackPlan plan;
  plan.revision = 1;
  plan.duration = duration;
  // This is the cadence an export follows when its video output names none: 10 s give 300 frames.
  plan.frame_duration = Time{1, 30};
  plan.render_size = size;
  plan.media.push_back(playback_contract::MediaReference{
      "m", *playback_contract::file_url_from_local_path(source.string()), false, std::nullopt, false});
  auto layer = runtime::testing::media_layer("v");
  // Source and timeline ranges are equal, so output time t shows source time t. luma_psnr() needs
  // this, as it compares the two files frame by frame from 0.
  layer.timeline_range = layer.source_range = {Time{0, 1}, duration};
  plan.visual_layers.push_back(std::move(layer));
  if (audio) {
    playback_contract::AudioLayer sound;
    sound.id = "a";
    sound.media_id = "m";
    sound.timeline_range = sound.source_range = {Time{0, 1}, duration};
    sound.volume = 1.0;
    sound.pitch_policy = "shift";
    plan.audio_layers.push_back(std::move(sound));
  }
  return plan;
}

// Builds a request with a default video output, whose size is left to the plan's render size, and
// at most one audio output.
ffi::ExportRequest movie_request(PlaybackPlan plan, const fs::path& destination,
                                 ffi::VideoCodec codec = ffi::VideoCodec::h264) {
  ffi::ExportRequest request;
  request.destination = destination.string();
  request.video = ffi::VideoOutput{};
  request.video->codec = codec;
  // An audio output over a plan without audio layers is refused by the validation, so "mix" is
  // requested only when there is something to mix. The id comes back as the key of the outcome's
  // track mapping.
  if (!plan.audio_layers.empty()) {
    ffi::AudioOutput mix;
    mix.id = "mix";
    request.audio_outputs.push_back(std::move(mix));
  }
  // The plan is moved last because its audio layers are read just above.
  request.plan = std::move(plan);
  return request;
}

// Draws from the support library's decoded source and leaves the link and audio hooks empty. A
// test that wants a hook copies this and sets it on the copy.
const ExportServices kDecoded{.renderer = testing::decoded_session_services, .link = {}, .audio_written = {}};

// Returns null when the export is refused, after recording a failure, so callers assert on the job
// before using it. The error text is evaluated only if the expectation fails, so error() is not
// read on a job that started.
std::unique_ptr<ExportJob> started(ffi::ExportRequest request, const ExportServices& services = kDecoded) {
  auto job = start_export(media_context(), std::move(request), services);
  EXPECT_TRUE(job) << job.error().message;
  return job ? std::move(job->job) : nullptr;
}

// Looks only at the folder itself, not below it, for the hidden files an export writes before it
// publishes. An empty list after a job ends shows that it cleaned up on that path.
std::vector<fs::path> temporaries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".velmor-export-")) found.push_back(entry.path());
  }
  return found;
}

// Counts this process's threads by the name the kernel holds for them. Linux keeps at most 15
// characters there, so a longer name would never match; "velmor-export" has 13. A thread that ends
// between the listing and the read fails getline and is not counted.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Returns once the progress is reached, the job has finished or 60 s have passed, without saying
// which. Callers learn from their later checks whether the job was still running.
void wait_for_progress(const ExportJob& job, double at_least) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (job.progress() < at_least && !job.is_finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The first track's media duration as its header box ("mdhd") states it, in its own time scale:
// where the movie's picture ends. (ffprobe's stream duration sums decode-order deltas instead.)
std::pair<std::uint32_t, std::uint64_t> first_track_duration(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Takes the first match in the whole file as the first track's header, which is the video track
  // in the movies checked here. Offsets below count from the four type letters, not from the size
  // field before them.
  const auto at = bytes.find("mdhd");
  // The bound fits the longer version 1 layout: 4 bytes of type, 4 of version and flags, 16 of
  // times, 4 of scale and 8 of duration make 36. A file without the box gives {0, 0}, which fails
  // the caller's comparison.
  if (at == std::string::npos || at + 36 > bytes.size()) return {0, 0};
  const auto read = [&](std::size_t from, int n) {
    std::uint64_t v = 0;
    // Values are stored big-endian. The cast keeps a byte of 0x80 or more from being
    // sign-extended: 00 98 96 80 has to read as 10,000,000.
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[from + i]);
    return v;
  };
  const bool wide = bytes[at + 4] == 1;  // version 1: 64-bit times
  // Two creation and modification times stand before the scale, 8 bytes each in version 1 and 4
  // each in version 0. That puts the scale at 8 + 16 = 24 or 8 + 8 = 16, with the duration right
  // behind it.
  const std::size_t scale = at + (wide ? 24 : 16);
  return {static_cast<std::uint32_t>(read(scale, 4)), read(scale + 4, wide ? 8 : 4)};
}

// Packet starts and durations in 100 ns ticks, in presentation order.
std::vector<std::pair<std::int64_t, std::int64_t>> video_packets(const fs::path& file) {
  // The time base comes as a fraction such as "1/30000" and is split into its two integers, so the
  // conversion below needs no floating point.
  const auto base = ffprobe_lines(file.string(), "stream=time_base", "v:0").at(0);
  const auto slash = base.find('/');
  const std::int64_t num = std::stoll(base.substr(0, slash));
  const std::int64_t den = std::stoll(base.substr(slash + 1));
  std::vector<std::pair<std::int64_t, std::int64_t>> packets;
  for (const auto& line : ffprobe_lines(file.string(), "packet=pts,duration", "v:0")) {
    const auto comma = line.find(',');
    // Multiplying before dividing keeps the precision, and the division drops the fraction: 1,001
    // units of 1/30000 s become 10,010,000,000 / 30,000 = 333,666 ticks.
    const auto ticks = [&](std::int64_t v) { return v * num * 10'000'000 / den; };
    packets.emplace_back(ticks(std::stoll(line.substr(0, comma))), ticks(std::stoll(line.substr(comma + 1))));
  }
  // ffprobe lists packets in decode order, which differs from presentation order once B-frames are
  // used. Pairs sort by start first.
  std::sort(packets.begin(), packets.end());
  return packets;
}

// Returns interleaved stereo floats: frame i has its left sample at 2 * i, and size() / 2 is the
// number of frames.
std::vector<float> decoded_audio(const fs::path& file) {
  const std::string bytes = run_checked(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "f32le", "-ac", "2", "-"});
  // Integer division drops a trailing partial sample, and the copy below uses the rounded count,
  // so it never reads past the decoded bytes.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Left-channel level in dB over [first, first + n) frames, and its strongest frequency (1 Hz steps).
struct Tone {
  // Relative to a mean square of 1: a sine of amplitude 0.5 has a mean square of 0.125 and reads
  // about -9 dB. Digital silence gives minus infinity.
  double level_db = 0;
  double peak_hz = 0;
};
// Correlates the window with a sine and a cosine at each whole frequency from 300 to 600 Hz and
// keeps the strongest. Using both makes the result independent of the tone's phase, so a small
// coding delay does not matter. The caller must supply at least 2 * (first + n) samples at 48 kHz;
// neither is checked.
Tone tone(const std::vector<float>& samples, std::size_t first, std::size_t n) {
  double energy = 0;
  for (std::size_t i = 0; i < n; ++i) energy += double{samples[2 * (first + i)]} * samples[2 * (first + i)];
  Tone result{.level_db = 10 * std::log10(energy / static_cast<double>(n)), .peak_hz = 0};
  // Starts below any possible power so that the first frequency is always taken; silence therefore
  // reports 300. On a tie the lower frequency stays.
  double best = -1;
  for (int hz = 300; hz <= 600; ++hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48'000.0;
      re += samples[2 * (first + i)] * std::cos(phase);
      im += samples[2 * (first + i)] * std::sin(phase);
    }
    if (re * re + im * im > best) {
      best = re * re + im * im;
      result.peak_hz = hz;
    }
  }
  return result;
}

// Luma PSNR of every frame of `movie` against `source`, frame by frame from 0. The source is coded
// in BT.709 limited range as the writer codes, and the reader follows its tag, so the source file
// itself is the reference and only the coding loss counts.
std::vector<double> luma_psnr(const fs::path& movie, const fs::path& source, const fs::path& stats) {
  // Input 0 is the movie and input 1 the reference, in the order the psnr filter takes them.
  // shortest=1 ends at the shorter input, so a 2 s movie against the 10 s clip gives 60 values,
  // not 300.
  run_checked({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-i", source.string(), "-lavfi",
               "[1:v]format=yuv420p[ref];"
               "[0:v][ref]psnr=shortest=1:stats_file=" +
                   stats.string(),
               "-f", "null", "-"});
  std::ifstream log(stats);
  std::vector<double> values;
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("psnr_y:");
    // The value starts seven characters on, after "psnr_y:". Identical frames print "inf", which
    // becomes 1e9 so that it clears any floor a test sets.
    values.push_back(line.compare(at + 7, 3, "inf") == 0 ? 1e9 : std::stod(line.substr(at + 7)));
  }
  return values;
}

// Fixes the encoder preset for the whole suite and gives each test its own empty folder, since
// googletest builds a new fixture per test. The derived request fixture inherits both.
class ExportMovieTest : public ::testing::Test {
 protected:
  // The format is what these tests show; the slower presets are for the benchmarks. (The fastest
  // one would code Constrained Baseline.)
  static void SetUpTestSuite() { mf::force_encoder_preset_for_testing("superfast"); }
  static void TearDownTestSuite() { mf::force_encoder_preset_for_testing(""); }
  TempDir dir;
};

// Checks one export per codec against its source: outcome fields, stream formats, every frame's
// start, the track length, the tone and the picture. Only this test asks for 1080p and uses the
// default services.
TEST_F(ExportMovieTest, TenSecondsOfFullHdKeepTimingPictureAndSound) {
  const auto& source = clip(1920, 1080, 10);
  // Measured with the same function and window as the export below, so any bias of the measurement
  // cancels out. The window starts 0.5 s in and lasts 0.2 s, which holds 88 whole periods of 440
  // Hz.
  const auto original = tone(decoded_audio(source), 24'000, 9'600);
  // HEVC takes several times as long to code: two seconds of it show the same, at x265's fastest
  // preset, which still codes Main.
  struct SuitePreset {
    // Runs when the test is left by any route, including a failed ASSERT inside the loop, so later
    // tests in the suite do not inherit the HEVC preset.
    ~SuitePreset() { mf::force_encoder_preset_for_testing("superfast"); }
  } restore;
  for (const auto& [codec, seconds] : {std::pair{ffi::VideoCodec::h264, 10}, std::pair{ffi::VideoCodec::hevc, 2}}) {
    const bool hevc = codec == ffi::VideoCodec::hevc;
    mf::force_encoder_preset_for_testing(hevc ? "ultrafast" : "superfast");
    const auto frames = static_cast<std::size_t>(seconds) * 30;
    SCOPED_TRACE(hevc ? "hevc" : "h264");
    const fs::path out = dir.path() / (hevc ? "hevc.mp4" : "h264.mp4");
    // The shipped media source draws the frames, as a user's export has them drawn.
    auto job = started(movie_request(clip_plan(source, Time{seconds, 1}, {1920, 1080}), out, codec), ExportServices{});
    ASSERT_TRUE(job);
    const auto outcome = job->result();
    ASSERT_TRUE(outcome) << outcome.error().message;
    // Read after result() has returned: 1.0 belongs to an export whose file is in place.
    EXPECT_EQ(job->progress(), 1.0);
    EXPECT_EQ(outcome->destination, out.string());
    EXPECT_EQ(outcome->duration, (Time{seconds, 1}));
    EXPECT_EQ(outcome->byte_count, fs::file_size(out));
    EXPECT_EQ(outcome->video_track_count, 1U);
    EXPECT_EQ(outcome->audio_track_count, 1U);
    EXPECT_TRUE(temporaries(dir.path()).empty());

    EXPECT_EQ(ffprobe_lines(out.string(), "stream=codec_name,profile,width,height,pix_fmt,nb_frames", "v"),
              std::vector<std::string>{(hevc ? "hevc,Main,1920,1080,yuv420p," : "h264,High,1920,1080,yuv420p,") +
                                       std::to_string(frames)});
    const auto packets = video_packets(out);
    ASSERT_EQ(packets.size(), frames);
    for (std::size_t k = 0; k < packets.size(); ++k) {
      // Each start is worked out from the frame's index rather than by adding a rounded duration,
      // so the error never grows: 0, 333,333, 666,666, then exactly 1,000,000 for frame 3.
      ASSERT_EQ(packets[k].first, static_cast<std::int64_t>(k * 10'000'000 / 30)) << "frame " << k;
    }
    // A literal beside the formula above, so a mistake in the formula cannot hide a wrong cadence.
    EXPECT_EQ(packets[1].first, 333'333);
    // The track's time scale is one unit per 100 ns tick, so 10 s must read 100,000,000 although a
    // single frame does not last a whole number of ticks.
    EXPECT_EQ(first_track_duration(out), std::pair(10'000'000U, std::uint64_t(seconds) * 10'000'000));

    EXPECT_EQ(ffprobe_lines(out.string(), "stream=codec_name,profile,sample_rate,channels", "a"),
              std::vector<std::string>{"aac,LC,48000,2"});
    const auto id = ffprobe_lines(out.string(), "stream=id", "a").at(0);
    // ffprobe prints the id in hexadecimal with a 0x prefix; base 0 lets stoul accept that as well
    // as plain decimal.
    EXPECT_EQ(outcome->track_mapping, (std::map<std::string, std::uint32_t>{{"mix", std::stoul(id, nullptr, 0)}}));
    const auto sound = decoded_audio(out);
    // AAC is coded in packets of 1,024 frames, so the decoded sound may run past the end by less
    // than one packet. For 10 s, 480,000 frames need 469 packets, which hold 480,256.
    EXPECT_GE(sound.size() / 2, 48'000U * seconds);
    EXPECT_LT(sound.size() / 2, 48'000U * seconds + 1'024U);
    const auto exported = tone(sound, 24'000, 9'600);
    EXPECT_EQ(exported.peak_hz, 440);
    EXPECT_NEAR(exported.level_db, original.level_db, 0.5);

    const auto psnr = luma_psnr(out, source, dir.path() / "psnr.log");
    ASSERT_EQ(psnr.size(), frames);
    // Every frame is measured, but only the first, middle and last are held to 35 dB: frames 0,
    // 150 and 299 for H.264.
    for (const std::size_t k : {std::size_t{0}, frames / 2, frames - 1}) EXPECT_GE(psnr[k], 35.0) << "frame " << k;
  }
}

// Covers three timings that a whole number of 1/30 s frames does not: a range ending inside a
// frame, a fractional frame rate, and an export with no picture at all.
TEST_F(ExportMovieTest, RangesOffTheFrameGridAndNtscCadence) {
  const auto& source = clip(320, 240, 12);
  {  // 10.01 s: 301 frames, the last one shortened to the range's end
    const fs::path out = dir.path() / "ragged.mp4";
    using Write = std::pair<std::uint64_t, std::uint64_t>;  // first frame, frames
    std::vector<Write> writes;
    auto services = kDecoded;
    // Collects into a local list by reference, so the list has to outlive the job's work. It is
    // read only after result() has returned.
    services.audio_written = [&](std::uint64_t first, std::uint64_t frames) { writes.emplace_back(first, frames); };
    // 10.01 s hold 300.3 frames, rounded up to 301. The last starts at 10 s, tick 100,000,000, and
    // lasts only 0.01 s, which brings the track to 100,100,000 ticks.
    auto job = started(movie_request(clip_plan(source, Time{1001, 100}, {320, 240}), out), services);
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->result());
    const auto packets = video_packets(out);
    ASSERT_EQ(packets.size(), 301U);
    EXPECT_EQ(packets.back().first, 100'000'000);
    EXPECT_EQ(first_track_duration(out), std::pair(10'000'000U, std::uint64_t{100'100'000}));
    EXPECT_EQ(ffprobe_lines(out.string(), "stream=duration", "v"), std::vector<std::string>{"10.010000"});
    // 1,600 frames of sound a frame: 1,024 + 576 after each, gapless; 480 after the shortened last.
    ASSERT_EQ(writes.size(), 601U);
    for (std::size_t k = 0; k < 600; ++k) {
      // Even writes open a frame's sound and odd ones finish it. Write 3 starts at 1 * 1,600 +
      // 1,024 = 2,624 and holds 576, ending at 3,200, just where write 4 begins.
      ASSERT_EQ(writes[k], Write(k / 2 * 1'600 + (k % 2) * 1'024, k % 2 == 0 ? 1'024 : 576)) << "write " << k;
    }
    // After 300 full frames the sound stands at 300 * 1,600 = 480,000, and the last 0.01 s adds
    // 480 in a single write.
    EXPECT_EQ(writes.back(), Write(480'000, 480));
    const auto sound = decoded_audio(out);
    EXPECT_GE(sound.size() / 2, 480'480U);
    EXPECT_LT(sound.size() / 2, 480'480U + 1'024U);
  }
  {  // 1001/30000 s a frame: 30000/1001 frames a second
    const fs::path out = dir.path() / "ntsc.mp4";
    auto request = movie_request(clip_plan(source, Time{2, 1}, {320, 240}), out);
    // Overrides the plan's 1/30 for this output only. Two seconds give 60 frames at either
    // cadence, so it is the stream's rate, not the frame count, that tells the two apart.
    request.video->frame_duration = Time{1001, 30000};
    auto job = started(std::move(request));
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->result());
    EXPECT_EQ(ffprobe_lines(out.string(), "stream=r_frame_rate", "v"), std::vector<std::string>{"30000/1001"});
    EXPECT_EQ(video_packets(out).size(), 60U);  // ceil(2 s × 30000 / 1001)
  }
  {  // audio only: the same loop on the plan's cadence, no video stream
    const fs::path out = dir.path() / "sound.mp4";
    auto request = movie_request(clip_plan(source, Time{2, 1}, {320, 240}), out);
    // The plan keeps its visual layer; dropping the output alone must be enough to leave out the
    // video track.
    request.video.reset();
    auto job = started(std::move(request));
    ASSERT_TRUE(job);
    const auto outcome = job->result();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->video_track_count, 0U);
    // No stream selector is passed, so every stream is listed and a lone "audio" also rules out a
    // stray video track.
    EXPECT_EQ(ffprobe_lines(out.string(), "stream=codec_type"), std::vector<std::string>{"audio"});
  }
}

// Ends an export in three ways short of success and checks the error each one reports. The folder
// is inspected once at the end, so leftovers from any of the three would show.
TEST_F(ExportMovieTest, CancelledOrRefusedExportsLeaveNothingBehind) {
  const auto& source = clip(320, 240, 12);
  {  // cancelled mid-way
    const fs::path out = dir.path() / "cancelled.mp4";
    auto job = started(movie_request(clip_plan(source, Time{12, 1}, {320, 240}), out));
    ASSERT_TRUE(job);
    // Lets the work get under way first, so that the cancel meets a running export. Most of the 12
    // s is still to do at a tenth.
    wait_for_progress(*job, 0.1);
    job->cancel();
    const auto outcome = job->result();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::cancelled);
    // The cancel can land while frames are rendered or while audio is being prepared, and each
    // stage has its own message. The error code is the same for both.
    EXPECT_TRUE(outcome.error().message == "Export cancelled" ||
                outcome.error().message == "Audio preparation cancelled")
        << outcome.error().message;
    EXPECT_FALSE(fs::exists(out));
  }
  {  // a file made at the destination meanwhile stays as it was
    // The path has to be free when the job starts, as validation refuses an existing destination.
    // Creating the file afterwards leaves the refusal to the moment of publishing.
    const fs::path out = dir.path() / "taken.mp4";
    auto job = started(movie_request(clip_plan(source, Time{4, 1}, {320, 240}), out));
    ASSERT_TRUE(job);
    wait_for_progress(*job, 0.1);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the job is asked for its result.
    std::ofstream(out) << "someone else's";
    const auto outcome = job->result();
    ASSERT_FALSE(outcome);
    // The message is the system's own text for EEXIST, built the same way here so that its exact
    // wording does not matter.
    EXPECT_EQ(outcome.error().message, std::error_code(EEXIST, std::system_category()).message());
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
  }
  {  // a missing encoder: unsupported, named
    mf::hide_encoder_for_testing("libx265");
    auto job = started(
        movie_request(clip_plan(source, Time{1, 1}, {320, 240}), dir.path() / "hidden.mp4", ffi::VideoCodec::hevc));
    ASSERT_TRUE(job);
    // The job starts normally: a missing encoder is reported through the result, not by
    // start_export().
    const auto outcome = job->result();
    // Brought back before the assertion, which leaves the test on failure and would otherwise keep
    // the encoder hidden for later tests.
    mf::hide_encoder_for_testing("");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::unsupported);
    EXPECT_EQ(outcome.error().platform_details,
              (std::map<std::string, std::string>{
                  {"capability", "render.videoEncoder"}, {"hresult", "0xC00D5212"}, {"reason", "encoderUnavailable"}}));
  }
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "hidden.mp4"));
}

// Follows a job's life apart from its output: refusal before a thread exists, completion without
// being asked, release in mid-work, and an exception in the worker.
TEST_F(ExportMovieTest, JobsStartJoinAndReportOnce) {
  const auto& source = clip(320, 240, 12);
  {  // refused: no thread
    auto request = movie_request(clip_plan(source, Time{1, 1}, {320, 240}), dir.path() / "refused.mp4");
    request.container = ffi::MovieContainer::mov;
    const auto before = threads_named("velmor-export");
    // Calls start_export() directly because started() would record the expected refusal as a
    // failure.
    auto job = start_export(media_context(), std::move(request), kDecoded);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message, "render.container.mov is not implemented on Windows");
    EXPECT_EQ(threads_named("velmor-export"), before);
  }
  {  // finished without asking; the same outcome twice
    auto job = started(movie_request(clip_plan(source, Time{1, 1}, {320, 240}), dir.path() / "twice.mp4"));
    ASSERT_TRUE(job);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls without calling result(), which shows that the export runs to its end by itself.
    while (!job->is_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(job->is_finished());
    const auto first = job->result();
    ASSERT_TRUE(first) << first.error().message;
    // Asking again must return the stored outcome; the first call does not use it up.
    EXPECT_EQ(job->result(), first);
  }
  {  // released while rendering: returns once the worker stopped, nothing published
    const fs::path out = dir.path() / "released.mp4";
    auto job = started(movie_request(clip_plan(source, Time{12, 1}, {320, 240}), out));
    ASSERT_TRUE(job);
    wait_for_progress(*job, 0.05);
    // Taken before the job is released, because the flag is the one thing that can still be read
    // afterwards. Releasing the job must set it.
    const auto flag = job->cancel_flag();
    job.reset();
    EXPECT_TRUE(flag->load());
    // Checked straight after the release with no wait, so it holds only if releasing the job also
    // waits for its thread to end.
    EXPECT_EQ(threads_named("velmor-export"), 0U);
    EXPECT_FALSE(fs::exists(out));
  }
  {  // a fault inside the worker
    // Replaces the worker's body with one that accepts any arguments and throws. The exception
    // must stay inside the thread and come back as a general failure; its own text is not passed
    // on.
    auto job = start_export_with(media_context(),
                                 movie_request(clip_plan(source, Time{1, 1}, {320, 240}), dir.path() / "fault.mp4"),
                                 [](auto&&...) -> ExportResult { throw std::runtime_error("boom"); });
    ASSERT_TRUE(job);
    const auto outcome = job->job->result();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Export worker panicked");
    EXPECT_EQ(outcome.error().code, ErrorCode::failed);
  }
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// Sends exports as JSON through a session, the way a host application would, using one session per
// test. The registry is declared before the id because the id's initializer calls it, and the
// destructor ends the session before the inherited folder is removed.
class ExportRequestsTest : public ExportMovieTest {
 protected:
  // The first callback makes the canvas session and the second the services around it. Both use
  // the decoded source, and only the exports entry of the default services is replaced.
  ffi::SessionRegistry registry{[](const media::AssessmentRegistryRef& assessments) {
                                  return std::make_unique<ffi::WorkerCanvasSession>(testing::decoded_session_services(),
                                                                                    assessments);
                                },
                                [] {
                                  auto services = ffi::default_session_services();
                                  services.exports = windows_export_pipeline(testing::decoded_session_services);
                                  return services;
                                }};
  std::uint64_t id = registry.create();

  // Takes the request by value so that the contract version can be added without touching the
  // caller's copy. The reply is a C string handed to the caller, so it is parsed into its own
  // object first and then given back through free_reply().
  json ask(json request) const {
    request["contractVersion"] = 1;
    char* reply = ffi::session_request(registry, id, request.dump().c_str());
    json parsed = json::parse(reply);
    ffi::free_reply(reply);
    return parsed;
  }
  // The JSON counterpart of clip_plan(): one visual and one audio layer over the same range. It
  // carries no method, because "export" reads these fields beside the method while "startExport"
  // wants them nested under "request". The source is always the 12 s clip, so longer exports would
  // run past its end.
  json export_request(const fs::path& out, int seconds) const {
    const auto& source = clip(320, 240, 12);
    const json range = {{"start", time_json(0)}, {"duration", time_json(seconds)}};
    return {{"plan",
             {{"revision", "1"},
              {"duration", time_json(seconds)},
              {"renderSize", {{"width", 320}, {"height", 240}}},
              {"frameDuration", time_json(1, 30)},
              {"media", json::array({{{"id", "m"}, {"uri", "file://" + source.string()}}})},
              {"visualLayers", json::array({{{"id", "v"},
                                             {"mediaId", "m"},
                                             {"sourceRange", range},
                                             {"timelineRange", range},
                                             {"lane", 0},
                                             {"opacity", 1},
                                             {"trackSelection", {{"kind", "default"}}}}})},
              {"audioLayers", json::array({{{"id", "a"},
                                            {"mediaId", "m"},
                                            {"sourceRange", range},
                                            {"timelineRange", range},
                                            {"volume", 1},
                                            {"pitchPolicy", "shift"},
                                            {"trackSelection", {{"kind", "default"}}}}})}}},
            {"destination", "file://" + out.string()}};
  }
  // Exports may still be running here, since a test need not wait for each one it started.
  ~ExportRequestsTest() override { registry.destroy(id); }
};

// Compares the two ways to export: "export" answers only when the file is there, while
// "startExport" answers at once with a task id to poll.
TEST_F(ExportRequestsTest, ExportBlocksAndStartExportReportsATask) {
  const fs::path blocking = dir.path() / "blocking.mp4";
  json blocking_request = export_request(blocking, 2);
  blocking_request["method"] = "export";
  const json answer = ask(blocking_request);
  EXPECT_EQ(answer, (json{{"value", "file://" + blocking.string()}}));
  EXPECT_TRUE(fs::exists(blocking));

  const fs::path background = dir.path() / "background.mp4";
  const json first = ask({{"method", "startExport"}, {"request", export_request(background, 4)}});
  ASSERT_TRUE(first.contains("value")) << first.dump();
  const std::string task = first["value"]["id"];
  EXPECT_TRUE(task.starts_with("windows-export-" + std::to_string(id) + "-")) << task;
  // Fills the second slot while the first export is running; both are 4 s long so that they are
  // still active when the third is asked for. This one is never waited for.
  const json second = ask({{"method", "startExport"}, {"request", export_request(dir.path() / "second.mp4", 4)}});
  ASSERT_TRUE(second.contains("value")) << second.dump();
  const json third = ask({{"method", "startExport"}, {"request", export_request(dir.path() / "third.mp4", 1)}});
  EXPECT_EQ(third["error"]["message"], "Two exports are already active") << third.dump();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json snapshot;
  do {
    // The snapshot must come before the file check. In the other order the file could be published
    // in between, and a correct 1.0 would look too early.
    snapshot = ask({{"method", "mediaTask"}, {"id", task}})["value"];
    // Read before the file is looked for: unpublished then too.
    if (!fs::exists(background)) {
      // Progress stays at 0.99 or less until the file is in place, so a client that sees 1.0 can
      // open it.
      EXPECT_LE(snapshot["progress"].get<double>(), 0.99);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (snapshot["state"] == "running" && std::chrono::steady_clock::now() < deadline);
  // If the deadline passes, the state is still "running" and the check fails with the whole
  // snapshot.
  EXPECT_EQ(snapshot["state"], "completed") << snapshot.dump();
  EXPECT_EQ(snapshot["progress"], 1.0);
  EXPECT_TRUE(fs::exists(background));
}

}  // namespace
}  // namespace velmor::render_windows
