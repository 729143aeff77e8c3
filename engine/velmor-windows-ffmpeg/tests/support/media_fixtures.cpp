/*
 * Makes the media the tests decode, by running ffmpeg, remuxing through libavformat or damaging
 * another fixture, and works out reference frame times and hashes for them. A request goes to
 * media() or cached_media_file(), which look in a map for this process, then in the folder, and
 * only then make the file under a partial name and publish it under its own. Reference output goes
 * through derived_text() or cached_command_output() and is kept beside the fixture. One lock file
 * guards the making across processes, so code that runs under it must not take it a second time.
 */
#include "media_fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/md5.h>
}

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "process.hpp"

namespace velmor::ffmpeg::testing {

namespace fs = std::filesystem;

namespace {

const fs::path& media_dir() {
  // Worked out once, at the first call, and the folder is made then. An empty VELMOR_TEST_MEDIA
  // counts as unset.
  static const fs::path dir = [] {
    // Trees that test one checkout may name one folder for all (VELMOR_TEST_MEDIA): their media are
    // the same, so each is made once.
    const char* shared = std::getenv("VELMOR_TEST_MEDIA");
    const fs::path root =
        shared != nullptr && *shared != '\0' ? fs::path(shared) : fs::path(VELMOR_BINARY_DIR) / "test-media";
    fs::path d = root / "velmor_windows_ffmpeg";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::vector<std::string> ffmpeg_args(std::initializer_list<std::string> args) {
  std::vector<std::string> v{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  v.insert(v.end(), args);
  return v;
}

std::string lavfi_video(int w, int h, int rate, double seconds) {
  std::ostringstream s;
  s << "testsrc2=size=" << w << "x" << h << ":rate=" << rate << ":duration=" << seconds;
  return s.str();
}

// Remuxes `source` with a Dolby Vision configuration record on its video stream.
void write_dolby_vision(const fs::path& source, const fs::path& target, std::uint8_t profile,
                        std::uint8_t compatibility) {
  // Packets are copied without decoding, so the pictures stay as they were and only the
  // container's record says Dolby Vision. A libav failure while opening, adding the record or
  // writing the header aborts the test process.
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, source.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0) {
    std::abort();
  }
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", target.c_str()) < 0) std::abort();
  // The MP4 muxer writes the Dolby Vision box only when unofficial extensions are allowed.
  out->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* s = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(s->codecpar, in->streams[i]->codecpar);
    s->codecpar->codec_tag = 0;
    s->time_base = in->streams[i]->time_base;
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      std::size_t size = 0;
      AVDOVIDecoderConfigurationRecord* dovi = av_dovi_alloc(&size);
      dovi->dv_version_major = 1;
      dovi->dv_profile = profile;
      dovi->dv_level = 1;
      dovi->rpu_present_flag = 1;
      dovi->bl_present_flag = 1;
      dovi->dv_bl_signal_compatibility_id = compatibility;
      // On success the stream owns the record, so it is not freed here. It has to be attached
      // before the header is written, while the streams are still being set up.
      if (av_stream_add_side_data(s, AV_PKT_DATA_DOVI_CONF, reinterpret_cast<std::uint8_t*>(dovi), size) < 0) {
        std::abort();
      }
    }
  }
  if (avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0) {
    std::abort();
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(in, packet) >= 0) {
    // avformat_write_header may replace the time base set above, so timestamps are converted to
    // the one the output stream has now.
    av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base,
                         out->streams[packet->stream_index]->time_base);
    av_interleaved_write_frame(out, packet);
  }
  av_packet_free(&packet);
  // An MP4 file gets its index here, so the trailer must be written while pb is still open.
  av_write_trailer(out);
  avio_closep(&out->pb);
  avformat_free_context(out);
  avformat_close_input(&in);
}

void overwrite_packet(const fs::path& source, const fs::path& target) {
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  // The tenth video packet's position; its NAL length prefix becomes impossible.
  const std::string lines = run_checked({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "packet=pos", "-of", "csv=p=0", source.string()});
  std::istringstream in(lines);
  std::string line;
  // Leaves the tenth line in line: i counts the lines read, and the loop ends at 10 before reading
  // an eleventh.
  for (int i = 0; i < 10 && std::getline(in, line);) ++i;
  const long pos = std::stol(line);
  // Opening for input and output keeps the existing bytes; 16 of them are replaced, so the size
  // and the index stay as they were. The first four then read as a big-endian length of
  // 2,147,483,647, far more than the file holds.
  std::fstream f(target, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(pos);
  const char garbage[16] = {'\x7f', '\xff', '\xff', '\xff', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  f.write(garbage, sizeof garbage);
}

void truncate_copy(const fs::path& source, const fs::path& target) {
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  // Multiplies before dividing, so 1,001 bytes become 600. h264_small has its index at the front
  // through +faststart, which is why the cut copy still opens and its index lists frames that are
  // gone.
  fs::resize_file(target, fs::file_size(source) * 6 / 10);
}

// Left and right differ in pitch and level, so a swap or a mix of channels shows in the decoded
// samples.
constexpr const char* kStereo48 = "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*1000*t):s=48000:d=3";
constexpr const char* kStereo44 = "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*1000*t):s=44100:d=3";
// Six tones, one per channel in the order of the 5.1 layout: front left, front right, centre, low
// frequency at 60 Hz, back left, back right.
constexpr const char* kSurround48 =
    "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*550*t)|0.3*sin(2*PI*660*t)|0.1*sin(2*PI*60*t)|"
    "0.2*sin(2*PI*770*t)|0.2*sin(2*PI*880*t):c=5.1:s=48000:d=3";
constexpr const char* kMono44 = "sine=frequency=440:sample_rate=44100:duration=3";

void concatenate(const fs::path& a, const fs::path& b, const fs::path& target) {
  std::ofstream out(target, std::ios::binary);
  for (const fs::path& part : {a, b}) {
    std::ifstream in(part, std::ios::binary);
    out << in.rdbuf();
  }
}

// The extension of out picks the container where no output format is given, so the partial name
// must end like the final one. The cases that start from another fixture call media() while the
// outer media() call is still running, and media() allows for that.
void make(Media which, const fs::path& out) {
  const std::string o = out.string();
  switch (which) {
    case Media::h264_20s:
      run_checked(ffmpeg_args({"-f",   "lavfi",   "-i",        lavfi_video(1920, 1080, 30, 20),
                               "-f",   "lavfi",   "-i",        "sine=frequency=440:duration=20",
                               "-c:v", "libx264", "-preset",   "ultrafast",
                               "-g",   "60",      "-pix_fmt",  "yuv420p",
                               "-c:a", "aac",     "-shortest", o}));
      break;
    case Media::h264_10s:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(1920, 1080, 30, 10), "-c:v", "libx264", "-preset",
                               "veryfast", "-g", "60", "-pix_fmt", "yuv420p", o}));
      break;
    case Media::h264_small:
      run_checked(
          ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(320, 240, 30, 3), "-c:v", "libx264", "-preset", "veryfast",
                       "-g", "30", "-bf", "2", "-pix_fmt", "yuv420p", "-movflags", "+faststart", o}));
      break;
    case Media::h264_high10:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(64, 64, 30, 0.2), "-c:v", "libx264", "-profile:v",
                               "high10", "-pix_fmt", "yuv420p10le", o}));
      break;
    case Media::hevc_pq:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(64, 64, 30, 0.2), "-c:v", "libx265", "-x265-params",
                               "log-level=error", "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084",
                               "-color_primaries", "bt2020", "-colorspace", "bt2020nc", "-tag:v", "hvc1", o}));
      break;
    case Media::hevc_sdr10:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(64, 64, 30, 0.2), "-c:v", "libx265", "-x265-params",
                               "log-level=error", "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1", o}));
      break;
    case Media::vp9_4k:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(3840, 2160, 10, 0.6), "-c:v", "libvpx-vp9", "-deadline",
                               "realtime", "-cpu-used", "8", "-b:v", "2M", "-g", "3", o}));
      break;
    case Media::prores_proxy:
      run_checked(
          ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(320, 240, 30, 1), "-c:v", "prores_ks", "-profile:v", "0", o}));
      break;
    case Media::two_video_mkv:
      // The audio is mapped between the two videos, so the second video is stream 2 of the file
      // but video 1 counted from 0.
      run_checked(ffmpeg_args({"-f",      "lavfi",     "-i",   lavfi_video(320, 240, 30, 1),
                               "-f",      "lavfi",     "-i",   "sine=duration=1",
                               "-f",      "lavfi",     "-i",   lavfi_video(160, 120, 30, 1),
                               "-map",    "0:v",       "-map", "1:a",
                               "-map",    "2:v",       "-c:v", "libx264",
                               "-preset", "ultrafast", "-c:a", "aac",
                               o}));
      break;
    case Media::vfr:
      // Frames 0 to 19 are 40 ms apart and later ones 100 ms: frame 19 is at 0.76 s, frame 20 at
      // 0.8 s, frame 21 at 0.9 s. passthrough keeps ffmpeg from evening them out to a constant
      // rate.
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(320, 240, 30, 2), "-vf",
                               "setpts='if(lt(N,20),N*0.04,0.8+(N-20)*0.1)/TB'", "-fps_mode", "passthrough", "-c:v",
                               "libx264", "-preset", "veryfast", "-g", "15", o}));
      break;
    case Media::rotated:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(320, 240, 30, 0.5), "-c:v", "libx264", "-preset",
                               "ultrafast", "-metadata:s:v:0", "rotate=90", o}));
      break;
    case Media::raw_h264:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(160, 120, 25, 1), "-c:v", "libx264", "-preset",
                               "ultrafast", "-bf", "0", "-f", "h264", o}));
      break;
    case Media::mpeg_ts:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(320, 240, 30, 3), "-c:v", "libx264", "-preset",
                               "veryfast", "-g", "30", "-f", "mpegts", o}));
      break;
    case Media::corrupt:
      overwrite_packet(media(Media::h264_small), out);
      break;
    case Media::truncated_mp4:
      truncate_copy(media(Media::h264_small), out);
      break;
    case Media::truncated_ts:
      truncate_copy(media(Media::mpeg_ts), out);
      break;
    case Media::audio_only:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", o}));
      break;
    case Media::long_audio:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(320, 240, 30, 1), "-f", "lavfi", "-i",
                               "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", o}));
      break;
    case Media::late_video:
      // -itsoffset applies to the input after it, so the video starts 0.1 s after the sound. Audio
      // is mapped first and is stream 0.
      run_checked(ffmpeg_args({"-f",
                               "lavfi",
                               "-i",
                               "sine=duration=1",
                               "-itsoffset",
                               "0.1",
                               "-f",
                               "lavfi",
                               "-i",
                               lavfi_video(160, 120, 25, 0.5),
                               "-map",
                               "0:a",
                               "-map",
                               "1:v",
                               "-c:v",
                               "libx264",
                               "-preset",
                               "ultrafast",
                               "-c:a",
                               "aac",
                               o}));
      break;
    case Media::dovi_8_1:
      write_dolby_vision(media(Media::hevc_pq), out, 8, 1);
      break;
    case Media::dovi_8_2:
      write_dolby_vision(media(Media::hevc_sdr10), out, 8, 2);
      break;
    case Media::dovi_7:
      write_dolby_vision(media(Media::hevc_pq), out, 7, 6);
      break;
    case Media::dovi_5:
      write_dolby_vision(media(Media::hevc_sdr10), out, 5, 0);
      break;
    case Media::pcm48_stereo:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kStereo48, "-c:a", "pcm_s16le", o}));
      break;
    case Media::pcm44_mono:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kMono44, "-c:a", "pcm_s16le", o}));
      break;
    case Media::flac48_stereo:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kStereo48, "-c:a", "flac", o}));
      break;
    case Media::aac44_stereo:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kStereo44, "-c:a", "aac", o}));
      break;
    case Media::ac3_51_mp4:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kSurround48, "-c:a", "ac3", "-metadata:s:a:0", "language=deu", o}));
      break;
    case Media::vorbis44_mono:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kMono44, "-c:a", "libvorbis", o}));
      break;
    case Media::opus_stereo:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kStereo48, "-c:a", "libopus", o}));
      break;
    case Media::ac3_raw:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kSurround48, "-c:a", "ac3", "-f", "ac3", o}));
      break;
    case Media::aac_adts:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kStereo44, "-c:a", "aac", "-f", "adts", o}));
      break;
    case Media::pcm_hole_mkv:
      // From 5 s on, asetpts adds 1/TB, one second, so the samples have a hole from 5 s to 6 s.
      // Frames of 480 samples are 10 ms long and one starts exactly at 5 s; frames of 1,024
      // samples would straddle it. The comma in gte is escaped because a comma separates filters.
      run_checked(ffmpeg_args({"-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=8:samples_per_frame=480,"
                               "asetpts=PTS+gte(T\\,5)/TB",
                               "-c:a", "pcm_s16le", "-f", "matroska", o}));
      break;
    case Media::chained_ogg_part:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", kMono44, "-c:a", "libvorbis", "-f", "ogg", o}));
      break;
    case Media::chained_ogg: {
      const fs::path second = out.string() + ".second";
      // The second part is 48 kHz stereo and the first 44.1 kHz mono, so rate and channel count
      // change in the middle. Ogg streams may be chained by joining their bytes.
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*1000*t):s=48000:d=2",
                               "-c:a", "libvorbis", "-f", "ogg", second.string()}));
      concatenate(media(Media::chained_ogg_part), second, out);
      fs::remove(second);
      break;
    }
    case Media::audio_ts:
      run_checked(ffmpeg_args(
          {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-c:a", "mp2", "-f", "mpegts", o}));
      break;
    case Media::subtitles_only: {
      const fs::path srt = out.string() + ".srt";
      std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:03,000\nAgain\n";
      run_checked(ffmpeg_args({"-i", srt.string(), "-c:s", "srt", "-f", "matroska", o}));
      fs::remove(srt);
      break;
    }
    case Media::raw_h264_4s:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", lavfi_video(160, 120, 25, 4), "-c:v", "libx264", "-preset",
                               "ultrafast", "-bf", "0", "-f", "h264", o}));
      break;
    case Media::aac_10min:
      run_checked(ffmpeg_args({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*1000*t):s=48000:d=600",
                               "-c:a", "aac", "-b:a", "128k", o}));
      break;
  }
}

