/*
 * Turns one stretch of a media waveform into bucket levels, onsets, beats with a tempo, and the
 * loudest sections. `AudioFeatures::analyze` reads only the first waveform level, takes the rises
 * between neighbouring RMS values as the novelty curve, and hands that curve to the peak, lag and
 * beat steps in turn. Peaks and beats are bucket indices counted from the first analysed frame, so
 * one index serves both the curve and `out.frames`. The tempo is optional: frames, onsets and
 * highlights come back without it.
 */
#include <velmor_native_bridge/analysis/audio_features.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmor::native_bridge {
namespace {

constexpr double kMinimumNovelty = 0.0001;     // below it, the level never rises
constexpr double kOnsetThreshold = 0.12;       // of the largest rise
constexpr double kOnsetSpacingSeconds = 0.12;  // closer rises keep the larger
constexpr double kCoarsestResolution = 0.05;   // seconds per bucket for a tempo
constexpr double kShortestSpan = 2.0;          // seconds analysed for a tempo
// Applied twice: to the onsets before a tempo is sought, and to the peaks left on the beat.
constexpr std::size_t kFewestPeaks = 4;
constexpr double kShortestBeat = 0.3;  // 200 bpm
constexpr double kLongestBeat = 1.0;   // 60 bpm
constexpr double kLagMargin = 0.015;
constexpr double kWeakestCorrelation = 0.35;
constexpr std::size_t kAnchorCandidates = 200;
constexpr double kPhaseTolerance = 0.15;  // of a beat
constexpr double kAccent = 1.35;          // of the median beat
constexpr double kSectionSeconds = 4.0;
constexpr double kQuietSection = 0.0001;
constexpr std::size_t kHighlights = 5;

// Distance of `x` from the nearest whole number of beats.
bool onBeat(std::size_t peak, std::size_t anchor, std::size_t lag) noexcept {
  // Signed, so peaks before the anchor work too. With lag 25 and anchor 10, peak 62 gives 2.08 and
  // is on the beat, while peak 65 gives 2.2 and is not. `lag` must not be zero.
  const double x = (static_cast<double>(peak) - static_cast<double>(anchor)) / static_cast<double>(lag);
  return std::abs(x - std::round(x)) <= kPhaseTolerance;
}

// Bucket index `ceil(position / h)` held within 0 … count, for any finite position.
std::size_t bucketAt(double position, double h, std::size_t count) noexcept {
  // Held to the range while still a double, because casting a negative or too large value to an
  // unsigned integer is undefined. Position 0.25 at 0.1 s per bucket gives 2.5, so bucket 3.
  const double bucket = std::ceil(position / h);
  if (!(bucket > 0)) return 0;
  if (bucket >= static_cast<double>(count)) return count;
  return static_cast<std::size_t>(bucket);
}

struct Tempo {
  std::size_t lag = 0;
  double correlation = 0;
};

// The lag scan of the novelty curve, over 0.3 s to 1 s of lags.
std::optional<Tempo> tempoOf(std::span<const double> novelty, double h) {
  // At 0.02 s per bucket the scan runs from lag 15 to lag 50. The floor of 1 keeps a zero lag out
  // of the division in `onBeat`.
  const auto minLag = static_cast<std::size_t>(std::max(1.0, std::round(kShortestBeat / h)));
  const auto maxLag = std::min(novelty.size() / 2, static_cast<std::size_t>(std::round(kLongestBeat / h)));
  if (minLag > maxLag) return std::nullopt;
  const auto chosen = detail::chooseLag(detail::lagCorrelations(novelty, minLag, maxLag), minLag);
  if (!chosen || chosen->correlation < kWeakestCorrelation) return std::nullopt;
  return Tempo{chosen->lag, chosen->correlation};
}

}  // namespace

