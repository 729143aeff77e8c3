/*
 * Works out where in its source a video decoder should stand before the picture is needed.
 * layer_source_ticks_at turns a timeline time into source ticks, layer_tick_window finds the next
 * place where a source has to jump, and plan_decode_requests claims preroll slots for layers that
 * start soon on sources the current frame does not use. The first two only calculate; the last
 * acts through the tables and callbacks of its view. Resulting ticks are clamped to zero or more,
 * and times that cannot be represented come back as errors.
 */
#include <velmor_runtime/decode_planning.hpp>

#include <algorithm>

#include <velmor_playback_contract/contract_error.hpp>

namespace velmor::runtime {
namespace {

using checked::u128;
using playback_contract::runtime_error;

Time source_start(const VideoLayer& layer) { return layer.sample_start.value_or(layer.source_range.start); }

Sampled<SamplingTime> source_end(const VideoLayer& layer) {
  if (layer.source_end) return sampling_time_from_time(*layer.source_end);
  return range_end_sampling_time(layer.source_range);
}

Sampled<Time> timeline_end(const VideoLayer& layer) {
  auto end = playback_contract::time_range_end(layer.timeline_range);
  if (!end) return std::unexpected(contract_time_error(end.error()));
  return *end;
}

bool has_key(const LayerSourceKeys& keys, const VideoLayer& layer, const SourceKey& key) {
  const auto found = keys.find(layer.id);
  return found != keys.end() && found->second == key;
}

// The next layer from `cursor` on the same source that does not start before `end`.
const VideoLayer* next_same_source_layer(VisualLayers::const_iterator& cursor, VisualLayers::const_iterator last,
                                         const LayerSourceKeys& keys, const SourceKey& key, const VideoLayer& shown,
                                         Time end) {
  // Leaves the cursor just past the layer it returns, so the caller's loop carries on from there
  // and meets no layer twice.
  for (; cursor != last; ++cursor) {
    const VideoLayer& candidate = *cursor;
    if (candidate.id == shown.id || !has_key(keys, candidate, key)) continue;
    if (compare_times(candidate.timeline_range.start, end) < 0) continue;
    ++cursor;
    return &candidate;
  }
  return nullptr;
}

// ⌈start ÷ frame duration⌉ when it fits 64 bits.
std::optional<std::int64_t> start_frame_index(Time start, Time frame_duration) {
  // Adding the denominator minus one makes the integer division round up. With a frame duration of
  // 1/30, a start of 1/2 gives (30 + 2 - 1) / 2 = 15, and a start of 51/100 gives (1530 + 100 - 1)
  // / 100 = 16. The 128-bit products are checked against 64 bits only at the end.
  const i128 numerator = static_cast<i128>(frame_duration.denominator) * start.numerator +
                         static_cast<i128>(start.denominator) * frame_duration.numerator - 1;
  const i128 denominator = static_cast<i128>(start.denominator) * frame_duration.numerator;
  if (denominator == 0) return std::nullopt;
  const i128 index = numerator / denominator;
  if (!checked::fits_int64(index)) return std::nullopt;
  return static_cast<std::int64_t>(index);
}

}  // namespace

// The layer's own mapping from timeline to source runs first; its result is scaled to ticks and
// rounded, and a position before the source's beginning becomes 0.
Sampled<std::int64_t> layer_source_ticks_at(const VideoLayer& layer, Time time) {
  auto at = sampling_time_from_time(time);
  if (!at) return std::unexpected(std::move(at.error()));
  auto source =
      map_timeline_to_source(layer.source_range, layer.timeline_range, layer.sample_start, layer.source_end, *at);
  if (!source) return std::unexpected(std::move(source.error()));
  auto ticks = sampling_time_mul(*source, SamplingTime{kTicksPerSecond, 1});
  if (!ticks) return std::unexpected(std::move(ticks.error()));
  auto rounded = sampling_time_round(*ticks);
  if (!rounded) return rounded;
  return std::max<std::int64_t>(0, *rounded);
}

// Follows the source from `layer` onward for as long as the next layer continues it without a
// jump. Say the layer ends at 5 s on both timeline and source: a candidate that covers 5 s to 8 s
// on both is seamless and moves the chain's end to 8 s, and one that then starts at 8 s from
// source second 20 is returned with 20 s in ticks. An empty result means no cut follows.
Sampled<std::optional<NextCut>> layer_tick_window(const VisualLayers& layers, const LayerSourceKeys& keys,
                                                  const SourceKey& key, const VideoLayer& layer) {
  auto end = timeline_end(layer);
  if (!end) return std::unexpected(std::move(end.error()));
  auto chain_end = source_end(layer);
  if (!chain_end) return std::unexpected(std::move(chain_end.error()));

  std::vector<const VideoLayer*> candidates;
  auto cursor = layers.begin();
  while (const VideoLayer* next = next_same_source_layer(cursor, layers.end(), keys, key, layer, *end))
    candidates.push_back(next);
  std::ranges::stable_sort(candidates, [](const VideoLayer* a, const VideoLayer* b) {
    return compare_times(a->timeline_range.start, b->timeline_range.start) < 0;
  });

  for (const VideoLayer* candidate : candidates) {
    const Time start = source_start(*candidate);
    // Unequal covers a gap as well as a candidate that starts before an end which an earlier
    // seamless layer has moved on. Only an exact join goes on to compare source positions.
    bool answer = compare_times(candidate->timeline_range.start, *end) != 0;
    if (!answer) {
      if (start.denominator == 0) return std::unexpected(runtime_error("Invalid sampling time denominator"));
      auto reduced = sampling_time_from_time(start);
      if (!reduced) return std::unexpected(std::move(reduced.error()));
      auto jump = sampling_time_sub(*reduced, *chain_end);
      if (!jump) return std::unexpected(std::move(jump.error()));
      answer = jump->numerator != 0;
    }
    if (answer) {
      auto ticks = time_to_ticks(start);
      if (!ticks) return std::unexpected(std::move(ticks.error()));
      return NextCut{candidate->id, std::max<std::int64_t>(0, *ticks)};
    }
    // Seamless: the chain now ends where this layer ends.
    end = timeline_end(*candidate);
    if (!end) return std::unexpected(std::move(end.error()));
    chain_end = source_end(*candidate);
    if (!chain_end) return std::unexpected(std::move(chain_end.error()));
  }
  return std::optional<NextCut>();
}

Sampled<void> plan_decode_requests(const PlaybackPlan& plan, Time time, const DecodePlanningView& worker) {
  auto now = time_to_ticks(time);
  if (!now) return std::unexpected(std::move(now.error()));
  std::int64_t horizon = 0;
  if (__builtin_add_overflow(*now, kPrerollHorizonTicks, &horizon))
    return std::unexpected(runtime_error("Video preroll horizon overflow"));
  const Time upper{horizon, static_cast<std::uint32_t>(kTicksPerSecond)};
  const Time lower = time;

  std::set<SourceKey> in_use;
  for (const std::string& id : worker.frame_layer_sources) {
    if (const auto found = worker.layer_sources.find(id); found != worker.layer_sources.end())
      in_use.insert(found->second);
  }
  const auto is_preroll_candidate = [&](const VideoLayer& layer, const SourceKey& key) {
    if (layer.is_canvas || !has_key(worker.layer_sources, layer, key)) return false;
    const Time start = layer.timeline_range.start;
    if (!(compare_times(lower, start) < 0 && compare_times(start, upper) <= 0)) return false;
    // The first frame that would show the layer. If its picture is cached already, no decoder has
    // to get ready for it; without an `is_cached_frame` callback no frame counts as cached.
    const auto index = start_frame_index(start, plan.frame_duration);
    return index && !(worker.is_cached_frame && worker.is_cached_frame(*index));
  };

  for (const auto& [key, source] : worker.video_sources) {
    if (in_use.contains(key)) continue;
    const VideoLayer* candidate = nullptr;
    for (const VideoLayer& layer : plan.visual_layers) {
      if (!is_preroll_candidate(layer, key)) continue;
      // Strictly earlier, so among equal starts the first in plan order stays the candidate.
      if (candidate == nullptr || compare_times(layer.timeline_range.start, candidate->timeline_range.start) < 0)
        candidate = &layer;
    }
    // Only the earliest candidate is looked at. When a slot holds it already, the source is left
    // alone, and later layers get their turn in a later call.
    if (candidate == nullptr || source.decoder_absent ||
        std::ranges::find(source.slot_layers, std::optional<std::string>(candidate->id)) != source.slot_layers.end()) {
      continue;
    }
    auto ticks = layer_source_ticks_at(*candidate, candidate->timeline_range.start);
    if (!ticks) return std::unexpected(std::move(ticks.error()));
    // A full or gone decoder only misses this preroll.
    (void)worker.claim_preroll_slot(key, candidate->id, *ticks);
  }
  return {};
}

}  // namespace velmor::runtime
