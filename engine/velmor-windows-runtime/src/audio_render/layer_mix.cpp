/*
 * Mixes prepared audio layers into blocks of interleaved stereo at the engine rate. A block
 * request finds the layers that overlap it through an index sorted by first frame; each of them
 * maps the block's first frame to a source position, walks from there in exact fractional steps,
 * interpolates between neighbouring source frames and adds the result, scaled by gain and pan, to
 * a shared buffer of doubles. Clamping to float comes once, after the layers are summed. Long
 * loops test for cancellation at a fixed stride.
 */
#include <algorithm>

#include "audio_render/engine_rate.hpp"
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_runtime/prepared_audio.hpp>

namespace velmor::runtime {
namespace {

using checked::i128;

// In frames: about 85 ms of audio at 48 kHz between two cancel tests.
constexpr std::int64_t kCancelStride = 4'096;
using detail::kEngineRate;

// The block a layer is reading: a whole rendered block, a PCM window or a pitch block.
class LayerReader {
 public:
  // Keeps references to the source and the window cache, so a reader must not outlive the mix call
  // that made it.
  LayerReader(const PreparedAudioSource& source, PcmWindowCache& windows, CancelTest cancel)
      : source_(source), windows_(windows), cancel_(cancel) {}

  [[nodiscard]] bool whole() const noexcept { return std::holds_alternative<RenderedAudio>(source_); }

  // Makes the block holding frame i current; false for a frame past a whole block.
  AudioResult<bool> hold(std::int64_t i) {
    if (const auto* rendered = std::get_if<RenderedAudio>(&source_)) {
      // Samples are interleaved stereo, so half their number is the frame count.
      if (i >= static_cast<std::int64_t>(rendered->samples->size() / 2)) return false;
      if (current_.samples == nullptr) current_ = *rendered;
      return true;
    }
    // Neighbouring frames mostly fall in the block already held, so a read happens only on leaving
    // it, in either direction.
    if (current_.samples != nullptr && i >= current_.start &&
        i < current_.start + static_cast<std::int64_t>(current_.samples->size() / 2))
      return true;
    auto block = read(i);
    if (!block) return std::unexpected(std::move(block.error()));
    current_ = std::move(*block);
    return true;
  }

  // The next `hold` may replace the block behind this reference.
  [[nodiscard]] const PcmBlock& current() const noexcept { return current_; }

  // Returns the block without making it current, so the mixer can fetch the frame past an edge and
  // still keep the block it is reading.
  AudioResult<PcmBlock> read(std::int64_t i) {
    if (const auto* source = std::get_if<std::shared_ptr<PcmSource>>(&source_))
      return detail::read_pcm_window(**source, i, windows_, cancel_);
    return detail::read_pitch_block(*std::get<std::shared_ptr<PitchDiskCache>>(source_), i, cancel_);
  }

