/*
 * Plays a range of a media file through the MFPlay interface and turns its asynchronous events
 * into blocking calls. The platform's callback pushes events into a PlayerEventQueue, and the
 * control functions take them out on the caller's thread. A player is created, gets a clip through
 * load_player_clip, and is then driven by play, pause and seek, which send a request and wait for
 * the matching event. Rate and volume changes return once the request is accepted. A waiting call
 * consumes events it doesn't want, so two calls on one player must not wait at the same time.
 */
#include <velmor_windows_media_foundation/clip_player.hpp>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

#include <velmor_gpu/device.hpp>
#include <velmor_media_foundation/source_reader.hpp>

namespace velmor::windows_media_foundation {

using Kind = PlayerError::Kind;

// Bounded queue between the callback and the waiting caller. The mutex guards events_ and
// disconnected_, and waiters are notified after it is released, so they don't wake up only to
// block on it.
class PlayerEventQueue {
 public:
  enum class Received : std::uint8_t { Event, TimedOut, Disconnected };

  PlayerEventQueue() : target_(mutex_, changed_) {}

  // False when the queue is full: the event is dropped.
  bool push(PlayerEvent event) noexcept {
    {
      std::lock_guard lock(mutex_);
      // At capacity the newest event is lost and the older ones stay.
      if (events_.size() >= kPlayerEventCapacity) return false;
      events_.push_back(event);
    }
    changed_.notify_all();
    return true;
  }

  // Events already queued can still be received, because receive looks at the queue before this
  // flag.
  void disconnect() noexcept {
    {
      std::lock_guard lock(mutex_);
      disconnected_ = true;
    }
    changed_.notify_all();
  }

