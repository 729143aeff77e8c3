/*
 * Supplies audio test inputs: sound files generated with ffmpeg, plans that play them, and a
 * spectrum check for the output. Files are requested through cached_media_file with a callback
 * that knows how to produce them. Plans refer to files by media id, so the id given to a layer
 * must also appear in the media list. The signals are simple enough for a test to predict their
 * samples or pitch.
 */
#include "support/audio_plans.hpp"

#include <cmath>
#include <numbers>

#include "support/media_fixtures.hpp"
#include "support/process.hpp"
#include <velmor_media/native_assessment.hpp>
#include <velmor_playback_contract/file_url.hpp>

namespace velmor::runtime::testing {
namespace fs = std::filesystem;

namespace {

// The codec options must come after the input and before the output path, because ffmpeg applies
// options to the next file named. A mono source is spread to two channels by "-ac 2".
void make_wave(const fs::path& out, const std::string& source, std::vector<std::string> codec) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", "2"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out.string());
  ffmpeg::testing::run_checked(argv);
}

const std::vector<std::string> kPcm16{"-c:a", "pcm_s16le"};

}  // namespace

const fs::path& wave(Wave which) {
  using ffmpeg::testing::cached_media_file;
  switch (which) {
    case Wave::sine_1k_2s:
      return cached_media_file("audio_mix_sine_1k_2s.wav", [](const fs::path& o) {
        make_wave(o, "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=2", kPcm16);
      });
    case Wave::sine_440_4s:
      return cached_media_file("audio_mix_sine_440_4s.wav", [](const fs::path& o) {
        // The bar separates channels. The right one has half the level of the left, so swapped or
        // merged channels can be noticed.
        make_wave(o, "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=48000:d=4", kPcm16);
      });
    case Wave::click_1s:
      return cached_media_file("audio_mix_click_1s.wav", [](const fs::path& o) {
        // Only sample 0 is non-zero. The escaped commas reach ffmpeg as part of the expression;
        // bare ones would separate filters.
        make_wave(o, "aevalsrc=if(eq(n\\,0)\\,0.9\\,0):s=48000:d=1", {"-c:a", "pcm_f32le"});
      });
    case Wave::ramp_f32_12s:
      return cached_media_file("audio_mix_ramp_f32_12s.wav", [](const fs::path& o) {
        // Frame n holds (n mod 1000) / 1000 on the left and its negative on the right: frame 1250
        // gives 0.25 and -0.25. Float samples avoid 16-bit rounding.
        make_wave(o, "aevalsrc=mod(n\\,1000)/1000|-mod(n\\,1000)/1000:s=48000:d=12", {"-c:a", "pcm_f32le"});
      });
    case Wave::quiet_90s:
      return cached_media_file("audio_mix_quiet_90s.wav", [](const fs::path& o) {
        make_wave(o, "aevalsrc=0.1*sin(2*PI*440*t):s=48000:d=90", kPcm16);
      });
  }
  // Reached only by a value outside the enum, since there is no path to return.
  std::abort();
}

const fs::path& ac3_minute() {
  return ffmpeg::testing::cached_media_file("ac3-minute.mp4", [](const fs::path& out) {
    ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=60",
                                  "-f", "lavfi", "-i", "sine=frequency=660:duration=60", "-filter_complex",
                                  "[0:a][1:a]amerge=inputs=2", "-c:a", "ac3", "-ar", "48000", out.native()});
  });
}

AudioLayer audio_layer(std::string media_id, Time timeline_start, Time timeline_duration, Time source_start,
                       Time source_duration, std::string pitch_policy) {
  AudioLayer layer;
  // Built before media_id is moved from on the next line.
  layer.id = "layer-" + media_id;
  layer.media_id = std::move(media_id);
  layer.timeline_range = {timeline_start, timeline_duration};
  layer.source_range = {source_start, source_duration};
  layer.pitch_policy = std::move(pitch_policy);
  layer.volume = 1.0;
  return layer;
}

PlaybackPlan audio_plan(const std::vector<std::pair<std::string, fs::path>>& media, std::vector<AudioLayer> layers) {
  PlaybackPlan plan;
  plan.duration = Time{60, 1};
  plan.frame_duration = Time{1, 30};
  for (const auto& [id, path] : media) {
    playback_contract::MediaReference reference;
    reference.id = id;
    reference.uri = *playback_contract::file_url_from_local_path(path.string());
    plan.media.push_back(std::move(reference));
  }
  plan.audio_layers = std::move(layers);
  return plan;
}

PlaybackPlan minute_mix_plan() {
  // The second layer starts half a second into the file. That is 220 whole cycles of 440 Hz, so
  // the copies add in phase to a peak near 0.2.
  auto plan =
      audio_plan({{"q", wave(Wave::quiet_90s)}}, {audio_layer("q", Time{0, 1}, Time{60, 1}, Time{0, 1}, Time{60, 1}),
                                                  audio_layer("q", Time{0, 1}, Time{60, 1}, Time{1, 2}, Time{60, 1})});
  plan.duration = Time{60, 1};
  return plan;
}

// Finds the strongest frequency in the left channel with a direct Fourier sum over 8192 frames
// from first. Bins are 48000 / 8192, about 5.86 Hz, apart, so 440 Hz reads as bin 75, or 439.45.
double peak_frequency(const std::vector<float>& interleaved, std::size_t first) {
  constexpr std::size_t n = 8'192;
  std::vector<double> x(n), cosine(n), sine(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / n);
    // Too short an input makes at() throw.
    x[k] = w * interleaved.at(2 * (first + k));
    cosine[k] = std::cos(2 * std::numbers::pi * static_cast<double>(k) / n);
    sine[k] = std::sin(2 * std::numbers::pi * static_cast<double>(k) / n);
  }
  std::size_t best = 0;
  double strongest = -1;
  // Bin 0 is skipped so that a constant offset cannot win.
  for (std::size_t bin = 1; bin < n / 2; ++bin) {
    double re = 0, im = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // Angles repeat every n steps, so the tables replace trigonometry in the inner loop.
      const std::size_t at = (bin * k) % n;
      re += x[k] * cosine[at];
      im -= x[k] * sine[at];
    }
    if (re * re + im * im > strongest) {
      strongest = re * re + im * im;
      best = bin;
    }
  }
  return static_cast<double>(best) * 48'000.0 / n;
}

media::AssessmentRegistryRef native_registry() {
  return media::new_backend_assessment_registry(media::assess_native_tracks, 64);
}

}  // namespace velmor::runtime::testing
