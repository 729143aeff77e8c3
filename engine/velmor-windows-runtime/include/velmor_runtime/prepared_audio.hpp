#pragma once
// A plan's audio layers turned into sources a mixer reads sample-exactly at 48 kHz, and the mixes
// over them: one layer into a caller's buffer (the step every mixer shares) and the export's
// blocks.
//
// - Within one preparation each (media, track selection) is assessed and opened once (index 0 is
//   the default track), each pitch-preserving source interval is decoded once, and pitch-preserving
//   layers share a budget of 67,108,864 samples: past it a layer whose speed suits a pitch stream
//   goes to disk, any other fails.
// - A prepared layer's sources are shared and immutable (a pitch stream guards itself); the
//   window cache holds the windows decoded while preparing and belongs to the owner, one mixer
//   thread at a time, unless a shelf shares it between preparations.
// - Cancellation: a flag read without a lock before each layer, between assessment waits of at
//   most 10 ms, at each window read and at each 4,096 frames of a stretch's input. Without a flag
//   nothing is read at those points.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_media/track_selection.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_runtime/audio_layer_rules.hpp>
#include <velmor_runtime/pcm_source.hpp>
#include <velmor_runtime/pitch_disk_cache.hpp>

namespace velmor::runtime {

inline constexpr std::uint64_t kPitchBudgetSamples = 67'108'864;        // 256 MiB of floats
inline constexpr std::uint64_t kPitchStreamWorkingSet = 6'291'456;      // charged per disk stream
inline constexpr std::uint64_t kPitchStreamBudgetCeiling = 60'817'408;  // no stream opens past it
inline constexpr std::uint64_t kMaxMixFrames = 48'000;

// Timeline seconds; a layer that only touches it is left out.
struct PreparationWindow {
  double start = 0.0;
  double end = 0.0;
};

// A layer's stretched audio held whole in memory, frame 0 at the layer's timeline start.
using RenderedAudio = PcmBlock;
using PreparedAudioSource = std::variant<RenderedAudio, std::shared_ptr<PcmSource>, std::shared_ptr<PitchDiskCache>>;

struct PreparedAudioLayer {
  playback_contract::AudioLayer layer;
  PreparedAudioSource source;
  std::vector<AudioAutomationCurve> automation;
  bool pitch_preserving = false;  // "preserve" with a speed neither 0 nor 1
};

namespace detail {
// The layers' 48 kHz frame spans, so that a block visits only the layers it overlaps: a long
// sequence's block costs log n plus its overlaps, not n. Invalid when a span does not compute;
// the mixers then visit every layer and meet that error where they always did.
class LayerBlockIndex {
 public:
  explicit LayerBlockIndex(const std::vector<PreparedAudioLayer>& layers);
  [[nodiscard]] bool valid() const noexcept { return valid_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // The indices, ascending, of the layers with frames in [w0, w1).
  void overlapping(std::int64_t w0, std::int64_t w1, std::vector<std::size_t>& out) const;

 private:
  struct Span {
    std::int64_t first;
    std::int64_t stop;
    std::size_t layer;
  };
  std::vector<Span> by_first_;           // sorted by first frame
  std::vector<std::int64_t> stop_upto_;  // the largest stop of by_first_[0..i]
  std::size_t size_ = 0;
  bool valid_ = true;
};
}  // namespace detail

struct PreparedAudio {
  std::vector<PreparedAudioLayer> layers;
  std::shared_ptr<PcmWindowCache> windows = std::make_shared<PcmWindowCache>();
  std::uint64_t budget_used = 0;  // samples charged to pitch-preserving layers
  // Built by the first mix over these layers (rebuilt when their number changes).
  std::shared_ptr<const detail::LayerBlockIndex> block_index;
};

namespace detail {
// `prepared`'s index, built on first use; null when it is not valid.
[[nodiscard]] const LayerBlockIndex* layer_block_index(PreparedAudio& prepared);
// Closes the readers the layers' PCM sources keep between windows, once no further window follows:
// a shelved source holds no file or Media Foundation open between edits.
void release_pcm_readers(const PreparedAudio& prepared);
// Mixes every layer of `prepared` with frames in the block into `buffer`, in plan order.
[[nodiscard]] AudioResult<void> mix_block_layers(PreparedAudio& prepared, std::int64_t first_frame,
                                                 std::span<double> buffer, CancelTest cancel);
}  // namespace detail

// What one preparation leaves to the next of the same owner: its PCM sources and the window cache
// they decoded into, so that an edit mixing the same media again reads the windows it already
// has instead of decoding them again. A source is taken over only for the same (media, track
// selection) and track, while the registry still answers with the very assessment it was opened
// with (the same version of the file). Thread-safe; the cache is shared, under its own lock, by
// every preparation that took it.
class PcmSourceShelf {
 public:
  [[nodiscard]] const std::shared_ptr<PcmWindowCache>& windows() const noexcept { return windows_; }
  // The shelved source, or null.
  [[nodiscard]] std::shared_ptr<PcmSource> take(const media::ResolvedAudioKey& key,
                                                const media::AssessedMedia* assessment,
                                                const windows_media_foundation::NativeTrack& track) const;
  // A source key no source of the cache has had.
  [[nodiscard]] std::uint64_t next_key();
  // The sources of the last preparation replace those shelved.
  void keep(std::map<media::ResolvedAudioKey, std::shared_ptr<PcmSource>> sources);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PcmWindowCache> windows_ = std::make_shared<PcmWindowCache>();
  std::map<media::ResolvedAudioKey, std::shared_ptr<PcmSource>> sources_;
  std::uint64_t next_key_ = 0;
};

struct PreparationOptions {
  TimeStretchFactory stretch;                       // empty: `create_time_stretch_engine`, on both stretch paths
  std::shared_ptr<PcmSourceShelf> shelf = nullptr;  // null: every preparation opens and decodes anew
};

// Every audible layer of the plan (within the window, when one is given), in plan order. A null
// flag is the uncancellable form.
[[nodiscard]] AudioResult<PreparedAudio> prepare_audio(const playback_contract::PlaybackPlan& plan,
                                                       const media::AssessmentRegistryRef& registry,
                                                       std::optional<PreparationWindow> window,
                                                       std::shared_ptr<const std::atomic<bool>> cancel,
                                                       const PreparationOptions& options = {});

namespace detail {
[[nodiscard]] AudioResult<void> mix_prepared_layer(const PreparedAudioLayer& layer, std::int64_t first_frame,
                                                   std::span<double> buffer, PcmWindowCache& windows,
                                                   CancelTest cancel);
}  // namespace detail

// Adds one layer into `buffer` (2 × n interleaved doubles for timeline frames [W0, W0 + n), the
// caller having checked W0 + n): exact source positions, linear interpolation, the layer's gain
// and pan. On failure the buffer holds a partial sum.
template <CancelCondition C>
[[nodiscard]] AudioResult<void> mix_prepared_layer(const PreparedAudioLayer& layer, std::int64_t first_frame,
                                                   std::span<double> buffer, PcmWindowCache& windows, const C& cancel) {
  return detail::mix_prepared_layer(layer, first_frame, buffer, windows, CancelTest(cancel));
}

// Each value clamped to [−1, 1] (NaN stays NaN) as a float.
[[nodiscard]] std::vector<float> mix_to_f32_clamped(std::vector<double> samples);

// The export's block of n ≤ 48,000 frames from `start`: every layer added, then clamped once.
[[nodiscard]] AudioResult<std::vector<float>> mix_audio_block(PreparedAudio& prepared, std::int64_t start,
                                                              std::uint64_t n, const std::atomic<bool>& cancel);

}  // namespace velmor::runtime