// The name is the key under which a fixture is kept. media() looks only at whether the kept file
// has bytes, so a changed recipe in make() takes effect only under a new name or after the old
// file is deleted.
const char* file_name(Media which) {
  switch (which) {
    case Media::h264_20s:
      return "h264_20s.mp4";
    case Media::h264_10s:
      return "h264_10s.mp4";
    case Media::h264_small:
      return "h264_small.mp4";
    case Media::h264_high10:
      return "h264_high10.mp4";
    case Media::hevc_pq:
      return "hevc_pq.mp4";
    case Media::hevc_sdr10:
      return "hevc_sdr10.mp4";
    case Media::vp9_4k:
      return "vp9_4k.webm";
    case Media::prores_proxy:
      return "prores_proxy.mov";
    case Media::two_video_mkv:
      return "two_video.mkv";
    case Media::vfr:
      return "vfr.mp4";
    case Media::rotated:
      return "rotated.mp4";
    case Media::raw_h264:
      return "raw.h264";
    case Media::mpeg_ts:
      return "video.ts";
    case Media::corrupt:
      return "corrupt.mp4";
    case Media::truncated_mp4:
      return "truncated.mp4";
    case Media::truncated_ts:
      return "truncated.ts";
    case Media::audio_only:
      return "audio_only.m4a";
    case Media::late_video:
      return "late_video.mkv";
    case Media::long_audio:
      return "long_audio.mp4";
    case Media::dovi_8_1:
      return "dovi_8_1.mp4";
    case Media::dovi_8_2:
      return "dovi_8_2.mp4";
    case Media::dovi_7:
      return "dovi_7.mp4";
    case Media::dovi_5:
      return "dovi_5.mp4";
    case Media::pcm48_stereo:
      return "pcm48_stereo.wav";
    case Media::pcm44_mono:
      return "pcm44_mono.wav";
    case Media::flac48_stereo:
      return "flac48_stereo.flac";
    case Media::aac44_stereo:
      return "aac44_stereo.m4a";
    case Media::ac3_51_mp4:
      return "ac3_51.mp4";
    case Media::vorbis44_mono:
      return "vorbis44_mono.ogg";
    case Media::opus_stereo:
      return "opus_stereo.opus";
    case Media::ac3_raw:
      return "raw.ac3";
    case Media::aac_adts:
      return "adts.aac";
    case Media::pcm_hole_mkv:
      return "pcm_hole.mkv";
    case Media::chained_ogg:
      return "chained.ogg";
    case Media::chained_ogg_part:
      return "chained_part.ogg";
    case Media::audio_ts:
      return "audio.ts";
    case Media::subtitles_only:
      return "subtitles.mkv";
    case Media::raw_h264_4s:
      return "raw_4s.h264";
    case Media::aac_10min:
      return "aac_10min.m4a";
  }
  return "unknown";
}

