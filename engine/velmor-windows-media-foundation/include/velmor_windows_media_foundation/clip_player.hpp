#pragma once
// The clip player: one platform media player playing one clip (a file, a source range, the streams
// to play), its asynchronous events turned into blocking operations with 15-second waits.
//
// A `MediaPlayer` belongs to one caller and is used by one thread at a time, which holds its
// `MediaFoundationRuntime`. The platform's threads call the player's callback, which only puts the
// event into a queue of at most 64 without waiting (later ones are dropped); the caller's waits
// take events from it, skipping those not awaited. The waits run on the platform's wait clock
// (`mf::wait_clock()`), so a test drives them with a virtual one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <velmor_media_foundation/media_player.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>

namespace velmor::windows_media_foundation {

inline constexpr std::size_t kPlayerEventCapacity = 64;
inline constexpr std::chrono::seconds kPlayerEventWait{15};

enum class PlayerEventKind : std::uint8_t {
  MediaItemSet = 0,
  MediaItemCleared = 1,
  Play = 2,
  Pause = 3,
  Stop = 4,
  PositionSet = 5,
  RateSet = 6,
  PlaybackEnded = 7,
  Error = 8,
};

struct PlayerEvent {
  PlayerEventKind kind = PlayerEventKind::Error;
  com::HRESULT status = com::S_OK;
};

// The streams that play; every other one is deselected.
struct ClipStreamSelection {
  std::optional<std::uint32_t> first;
  std::optional<std::uint32_t> second;
};

// The bounded queue between the callback (sending end) and the player (receiving end).
class PlayerEventQueue;

class MediaPlayer {
 public:
  MediaPlayer(std::shared_ptr<mf::MediaPlayer> player, std::shared_ptr<PlayerEventQueue> events) noexcept;
  MediaPlayer(MediaPlayer&&) noexcept;
  MediaPlayer& operator=(MediaPlayer&&) noexcept;
  ~MediaPlayer();

  [[nodiscard]] mf::MediaPlayer& platform() const noexcept { return *player_; }
  [[nodiscard]] PlayerEventQueue& events() const noexcept { return *events_; }

 private:
  friend void release_media_player(MediaPlayer& player) noexcept;
  std::shared_ptr<PlayerEventQueue> events_;
  std::shared_ptr<mf::MediaPlayer> player_;
  bool shutdown_pending_ = true;
};

[[nodiscard]] std::expected<MediaPlayer, PlayerError> create_media_player();

// `path` is UTF-8; `end` = the largest 64-bit value plays to the end of the source.
[[nodiscard]] std::expected<void, PlayerError> load_player_clip(MediaPlayer& player, std::string_view path,
                                                                std::int64_t start, std::int64_t end,
                                                                ClipStreamSelection selection);
[[nodiscard]] std::expected<void, PlayerError> play_player(MediaPlayer& player);
// Returns at once for an empty, stopped or paused player.
[[nodiscard]] std::expected<void, PlayerError> pause_player(MediaPlayer& player);
[[nodiscard]] std::expected<void, PlayerError> seek_player(MediaPlayer& player, std::int64_t position);
[[nodiscard]] std::expected<void, PlayerError> set_player_rate(MediaPlayer& player, float rate);
// Within 0..1.
[[nodiscard]] std::expected<void, PlayerError> set_player_volume(MediaPlayer& player, float volume);
[[nodiscard]] std::expected<std::int64_t, PlayerError> player_position(MediaPlayer& player);

// Shuts the platform player down once; its failure is discarded.
void release_media_player(MediaPlayer& player) noexcept;

// The callback's work: an event header into the queue, without waiting.
void forward_player_event(PlayerEventQueue& queue, const mf::MFP_EVENT_HEADER* header) noexcept;

// Until an event of `kind` (others, errors aside, are skipped) or 15 s; named `operation` in a
// time-out. A pause that the platform refused as "pause while stopped" succeeds on a stopped player.
[[nodiscard]] std::expected<void, PlayerError> wait_player_event(MediaPlayer& player, PlayerEventKind kind,
                                                                 std::string_view operation);

}  // namespace velmor::windows_media_foundation
