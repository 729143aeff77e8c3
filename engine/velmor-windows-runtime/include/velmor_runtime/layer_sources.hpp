#pragma once
// Which decoded source serves each visual layer, whether a layer is on screen at a time, and which
// picture of an image sequence it shows. Exact rational times throughout.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_playback_contract/media_reference.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_playback_contract/video_layer.hpp>
#include <velmor_playback_contract/wire_selection.hpp>
#include <velmor_runtime/sampling_time.hpp>

namespace velmor::runtime {

using playback_contract::AudioLayers;
using playback_contract::MediaReference;
using playback_contract::VideoLayer;
using playback_contract::VisualLayers;
using playback_contract::WireSelection;

// One decoded source. Total order: media id bytes (a prefix first), selection kind (default < id
// < index), selection value, instance. Keys store a selection by index 0 as default.
struct SourceKey {
  std::string media_id;  // "generated:<layer id>" for text and shape layers
  WireSelection track_selection;
  std::uint64_t instance = 0;  // the decoder lane among the lanes of (media, selection)

  friend bool operator==(const SourceKey&, const SourceKey&) = default;
  friend std::strong_ordering operator<=>(const SourceKey& a, const SourceKey& b) noexcept {
    if (const auto order = a.media_id.compare(b.media_id); order != 0) return order <=> 0;
    if (const auto order = a.track_selection <=> b.track_selection; order != 0) return order;
    return a.instance <=> b.instance;
  }
};

// The selection as keys store it: index 0 is the default selection.
[[nodiscard]] WireSelection normalised_selection(const WireSelection& selection);

using LayerSourceKeys = std::map<std::string, SourceKey, std::less<>>;

inline constexpr std::size_t kMaxVideoDecoders = 16;

// Lanes per (media, selection) in timeline order: a layer with the same ranges as a lane's layer
// shares it, else the first lane that ended by its start takes it, else a new lane. More than 16
// lanes in all: "Simultaneous video decoder budget exceeded". Canvas layers get no key; text and
// shape layers get generated keys that need no decoder.
[[nodiscard]] Sampled<LayerSourceKeys> limit_video_decoders(const VisualLayers& layers);

// The first media entry whose id equals the layer's media id, byte for byte.
[[nodiscard]] const MediaReference* find_layer_entry(std::span<const MediaReference> media, const VideoLayer& layer);
[[nodiscard]] bool find_group_id(std::span<const std::string> ids, std::string_view id);

// Whether `time` lies in the layer's half-open timeline range (an end that overflows: never).
[[nodiscard]] bool layer_active_at(const VideoLayer& layer, Time time);

// The picture of an image sequence that the layer shows at timeline `time`; the count-th position
// exactly is the last picture.
[[nodiscard]] Sampled<std::uint64_t> image_sequence_index_at(const VideoLayer& layer, Time time, Time frame_duration,
                                                             std::uint64_t image_count);

// "Audio time overflow".
[[nodiscard]] RuntimeError audio_time_overflow_error();

// The contract's exact-time failure as a runtime error: its text, code failed, retryable.
[[nodiscard]] RuntimeError contract_time_error(const playback_contract::PlaybackContractError& error);

}  // namespace velmor::runtime