 private:
  const PreparedAudioSource& source_;
  PcmWindowCache& windows_;
  CancelTest cancel_;
  PcmBlock current_;
};

// The source position of the window's first frame and the step per frame, in source frames.
struct PositionMapping {
  SamplingTime start;
  SamplingTime step;
  double automation_base = 0.0;  // seconds from the layer's timeline start to the window's start
  bool silent = false;           // a source span of 0
};

// Works in exact fractions up to the automation base, so the position of a block does not depend
// on the blocks mixed before it. Either explicit sample bound of the layer replaces the matching
// end of its source range.
Sampled<PositionMapping> map_positions(const PreparedAudioLayer& prepared, std::int64_t first_frame) {
  const auto& layer = prepared.layer;
  const auto t0_time = playback_contract::reduced_time(first_frame, kEngineSampleRate);
  if (!t0_time) return std::unexpected(failed_error_from_contract_error(t0_time.error()));
  auto t0 = sampling_time_from_time(*t0_time);
  if (!t0) return std::unexpected(t0.error());
  auto timeline_start = sampling_time_from_time(layer.timeline_range.start);
  if (!timeline_start) return std::unexpected(timeline_start.error());
  auto offset = sampling_time_sub(*t0, *timeline_start);
  if (!offset) return std::unexpected(offset.error());
  auto d = sampling_time_from_time(layer.sample_start.value_or(layer.source_range.start));
  if (!d) return std::unexpected(d.error());
  auto e = explicit_time_or_range_end(layer.source_range, layer.source_end);
  if (!e) return std::unexpected(e.error());
  auto span = sampling_time_sub(*e, *d);
  if (!span) return std::unexpected(span.error());
  if (span->numerator == 0) return PositionMapping{.start = {}, .step = {}, .automation_base = 0.0, .silent = true};

  PositionMapping mapping;
  // Whole seconds and remainder are converted apart, which keeps the fraction exact for longer
  // before rounding: 7/2 gives 3 + 0.5. The base is negative when the layer starts inside the
  // window.
  const i128 whole = offset->numerator / offset->denominator;
  mapping.automation_base =
      static_cast<double>(whole) +
      static_cast<double>(offset->numerator - whole * offset->denominator) / static_cast<double>(offset->denominator);
  // A pitch-preserving source is read one frame per output frame, counted from the layer's
  // timeline start: a window 1 s into the layer begins at frame 48,000.
  if (prepared.pitch_preserving) {
    auto p = sampling_time_mul(*offset, kEngineRate);
    if (!p) return std::unexpected(p.error());
    mapping.start = *p;
    mapping.step = SamplingTime{1, 1};
    return mapping;
  }
  auto duration = sampling_time_from_time(layer.timeline_range.duration);
  if (!duration) return std::unexpected(duration.error());
  auto source_time =
      map_timeline_to_source(layer.source_range, layer.timeline_range, layer.sample_start, layer.source_end, *t0);
  if (!source_time) return std::unexpected(source_time.error());
  auto p = sampling_time_mul(*source_time, kEngineRate);
  if (!p) return std::unexpected(p.error());
  // Played backwards from a boundary, the first frame heard is the one before it: going from 2 s
  // down to 1 s starts at frame 95,999, not 96,000.
  if (span->numerator < 0) {
    p = sampling_time_sub(*p, SamplingTime{1, 1});  // backwards starts one frame earlier
    if (!p) return std::unexpected(p.error());
  }
  // Two source seconds over one timeline second give a step of 2; a negative span gives a negative
  // step, which plays backwards.
  auto rate = sampling_time_div(*span, *duration);
  if (!rate) return std::unexpected(rate.error());
  // Source seconds per timeline second: at 48 kHz on both sides, source frames per output frame.
  mapping.start = *p;
  mapping.step = *rate;
  return mapping;
}

}  // namespace

namespace detail {

// Adds one layer to `buffer` without clearing or clamping it, so layers can be summed in turn. The
// window starts at timeline frame `first_frame` and has half as many frames as the buffer has
// samples.
AudioResult<void> mix_prepared_layer(const PreparedAudioLayer& prepared, std::int64_t first_frame,
                                     std::span<double> buffer, PcmWindowCache& windows, CancelTest cancel) {
  const auto& layer = prepared.layer;
  const auto n = static_cast<std::int64_t>(buffer.size() / 2);
  const std::int64_t w1 = first_frame + n;
  // Rounding both ends up gives a half-open span: a layer from 10.2 to 20.5 frames sounds in
  // frames 11 to 20. Layers that meet at one time therefore never share a frame.
  auto first = time_to_frame_ceil(layer.timeline_range.start, kEngineSampleRate);
  if (!first) return std::unexpected(first.error());
  auto stop = range_end_to_frame_ceil(layer.timeline_range, kEngineSampleRate);
  if (!stop) return std::unexpected(stop.error());
  if (*first >= w1 || *stop <= first_frame) return {};

  auto mapping = map_positions(prepared, first_frame);
  if (!mapping) return std::unexpected(mapping.error());
  if (mapping->silent) return {};
  auto line = sampling_time_common_denominator(mapping->start, mapping->step);
  if (!line) return std::unexpected(line.error());

  // Frames of the window inside the layer: [lo, hi). Earlier frames only see the cancel tests.
  const std::int64_t lo = std::clamp<std::int64_t>(checked::saturating_sub(*first, first_frame), 0, n);
  const std::int64_t hi = std::clamp<std::int64_t>(checked::saturating_sub(*stop, first_frame), 0, n);
  for (std::int64_t d = 0; d < lo; d += kCancelStride)
    if (cancel()) return std::unexpected(audio_preparation_cancelled_error());

  std::vector<AutomationPosition> positions(prepared.automation.size());
  std::optional<ChannelGains> constant;  // the gains of a layer without automation, once
  LayerReader reader(prepared.source, windows, cancel);
  // The mapping describes the window's first frame, so the walk has to begin `lo` steps further
  // on.
  SamplePositionWalk walk(*line, static_cast<std::uint64_t>(lo));
  for (std::int64_t d = lo; d < hi; ++d) {
    if (d % kCancelStride == 0 && cancel()) return std::unexpected(audio_preparation_cancelled_error());
    // Taken before the skips below, so that a silent frame still advances the walk.
    auto position = walk.next();
    if (!position) return std::unexpected(position.error());
    const std::int64_t i = position->frame;
    const double frac = position->fraction;
    // Positions before the source's first frame add nothing.
    if (i < 0) continue;
    auto held = reader.hold(i);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) continue;
    const PcmBlock& block = reader.current();
    const std::span<const float> samples = *block.samples;
    const auto li = static_cast<std::size_t>(i - block.start);

    std::optional<PcmBlock> next;
    // Interpolation needs the next frame, and here it lies past the block held: with 4 frames, li
    // 3 gives 8 >= 8. A position exactly on a frame needs no neighbour and causes no read.
    if (frac > 0.0 && 2 * li + 2 >= samples.size() && !reader.whole()) {
      auto read = reader.read(i + 1);
      if (!read) return std::unexpected(std::move(read.error()));
      next = std::move(*read);
    }

    ChannelGains gains;
    // Without automation the gains do not change with time, so the first result serves the rest of
    // the call.
    if (prepared.automation.empty() && constant) {
      gains = *constant;
    } else {
      const double t = static_cast<double>(d) / kEngineSampleRate + mapping->automation_base;
      auto computed = layer_gains_at(layer.volume, prepared.automation, t, positions);
      if (!computed) return std::unexpected(computed.error());
      gains = *computed;
      if (prepared.automation.empty()) constant = gains;
    }
    // Pan only lowers the opposite side: 0.5 halves the left and leaves the right full, while -1
    // mutes the right.
    const double left = gains.gain * (1.0 - std::max(gains.pan, 0.0));
    const double right = gains.gain * (1.0 + std::min(gains.pan, 0.0));
    for (std::size_t c = 0; c < 2; ++c) {
      const double a = samples[2 * li + c];
      double b = 0.0;
      if (next) {
        // The index must stay signed: a block that starts at frame i + 1 gives 2 * (-1) + 2 + c,
        // which is its first frame.
        b = (*next->samples)[static_cast<std::size_t>(2 * (i - next->start) + 2 + static_cast<std::int64_t>(c))];
      } else if (2 * li + 2 + c < samples.size()) {
        // Past the last frame of a whole block `b` stays 0, so the sound runs out towards silence.
        b = samples[2 * li + 2 + c];
      }
      // Linear interpolation: 0.2 and 0.6 at a fraction of 0.25 give 0.3.
      buffer[static_cast<std::size_t>(2 * d) + c] += (a + frac * (b - a)) * (c == 0 ? left : right);
    }
  }
  return {};
}

LayerBlockIndex::LayerBlockIndex(const std::vector<PreparedAudioLayer>& layers) : size_(layers.size()) {
  by_first_.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& range = layers[i].layer.timeline_range;
    auto first = time_to_frame_ceil(range.start, kEngineSampleRate);
    auto stop = range_end_to_frame_ceil(range, kEngineSampleRate);
    // One range that cannot be converted makes the index invalid; the mixer then visits the layers
    // directly and meets the error there.
    if (!first || !stop) {
      valid_ = false;
      return;
    }
    by_first_.push_back(Span{*first, *stop, i});
  }
  std::stable_sort(by_first_.begin(), by_first_.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  // Stops are not ordered when layers nest, but their running maximum is, which allows a binary
  // search.
  stop_upto_.reserve(by_first_.size());
  for (const Span& span : by_first_) {
    stop_upto_.push_back(stop_upto_.empty() ? span.stop : std::max(stop_upto_.back(), span.stop));
  }
}

void LayerBlockIndex::overlapping(std::int64_t w0, std::int64_t w1, std::vector<std::size_t>& out) const {
  out.clear();
  // Spans before `from` all stop at or before w0; spans from `to` on start at or after w1.
  const auto from =
      static_cast<std::size_t>(std::upper_bound(stop_upto_.begin(), stop_upto_.end(), w0) - stop_upto_.begin());
  const auto to = static_cast<std::size_t>(
      std::lower_bound(by_first_.begin(), by_first_.end(), w1,
                       [](const Span& span, std::int64_t frame) { return span.first < frame; }) -
      by_first_.begin());
  for (std::size_t k = from; k < to; ++k) {
    // The maximum can let ended spans through: with [0, 100), [10, 20) and [30, 40), a block from
    // 50 to 60 gets three candidates and keeps the first.
    if (by_first_[k].stop > w0) out.push_back(by_first_[k].layer);
  }
  // Back to the layers' own order, since sums of doubles can depend on the order of adding.
  std::sort(out.begin(), out.end());
}

// Built on first use and again when the number of layers changes. Only that number is compared, so
// code that changes a layer's times in place must reset `block_index`. Null means the index is
// invalid.
const LayerBlockIndex* layer_block_index(PreparedAudio& prepared) {
  if (!prepared.block_index || prepared.block_index->size() != prepared.layers.size()) {
    prepared.block_index = std::make_shared<const LayerBlockIndex>(prepared.layers);
  }
  return prepared.block_index->valid() ? prepared.block_index.get() : nullptr;
}

AudioResult<void> mix_block_layers(PreparedAudio& prepared, std::int64_t first_frame, std::span<double> buffer,
                                   CancelTest cancel) {
  const LayerBlockIndex* index = layer_block_index(prepared);
  if (index == nullptr) {
    for (const PreparedAudioLayer& layer : prepared.layers) {
      auto mixed = mix_prepared_layer(layer, first_frame, buffer, *prepared.windows, cancel);
      if (!mixed) return std::unexpected(std::move(mixed.error()));
    }
    return {};
  }
  // Layers outside the block add nothing and read nothing, so visiting only the overlapping
  // ones, in the same order, gives the same sums.
  std::vector<std::size_t> visited;
  index->overlapping(first_frame, first_frame + static_cast<std::int64_t>(buffer.size() / 2), visited);
  for (const std::size_t i : visited) {
    auto mixed = mix_prepared_layer(prepared.layers[i], first_frame, buffer, *prepared.windows, cancel);
    if (!mixed) return std::unexpected(std::move(mixed.error()));
  }
  return {};
}

}  // namespace detail

