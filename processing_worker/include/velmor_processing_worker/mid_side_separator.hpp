#pragma once
// Splits stereo audio into the centre-panned part ("vocals") and the rest ("instrumental").
//
// A 4,096-point Hann STFT with a hop of 1,024: each bin of the mid signal (L+R)/2 is kept in the
// proportion by which its power exceeds the side signal's (L−R)/2 power, and the kept part goes
// to both vocal channels. The instrumental stem is the input minus the vocals, sample by sample,
// so the two stems always sum back to the input. Output lags the input by 3,072 frames until
// flush().

#include <span>
#include <vector>

#include <fftw3.h>

namespace velmor::processing_worker {

class MidSideSeparator {
 public:
  static constexpr int frameSize = 4'096;
  static constexpr int hop = 1'024;

  MidSideSeparator();
  ~MidSideSeparator();
  MidSideSeparator(const MidSideSeparator&) = delete;
  MidSideSeparator& operator=(const MidSideSeparator&) = delete;

  // Interleaved stereo in; the frames now final are appended to the two outputs (interleaved).
  void push(std::span<const float> interleaved, std::vector<float>& vocals, std::vector<float>& instrumental);
  // The remaining frames: in total exactly as many frames come out as went in.
  void flush(std::vector<float>& vocals, std::vector<float>& instrumental);

 private:
  void processHop(std::vector<float>& vocals, std::vector<float>& instrumental, std::size_t emit);

  std::vector<float> window_;
  std::vector<float> left_;  // the last frameSize input frames, oldest first
  std::vector<float> right_;
  std::vector<float> overlap_;    // vocal overlap-add, aligned with left_
  int filled_ = 0;                // frames of the current hop taken in
  int leadingHopsSeen_ = 0;       // hops whose first frames are still the zeros before the input
  std::size_t pendingInput_ = 0;  // input frames not yet emitted
  float* mid_ = nullptr;
  float* side_ = nullptr;
  fftwf_complex* midSpectrum_ = nullptr;
  fftwf_complex* sideSpectrum_ = nullptr;
  fftwf_plan midForward_ = nullptr;
  fftwf_plan sideForward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

}  // namespace velmor::processing_worker