namespace detail {

// Correlates the curve with a copy of itself delayed by `lag` and smoothed with weights 1, 2, 1,
// so a beat one bucket off still counts at half weight. For the curve 0, 1, 0, 1, 0 and lag 2 only
// k = 3 is paired: ab = 2, aa = 1, bb = 4, result 1.
double lagCorrelation(std::span<const double> novelty, std::size_t lag) noexcept {
  const std::size_t n = novelty.size();
  double ab = 0;
  double aa = 0;
  double bb = 0;
  for (std::size_t k = lag + 1; k + 2 <= n; ++k) {
    const double a = novelty[k];
    const double b = 2 * novelty[k - lag] + novelty[k - lag - 1] + novelty[k - lag + 1];
    ab += a * b;
    aa += a * a;
    bb += b * b;
  }
  const double norm = aa * bb;
  return norm == 0 ? 0 : ab / std::sqrt(norm);
}

// Gives the values of `lagCorrelation`, up to rounding, for a range of lags; entry i belongs to
// lag minLag + i. Both energy sums come from running totals made once, so a lag only walks the
// buckets that rose.
std::vector<double> lagCorrelations(std::span<const double> novelty, std::size_t minLag, std::size_t maxLag) {
  const std::size_t n = novelty.size();
  std::vector<double> correlations;
  if (minLag > maxLag) return correlations;
  correlations.reserve(maxLag - minLag + 1);
  // Without an inner bucket nothing can be paired, and `n - 2` below would wrap for n under 2.
  if (n < 3) {
    correlations.assign(maxLag - minLag + 1, 0.0);
    return correlations;
  }
  // smoothed[j] = 2 novelty[j] + novelty[j − 1] + novelty[j + 1] for 1 ≤ j ≤ n − 2.
  std::vector<double> smoothed(n, 0.0);
  for (std::size_t j = 1; j + 1 < n; ++j) smoothed[j] = 2 * novelty[j] + novelty[j - 1] + novelty[j + 1];
  // fromA[k]: Σ novelty² over [k, n − 2]; toB[j]: Σ smoothed² over [1, j].
  std::vector<double> fromA(n, 0.0);
  for (std::size_t k = n - 2; k >= 1; --k) fromA[k] = fromA[k + 1] + novelty[k] * novelty[k];
  std::vector<double> toB(n, 0.0);
  for (std::size_t j = 1; j + 1 < n; ++j) toB[j] = toB[j - 1] + smoothed[j] * smoothed[j];
  std::vector<std::size_t> rises;
  for (std::size_t k = 1; k + 1 < n; ++k) {
    if (novelty[k] != 0) rises.push_back(k);
  }
  for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
    // k from lag + 1 to n − 2 pairs novelty[k] with smoothed[k − lag]; a bucket that did not rise
    // adds nothing to Σab.
    double ab = 0;
    // `rises` is ascending, so the search skips straight to lag + 1, which keeps `*it - lag` at 1
    // or more.
    for (auto it = std::lower_bound(rises.begin(), rises.end(), lag + 1); it != rises.end(); ++it) {
      ab += novelty[*it] * smoothed[*it - lag];
    }
    // From lag = n - 2 on no pair is left, and a larger lag would make `n - 2 - lag` wrap.
    const double aa = lag + 2 < n ? fromA[lag + 1] : 0.0;
    const double bb = lag + 2 < n ? toB[n - 2 - lag] : 0.0;
    const double norm = aa * bb;
    correlations.push_back(norm == 0 ? 0 : ab / std::sqrt(norm));
  }
  return correlations;
}

// The margin favours the shorter lag, since a beat that repeats every L buckets also repeats every
// 2L. After 0.50 at lag 15, 0.51 at lag 30 changes nothing, but 0.52 would replace it. None when
// no correlation exceeds the margin itself.
std::optional<ChosenLag> chooseLag(std::span<const double> correlations, std::size_t firstLag) noexcept {
  std::optional<ChosenLag> best;
  double bestCorrelation = 0;
  for (std::size_t i = 0; i < correlations.size(); ++i) {
    if (correlations[i] > bestCorrelation + kLagMargin) {
      best = ChosenLag{firstLag + i, correlations[i]};
      bestCorrelation = correlations[i];
    }
  }
  return best;
}

}  // namespace detail

nlohmann::ordered_json AudioFeatureFrame::toJson() const {
  return {{"sourceSeconds", sourceSeconds}, {"rms", rms}, {"peak", peak}};
}

nlohmann::ordered_json AudioOnset::toJson() const { return {{"sourceSeconds", sourceSeconds}, {"strength", strength}}; }

nlohmann::ordered_json AudioBeat::toJson() const {
  return {{"sourceSeconds", sourceSeconds}, {"strength", strength}, {"accent", accent}};
}

nlohmann::ordered_json AudioHighlight::toJson() const {
  return {{"sourceStartSeconds", sourceStartSeconds},
          {"durationSeconds", durationSeconds},
          {"energyRms", energyRms},
          {"label", "highEnergyCandidate"}};
}

