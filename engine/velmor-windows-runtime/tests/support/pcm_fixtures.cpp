/*
 * Makes test tones with ffmpeg, describes them as assessed media with a chosen backend, and
 * measures how far decoded audio strays from ffmpeg's own decode. A tone's path goes into
 * `source_of`, which builds the assessment and the track into a PCM source; samples read from that
 * source are then compared with `reference_pcm` of the same path. Generated files and reference
 * decodes are kept for reuse, so repeated tests do not pay for them again.
 */
#include "support/pcm_fixtures.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_windows_media_foundation/native_probe.hpp>

namespace velmor::runtime::testing {
namespace fs = std::filesystem;

namespace {

// The bar separates the channels: 440 Hz at half scale on the left, 1 kHz at quarter scale on the
// right. Swapped or mixed channels therefore show up as a difference. The text ends in `d=` so
// that the length in seconds can be appended.
constexpr const char* kTone = "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*1000*t):s=48000:d=";

void make_tone(const fs::path& out, const std::string& seconds, std::vector<std::string> codec) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", kTone + seconds};
  // The codec options must come after the input and before the output path, as ffmpeg applies
  // options to the next file named.
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out.string());
  ffmpeg::testing::run_checked(argv);
}

}  // namespace

// Each case has its own cache name, so a change to a tone's recipe needs a new name or a fresh
// cache to take effect.
const fs::path& tone(Tone which) {
  switch (which) {
    case Tone::aac:
      return ffmpeg::testing::cached_media_file("audio_render_tone_aac_nopns.m4a", [](const fs::path& o) {
        // Perceptual noise substitution is turned off because it replaces noisy bands with random
        // noise, which two decoders need not produce alike; sample comparisons need repeatable
        // output.
        make_tone(o, "9", {"-c:a", "aac", "-aac_pns", "0"});
      });
    case Tone::mp3:
      return ffmpeg::testing::cached_media_file("audio_render_tone.mp3",
                                                [](const fs::path& o) { make_tone(o, "9", {"-c:a", "libmp3lame"}); });
    case Tone::flac:
      return ffmpeg::testing::cached_media_file("audio_render_tone.flac",
                                                [](const fs::path& o) { make_tone(o, "9", {"-c:a", "flac"}); });
    case Tone::wav:
      return ffmpeg::testing::cached_media_file("audio_render_tone.wav",
                                                [](const fs::path& o) { make_tone(o, "9", {"-c:a", "pcm_s16le"}); });
    case Tone::wav_40s:
      return ffmpeg::testing::cached_media_file("audio_render_tone_40s.wav",
                                                [](const fs::path& o) { make_tone(o, "40", {"-c:a", "pcm_s16le"}); });
    case Tone::ac3:
      return ffmpeg::testing::cached_media_file("audio_render_tone.ac3",
                                                [](const fs::path& o) { make_tone(o, "9", {"-c:a", "ac3"}); });
  }
  // Reached only by a value outside the enumeration, as each listed tone returns above.
  std::abort();
}

std::shared_ptr<const media::AssessedMedia> assessment_of(const fs::path& path, AssessmentOptions options,
                                                          std::int32_t track_id) {
  auto assessed = std::make_shared<media::AssessedMedia>();
  assessed->summary.source = path;
  // A failed probe is not an error here: the track list just stays empty, and the assessment below
  // is filled from the options alone.
  if (auto probe = windows_media_foundation::probe_native_source(path)) assessed->summary.tracks = probe->tracks;
  media::TrackAssessment track{.use_ffmpeg = options.use_ffmpeg, .reason = {}};
  if (options.native_note) {
    track.reason = {media::AssessmentReason::Kind::NativeFailed, *options.native_note};
  }
  // One track is assessed, under `track_id`; `source_of` passes the track's stream index here so
  // that the two agree.
  assessed->track_assessments.emplace(track_id, track);
  assessed->native_probe_error = options.file_native_error;
  return assessed;
}

windows_media_foundation::NativeTrack audio_track(std::int64_t start, bool is_protected, std::uint32_t stream) {
  windows_media_foundation::NativeTrack track;
  track.kind = windows_media_foundation::TrackKind::Audio;
  track.start = start;
  track.is_protected = is_protected;
  track.stream_index = stream;
  return track;
}

std::shared_ptr<PcmSource> source_of(const fs::path& path, std::uint64_t key, AssessmentOptions options,
                                     windows_media_foundation::NativeTrack track) {
  // Read before `options` is moved into the assessment on the next line, so the source's backend
  // and the track's `use_ffmpeg` come from the same flag.
  const auto backend = options.use_ffmpeg ? DecodeBackend::FFmpeg : DecodeBackend::MediaFoundation;
  auto assessed = assessment_of(path, std::move(options), static_cast<std::int32_t>(track.stream_index));
  return std::make_shared<PcmSource>(std::move(track), std::move(assessed), key, backend);
}

const std::vector<float>& reference_pcm(const fs::path& file) {
  static std::mutex lock;
  static std::map<fs::path, std::vector<float>> decoded;
  // Held through the decode, so concurrent callers for one file wait rather than run ffmpeg twice.
  // Map nodes do not move, so the returned reference survives later insertions.
  std::lock_guard guard(lock);
  auto& out = decoded[file];
  if (!out.empty()) return out;
  const ffmpeg::testing::TempDir dir;
  const fs::path raw = dir.path() / "reference.f32";
  ffmpeg::testing::run_checked(
      {"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-f", "f32le", "-ac", "2", "-ar", "48000", raw.string()});
  // Declared after `dir`, so the stream closes before the temporary folder is destroyed; Windows
  // would otherwise refuse to delete the open file.
  std::ifstream in(raw, std::ios::binary);
  const auto size = fs::file_size(raw);
  // Four bytes per float, channels interleaved: one second is 48,000 frames, 96,000 floats or
  // 384,000 bytes.
  out.resize(size / 4);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
  return out;
}

double max_difference(std::span<const float> window, const std::vector<float>& reference, std::int64_t first) {
  double worst = 0;
  for (std::size_t i = 0; i < window.size(); ++i) {
    // `first` counts frames and `i` counts samples, hence the factor of 2. With `first` = -1,
    // samples 0 and 1 fall before the reference and are compared with silence, and sample 2 meets
    // reference[0].
    const std::int64_t at = first * 2 + static_cast<std::int64_t>(i);
    const float expected = at >= 0 && at < static_cast<std::int64_t>(reference.size()) ? reference[at] : 0.0F;
    worst = std::max(worst, std::abs(static_cast<double>(window[i]) - expected));
  }
  return worst;
}

}  // namespace velmor::runtime::testing
