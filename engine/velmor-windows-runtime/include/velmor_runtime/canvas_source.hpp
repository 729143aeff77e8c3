#pragma once
// What the canvas session asks of the media side: the sources of an installed plan (decoder
// threads, still pictures, generated content), decode requests for one frame, source preparation
// into layer pictures, the continuation after a composed frame and the decoders' playback target;
// and of the preview audio: the players of a plan and their alignment with the clock.
//
// The session owns one `CanvasSource` and one `PreviewAudio` for its whole life and calls them
// only on its canvas thread. A `SourceSet` belongs to one installation: dropping it ends its
// decoder threads. Waiting is the session's: a source hands back `FrameDecodes` and the session
// polls them in 2 ms steps through the `DecodeWaiter` it passes in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <velmor_media/backend_assessment.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_runtime/layer_sources.hpp>
#include <velmor_runtime/preview_audio.hpp>
#include <velmor_runtime/preview_audio_players.hpp>
#include <velmor_runtime/scene.hpp>

namespace velmor::runtime {

// How a decoder serves a request: `seek` is an exact read; `exact_read_ahead` (skimming) also
// decodes ahead into the recent frames while the decoder is idle; `playback` reads at preview size.
enum class DecodeMode : std::uint8_t { seek = 0, exact_read_ahead = 1, playback = 2 };

// Decode requests of one frame, answered by decoder threads. `poll` never blocks: true once every
// request has its reply, an error when a reply channel closed or a decoder failed.
class FrameDecodes {
 public:
  virtual ~FrameDecodes() = default;
  [[nodiscard]] virtual Sampled<bool> poll() = 0;
  // The waiting session's wake-up; a decoder thread calls `notify` after each reply, holding no
  // lock of its own.
  void set_notify(std::function<void()> notify) {
    std::lock_guard lock(notify_mutex_);
    notify_ = std::move(notify);
  }

 protected:
  void notify() const {
    std::lock_guard lock(notify_mutex_);
    if (notify_) notify_();
  }

 private:
  mutable std::mutex notify_mutex_;
  std::function<void()> notify_;
};

// The session's wait for decode replies: 2 ms steps on its clock, ending after 30 s (or at close
// or cancel) with the session's error.
class DecodeWaiter {
 public:
  virtual ~DecodeWaiter() = default;
  [[nodiscard]] virtual Sampled<void> await(FrameDecodes& decodes) const = 0;
};

// Where the decoders should be while playing.
struct DecoderTarget {
  Time anchor_time;
  std::chrono::steady_clock::time_point anchor_instant;
  float rate = 0.0F;
  std::int64_t frame_index = 0;
};

// The decoders' answer to a skim target: none when no decodable layer holds it, behind while any
// decoder has not reached its target yet.
enum class DecodeTargetVerdict : std::uint8_t { none, reached, behind };

// The sources of one installed plan; the source implementation's own type.
// A set opened from an installed one may share what it carried over with it; until `commit` makes
// it the installed set, dropping it leaves the installed set as it was.
class SourceSet {
 public:
  virtual ~SourceSet() = default;
  // The set became the installed plan's: what it carried over is its own from now on.
  virtual void commit() {}
};

class CanvasSource {
 public:
  virtual ~CanvasSource() = default;