// Serialises fixture making across the test processes that run at once.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // Waits until the lock is free; closing the descriptor gives it up. flock belongs to the open
    // file, not the process, so a second FileLock on the same path in one thread would wait for
    // the first for ever.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

std::mutex process_mutex;
// Guarded by process_mutex. Entries are never erased, and a std::map does not move its elements,
// so the references media() returns stay valid as long as the map lives.
std::map<Media, fs::path> made;

// Whether a kept file can serve: not empty, and (when asked) a file FFmpeg opens and probes. A
// make that died half way, or a file left empty by a crash, is made again.
bool usable(const fs::path& file, bool probe) {
  // The error code form makes a missing file an ordinary false instead of an exception.
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) return false;
  if (!probe) return true;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) return false;
  const bool probed = avformat_find_stream_info(input, nullptr) >= 0 && input->nb_streams > 0;
  avformat_close_input(&input);
  return probed;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts a finished file in its place durably: its bytes reach the disk before the name does.
void publish(const fs::path& partial, const fs::path& target) {
  if (const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  // Both names are in one folder, so the rename replaces the target in one step and another
  // process sees the old file or the whole new one. The folder is then synced too, since the new
  // name is an entry in it.
  fs::rename(partial, target);
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

const fs::path& media(Media which) {
  std::unique_lock guard(process_mutex, std::defer_lock);
  // Recursive makes (a copy of another fixture) already hold the lock.
  static thread_local int depth = 0;
  // depth is above 0 only while this thread is making a fixture. For corrupt, make() calls media()
  // for h264_small at depth 1: locking the mutex again could hang, so the inner call goes on under
  // the outer one's lock.
  if (depth == 0) guard.lock();
  if (auto it = made.find(which); it != made.end()) return it->second;
  const fs::path target = media_dir() / file_name(which);
  {
    ++depth;
    std::optional<FileLock> lock;
    // Only the outermost call takes the file lock, because an inner one would wait for its own
    // caller.
    if (depth == 1) lock.emplace(media_dir() / ".lock");
    // Checked after the lock is held, because another process may have finished the file while
    // this one waited.
    if (!usable(target, false)) {
      const fs::path partial = media_dir() / (std::string("partial-") + file_name(which));
      fs::remove(partial);
      make(which, partial);
      publish(partial, target);
    }
    --depth;
  }
  return made.emplace(which, target).first->second;
}

const fs::path& cached_media_file(const std::string& name, const std::function<void(const fs::path&)>& make) {
  // An empty recipe matches a missing .recipe file, since text_of returns an empty string for one,
  // so the kept file is then judged by the probe alone.
  return cached_media_file(name, std::string(), make);
}

const fs::path& cached_media_file(const std::string& name, const std::string& recipe,
                                  const std::function<void(const fs::path&)>& make) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, fs::path> kept;
  // make runs with this mutex and the folder's lock held, so it must not call media() or a
  // function here that takes either of them.
  std::lock_guard guard(mutex);
  if (auto it = kept.find({name, recipe}); it != kept.end()) return it->second;
  const fs::path target = media_dir() / name;
  const fs::path recipe_file = target.string() + ".recipe";
  {
    FileLock lock(media_dir() / ".lock");
    // A kept file serves only if FFmpeg can probe it and its recipe text is the same, so changed
    // arguments make it anew.
    if (!usable(target, true) || text_of(recipe_file) != recipe) {
      // Without the removal, a process that died between the two publishes would leave the new
      // recipe beside the old file, and that pair would pass as current. As it is, the recipe
      // stands alone and the next run makes the file.
      fs::remove(target);
      const fs::path partial = media_dir() / ("partial-" + name);
      fs::remove(partial);
      make(partial);
      const fs::path recipe_partial = recipe_file.string() + ".partial";
      std::ofstream(recipe_partial, std::ios::binary) << recipe;
      publish(recipe_partial, recipe_file);
      publish(partial, target);
    }
  }
  return kept.emplace(std::pair{name, recipe}, target).first->second;
}

const fs::path& cached_ffmpeg_output(const std::string& name, const std::vector<std::string>& arguments) {
  std::string recipe;
  for (const std::string& a : arguments) recipe += a + " ";
  return cached_media_file(name, recipe, [&](const fs::path& out) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(out.string());
    run_checked(argv);
  });
}