// Clamping after the sum lets layers cancel out: 0.8 + 0.7 - 0.6 stays 0.9, where clamping in
// between would give 0.4.
std::vector<float> mix_to_f32_clamped(std::vector<double> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t k = 0; k < samples.size(); ++k) out[k] = static_cast<float>(std::clamp(samples[k], -1.0, 1.0));
  return out;
}

AudioResult<std::vector<float>> mix_audio_block(PreparedAudio& prepared, std::int64_t start, std::uint64_t n,
                                                const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(audio_preparation_cancelled_error());
  // Checked before the buffer is allocated, and it also bounds `n` for the signed conversion
  // below.
  if (n > kMaxMixFrames)
    return std::unexpected(playback_contract::runtime_error("PCM request exceeds one-second block"));
  std::vector<double> buffer(2 * n, 0.0);
  if (start < 0) return std::unexpected(failed_runtime_error("number too large to fit in target type"));
  // mix_prepared_layer adds the block length to the start without a check of its own, so the sum
  // must be known to fit here.
  if (!checked::add(start, static_cast<std::int64_t>(n))) return std::unexpected(pcm_frame_overflow_error());
  const CancelFlag flag{&cancel};
  if (auto mixed = detail::mix_block_layers(prepared, start, buffer, CancelTest(flag)); !mixed)
    return std::unexpected(std::move(mixed.error()));
  return mix_to_f32_clamped(std::move(buffer));
}

}  // namespace velmor::runtime
