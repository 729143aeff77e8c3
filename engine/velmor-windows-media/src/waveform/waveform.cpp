/*
 * Decodes one audio track and reduces it to minimum, maximum and RMS per channel over buckets of
 * frames, then to coarser levels made by merging pairs. compute_waveform picks the track, tries
 * Media Foundation unless the assessment asks for FFmpeg, and turns to FFmpeg after native errors
 * that permit it. Both decoders feed interleaved floats into a WaveformAccumulator, which doubles
 * its bucket size when a stream outgrows the bucket bound. finish moves the buckets out, so it is
 * the accumulator's last use.
 */
#include <velmor_media/waveform.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "../detail/debug_text.hpp"
#include "../detail/service_failure.hpp"
#include <velmor_base/wide_integer.hpp>
#include <velmor_media/assessed_decoders.hpp>
#include <velmor_media/track_mapping.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_windows_ffmpeg/audio_interval.hpp>
#include <velmor_windows_media_foundation/native_pcm.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::media {
namespace {

using detail::fail;
using Kind = MediaServiceErrorKind;
using playback_contract::MediaFoundationStage;
namespace wmf = windows_media_foundation;

// The error text in compute_waveform spells out both limits, so they have to change together with
// it.
constexpr std::uint32_t kMaxLevels = 32;
constexpr std::uint32_t kMaxBaseBuckets = 1'000'000;
using playback_contract::kEngineChannels;
using playback_contract::kEngineSampleRate;
using playback_contract::kTicksPerSecond;

// position counts audio tracks only, so index 1 is the second audio track even with video in
// between. An id is compared with the stream index instead. Returns null when nothing matches.
const NativeTrack* waveform_audio_track(const std::vector<NativeTrack>& tracks, const WireSelection& selection) {
  std::uint32_t position = 0;
  for (const NativeTrack& track : tracks) {
    if (track.kind != TrackKind::Audio) continue;
    if (selection.is_default()) return &track;
    if (const auto* id = std::get_if<WireSelection::Id>(&selection.kind)) {
      if (static_cast<std::int32_t>(track.stream_index) == id->value) return &track;
    } else if (std::get<WireSelection::Index>(selection.kind).value == position) {
      return &track;
    }
    ++position;
  }
  return nullptr;
}

// The waveform sink of the FFmpeg road: every span, silence folded without reading it.
class AccumulatingSink final : public ffmpeg::PcmSink {
 public:
  // Holds a reference, so the accumulator must outlive the sink. It must also be set up for
  // kEngineChannels, which offer uses to turn samples into frames.
  explicit AccumulatingSink(WaveformAccumulator& accumulator) noexcept : accumulator_(accumulator) {}
  ffmpeg::SinkAnswer offer(std::span<const float> samples) override {
    if (ffmpeg::is_silence_span(samples)) {
      accumulator_.push_silence(samples.size() / kEngineChannels);
    } else {
      accumulator_.push(samples);
    }
    return ffmpeg::SinkAnswer::take;
  }

 private:
  WaveformAccumulator& accumulator_;
};

// Neighbours merged in pairs; an unpaired last bucket is copied.
std::vector<WaveformBucket> paired_buckets(const std::vector<WaveformBucket>& list) {
  std::vector<WaveformBucket> merged;
  merged.reserve((list.size() + 1) / 2);
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) merged.push_back(merge_waveform_buckets(list[i], list[i + 1]));
  if (list.size() % 2 != 0) merged.push_back(list.back());
  return merged;
}

struct Layout {
  std::uint32_t rate;
  std::uint32_t channels;
};

// What the decoder reports after reading; compute_waveform compares its layout with the one the
// buckets were built for.
struct DecodedRun {
  std::int64_t start = 0;
  Layout layout{};
};

}  // namespace

// Zero channels or frames are raised to 1: push divides by the channel count, and a bucket of 0
// frames would keep its loop from advancing. A bucket_bound of 0 turns merging off. buckets_ takes
// its size from running_, so running_ must be declared before it.
WaveformAccumulator::WaveformAccumulator(std::uint32_t channels, std::uint64_t frames_per_bucket,
                                         std::uint64_t bucket_bound)
    : running_(std::max<std::uint32_t>(channels, 1)),
      buckets_(running_.size()),
      frames_per_bucket_(std::max<std::uint64_t>(frames_per_bucket, 1)),
      bucket_bound_(bucket_bound) {
  reset_running();
}

void WaveformAccumulator::reset_running() noexcept {
  // The infinities give way to the first sample folded, whatever its value; starting from 0 would
  // hide a bucket that lies wholly above or below zero.
  for (Running& r : running_) r = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0};
  in_bucket_ = 0;
}