CommandResult cached_command_output(const fs::path& source, const std::vector<std::string>& argv) {
  const fs::path recipe_file = source.string() + ".recipe";
  std::error_code ec;
  // Only files in the fixture folder that have a recipe are cached. For others nothing here tells
  // when the content changes, so the command runs at each call.
  if (source.parent_path() != media_dir() || !fs::exists(recipe_file, ec)) return run_command(argv);
  std::string key = text_of(recipe_file);
  // The write time is part of the key, so a fixture made again gets new output even when its
  // recipe is the same.
  key += '\n' + std::to_string(fs::last_write_time(source).time_since_epoch().count());
  for (const std::string& a : argv) key += '\n' + a;
  const std::string sum = md5_hex(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  const fs::path kept = source.string() + ".out-" + sum;
  FileLock lock(media_dir() / ".lock");
  if (fs::exists(kept, ec)) return {0, text_of(kept)};
  CommandResult result = run_command(argv);
  if (result.exit_code == 0) {
    const fs::path partial = kept.string() + ".partial";
    std::ofstream(partial, std::ios::binary) << result.out;
    publish(partial, kept);
  }
  return result;
}

namespace {

// A command's output about a fixture, kept beside it so that every test process asks once.
template <class Compute>
std::string derived_text(const fs::path& file, const char* suffix, Compute compute) {
  const fs::path sidecar = file.string() + suffix;
  // compute runs with the lock held, so two processes do not do the same work, and it must not ask
  // for media(). The sidecar is found by name alone and is not compared with the fixture's age.
  FileLock lock(media_dir() / ".lock");
  if (!fs::exists(sidecar)) {
    const fs::path partial = sidecar.string() + ".partial";
    std::ofstream(partial, std::ios::binary) << compute();
    publish(partial, sidecar);
  }
  std::ifstream in(sidecar, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compute_frame_starts(const fs::path& file) {
  const std::string base = run_checked({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=time_base", "-of", "csv=p=0", file.string()});
  const std::string start =
      run_checked({"ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", file.string()});
  const std::string frames = run_checked({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "frame=best_effort_timestamp", "-of", "csv=p=0", file.string()});
  const long long num = std::stoll(base.substr(0, base.find('/')));
  const long long den = std::stoll(base.substr(base.find('/') + 1));
  // A file without a start time gives text with no digits, such as N/A, and start_us stays 0.
  // Otherwise 1.400000 becomes 1 * 1,000,000 + 400,000.
  long long start_us = 0;
  if (start.find_first_of("0123456789") != std::string::npos) {
    // "1.400000" is exact microseconds.
    const std::string digits = start.substr(0, start.find('\n'));
    const auto dot = digits.find('.');
    start_us = std::stoll(digits.substr(0, dot)) * 1'000'000 + std::stoll(digits.substr(dot + 1, 6));
  }
  std::ostringstream starts;
  std::istringstream in(frames);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Truncates to ticks first and then takes off the start. A timestamp of 512 in units of
    // 1/15,360 s gives 333,333. The product needs 128 bits, since 64 would overflow at a timestamp
    // of about 9.2 * 10^11 with num 1, and times before the start become 0.
    const __int128 ticks = static_cast<__int128>(std::stoll(line)) * num * 10'000'000 / den - start_us * 10;
    starts << (ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks)) << "\n";
  }
  return starts.str();
}

// The matrix the readers take for the first video stream: its tag, else BT.709 from 577 lines up.
std::string reference_matrix(const fs::path& file) {
  std::istringstream in(run_checked({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=color_space,height", "-of", "default=noprint_wrappers=1", file.string()}));
  std::string line, space;
  int height = 0;
  while (std::getline(in, line)) {
    if (line.rfind("color_space=", 0) == 0) space = line.substr(12);
    if (line.rfind("height=", 0) == 0) height = std::stoi(line.substr(7));
  }
  if (space == "bt709") return "bt709";
  if (space == "bt470bg" || space == "smpte170m") return "bt601";
  if (space == "bt2020nc" || space == "bt2020c") return "bt2020";
  return height >= 577 ? "bt709" : "bt601";
}

std::string compute_framemd5(const fs::path& file) {
  // Makes one hash per decoded frame: passthrough neither drops nor repeats frames, and
  // -noautorotate leaves a rotated fixture in its stored orientation. The matrix is named so that
  // the scaler does not choose one itself.
  return run_checked({"ffmpeg", "-nostdin", "-v", "error", "-noautorotate", "-i", file.string(), "-map", "0:v:0", "-an",
                      "-fps_mode", "passthrough", "-sws_flags", "bilinear", "-vf",
                      "scale=in_color_matrix=" + reference_matrix(file) + ",format=rgba", "-f", "framemd5", "-"});
}

}  // namespace

std::vector<std::uint64_t> probe_frame_starts(const fs::path& file) {
  std::istringstream in(derived_text(file, ".starts", [&] { return compute_frame_starts(file); }));
  std::vector<std::uint64_t> starts;
  for (std::uint64_t t = 0; in >> t;) starts.push_back(t);
  return starts;
}

std::vector<std::string> framemd5_rgba(const fs::path& file) {
  std::vector<std::string> hashes;
  std::istringstream in(derived_text(file, ".matrix.framemd5", [&] { return compute_framemd5(file); }));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line ends in the frame's hash, after the last comma and padded with spaces, so the text up
    // to there is cut and the leading spaces removed. Lines that begin with # are the header.
    hashes.push_back(line.substr(line.rfind(',') + 1));
    auto& h = hashes.back();
    h.erase(0, h.find_first_not_of(' '));
  }
  return hashes;
}

std::string md5_hex(const std::uint8_t* data, std::size_t size) {
  std::uint8_t digest[16];
  av_md5_sum(digest, data, size);
  static const char* hex = "0123456789abcdef";
  std::string s;
  // High half first, so 0x0a gives "0a" and the result has 32 digits.
  for (std::uint8_t b : digest) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

}  // namespace velmor::ffmpeg::testing