  // The deadline is an absolute time, so repeated wakeups don't lengthen the wait. An event that
  // is already queued is returned even when the deadline has passed.
  Received receive(PlayerEvent& out, gpu::WaitClock::time_point deadline) {
    const auto clock = mf::wait_clock();
    std::unique_lock lock(mutex_);
    // Each wakeup tests everything again, since a wait may end without an event for this caller.
    for (;;) {
      if (!events_.empty()) {
        out = events_.front();
        events_.pop_front();
        return Received::Event;
      }
      if (disconnected_) return Received::Disconnected;
      if (clock->now() >= deadline) return Received::TimedOut;
      clock->wait(lock, changed_, deadline);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PlayerEvent> events_;
  bool disconnected_ = false;
  // Declared last, so the mutex and the condition variable it is built from exist before it and
  // are destroyed after it.
  gpu::WaitTarget target_;
};

namespace {

// Holds the queue weakly, so a callback object that the platform keeps for longer doesn't keep the
// queue alive.
class PlayerCallback final : public mf::MediaPlayerCallback {
 public:
  explicit PlayerCallback(std::weak_ptr<PlayerEventQueue> queue) : queue_(std::move(queue)) {}
  // Wakes a waiting caller at once with Disconnected when the platform lets go of the callback,
  // where it would otherwise wait for its deadline.
  ~PlayerCallback() override {
    if (auto queue = queue_.lock()) queue->disconnect();
  }
  void OnMediaPlayerEvent(const mf::MFP_EVENT_HEADER* header) override {
    // Once the receiver is gone, events are dropped.
    if (auto queue = queue_.lock()) forward_player_event(*queue, header);
  }

 private:
  std::weak_ptr<PlayerEventQueue> queue_;
};

PlayerError call_failed(std::string operation, com::HRESULT hr) {
  return PlayerError::call_failed(std::move(operation), com::capture_windows_error(hr));
}

PlayerError invalid(std::string text) { return PlayerError::make(Kind::Invalid, std::move(text)); }

// Events outside this list give nullopt and never reach the queue, so they take up none of its
// capacity.
std::optional<PlayerEventKind> event_kind(mf::MFP_EVENT_TYPE type) {
  switch (type) {
    case mf::MFP_EVENT_TYPE_MEDIAITEM_SET:
      return PlayerEventKind::MediaItemSet;
    case mf::MFP_EVENT_TYPE_MEDIAITEM_CLEARED:
      return PlayerEventKind::MediaItemCleared;
    case mf::MFP_EVENT_TYPE_PLAY:
      return PlayerEventKind::Play;
    case mf::MFP_EVENT_TYPE_PAUSE:
      return PlayerEventKind::Pause;
    case mf::MFP_EVENT_TYPE_STOP:
      return PlayerEventKind::Stop;
    case mf::MFP_EVENT_TYPE_POSITION_SET:
      return PlayerEventKind::PositionSet;
    case mf::MFP_EVENT_TYPE_RATE_SET:
      return PlayerEventKind::RateSet;
    case mf::MFP_EVENT_TYPE_PLAYBACK_ENDED:
      return PlayerEventKind::PlaybackEnded;
    case mf::MFP_EVENT_TYPE_ERROR:
      return PlayerEventKind::Error;
    default:
      return std::nullopt;
  }
}

// The player's state, or the failure of asking for it.
std::expected<mf::MFP_MEDIAPLAYER_STATE, PlayerError> player_state(MediaPlayer& player) {
  auto state = player.platform().GetState();
  if (!state) return std::unexpected(call_failed("state query", state.error()));
  // Shutdown is treated as the highest known state, and a greater value is reported as an error
  // and not passed on to the state comparisons.
  if (*state > mf::MFP_MEDIAPLAYER_STATE_SHUTDOWN)
    return std::unexpected(invalid("Media Foundation returned an unknown player state"));
  return *state;
}

PlayerError disconnected() { return invalid("Media Foundation event channel disconnected"); }

}  // namespace

void forward_player_event(PlayerEventQueue& queue, const mf::MFP_EVENT_HEADER* header) noexcept {
  if (header == nullptr) return;
  // The event's status outweighs its type: a pause event with a failed status is queued as Error,
  // with that status kept. wait_player_event relies on this to recognize a pause that was refused.
  std::optional<PlayerEventKind> kind =
      com::failed(header->hrEvent) ? PlayerEventKind::Error : event_kind(header->eEventType);
  if (kind) (void)queue.push(PlayerEvent{*kind, header->hrEvent});
}

MediaPlayer::MediaPlayer(std::shared_ptr<mf::MediaPlayer> player, std::shared_ptr<PlayerEventQueue> events) noexcept
    : events_(std::move(events)), player_(std::move(player)) {}

// The exchange clears the flag in the source, so only the new owner shuts the platform player
// down.
MediaPlayer::MediaPlayer(MediaPlayer&& other) noexcept
    : events_(std::move(other.events_)),
      player_(std::move(other.player_)),
      shutdown_pending_(std::exchange(other.shutdown_pending_, false)) {}

MediaPlayer& MediaPlayer::operator=(MediaPlayer&& other) noexcept {
  // Assigning an object to itself must not get past this test, or it would release its own player.
  if (this != &other) {
    release_media_player(*this);
    events_ = std::move(other.events_);
    player_ = std::move(other.player_);
    shutdown_pending_ = std::exchange(other.shutdown_pending_, false);
  }
  return *this;
}

MediaPlayer::~MediaPlayer() { release_media_player(*this); }

// Shuts the platform player down at most once, as the flag is cleared before the call. The queue
// is let go after the player, so events raised during shutdown still find a receiver. Calling this
// again on a released player does nothing.
void release_media_player(MediaPlayer& player) noexcept {
  if (player.shutdown_pending_ && player.player_ != nullptr) {
    player.shutdown_pending_ = false;
    (void)player.player_->Shutdown();  // a refused shutdown changes nothing for the caller
  }
  player.player_.reset();
  player.events_.reset();
}

std::expected<MediaPlayer, PlayerError> create_media_player() {
  auto queue = std::make_shared<PlayerEventQueue>();
  auto callback = std::make_shared<PlayerCallback>(queue);
  // No clip is given and playback isn't started here. The free-threaded option delivers events on
  // a platform thread, so the caller needs no message loop, and this is why the queue is locked.
  auto player = mf::MFPCreateMediaPlayer(nullptr, false, mf::MFP_OPTION_FREE_THREADED_CALLBACK, callback, nullptr);
  if (!player) return std::unexpected(call_failed("player creation", player.error()));
  if (*player == nullptr) return std::unexpected(invalid("Media Foundation returned no player"));
  // The returned player takes over the only lasting strong reference to the queue, so the callback
  // finds nothing to push to after release.
  return MediaPlayer(std::move(*player), std::move(queue));
}

std::expected<void, PlayerError> wait_player_event(MediaPlayer& player, PlayerEventKind kind,
                                                   std::string_view operation) {
  // One deadline covers the whole wait, so unrelated events don't extend it. load_player_clip
  // counts anew for each event instead.
  const auto deadline = mf::wait_clock()->now() + kPlayerEventWait;
  for (;;) {
    PlayerEvent event;
    switch (player.events().receive(event, deadline)) {
      case PlayerEventQueue::Received::TimedOut:
        return std::unexpected(PlayerError::make(Kind::TimedOut, std::string(operation)));
      case PlayerEventQueue::Received::Disconnected:
        return std::unexpected(disconnected());
      case PlayerEventQueue::Received::Event:
        break;
    }
    // Events of other kinds, such as one left over from an earlier request, are taken out and
    // dropped.
    if (event.kind == kind) return {};
    if (event.kind != PlayerEventKind::Error) continue;
    // Pausing a player that has already stopped is refused with this status. If the state confirms
    // the stop, nothing is playing and the pause counts as done. In any other state the error is
    // returned.
    if (kind == PlayerEventKind::Pause && event.status == com::MF_E_SESSION_PAUSEWHILESTOPPED) {
      auto state = player_state(player);
      if (!state) return std::unexpected(std::move(state.error()));
      if (*state == mf::MFP_MEDIAPLAYER_STATE_STOPPED) return {};
    }
    return std::unexpected(PlayerError::event_failed(event.status));
  }
}

std::expected<void, PlayerError> load_player_clip(MediaPlayer& player, std::string_view path, std::int64_t start,
                                                  std::int64_t end, ClipStreamSelection selection) {
  // Times are in 100 ns units, and a range must hold at least one of them.
  if (path.empty() || start < 0 || start >= end) return std::unexpected(invalid("invalid media clip"));
  std::u16string url = std::filesystem::path(std::string(path)).u16string();
  // The true argument asks for synchronous creation, so the item comes back from this call and no
  // event has to be awaited.
  auto made = player.platform().CreateMediaItemFromURL(url.c_str(), true, 0);
  if (!made) return std::unexpected(call_failed("media item creation", made.error()));
  const std::shared_ptr<mf::MediaItem> item = std::move(*made);
  if (item == nullptr) return std::unexpected(invalid("Media Foundation returned no media item"));

  auto count = item->GetNumberOfStreams();
  if (!count) return std::unexpected(call_failed("stream count", count.error()));
  // All streams are switched off first, since an item may come with streams already selected. Only
  // the requested ones are then switched on.
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (com::HRESULT hr = item->SetStreamSelection(i, false); com::failed(hr))
      return std::unexpected(call_failed("stream deselection", hr));
  }
  // Either choice may be empty. With both empty the item keeps no selected stream.
  for (const auto& stream : {selection.first, selection.second}) {
    if (!stream) continue;
    if (*stream >= *count) return std::unexpected(invalid("selected media stream does not exist"));
    if (com::HRESULT hr = item->SetStreamSelection(*stream, true); com::failed(hr))
      return std::unexpected(call_failed("stream selection", hr));
  }

  mf::PropVariant value;
  if (com::HRESULT hr = item->GetDuration(mf::MFP_POSITIONTYPE_100NS, &value); com::failed(hr))
    return std::unexpected(call_failed("duration query", hr));
  std::int64_t duration = 0;
  // The duration may arrive as a signed or an unsigned 64-bit value. The signed reading is tried
  // first, and an unsigned one has to fit the signed type used for all times here.
  if (auto signed_value = mf::PropVariantToInt64(value)) {
    duration = *signed_value;
  } else {
    auto unsigned_value = mf::PropVariantToUInt64(value);
    if (!unsigned_value) return std::unexpected(call_failed("duration conversion", unsigned_value.error()));
    if (*unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid("source duration exceeds native time storage"));
    duration = static_cast<std::int64_t>(*unsigned_value);
  }
  (void)mf::PropVariantClear(value);

  // Cuts the end to the source length. For a 10 s source (100,000,000 units), a clip from
  // 20,000,000 to 150,000,000 stops at 100,000,000.
  const std::int64_t stop = std::min(duration, end);
  // Also catches a source with a duration of zero, for which no start can be valid.
  if (start >= stop) return std::unexpected(invalid("media clip starts at or beyond the source duration"));
  // A clip that covers the whole source needs no range, so the item keeps its own limits.
  if (start > 0 || end < duration) {
    const mf::PropVariant from = mf::prop_i8(start);
    const mf::PropVariant to = mf::prop_i8(stop);
    if (com::HRESULT hr =
            item->SetStartStopPosition(&mf::MFP_POSITIONTYPE_100NS, &from, &mf::MFP_POSITIONTYPE_100NS, &to);
        com::failed(hr)) {
      return std::unexpected(call_failed("clip range", hr));
    }
  }
  // Success only means that the request was taken. The item is in place once MediaItemSet arrives,
  // which the loop below waits for.
  if (com::HRESULT hr = player.platform().SetMediaItem(item); com::failed(hr))
    return std::unexpected(call_failed("media item installation", hr));

  // Each receive waits 15 s from the last event received.
  for (;;) {
    PlayerEvent event;
    switch (player.events().receive(event, mf::wait_clock()->now() + kPlayerEventWait)) {
      case PlayerEventQueue::Received::TimedOut:
        return std::unexpected(PlayerError::make(Kind::TimedOut, "media item installation"));
      case PlayerEventQueue::Received::Disconnected:
        return std::unexpected(disconnected());
      case PlayerEventQueue::Received::Event:
        break;
    }
    if (event.kind == PlayerEventKind::MediaItemSet) return {};
    // Any failed event ends the load, with no exception for a particular status.
    if (event.kind == PlayerEventKind::Error) return std::unexpected(PlayerError::event_failed(event.status));
  }
}

std::expected<void, PlayerError> play_player(MediaPlayer& player) {
  if (com::HRESULT hr = player.platform().Play(); com::failed(hr)) return std::unexpected(call_failed("play", hr));
  return wait_player_event(player, PlayerEventKind::Play, "play");
}

std::expected<void, PlayerError> pause_player(MediaPlayer& player) {
  auto state = player_state(player);
  if (!state) return std::unexpected(std::move(state.error()));
  // There is nothing to pause in these states. The return comes before a request is sent, so no
  // wait is started for an event that might not come.
  if (*state == mf::MFP_MEDIAPLAYER_STATE_EMPTY || *state == mf::MFP_MEDIAPLAYER_STATE_STOPPED ||
      *state == mf::MFP_MEDIAPLAYER_STATE_PAUSED) {
    return {};
  }
  if (com::HRESULT hr = player.platform().Pause(); com::failed(hr)) {
    // The clip can reach its end between the state query and this call. The state is then read
    // again, and a stopped player counts as paused.
    if (hr != com::MF_E_SESSION_PAUSEWHILESTOPPED) return std::unexpected(call_failed("pause", hr));
    auto again = player_state(player);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again == mf::MFP_MEDIAPLAYER_STATE_STOPPED) return {};
    return std::unexpected(call_failed("pause", hr));
  }
  return wait_player_event(player, PlayerEventKind::Pause, "pause");
}

// Only a negative position is refused here. One beyond the clip's end is left to the platform to
// judge.
std::expected<void, PlayerError> seek_player(MediaPlayer& player, std::int64_t position) {
  if (position < 0) return std::unexpected(invalid("negative seek position"));
  if (com::HRESULT hr = player.platform().SetPosition(mf::MFP_POSITIONTYPE_100NS, mf::prop_i8(position));
      com::failed(hr)) {
    return std::unexpected(call_failed("seek", hr));
  }
  return wait_player_event(player, PlayerEventKind::PositionSet, "seek completion");
}

// Doesn't wait for the RateSet event. That event stays in the queue until a later wait skips it.
// The rate itself is judged by the platform.
std::expected<void, PlayerError> set_player_rate(MediaPlayer& player, float rate) {
  if (com::HRESULT hr = player.platform().SetRate(rate); com::failed(hr))
    return std::unexpected(call_failed("rate change", hr));
  return {};
}

std::expected<void, PlayerError> set_player_volume(MediaPlayer& player, float volume) {
  // The finiteness test is needed for NaN, which would pass both range comparisons. The limits 0
  // and 1 are themselves allowed.
  if (!std::isfinite(volume) || volume < 0.0F || volume > 1.0F)
    return std::unexpected(invalid("invalid playback volume"));
  if (com::HRESULT hr = player.platform().SetVolume(volume); com::failed(hr))
    return std::unexpected(call_failed("volume change", hr));
  return {};
}

std::expected<std::int64_t, PlayerError> player_position(MediaPlayer& player) {
  mf::PropVariant value;
  if (com::HRESULT hr = player.platform().GetPosition(mf::MFP_POSITIONTYPE_100NS, &value); com::failed(hr))
    return std::unexpected(call_failed("position query", hr));
  // Converted before the variant is cleared, because clearing empties it. The clear comes ahead of
  // the error check, so it happens on both outcomes.
  auto position = mf::PropVariantToInt64(value);
  (void)mf::PropVariantClear(value);
  if (!position) return std::unexpected(call_failed("position conversion", position.error()));
  return *position;
}

}  // namespace velmor::windows_media_foundation
