// The shipped preview audio: tracks resolved through the session's assessments, the plan's mix
// prepared as WAV files, AC-3 tracks decoded by FFmpeg, and the platform's clip players.

#include <limits>

#include <velmor_media/track_selection.hpp>
#include <velmor_runtime/ac3_preview_audio.hpp>
#include <velmor_runtime/canvas_source.hpp>
#include <velmor_windows_media_foundation/clip_player.hpp>

namespace velmor::runtime {

namespace wmf = windows_media_foundation;

namespace {

constexpr std::int64_t kWholeClip = std::numeric_limits<std::int64_t>::max();

// Only a failed event or a failed call carries a result code. Other kinds keep code 0, so the
// message is what tells them apart.
PlayerError player_error(const wmf::PlayerError& error) {
  std::uint32_t code = 0;
  if (error.kind == wmf::PlayerError::Kind::EventFailed) code = com::hresult_bits(error.event);
  if (error.kind == wmf::PlayerError::Kind::CallFailed) code = com::hresult_bits(error.error.code);
  return PlayerError{error.message(), code};
}

// The two overloads turn the platform's results into the player interface's own, one for calls
// that give nothing back and one for those that give a position.
std::expected<void, PlayerError> answer(const std::expected<void, wmf::PlayerError>& result) {
  if (!result) return std::unexpected(player_error(result.error()));
  return {};
}

std::expected<std::int64_t, PlayerError> answer(const std::expected<std::int64_t, wmf::PlayerError>& result) {
  if (!result) return std::unexpected(player_error(result.error()));
  return *result;
}

// A player with the guard it was made under. The audio road starts Media Foundation itself, as
// each video decoder thread does, so that a plan without video plays as well; the guard outlives
// the player's own objects.
class NativePlayer final : public MediaPlayer {
 public:
  NativePlayer(wmf::MediaFoundationRuntime runtime, wmf::MediaPlayer player)
      : runtime_(std::move(runtime)), player_(std::move(player)) {}
  std::expected<std::int64_t, PlayerError> position() override { return answer(wmf::player_position(player_)); }
  std::expected<void, PlayerError> pause() override { return answer(wmf::pause_player(player_)); }
  // Loads with stream 0, whichever stream load_player chose when it made this player.
  std::expected<void, PlayerError> load(const std::filesystem::path& path) override {
    return answer(wmf::load_player_clip(player_, path.native(), 0, kWholeClip, {0U, std::nullopt}));
  }
  std::expected<void, PlayerError> set_volume(float volume) override {
    return answer(wmf::set_player_volume(player_, volume));
  }
  std::expected<void, PlayerError> seek(std::int64_t position) override {
    return answer(wmf::seek_player(player_, position));
  }
  std::expected<void, PlayerError> set_rate(float rate) override { return answer(wmf::set_player_rate(player_, rate)); }
  std::expected<void, PlayerError> play() override { return answer(wmf::play_player(player_)); }

 private:
  wmf::MediaFoundationRuntime runtime_;  // first: released last
  wmf::MediaPlayer player_;
};

class NativePreviewAudio final : public PreviewAudio {
 public:
  // The clock is picked from the options_ member, because the parameter has already been moved
  // from. This relies on options_ being declared before clock_. Null options, or options without a
  // clock, give the steady clock.
  NativePreviewAudio(media::AssessmentRegistryRef registry, std::shared_ptr<const PreviewAudioOptions> options)
      : registry_(std::move(registry)),
        options_(std::move(options)),
        clock_(options_ && options_->clock ? options_->clock : gpu::steady_wait_clock()) {}

  // Resolves the whole plan in one call, then builds the answer layer by layer. A layer whose
  // track was not found is left out of the map and raises no error, so callers must expect missing
  // entries.
  Sampled<ResolvedAudioTracks> resolve_audio_tracks(const PlaybackPlan& plan) override {
    auto resolved = media::resolve_audio_track_selection(plan, registry_, never_interrupted());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    ResolvedAudioTracks tracks;
    for (const auto& layer : plan.audio_layers) {
      const auto found = resolved->find(media::resolved_audio_key(layer.media_id, layer.track_selection));
      if (found == resolved->end()) continue;
      // The lookup uses the resolved key, but the result is stored under the media id and the
      // normalised selection. Layers that agree on both share one entry.
      tracks[{layer.media_id, normalised_selection(layer.track_selection)}] = ResolvedAudioTrack{
          found->second.path.string(), static_cast<std::int32_t>(found->second.track_id), found->second.use_ffmpeg};
    }
    return tracks;
  }

