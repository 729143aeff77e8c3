#pragma once
// Numeric audio features of one audio track over a source interval of 0.1 to 120 seconds, from
// the bucketed waveform summary the runtime returns (never raw PCM): per-bucket RMS and peak,
// onsets from a rectified RMS novelty curve, a tempo with its beats from the autocorrelation of
// that curve, accents on the beats, and up to five high-energy sections.
//
// `AudioFeatures::analyze` is a pure function: no I/O, no shared state, no clock; the same input
// gives the same output bit for bit, on any thread. All times are absolute source seconds (the
// waveform's time base). Cost: one pass each for frames, novelty and peaks, then one multiply-add
// per rising bucket for each candidate lag (0.3 s to 1 s of lags) over at most 32,768 buckets.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_native_bridge/capabilities/media_queries.hpp>

namespace velmor::native_bridge {

struct AudioFeatureFrame {
  double sourceSeconds = 0;  // the bucket's start
  double rms = 0;
  double peak = 0;
  // {"sourceSeconds", "rms", "peak"}
  [[nodiscard]] nlohmann::ordered_json toJson() const;
  friend bool operator==(const AudioFeatureFrame&, const AudioFeatureFrame&) = default;
};

struct AudioOnset {
  double sourceSeconds = 0;
  double strength = 0;  // 0 … 1 of the largest rise
  // {"sourceSeconds", "strength"}
  [[nodiscard]] nlohmann::ordered_json toJson() const;
  friend bool operator==(const AudioOnset&, const AudioOnset&) = default;
};

struct AudioBeat {
  double sourceSeconds = 0;
  double strength = 0;
  bool accent = false;
  // {"sourceSeconds", "strength", "accent"}
  [[nodiscard]] nlohmann::ordered_json toJson() const;
  friend bool operator==(const AudioBeat&, const AudioBeat&) = default;
};

struct AudioHighlight {
  double sourceStartSeconds = 0;
  double durationSeconds = 0;
  double energyRms = 0;
  // {"sourceStartSeconds", "durationSeconds", "energyRms", "label": "highEnergyCandidate"}
  [[nodiscard]] nlohmann::ordered_json toJson() const;
  friend bool operator==(const AudioHighlight&, const AudioHighlight&) = default;
};

struct AudioFeatures {
  double resolutionSeconds = 0;  // seconds per bucket
  double confidence = 0;         // of the tempo, 0 … 1; 0 without one
  std::optional<double> bpm;
  std::vector<AudioFeatureFrame> frames;   // time order
  std::vector<AudioOnset> onsets;          // time order
  std::vector<AudioBeat> beats;            // time order; empty without a tempo
  std::vector<AudioHighlight> highlights;  // at most 5, loudest first

  // std::invalid_argument "Expected a finite 0.1–120 second source interval" unless `startSeconds`
  // is finite and not negative and `durationSeconds` finite within 0.1 … 120; std::logic_error
  // "No element" for a waveform without a level or a first level without a channel. An interval
  // that misses the waveform is no error: everything is empty.
  [[nodiscard]] static AudioFeatures analyze(const MediaWaveform& waveform, double startSeconds,
                                             double durationSeconds);

  friend bool operator==(const AudioFeatures&, const AudioFeatures&) = default;
};

namespace detail {

// corr(L) of the novelty curve against itself lagged by L buckets and smoothed 1-2-1, summed as
// its definition reads.
[[nodiscard]] double lagCorrelation(std::span<const double> novelty, std::size_t lag) noexcept;
// corr(L) for every lag of minLag … maxLag at once: the sums of squares run along the curve and
// Σab visits only the buckets that rose, so the scan costs lags × rises, not lags × buckets.
[[nodiscard]] std::vector<double> lagCorrelations(std::span<const double> novelty, std::size_t minLag,
                                                  std::size_t maxLag);

struct ChosenLag {
  std::size_t lag = 0;
  double correlation = 0;
};
// The best of the correlations of lags `firstLag`, `firstLag` + 1, …: a longer lag replaces the
// best only when its correlation is more than 0.015 higher, so shorter lags win near-ties.
[[nodiscard]] std::optional<ChosenLag> chooseLag(std::span<const double> correlations, std::size_t firstLag) noexcept;

}  // namespace detail

}  // namespace velmor::native_bridge