namespace {

// The level of each bucket in [first, end): RMS over the channels and the largest peak.
std::vector<AudioFeatureFrame> framesOf(const MediaWaveformLevel& level, std::size_t first, std::size_t end, double h,
                                        double sourceStart) {
  const auto channelCount = static_cast<double>(level.channels.size());
  std::vector<AudioFeatureFrame> frames;
  frames.reserve(end > first ? end - first : 0);
  for (std::size_t b = first; b < end; ++b) {
    double squares = 0;
    double peak = 0;
    for (const auto& channel : level.channels) {
      // A channel stores three values per bucket, so bucket 2 lies at 6, 7 and 8. The bucket count
      // comes from the first channel; the others must be at least as long.
      const double minimum = channel[3 * b];
      const double maximum = channel[3 * b + 1];
      const double rms = channel[3 * b + 2];
      squares += rms * rms;
      peak = std::max(peak, std::max(std::abs(minimum), std::abs(maximum)));
    }
    frames.push_back({static_cast<double>(b) * h + sourceStart, std::sqrt(squares / channelCount), peak});
  }
  return frames;
}

// The onsets: local maxima of the novelty above the threshold, at least the spacing apart.
std::vector<std::size_t> onsetPeaks(const std::vector<double>& novelty, double maxNovelty, double h) {
  std::vector<std::size_t> peaks;
  // Also keeps a zero `maxNovelty` out of the later divisions, which are made only for peaks.
  if (maxNovelty <= kMinimumNovelty) return peaks;
  const std::size_t n = novelty.size();
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // Equal to the left counts, equal to the right does not.
    if (novelty[i] < kOnsetThreshold * maxNovelty || novelty[i] < novelty[i - 1] || novelty[i] <= novelty[i + 1]) {
      continue;
    }
    // At 0.02 s per bucket, peaks 5 buckets apart (0.1 s) compete and peaks 7 apart (0.14 s) both
    // stay. Of two equal ones the earlier stays.
    if (!peaks.empty() && static_cast<double>(i - peaks.back()) * h < kOnsetSpacingSeconds) {
      if (novelty[i] > novelty[peaks.back()]) peaks.back() = i;
      continue;
    }
    peaks.push_back(i);
  }
  return peaks;
}

// The phase: the peak that most other peaks fall in step with; the earliest wins ties.
std::size_t beatAnchor(const std::vector<std::size_t>& peaks, const std::vector<double>& novelty, std::size_t lag) {
  std::size_t anchor = peaks.front();
  double bestScore = -1;
  // The cap bounds the anchors tried, yet each is scored against all peaks. Scores add up novelty,
  // so a few strong peaks can outweigh many weak ones.
  for (std::size_t c = 0; c < std::min(peaks.size(), kAnchorCandidates); ++c) {
    double score = 0;
    for (const std::size_t p : peaks) {
      if (onBeat(p, peaks[c], lag)) score += novelty[p];
    }
    if (score > bestScore) {
      bestScore = score;
      anchor = peaks[c];
    }
  }
  return anchor;
}

// The beats at the tempo's lag, their tempo and confidence, when enough peaks fall in step.
void placeBeats(AudioFeatures& out, const std::vector<std::size_t>& peaks, const std::vector<double>& novelty,
                double maxNovelty, const Tempo& tempo, double h) {
  const std::size_t anchor = beatAnchor(peaks, novelty, tempo.lag);
  std::vector<std::size_t> beats;
  for (const std::size_t p : peaks) {
    if (onBeat(p, anchor, tempo.lag)) beats.push_back(p);
  }
  // Returns before `out` is touched, so no tempo is reported without its beats.
  if (beats.size() < kFewestPeaks) return;
  std::vector<double> strengths;
  strengths.reserve(beats.size());
  for (const std::size_t p : beats) strengths.push_back(novelty[p]);
  std::sort(strengths.begin(), strengths.end());
  // With an even count this is the upper middle value: of four beats, the third smallest.
  const double median = strengths[beats.size() / 2];
  // Correlation 0.8 with 6 of 8 peaks on the beat gives 0.6.
  out.confidence =
      std::clamp(tempo.correlation * static_cast<double>(beats.size()) / static_cast<double>(peaks.size()), 0.0, 1.0);
  // Lag 25 at 0.02 s per bucket is 0.5 s a beat, so 120.
  out.bpm = 60 / (static_cast<double>(tempo.lag) * h);
  out.beats.reserve(beats.size());
  for (const std::size_t p : beats) {
    out.beats.push_back({out.frames[p].sourceSeconds, novelty[p] / maxNovelty, novelty[p] > kAccent * median});
  }
}

