#pragma once
// Waveforms: one audio track decoded whole and summarised as levels of per-channel buckets
// (minimum, maximum, RMS), level 0 the finest, each further level pairing the buckets of the one
// before.
//
// The accumulator folds each decoded chunk into running statistics at once, so memory grows with
// the bucket count, never with the audio. Its bucket list is bounded: when a flush would take it
// past `bucket_bound` buckets (twice the requested base count), neighbours are merged and the
// frames per bucket doubled, so a track that runs far past its declared duration (or declares
// none) cannot grow the list without end. Inputs that stay within the bound are unaffected.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/media_records.hpp>

namespace velmor::media {

class WaveformAccumulator {
 public:
  // `frames_per_bucket` and `channels` at least 1; a `bucket_bound` of 0 means unbounded.
  WaveformAccumulator(std::uint32_t channels, std::uint64_t frames_per_bucket, std::uint64_t bucket_bound);

  // Whole interleaved frames; a trailing partial frame is ignored. Non-finite samples count as 0,
  // others are clamped to [-1, 1].
  void push(std::span<const float> samples);
  // Frames of zeros, folded one bucket at a time.
  void push_silence(std::uint64_t frames);
  // The per-channel bucket lists, a partly filled bucket flushed first.
  [[nodiscard]] std::vector<std::vector<WaveformBucket>> finish();

  [[nodiscard]] std::uint64_t frames() const noexcept { return frames_; }
  [[nodiscard]] std::uint64_t frames_per_bucket() const noexcept { return frames_per_bucket_; }
  [[nodiscard]] std::uint32_t channels() const noexcept { return static_cast<std::uint32_t>(running_.size()); }

 private:
  struct Running {
    float minimum;
    float maximum;
    double sum_of_squares;
  };
  static void fold_sample(Running& r, float sample) noexcept {
    // Non-finite as 0, else clamped to [-1, 1]: x - x is 0 for finite x only.
    const float v = sample - sample == 0.0F ? std::min(std::max(sample, -1.0F), 1.0F) : 0.0F;
    r.minimum = std::min(r.minimum, v);
    r.maximum = std::max(r.maximum, v);
    r.sum_of_squares += static_cast<double>(v) * v;
  }
  void fold(const float* frames, std::size_t count) noexcept;
  void reset_running() noexcept;
  void flush();

  std::vector<Running> running_;
  std::vector<std::vector<WaveformBucket>> buckets_;
  std::uint64_t frames_per_bucket_;
  std::uint64_t bucket_bound_;
  std::uint64_t in_bucket_ = 0;
  std::uint64_t frames_ = 0;
};

// One bucket for two neighbours: min of minima, max of maxima (a NaN loses), RMS of the two RMS.
[[nodiscard]] WaveformBucket merge_waveform_buckets(const WaveformBucket& a, const WaveformBucket& b) noexcept;

// Level 0 is `base` at `frames_per_bucket`; each further level halves the count (an unpaired last
// bucket copied) and doubles the frames, until `level_count` levels or fewer than 2 buckets.
[[nodiscard]] std::vector<WaveformLevel> build_waveform_levels(std::vector<std::vector<WaveformBucket>> base,
                                                               std::uint64_t frames_per_bucket,
                                                               std::uint32_t level_count);

// Frames per base bucket for a track of `duration_ticks` at `sample_rate`: ceiling(max(N, 1) /
// buckets) with N = ceiling(duration × rate / 10^7); invalidArgument "waveform duration exceeds
// the supported frame count" when N passes 64 bits.
[[nodiscard]] MediaResult<std::uint64_t> waveform_frames_per_bucket(std::uint64_t duration_ticks,
                                                                    std::uint32_t sample_rate,
                                                                    std::uint32_t base_bucket_count);

// The "waveform" request: the selected audio track decoded natively when the assessment chose
// Media Foundation (falling back to FFmpeg where the native failure allows it), else by FFmpeg at
// 48 kHz stereo. Runs on the caller's thread.
[[nodiscard]] MediaResult<WaveformData> compute_waveform(const WaveformParameters& request,
                                                         const AssessmentRegistryRef& registry);

}  // namespace velmor::media