void WaveformAccumulator::flush() {
  // With a bound of 4 and 100 frames per bucket, the fifth full bucket finds four stored ones.
  // They merge into two, the size becomes 200, and the fifth stays open with its running values,
  // now half full.
  if (bucket_bound_ != 0 && buckets_.front().size() >= bucket_bound_ && in_bucket_ == frames_per_bucket_) {
    // Merging pairs halves the list; the open bucket keeps filling up to the doubled size.
    for (auto& list : buckets_) list = paired_buckets(list);
    frames_per_bucket_ = frames_per_bucket_ > UINT64_MAX / 2 ? UINT64_MAX : frames_per_bucket_ * 2;
    return;
  }
  for (std::size_t c = 0; c < running_.size(); ++c) {
    const Running& r = running_[c];
    // Divides by the frames actually folded, so a short last bucket is not diluted. in_bucket_
    // must be above 0 here.
    buckets_[c].push_back({r.minimum, r.maximum, static_cast<float>(std::sqrt(r.sum_of_squares / in_bucket_))});
  }
  reset_running();
}

void WaveformAccumulator::fold(const float* frames, std::size_t count) noexcept {
  const std::size_t channels = running_.size();
  if (channels != 2) {
    for (std::size_t f = 0; f < count; ++f) {
      for (std::size_t c = 0; c < channels; ++c) fold_sample(running_[c], frames[f * channels + c]);
    }
    return;
  }
  // Stereo, the common case: both channels in registers, each summed in frame order as above.
  Running left = running_[0];
  // Local copies are written back only after the loop, so running_ is out of date while it runs.
  Running right = running_[1];
  for (std::size_t f = 0; f < count; ++f) {
    fold_sample(left, frames[2 * f]);
    fold_sample(right, frames[2 * f + 1]);
  }
  running_[0] = left;
  running_[1] = right;
}

void WaveformAccumulator::push(std::span<const float> samples) {
  const std::size_t channels = running_.size();
  // An incomplete frame at the end of the span is dropped by this division.
  std::uint64_t frames = samples.size() / channels;
  const float* at = samples.data();
  // A bucket's worth at a time: the statistics of each channel fold in frame order.
  while (frames > 0) {
    // A run stops at the bucket edge: 250 frames into empty 100-frame buckets go in as 100, 100
    // and 50. The size is read again each time round, because flush may have doubled it.
    const std::uint64_t run = std::min(frames, frames_per_bucket_ - in_bucket_);
    fold(at, static_cast<std::size_t>(run));
    at += run * channels;
    frames -= run;
    in_bucket_ += run;
    frames_ += run;
    if (in_bucket_ >= frames_per_bucket_) flush();
  }
}

// Must leave the same result as pushing zeros. Zeros add nothing to the sum of squares, so only
// the extremes and the frame counts change, and the higher count lowers the RMS.
void WaveformAccumulator::push_silence(std::uint64_t frames) {
  while (frames > 0) {
    const std::uint64_t step = std::min(frames, frames_per_bucket_ - in_bucket_);
    for (Running& r : running_) {
      r.minimum = std::min(r.minimum, 0.0F);
      r.maximum = std::max(r.maximum, 0.0F);
    }
    in_bucket_ += step;
    frames_ += step;
    frames -= step;
    if (in_bucket_ >= frames_per_bucket_) flush();
  }
}

std::vector<std::vector<WaveformBucket>> WaveformAccumulator::finish() {
  if (in_bucket_ > 0) {
    const std::uint64_t bound = bucket_bound_;
    bucket_bound_ = 0;  // a partial bucket never merges the list
    flush();
    bucket_bound_ = bound;
  }
  // Afterwards the channel lists are gone, and flush reads the first of them, so nothing may be
  // pushed any more.
  return std::move(buckets_);
}

// Averages the squares, not the RMS values: 3 and 4 give the root of 12.5, about 3.54. Both sides
// count equally, which is exact when they cover the same number of frames. If one side is NaN,
// fmin and fmax take the other.
WaveformBucket merge_waveform_buckets(const WaveformBucket& a, const WaveformBucket& b) noexcept {
  return {std::fmin(a.minimum, b.minimum), std::fmax(a.maximum, b.maximum),
          std::sqrt((a.rms * a.rms + b.rms * b.rms) * 0.5F)};
}

