/*
 * Makes small media files for the tests by running ffmpeg on its synthetic sources, and measures
 * how closely a written movie matches the raw pictures it came from. media_file turns an enum
 * value into a cache name and a recipe text, and hands both to the shared cache with a callback
 * that runs ffmpeg for the real output path. compare_with_raw runs ffmpeg's psnr filter and reads
 * the lowest frame score from the log it leaves in the scratch folder.
 */
#include "media_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "support/media_fixtures.hpp"
#include <velmor_test_folder/temporary_folder.hpp>

namespace velmor::mf::testing {
namespace {

// The folder is made on the first call and lasts until the program exits, so paths taken from it
// stay usable for a whole test run.
const std::filesystem::path& scratch() {
  static const test_folder::TemporaryFolder folder("velmor-mf");
  return folder.path();
}

constexpr const char* kCues = "1\n00:00:00,000 --> 00:00:00,400\nhello\n";

// `srt` matters to the two subtitle kinds alone; the other cases ignore it.
std::vector<std::string> ffmpeg_args(MediaFile which, const std::filesystem::path& out,
                                     const std::filesystem::path& srt) {
  const std::vector<std::string> quiet{"ffmpeg", "-v", "error", "-y"};
  std::vector<std::string> args;
  switch (which) {
    case MediaFile::h264_aac_mp4:
      args = {"-f",
              "lavfi",
              "-i",
              "testsrc2=size=1920x1080:rate=30:duration=1",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440:sample_rate=48000:duration=1",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-g",
              "15",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-ac",
              "2",
              "-metadata:s:a:0",
              "language=fra"};
      break;
    case MediaFile::vp9_mkv:
      args = {"-f",        "lavfi",      "-i",        "testsrc2=size=320x240:rate=25:duration=0.4",
              "-c:v",      "libvpx-vp9", "-deadline", "realtime",
              "-cpu-used", "8"};
      break;
    case MediaFile::wav:
      // The sine source is mono; pan copies it to the left channel and halves it on the right, so
      // swapped or mixed channels can be told apart.
      args = {"-f",   "lavfi",
              "-i",   "sine=frequency=1000:sample_rate=48000:duration=0.5",
              "-af",  "pan=stereo|c0=c0|c1=0.5*c0",
              "-c:a", "pcm_s16le"};
      break;
    case MediaFile::mp3:
      args = {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=0.5", "-c:a", "libmp3lame"};
      break;
    case MediaFile::ac3_mp4:
      args = {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.5", "-ac", "2", "-c:a", "ac3"};
      break;
    case MediaFile::mov_text_mp4:
      args = {"-f",      "lavfi",      "-i",   "testsrc2=size=160x120:rate=10:duration=0.4",
              "-i",      srt.string(), "-c:v", "libx264",
              "-preset", "ultrafast",  "-c:s", "mov_text"};
      break;
    case MediaFile::subtitle_only:
      args = {"-i", srt.string(), "-c:s", "mov_text"};
      break;
    case MediaFile::h264_2s:
      args = {"-f",   "lavfi",   "-i",      "testsrc2=size=640x360:rate=30:duration=2",
              "-f",   "lavfi",   "-i",      "sine=sample_rate=48000:duration=2",
              "-c:v", "libx264", "-preset", "ultrafast",
              "-c:a", "aac",     "-ac",     "2"};
      break;
  }
  // ffmpeg applies options to the next file named, so the general ones go first and the output
  // path last. With -y it overwrites an existing output instead of asking.
  args.insert(args.begin(), quiet.begin(), quiet.end());
  args.push_back(out.string());
  return args;
}

// No output format is passed to ffmpeg, so the suffix picks the container; the default branch
// covers the five MP4 kinds.
const char* extension(MediaFile which) {
  switch (which) {
    case MediaFile::vp9_mkv:
      return ".mkv";
    case MediaFile::wav:
      return ".wav";
    case MediaFile::mp3:
      return ".mp3";
    default:
      return ".mp4";
  }
}

}  // namespace

std::filesystem::path scratch_dir() { return scratch(); }

// Made once for the build, not once for each test program: every test runs in a program of its own.
const std::filesystem::path& media_file(MediaFile which) {
  // The recipe is built with an empty output path and a fixed subtitle name, so it depends on the
  // cues and options and not on where the files go. The name carries the enum's number: wav
  // becomes "mf-platform-2.wav", and reordering MediaFile changes it.
  std::string recipe = kCues;
  for (const auto& a : ffmpeg_args(which, {}, "cues.srt")) recipe += a + " ";
  const std::string name = "mf-platform-" + std::to_string(static_cast<int>(which)) + extension(which);
  return ffmpeg::testing::cached_media_file(name, recipe, [&](const std::filesystem::path& out) {
    const std::filesystem::path srt = out.string() + ".srt";
    // The unnamed stream closes at the end of this statement, so the cues are written out before
    // ffmpeg opens them.
    std::ofstream(srt) << kCues;
    run_checked(ffmpeg_args(which, out, srt));
    std::filesystem::remove(srt);
  });
}

PsnrResult compare_with_raw(const std::filesystem::path& movie, const std::filesystem::path& raw,
                            const std::string& pixel_format, const std::string& size, int loops) {
  const auto stats = scratch() / ("psnr-" + movie.stem().string() + ".log");
  // RGB pictures are converted as the writer does; 4:2:0 ones (BT.709 already) only rearranged.
  const bool yuv = pixel_format.starts_with("nv") || pixel_format.starts_with("yuv");
  const std::string to_420 = yuv ? "format=yuv420p" : "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";
  // Both inputs get time stamps from their frame number at 30 fps, so picture n is compared with
  // picture n whatever rate the files declare. The pixel format and size stand before the raw
  // input because raw video has no header to tell them.
  run_checked({"ffmpeg",
               "-v",
               "error",
               "-i",
               movie.string(),
               "-f",
               "rawvideo",
               "-pix_fmt",
               pixel_format,
               "-s",
               size,
               "-stream_loop",
               std::to_string(loops),
               "-i",
               raw.string(),
               "-lavfi",
               "[0:v]setpts=N/30/TB[a];[1:v]setpts=N/30/TB," + to_420 + "[b];[a][b]psnr=stats_file=" + stats.string(),
               "-f",
               "null",
               "-"});
  std::ifstream log(stats);
  // A log without lines leaves 1e9 with zero frames, so a high score means something only together
  // with `frames`.
  PsnrResult result{1e9, 0};
  for (std::string line; std::getline(log, line); ++result.frames) {
    auto at = line.find("psnr_avg:");
    if (at == std::string::npos) return {};
    // ffmpeg writes "inf" for identical pictures, which counts as 1e9 here. The label "psnr_avg:"
    // is 9 characters long, so the number starts at `at + 9`.
    result.worst = std::min(result.worst, line.compare(at + 9, 3, "inf") == 0 ? 1e9 : std::stod(line.substr(at + 9)));
  }
  return result;
}

}  // namespace velmor::mf::testing