// Sections of about four seconds, loudest first.
std::vector<AudioHighlight> highlightsOf(const std::vector<AudioFeatureFrame>& frames, double h, double usableEnd) {
  const std::size_t n = frames.size();
  // Buckets longer than 8 s would round to a section of 0, and the loop below would never advance.
  const auto section = static_cast<std::size_t>(std::max(std::round(kSectionSeconds / h), 1.0));
  std::vector<AudioHighlight> highlights;
  for (std::size_t from = 0; from < n; from += section) {
    const std::size_t to = std::min(n, from + section);
    double squares = 0;
    for (std::size_t i = from; i < to; ++i) squares += frames[i].rms * frames[i].rms;
    const double energy = std::sqrt(squares / static_cast<double>(to - from));
    if (energy <= kQuietSection) continue;
    const double sectionStart = frames[from].sourceSeconds;
    // The last bucket can reach past the usable end, so the section's length is cut there.
    highlights.push_back(
        {sectionStart, std::min(static_cast<double>(to - from) * h, usableEnd - sectionStart), energy});
  }
  // Stable, so equally loud sections stay in time order.
  std::stable_sort(highlights.begin(), highlights.end(),
                   [](const AudioHighlight& a, const AudioHighlight& b) { return a.energyRms > b.energyRms; });
  if (highlights.size() > kHighlights) highlights.resize(kHighlights);
  return highlights;
}

}  // namespace

AudioFeatures AudioFeatures::analyze(const MediaWaveform& waveform, double startSeconds, double durationSeconds) {
  if (!std::isfinite(startSeconds) || startSeconds < 0 || !std::isfinite(durationSeconds) || durationSeconds < 0.1 ||
      durationSeconds > 120) {
    throw std::invalid_argument("Expected a finite 0.1\u2013120 second source interval");
  }
  if (waveform.levels.empty() || waveform.levels.front().channels.empty()) throw std::logic_error("No element");
  const MediaWaveformLevel& level = waveform.levels.front();
  const double h = static_cast<double>(level.samplesPerBucket) / waveform.sampleRate;
  const double sourceStart = waveform.sourceStartSeconds;
  const std::size_t bucketCount = level.channels.front().size() / 3;

  AudioFeatures out;
  out.resolutionSeconds = h;

  // The buckets whose start lies in [start, start + duration).
  const std::size_t first = bucketAt(startSeconds - sourceStart, h, bucketCount);
  // Both ends round the same way, so adjoining intervals neither share nor skip a bucket. An
  // interval wholly outside the waveform gives no frames.
  const std::size_t end = bucketAt(startSeconds + durationSeconds - sourceStart, h, bucketCount);
  out.frames = framesOf(level, first, end, h, sourceStart);
  const std::size_t n = out.frames.size();

  // Only rises in level count.
  std::vector<double> novelty(n, 0.0);
  double maxNovelty = 0;
  for (std::size_t i = 1; i < n; ++i) {
    novelty[i] = std::max(0.0, out.frames[i].rms - out.frames[i - 1].rms);
    maxNovelty = std::max(maxNovelty, novelty[i]);
  }

  const std::vector<std::size_t> peaks = onsetPeaks(novelty, maxNovelty, h);
  out.onsets.reserve(peaks.size());
  for (const std::size_t p : peaks) out.onsets.push_back({out.frames[p].sourceSeconds, novelty[p] / maxNovelty});

  // These conditions also guarantee `beatAnchor` a non-empty list of peaks.
  const bool tempoPossible =
      h <= kCoarsestResolution && peaks.size() >= kFewestPeaks && static_cast<double>(n) * h >= kShortestSpan;
  if (const auto tempo = tempoPossible ? tempoOf(novelty, h) : std::nullopt) {
    placeBeats(out, peaks, novelty, maxNovelty, *tempo, h);
  }

  const double usableEnd = std::min(startSeconds + durationSeconds,
                                    sourceStart + static_cast<double>(waveform.frameCount) / waveform.sampleRate);
  out.highlights = highlightsOf(out.frames, h, usableEnd);
  return out;
}

}  // namespace velmor::native_bridge
