/*
 * Turns a ProbeMedia value into a file by building an ffmpeg command line of synthetic sources and
 * running it through the fixture cache. file_name gives the cache name and args_for the arguments,
 * so a new enum value needs a case in both switches. The encodings are short and use fast settings
 * where the encoder offers them.
 */
#include "support/probe_media.hpp"

#include <fstream>

namespace velmor::windows_media_foundation::testing {
namespace {

namespace fs = std::filesystem;

// The names are part of the fixtures: "vp9.MKV" has an upper-case extension and "vp9_no_extension"
// has none, so a probe cannot lean on a lower-case suffix.
const char* file_name(ProbeMedia which) {
  switch (which) {
    case ProbeMedia::h264_aac_mp4:
      return "h264_aac.mp4";
    case ProbeMedia::audio_first_mp4:
      return "audio_first.mp4";
    case ProbeMedia::vp9_mkv:
      return "vp9.MKV";
    case ProbeMedia::no_extension:
      return "vp9_no_extension";
    case ProbeMedia::mp3:
      return "tone.mp3";
    case ProbeMedia::wav:
      return "tone.wav";
    case ProbeMedia::flac:
      return "tone.flac";
    case ProbeMedia::ac3_mp4:
      return "ac3.mp4";
    case ProbeMedia::mpeg_ts:
      return "h264_mp2.ts";
    case ProbeMedia::mov_text_mp4:
      return "mov_text.mp4";
    case ProbeMedia::frames_mp4:
      return "frames.mp4";
  }
  return "unknown";
}

std::vector<std::string> args_for(ProbeMedia which, const fs::path& out) {
  const std::string video_1080 = "testsrc2=size=1920x1080:rate=30:duration=0.5";
  const std::string tone48 = "sine=frequency=440:sample_rate=48000:duration=0.5";
  // `-y` overwrites an existing output without asking; a prompt would stall the test run.
  std::vector<std::string> a{"ffmpeg", "-v", "error", "-y"};
  auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
  switch (which) {
    case ProbeMedia::h264_aac_mp4:
    case ProbeMedia::audio_first_mp4:
      add({"-f", "lavfi", "-i", video_1080, "-f", "lavfi", "-i", tone48});
      // Input 0 is the video and input 1 the tone. Mapping 1:a first makes the audio output stream
      // 0 and the video stream 1.
      if (which == ProbeMedia::audio_first_mp4) add({"-map", "1:a", "-map", "0:v"});
      add({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
           "-metadata:s:a:0", "language=fra"});
      break;
    case ProbeMedia::vp9_mkv:
    case ProbeMedia::no_extension:
      // The container is named with `-f matroska` because ffmpeg could not infer it from a path
      // without an extension.
      add({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=0.4", "-c:v", "libvpx-vp9", "-deadline",
           "realtime", "-cpu-used", "8", "-f", "matroska"});
      break;
    case ProbeMedia::mp3:
      add({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=0.5", "-c:a", "libmp3lame"});
      break;
    case ProbeMedia::wav:
      add({"-f", "lavfi", "-i", tone48, "-ac", "2", "-c:a", "pcm_s16le", "-f", "wav"});
      break;
    case ProbeMedia::flac:
      add({"-f", "lavfi", "-i", tone48, "-ac", "2", "-c:a", "flac", "-f", "flac"});
      break;
    case ProbeMedia::ac3_mp4:
      add({"-f", "lavfi", "-i", tone48, "-ac", "2", "-c:a", "ac3", "-f", "mp4"});
      break;
    case ProbeMedia::mpeg_ts:
      add({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=0.4", "-f", "lavfi", "-i", tone48, "-c:v",
           "libx264", "-preset", "ultrafast", "-c:a", "mp2", "-f", "mpegts"});
      break;
    case ProbeMedia::mov_text_mp4: {
      const fs::path srt = out.string() + ".srt";
      // The temporary stream closes at the end of this statement, so the subtitle text is on disk
      // before ffmpeg reads it as input 1.
      std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:00,300\nhello\n";
      add({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.4", "-i", srt.string(), "-c:v", "libx264",
           "-preset", "ultrafast", "-c:s", "mov_text", "-f", "mp4"});
      break;
    }
    case ProbeMedia::frames_mp4:
      // `-g 10` allows at most ten frames from one keyframe to the next, and `-bf 0` makes decode
      // order equal presentation order.
      add({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
           "-g", "10", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "mp4"});
      break;
  }
  // Must come last: ffmpeg applies the options before an output path to that output.
  a.push_back(out.string());
  return a;
}

}  // namespace

// The "mf-" prefix keeps these names apart from other entries in the shared cache. The callback
// creates the file at the path the cache hands it.
const fs::path& probe_media(ProbeMedia which) {
  return ffmpeg::testing::cached_media_file(std::string("mf-") + file_name(which),
                                            [&](const fs::path& out) { run_checked(args_for(which, out)); });
}

}  // namespace velmor::windows_media_foundation::testing