  // The plan's mix comes back either as one finished file or as a series of windows. In both cases
  // the shared mix is returned beside the path, since the path is mere text and does not keep the
  // temporary file from being deleted.
  Sampled<PreparedAudioFile> prepare_preview_audio(const PlaybackPlan& plan, Time position) override {
    auto prepared = runtime::prepare_preview_audio(plan, registry_, position, nullptr, options_, shelf_);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto mix = std::make_shared<const PreparedPreviewAudio>(std::move(*prepared));
    if (const auto* file = std::get_if<PreparedFile>(&*mix))
      return PreparedAudioFile{file->file->path().string(), file->frames, mix, nullptr};
    const auto& initial = *std::get<MixedWindows>(*mix).handle->initial_window();
    // For windows, the path and the length describe the initial window alone: one from frame
    // 48,000 to 96,000 reports 48,000 frames, not the length of the plan.
    return PreparedAudioFile{initial.path().string(), initial.end_frame - initial.start_frame, mix, nullptr};
  }

  // Prepares the plan's AC-3 audio and hands back the path of its window file. The frame count is
  // left empty, and the preparation itself goes in the last field, so whoever holds the result
  // keeps it alive.
  Sampled<PreparedAudioFile> schedule_backend_assessment(const PlaybackPlan& plan) override {
    auto prepared = prepare_ac3_preview_audio(plan, registry_, never_interrupted());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    std::shared_ptr<Ac3Preparation> software = std::move(*prepared);
    return PreparedAudioFile{software->window_file->path().string(), std::nullopt, nullptr, software};
  }

  // Starts Media Foundation, creates a player, loads the clip and only then wraps both in a
  // NativePlayer. A failure at any step returns early and releases what was made so far.
  std::expected<std::unique_ptr<MediaPlayer>, PlayerError> load_player(const std::string& path,
                                                                       std::int32_t stream) override {
    // Declared first, so that a player that fails to load is released before it.
    auto runtime = wmf::start_media_foundation();
    // This error is reported with code 0; only its message is passed on.
    if (!runtime) return std::unexpected(PlayerError{runtime.error().message(), 0});
    auto player = wmf::create_media_player();
    if (!player) return std::unexpected(player_error(player.error()));
    // A negative stream means no particular choice and falls back to the first: -1 becomes 0,
    // while 2 stays 2.
    const auto selected = static_cast<std::uint32_t>(stream < 0 ? 0 : stream);
    if (auto loaded = wmf::load_player_clip(*player, path, 0, kWholeClip, {selected, std::nullopt}); !loaded)
      return std::unexpected(player_error(loaded.error()));
    return std::make_unique<NativePlayer>(std::move(*runtime), std::move(*player));
  }

  // Brings the given players in line with the time and rate. No source is opened here. The clock
  // is lent for the call and stays owned by this object.
  Sampled<void> open_mixed_preview_source(std::vector<AudioPlayerEntry>& players, Time time, float rate, bool force,
                                          bool check_drift) override {
    return sync_preview_audio(players, time, rate, force, check_drift, clock_.get());
  }

 private:
  // Resolving tracks and preparing AC-3 audio take a cancel test; this one always answers no, so
  // neither can be interrupted from here.
  static media::InterruptionCheck never_interrupted() {
    return [] { return false; };
  }

  media::AssessmentRegistryRef registry_;
  // Shared and read-only, and handed on to each mix that is prepared; may be null.
  std::shared_ptr<const PreviewAudioOptions> options_;
  // Each edit's mix reads the windows the last one decoded.
  std::shared_ptr<PcmSourceShelf> shelf_ = std::make_shared<PcmSourceShelf>();
  std::shared_ptr<gpu::WaitClock> clock_;
};

}  // namespace

std::shared_ptr<PreviewAudio> native_preview_audio(media::AssessmentRegistryRef registry,
                                                   std::shared_ptr<const PreviewAudioOptions> options) {
  return std::make_shared<NativePreviewAudio>(std::move(registry), std::move(options));
}

}  // namespace velmor::runtime
