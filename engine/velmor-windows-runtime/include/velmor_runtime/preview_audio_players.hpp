#pragma once
// The preview audio players of a session and `sync_preview_audio`, which keeps them in step with
// the playhead: each player finds the layer under the playhead and either goes on unchanged or is
// (re)loaded, repositioned and started; a player without a layer there is paused.
//
// - Positions are signed counts of 100 ns; frames are stereo frames at 48 kHz. The source
//   position of a layer at playhead t is (t − timeline start) + source start: media time for a
//   `MediaFile` player, plan time for the others (their one layer spans the plan from 0).
// - The player list and its `MediaPlayer`s belong to the canvas worker thread. A mixed source
//   shares its `MixedAudioWindows` with the rendering thread, a software source its completion
//   state with the AC-3 thread; no lock is held while a player is called.
// - The call that leaves every player unchanged allocates nothing and calls no player operation
//   but the position read of a drift check.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <velmor_gpu/device.hpp>
#include <velmor_playback_contract/playback_plan.hpp>
#include <velmor_runtime/preview_audio.hpp>

namespace velmor::runtime {

struct Ac3Preparation;

inline constexpr std::int64_t kPlayerLeadTicks = 20'000'000;        // 2 s
inline constexpr std::int64_t kPlayerDriftLimitTicks = 1'000'000;   // 100 ms
inline constexpr std::chrono::milliseconds kDriftCheckPeriod{500};  // between the periodic checks

// A player's failure: its text and Media Foundation code.
struct PlayerError {
  std::string message;
  std::uint32_t hresult = 0;
};

// One platform clip player. Loads take a whole file with only audio stream 0 selected.
class MediaPlayer {
 public:
  virtual ~MediaPlayer() = default;
  [[nodiscard]] virtual std::expected<std::int64_t, PlayerError> position() = 0;
  [[nodiscard]] virtual std::expected<void, PlayerError> pause() = 0;
  [[nodiscard]] virtual std::expected<void, PlayerError> load(const std::filesystem::path& path) = 0;
  // Within 0..1.
  [[nodiscard]] virtual std::expected<void, PlayerError> set_volume(float volume) = 0;
  [[nodiscard]] virtual std::expected<void, PlayerError> seek(std::int64_t position) = 0;
  [[nodiscard]] virtual std::expected<void, PlayerError> set_rate(float rate) = 0;
  [[nodiscard]] virtual std::expected<void, PlayerError> play() = 0;
};

// What a player plays: its layers' media file itself, a prepared WAV of the whole plan, the plan's
// mix window by window, or an AC-3 track decoded by FFmpeg.
struct MediaFile {};
struct SoftwareAudio {
  std::shared_ptr<Ac3Preparation> source;
};
using PreviewAudioSource = std::variant<MediaFile, PreparedFile, MixedWindows, SoftwareAudio>;

struct PreviewAudioPlayer {
  PreviewAudioSource source;  // declared first: released after the player that reads its files
  bool playing = false;
  std::uint64_t layer_index = 0;  // meaningful while playing
  std::unique_ptr<MediaPlayer> player;
  // In timeline order, not overlapping.
  std::vector<playback_contract::AudioLayer> layers;
  // The file of the clip the player holds; none for a `MediaFile` player.
  std::optional<std::filesystem::path> loaded_path;
  // The source position that time zero of the loaded file stands for.
  std::int64_t base = 0;
  std::uint64_t prepared_length_ticks = 0;  // a prepared file's length, 0 when unknown
};

// Visits the players in order; the first failure ends the call (the players after it are not
// visited). A rate that is not above 0 pauses every player. `force` repositions (and reloads
// where the file changed) and starts every player with a layer under the playhead, seeking to the
// playhead itself; otherwise the seek adds the time spent in the call × rate, read on `clock`
// (null: the steady clock). `check_drift` reloads a playing player more than 100 ms away from
// where it should be.
[[nodiscard]] Sampled<void> sync_preview_audio(std::vector<PreviewAudioPlayer>& players, Time time, float rate,
                                               bool force, bool check_drift, const gpu::WaitClock* clock = nullptr);

}  // namespace velmor::runtime