  // Every source the slot table names, built anew: video sources with their decoders, each with
  // its first frame decoded (awaited through `waiter`) and its preroll claimed; still images
  // uploaded; empty generated-content slots.
  [[nodiscard]] virtual Sampled<std::unique_ptr<SourceSet>> open_sources(const PlaybackPlan& plan,
                                                                         const LayerSourceKeys& slots, Canvas& canvas,
                                                                         const DecodeWaiter& waiter) = 0;
  // The same, carrying over from `installed` (the sources of the installed plan) every source whose
  // key and medium are unchanged, with its decoders and picture, instead of building it anew.
  [[nodiscard]] virtual Sampled<std::unique_ptr<SourceSet>> open_sources_from(const PlaybackPlan& plan,
                                                                              const LayerSourceKeys& slots,
                                                                              Canvas& canvas,
                                                                              const DecodeWaiter& waiter,
                                                                              SourceSet& installed) {
    (void)installed;
    return open_sources(plan, slots, canvas, waiter);
  }
  // The sources of a renderer's plan, which shows only the times it is asked for: each source is
  // opened when a time first shows it, and nothing is decoded or prerolled ahead. By default they
  // are opened as `open_sources` opens them.
  [[nodiscard]] virtual Sampled<std::unique_ptr<SourceSet>> open_sources_when_shown(const PlaybackPlan& plan,
                                                                                    const LayerSourceKeys& slots,
                                                                                    Canvas& canvas,
                                                                                    const DecodeWaiter& waiter) {
    return open_sources(plan, slots, canvas, waiter);
  }
  // One decode request per video source the layers need at `time`; none when nothing decodes.
  [[nodiscard]] virtual Sampled<std::unique_ptr<FrameDecodes>> request_frame_decodes(SourceSet& sources,
                                                                                     const PlaybackPlan& plan,
                                                                                     Time time, DecodeMode mode) = 0;
  // The prepared layer inputs at `time`, from `decodes` (already answered) when given, else from
  // requests the call makes and awaits itself.
  [[nodiscard]] virtual Sampled<std::vector<PreparedLayerSource>> prepare_layer_sources(
      SourceSet& sources, const PlaybackPlan& plan, Time time, FrameDecodes* decodes, Canvas& canvas, DecodeMode mode,
      const DecodeWaiter& waiter) = 0;
  // Requests the first frame after the composed run around `time`'s frame.
  [[nodiscard]] virtual Sampled<void> plan_prepared_continuation(SourceSet& sources, const PlaybackPlan& plan,
                                                                 Time time,
                                                                 const std::set<std::int64_t>& composed_frames) = 0;
  [[nodiscard]] virtual Sampled<void> publish_decoder_target(SourceSet& sources, const DecoderTarget& target) = 0;
  // Skimming: points the decode target of every decodable layer's decoder at the layer's source
  // time for `target` (cleared for a layer that does not hold it, and for all without a target)
  // and answers their verdict. Sources without decoders answer none.
  [[nodiscard]] virtual DecodeTargetVerdict retarget_skim_decoders(SourceSet& sources, const PlaybackPlan& plan,
                                                                   std::optional<Time> target) {
    (void)sources, (void)plan, (void)target;
    return DecodeTargetVerdict::none;
  }
};

// ---- preview audio ----------------------------------------------------------------------------

// The session's player list entries.
using AudioPlayerEntry = PreviewAudioPlayer;

// A resolved audio track of (media id, selection).
struct ResolvedAudioTrack {
  std::string path;
  std::int32_t stream_index = 0;
  bool prepared_audio = false;  // the assessment says: play it from prepared audio
};
using ResolvedAudioTracks = std::map<std::pair<std::string, WireSelection>, ResolvedAudioTrack>;

// A file of prepared (mixed or decoded) audio, and what owns it.
struct PreparedAudioFile {
  std::string path;
  std::optional<std::uint64_t> frames_48k;
  std::shared_ptr<const PreparedPreviewAudio> mix;
  std::shared_ptr<Ac3Preparation> software;
};

inline constexpr std::uint32_t kTopologyCodecNotFound = 0xC00D5212;  // MF_E_TOPO_CODEC_NOT_FOUND

class PreviewAudio {
 public:
  virtual ~PreviewAudio() = default;
  // False: plans get no players (nothing is heard).
  [[nodiscard]] virtual bool plays() const { return true; }
  [[nodiscard]] virtual Sampled<ResolvedAudioTracks> resolve_audio_tracks(const PlaybackPlan& plan) = 0;
  [[nodiscard]] virtual Sampled<PreparedAudioFile> prepare_preview_audio(const PlaybackPlan& plan, Time position) = 0;
  [[nodiscard]] virtual Sampled<PreparedAudioFile> schedule_backend_assessment(const PlaybackPlan& plan) = 0;
  // A player with `path`'s whole file loaded (stream -1: the default one).
  [[nodiscard]] virtual std::expected<std::unique_ptr<MediaPlayer>, PlayerError> load_player(const std::string& path,
                                                                                             std::int32_t stream) = 0;
  // Positions, starts or pauses every player for `time` at `rate` (`sync_preview_audio`).
  [[nodiscard]] virtual Sampled<void> open_mixed_preview_source(std::vector<AudioPlayerEntry>& players, Time time,
                                                                float rate, bool force, bool resync) = 0;

  // Audible scrub while skimming: whether it sounds, moving it (nothing unless audible),
  // stopping its output, and forgetting its mixed audio when the plan changes. None of them fails.
  virtual void set_scrub_audible(bool audible) { (void)audible; }
  virtual void scrub_to_position(Time time, const PlaybackPlan* plan) { (void)time, (void)plan; }
  virtual void stop_scrub() {}
  virtual void reset_scrub() {}
};

// A preview audio that makes no players, so a plan's audio is not heard; every alignment succeeds.
[[nodiscard]] std::shared_ptr<PreviewAudio> unavailable_preview_audio();

// The platform's clip players over prepared audio and the session's assessments, kept in step with
// the playhead by `sync_preview_audio` on the options' clock.
[[nodiscard]] std::shared_ptr<PreviewAudio> native_preview_audio(
    media::AssessmentRegistryRef registry, std::shared_ptr<const PreviewAudioOptions> options = nullptr);

}  // namespace velmor::runtime