// Builds each further level from the one before and stops early once a single bucket is left, so
// fewer than level_count levels may come back: 5 buckets give levels of 5, 3, 2 and 1.
std::vector<WaveformLevel> build_waveform_levels(std::vector<std::vector<WaveformBucket>> base,
                                                 std::uint64_t frames_per_bucket, std::uint32_t level_count) {
  std::vector<WaveformLevel> levels;
  levels.push_back({frames_per_bucket, std::move(base)});
  while (levels.size() < level_count) {
    // This reference points into levels and may dangle after the push_back below, so next has to
    // be complete by then.
    const WaveformLevel& previous = levels.back();
    if (previous.channels.empty() || previous.channels.front().size() < 2) break;
    WaveformLevel next;
    next.samples_per_bucket =
        previous.samples_per_bucket > UINT64_MAX / 2 ? UINT64_MAX : previous.samples_per_bucket * 2;
    for (const auto& list : previous.channels) next.channels.push_back(paired_buckets(list));
    levels.push_back(std::move(next));
  }
  return levels;
}

// Rounds up twice, from ticks to frames and from frames to bucket size, so that the declared
// duration fits in the requested buckets: 1001 frames over 100 buckets give 11 per bucket.
// base_bucket_count must not be 0.
MediaResult<std::uint64_t> waveform_frames_per_bucket(std::uint64_t duration_ticks, std::uint32_t sample_rate,
                                                      std::uint32_t base_bucket_count) {
  const checked::u128 frames = (checked::u128{duration_ticks} * sample_rate + kTicksPerSecond - 1) / kTicksPerSecond;
  if (frames > checked::u128{UINT64_MAX}) {
    return fail(Kind::invalidArgument, "waveform duration exceeds the supported frame count");
  }
  // An unknown duration arrives as 0 and becomes one frame, giving the smallest bucket size; the
  // accumulator then grows it by merging.
  const std::uint64_t n = std::max<std::uint64_t>(static_cast<std::uint64_t>(frames), 1);
  // Dividing first and adding the remainder's bucket avoids the overflow that n +
  // base_bucket_count - 1 could run into.
  return n / base_bucket_count + (n % base_bucket_count != 0 ? 1 : 0);
}

