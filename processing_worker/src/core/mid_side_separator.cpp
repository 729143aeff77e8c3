/*
 * Splits interleaved stereo into a centre estimate and a remainder by masking overlapping
 * short-time spectra. Input gathers in the last hop of a sliding frame; once that hop is full,
 * processHop transforms the frame, masks it, adds it to an overlap buffer and appends the finished
 * samples to both outputs. Output therefore trails input, and flush has to follow the last push to
 * drain the rest. History, overlap and counters carry over between calls, so blocks must arrive in
 * order.
 */
#include <velmor_processing_worker/mid_side_separator.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace velmor::processing_worker {
namespace {

// A real transform of N samples has N / 2 + 1 distinct bins; the others are their conjugates.
constexpr int bins = MidSideSeparator::frameSize / 2 + 1;
// Frames emitted while the first real frame has not yet been covered by every window.
constexpr int leadingHops = MidSideSeparator::frameSize / MidSideSeparator::hop - 1;
// Sum of the squared periodic Hann window over the overlapping frames at a quarter hop.
constexpr float overlapGain = 1.5F;

}  // namespace

MidSideSeparator::MidSideSeparator() : window_(frameSize), left_(frameSize), right_(frameSize), overlap_(frameSize) {
  for (int n = 0; n < frameSize; ++n) {
    // Dividing by frameSize, not frameSize - 1, makes the window periodic, which the constant
    // overlapGain depends on.
    window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / frameSize));
  }
  mid_ = fftwf_alloc_real(frameSize);
  side_ = fftwf_alloc_real(frameSize);
  midSpectrum_ = fftwf_alloc_complex(bins);
  sideSpectrum_ = fftwf_alloc_complex(bins);
  if (!mid_ || !side_ || !midSpectrum_ || !sideSpectrum_) throw std::bad_alloc();
  // A plan is tied to the buffers given here, so they must not be reallocated while the plans
  // exist.
  midForward_ = fftwf_plan_dft_r2c_1d(frameSize, mid_, midSpectrum_, FFTW_ESTIMATE);
  sideForward_ = fftwf_plan_dft_r2c_1d(frameSize, side_, sideSpectrum_, FFTW_ESTIMATE);
  inverse_ = fftwf_plan_dft_c2r_1d(frameSize, midSpectrum_, mid_, FFTW_ESTIMATE);
}

MidSideSeparator::~MidSideSeparator() {
  fftwf_destroy_plan(midForward_);
  fftwf_destroy_plan(sideForward_);
  fftwf_destroy_plan(inverse_);
  fftwf_free(mid_);
  fftwf_free(side_);
  fftwf_free(midSpectrum_);
  fftwf_free(sideSpectrum_);
}

void MidSideSeparator::push(std::span<const float> interleaved, std::vector<float>& vocals,
                            std::vector<float>& instrumental) {
  const std::size_t frames = interleaved.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    left_[frameSize - hop + filled_] = interleaved[2 * i];
    right_[frameSize - hop + filled_] = interleaved[2 * i + 1];
    // Counts real frames not yet emitted; the zeros that flush adds are left out.
    ++pendingInput_;
    if (++filled_ == hop) processHop(vocals, instrumental, hop);
  }
}

void MidSideSeparator::flush(std::vector<float>& vocals, std::vector<float>& instrumental) {
  // With four hops to a frame and 100 frames pushed (less than one hop), three passes emit nothing
  // and the fourth emits the 100.
  while (pendingInput_ > 0 || filled_ > 0) {
    // What is still in flight: the frames of the part-filled hop, and those not yet final.
    for (; filled_ < hop; ++filled_) {
      left_[frameSize - hop + filled_] = 0;
      right_[frameSize - hop + filled_] = 0;
    }
    processHop(vocals, instrumental, hop);
  }
}

void MidSideSeparator::processHop(std::vector<float>& vocals, std::vector<float>& instrumental, std::size_t emit) {
  filled_ = 0;
  // Distinct buffers: the loops vectorise.
  const float* __restrict left = left_.data();
  const float* __restrict right = right_.data();
  const float* __restrict window = window_.data();
  float* __restrict mid = mid_;
  float* __restrict side = side_;
  for (int n = 0; n < frameSize; ++n) {
    mid[n] = 0.5F * (left[n] + right[n]) * window[n];
    side[n] = 0.5F * (left[n] - right[n]) * window[n];
  }
  fftwf_execute(midForward_);
  fftwf_execute(sideForward_);
  for (int k = 0; k < bins; ++k) {
    const float midPower = midSpectrum_[k][0] * midSpectrum_[k][0] + midSpectrum_[k][1] * midSpectrum_[k][1];
    const float sidePower = sideSpectrum_[k][0] * sideSpectrum_[k][0] + sideSpectrum_[k][1] * sideSpectrum_[k][1];
    const float total = midPower + sidePower;
    // Mid power 9 and side power 1 give 0.8. A sound in one channel only has equal powers and
    // gives 0, so it stays in the remainder. The threshold avoids 0 / 0 on silence.
    const float mask = total > 1e-30F ? std::max(0.0F, midPower - sidePower) / total : 0.0F;
    midSpectrum_[k][0] *= mask;
    midSpectrum_[k][1] *= mask;
  }
  fftwf_execute(inverse_);
  // FFTW's forward and inverse pair scales the signal by frameSize; overlapGain accounts for the
  // window being applied both before and after the transforms.
  const float scale = 1.0F / (static_cast<float>(frameSize) * overlapGain);
  float* __restrict overlap = overlap_.data();
  for (int n = 0; n < frameSize; ++n) overlap[n] += mid[n] * window[n] * scale;

  if (leadingHopsSeen_ < leadingHops) {
    ++leadingHopsSeen_;
  } else {
    // The cap keeps the zero padding of flush out of the outputs.
    const std::size_t count = std::min(emit, pendingInput_);
    const std::size_t at = vocals.size();
    vocals.resize(at + 2 * count);
    instrumental.resize(instrumental.size() + 2 * count);
    float* __restrict vocal = vocals.data() + at;
    float* __restrict rest = instrumental.data() + instrumental.size() - 2 * count;
    for (std::size_t n = 0; n < count; ++n) {
      vocal[2 * n] = overlap[n];
      vocal[2 * n + 1] = overlap[n];
      // Subtracting from the unwindowed input makes the two outputs add up to it, apart from
      // rounding.
      rest[2 * n] = left[n] - overlap[n];
      rest[2 * n + 1] = right[n] - overlap[n];
    }
    pendingInput_ -= count;
  }
  std::copy(left_.begin() + hop, left_.end(), left_.begin());
  std::copy(right_.begin() + hop, right_.end(), right_.begin());
  std::copy(overlap_.begin() + hop, overlap_.end(), overlap_.begin());
  // The next frame adds onto this hop, so it must start from zero.
  std::fill(overlap_.end() - hop, overlap_.end(), 0.0F);
}

}  // namespace velmor::processing_worker
