#pragma once
// Where the preview's decoders are needed next: a layer's source position in ticks, the next cut
// on a source after a shown layer, and the prerolls to request after a seek or a start of play.
// Only the plan is read; slots are claimed through the worker's own callable.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_runtime/layer_sources.hpp>

namespace velmor::runtime {

using playback_contract::PlaybackPlan;

inline constexpr std::int64_t kPrerollHorizonTicks = 20'000'000;  // 2 s

// What planning reads of a video source: whether it has a decoder thread, and the layers its two
// preroll slots hold.
struct VideoSourceView {
  bool decoder_absent = false;
  std::array<std::optional<std::string>, 2> slot_layers;
};

// The canvas worker's planning fields, borrowed for one call.
struct DecodePlanningView {
  const LayerSourceKeys& layer_sources;
  const std::map<SourceKey, VideoSourceView>& video_sources;
  const std::set<std::string, std::less<>>& frame_layer_sources;  // layers serving the frame on screen
  std::function<bool(std::int64_t frame_index)> is_cached_frame;
  // Claims a preroll slot of the source for (layer id, ticks); its failure is the worker's.
  std::function<Sampled<void>(const SourceKey&, const std::string& layer_id, std::int64_t ticks)> claim_preroll_slot;
};

// The layer's source time at `time` in ticks, rounded half away from zero, at least 0.
[[nodiscard]] Sampled<std::int64_t> layer_source_ticks_at(const VideoLayer& layer, Time time);

struct NextCut {
  std::string layer_id;
  std::int64_t ticks = 0;  // the layer's source start, truncated, at least 0
  friend bool operator==(const NextCut&, const NextCut&) = default;
};

// The first later layer on `key` that does not continue `layer` seamlessly (a gap on the timeline
// or a jump in the source); none when every later one continues the chain or there is none.
[[nodiscard]] Sampled<std::optional<NextCut>> layer_tick_window(const VisualLayers& layers, const LayerSourceKeys& keys,
                                                                const SourceKey& key, const VideoLayer& layer);

// For every video source the frame on screen does not use, the earliest layer starting on it in
// (time, time + 2 s] on a frame not yet cached gets a preroll slot. Slot refusals are skipped.
[[nodiscard]] Sampled<void> plan_decode_requests(const PlaybackPlan& plan, Time time, const DecodePlanningView& worker);

}  // namespace velmor::runtime