MediaResult<WaveformData> compute_waveform(const WaveformParameters& request, const AssessmentRegistryRef& registry) {
  if (request.level_count < 1 || request.level_count > kMaxLevels || request.base_bucket_count < 1 ||
      request.base_bucket_count > kMaxBaseBuckets) {
    return fail(Kind::invalidArgument, "waveform bucket count must be 1...1000000 and level count 1...32");
  }
  auto path = resolve_media_source(request.source);
  if (!path) return std::unexpected(std::move(path.error()));
  auto assessed = request_backend_assessment(registry, *path, [] { return false; });
  if (!assessed) return std::unexpected(service_error_from_media_error(assessed.error()));
  const AssessedMedia& media = **assessed;
  const NativeTrack* track = waveform_audio_track(media.summary.tracks, request.track_selection);
  if (track == nullptr) {
    return fail(Kind::missingTrack, fmt::format("selected audio track {} does not exist",
                                                detail::selection_debug_text(request.track_selection)));
  }
  auto looked_up = lookup_assessed_track(media, track->stream_index);
  if (!looked_up) return std::unexpected(service_error_from_media_error(looked_up.error()));
  const TrackAssessment& assessment = looked_up->get();
  const std::uint64_t duration = track->duration > 0 ? static_cast<std::uint64_t>(track->duration) : 0;
  // Merging at twice the requested count leaves exactly that count, so a stream longer than
  // declared does not drop below it. The even bound also means that no bucket is left unpaired in
  // a merge.
  const std::uint64_t bound = std::uint64_t{request.base_bucket_count} * 2;

  // A first assumption from the track table, with engine values where a figure is absent or zero.
  // The native sink corrects it from the chunks it receives.
  Layout layout{track->sample_rate.value_or(0) != 0 ? *track->sample_rate : kEngineSampleRate,
                track->channels.value_or(0) != 0 ? *track->channels : kEngineChannels};
  if (assessment.use_ffmpeg) layout = {kEngineSampleRate, kEngineChannels};
  auto frames_per_bucket = waveform_frames_per_bucket(duration, layout.rate, request.base_bucket_count);
  if (!frames_per_bucket) return std::unexpected(std::move(frames_per_bucket.error()));
  WaveformAccumulator accumulator(layout.channels, *frames_per_bucket, bound);

  std::optional<DecodedRun> run;
  std::optional<MediaError> native_error;
  if (!assessment.use_ffmpeg) {
    // The sink can only answer Stop or Continue, so its error travels out through this variable
    // and is checked before the decoder's own result.
    std::optional<MediaServiceError> sink_error;
    const wmf::NativePcmSink sink = [&](const wmf::NativePcmChunk& chunk) {
      if (chunk.layout.sample_rate != layout.rate || chunk.layout.channels != layout.channels) {
        // The bucket size depends on the rate and the interleaving on the channel count, so
        // another layout needs a new accumulator, which starts again from zero frames.
        layout = {chunk.layout.sample_rate, chunk.layout.channels};
        auto recomputed = waveform_frames_per_bucket(duration, layout.rate, request.base_bucket_count);
        if (!recomputed) {
          sink_error = std::move(recomputed.error());
          return wmf::PcmSinkAnswer::Stop;
        }
        accumulator = WaveformAccumulator(layout.channels, *recomputed, bound);
      }
      accumulator.push(chunk.samples);
      return wmf::PcmSinkAnswer::Continue;
    };
    const wmf::NativePcmRequest native_request{
        .path = *path,
        .stream_index = track->stream_index,
        .declared_start = track->start > 0 ? static_cast<std::uint64_t>(track->start) : 0,
        .interval = std::nullopt,
        .output = std::nullopt};
    auto read = wmf::decode_native_pcm(native_request, {}, sink);
    if (sink_error) return std::unexpected(std::move(*sink_error));
    if (read) {
      std::uint64_t start = read->first_frame_time.value_or(0);
      // A first frame time that is absent or 0 gives way to the start declared by the track.
      if (start == 0) start = native_request.declared_start;
      run = DecodedRun{static_cast<std::int64_t>(std::min<std::uint64_t>(start, INT64_MAX)),
                       {read->layout.sample_rate, read->layout.channels}};
    } else if (track->is_protected || !wmf::is_native_fallback_error(read.error())) {
      // After a native failure a protected track is not handed to FFmpeg, and others only if
      // is_native_fallback_error agrees.
      return std::unexpected(service_error_from_media_error(read.error()));
    } else {
      // Kept so that the message can name both failures if FFmpeg fails too.
      native_error = std::move(read.error());
    }
  }
  // No run yet means that FFmpeg was chosen from the start or that the native attempt failed in a
  // way that permits it.
  if (!run) {
    layout = {kEngineSampleRate, kEngineChannels};
    auto recomputed = waveform_frames_per_bucket(duration, layout.rate, request.base_bucket_count);
    if (!recomputed) return std::unexpected(std::move(recomputed.error()));
    // The native decoder may have pushed samples before it failed; a fresh accumulator keeps them
    // from being counted twice.
    accumulator = WaveformAccumulator(layout.channels, *recomputed, bound);
    auto stream = map_native_tracks(media, track->stream_index);
    if (!stream) return std::unexpected(service_error_from_media_error(stream.error()));
    AccumulatingSink sink(accumulator);
    auto measured = ffmpeg::measure_untimed_audio(*path, *stream, sink);
    if (!measured) {
      std::string ffmpeg_part = measured.error();
      std::optional<std::string> native_text;
      // An assessment that records a native failure takes precedence over the probe error; either
      // one is joined to the FFmpeg text.
      if (assessment.reason.kind == AssessmentReason::Kind::NativeFailed) {
        native_text = assessment.reason.text;
      } else if (media.native_probe_error) {
        native_text = *media.native_probe_error;
      }
      if (native_text) ffmpeg_part = fmt::format("MF: {}; FFmpeg: {}", *native_text, measured.error());
      return fail(Kind::failed, fmt::format("native: {}; FFmpeg: {}",
                                            native_error ? fmt::format("Some({})", native_error->debug_text()) : "None",
                                            ffmpeg_part));
    }
    run = DecodedRun{measured->first_time, {measured->sample_rate, measured->channels}};
  }
  // The buckets were built for layout, so a decoder reporting another one would leave the rate and
  // channel count in the result untrue.
  if (run->layout.rate != layout.rate || run->layout.channels != layout.channels) {
    return fail(Kind::failed, "decoded PCM layout changed after media probing",
                fmt::format("probed={}Hz/{}ch;decoded={}Hz/{}ch", layout.rate, layout.channels, run->layout.rate,
                            run->layout.channels));
  }
  if (accumulator.frames() == 0) return fail(Kind::failed, "Audio decoding produced no PCM samples");
  WaveformData data;
  data.source = path->string();
  data.track_id = static_cast<std::int32_t>(track->stream_index);
  data.source_start = run->start;
  data.sample_rate = layout.rate;
  data.channel_count = layout.channels;
  data.frame_count = accumulator.frames();
  // Taken from the accumulator and not from the earlier calculation, because merging may have
  // doubled the size since.
  const std::uint64_t frames_per_base = accumulator.frames_per_bucket();
  data.levels = build_waveform_levels(accumulator.finish(), frames_per_base, request.level_count);
  return data;
}

}  // namespace velmor::media
