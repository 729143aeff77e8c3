#pragma once
// The MFPlay clip player over the source reader and the Core Audio stand-in's continuous stream.
//
// A player plays the audio of one media item; it has no window, so video streams are ignored.
// Item creation is synchronous. SetMediaItem, Play, Pause, Stop, SetPosition and SetRate return
// at once and are carried out in order on the player's thread ("velmor-mfplay"), which then
// posts the matching event through the callback, after the state has changed. A failure is
// reported in the event's status. A selected audio stream that the platform's decoders refuse
// fails SetMediaItem with MF_E_TOPO_CODEC_NOT_FOUND.
//
// Playback: a decoding thread ("velmor-mfplay-dec") reads the selected audio stream as 48 kHz
// stereo float from the position on, up to the item's stop position, into a buffer of 2 s that
// the device pulls from (a rate other than 1 is resampled linearly while pulling). Play waits for
// that buffer to fill before it starts the device. The position is the device's played frames
// (its latency subtracted) times the rate since the last start, seek or rate change, plus the
// position there; it stands still while paused. Stop and the end of playback go back to the
// item's start position.
//
// GetState, GetPosition, SetVolume and the item's calls answer at once on the calling thread.
// After Shutdown every call answers MF_E_SHUTDOWN.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor_core_audio/backend.hpp>
#include <velmor_media_foundation/core.hpp>

namespace velmor::mf {

enum MFP_MEDIAPLAYER_STATE : std::uint32_t {
  MFP_MEDIAPLAYER_STATE_EMPTY = 0,
  MFP_MEDIAPLAYER_STATE_STOPPED = 1,
  MFP_MEDIAPLAYER_STATE_PLAYING = 2,
  MFP_MEDIAPLAYER_STATE_PAUSED = 3,
  MFP_MEDIAPLAYER_STATE_SHUTDOWN = 4,
};

enum MFP_EVENT_TYPE : std::uint32_t {
  MFP_EVENT_TYPE_PLAY = 0,
  MFP_EVENT_TYPE_PAUSE = 1,
  MFP_EVENT_TYPE_STOP = 2,
  MFP_EVENT_TYPE_POSITION_SET = 3,
  MFP_EVENT_TYPE_RATE_SET = 4,
  MFP_EVENT_TYPE_MEDIAITEM_CREATED = 5,
  MFP_EVENT_TYPE_MEDIAITEM_SET = 6,
  MFP_EVENT_TYPE_FRAME_STEP = 7,
  MFP_EVENT_TYPE_MEDIAITEM_CLEARED = 8,
  MFP_EVENT_TYPE_MF = 9,
  MFP_EVENT_TYPE_ERROR = 10,
  MFP_EVENT_TYPE_PLAYBACK_ENDED = 11,
  MFP_EVENT_TYPE_ACQUIRE_USER_CREDENTIAL = 12,
};

inline constexpr std::uint32_t MFP_OPTION_NONE = 0;
inline constexpr std::uint32_t MFP_OPTION_FREE_THREADED_CALLBACK = 1;
inline constexpr GUID MFP_POSITIONTYPE_100NS = GUID_NULL;

// PROPVARIANT as far as the player speaks it: empty, or a signed or unsigned 64-bit integer.
struct PropVariant {
  enum Type : std::uint16_t { VT_EMPTY = 0, VT_I8 = 20, VT_UI8 = 21 };
  Type vt = VT_EMPTY;
  std::int64_t hVal = 0;
  std::uint64_t uhVal = 0;
};
[[nodiscard]] inline PropVariant prop_i8(std::int64_t v) noexcept { return PropVariant{PropVariant::VT_I8, v, 0}; }
[[nodiscard]] inline PropVariant prop_ui8(std::uint64_t v) noexcept { return PropVariant{PropVariant::VT_UI8, 0, v}; }
// An out-of-range value is HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW); an empty one E_INVALIDARG.
[[nodiscard]] Result<std::int64_t> PropVariantToInt64(const PropVariant& value) noexcept;
[[nodiscard]] Result<std::uint64_t> PropVariantToUInt64(const PropVariant& value) noexcept;
HRESULT PropVariantClear(PropVariant& value) noexcept;

class MediaPlayer;

struct MFP_EVENT_HEADER {
  MFP_EVENT_TYPE eEventType = MFP_EVENT_TYPE_PLAY;
  HRESULT hrEvent = 0;
  MediaPlayer* pMediaPlayer = nullptr;
  MFP_MEDIAPLAYER_STATE eState = MFP_MEDIAPLAYER_STATE_EMPTY;
};

// IMFPMediaPlayerCallback: called on the player's thread; must not block nor call the player
// back synchronously.
class MediaPlayerCallback : public IUnknown {
 public:
  virtual void OnMediaPlayerEvent(const MFP_EVENT_HEADER* header) = 0;
};

// IMFPMediaItem: one media file, its streams (the container's), their selection and the clip's
// start and stop positions.
class MediaItem : public IUnknown {
 public:
  struct State;
  explicit MediaItem(std::unique_ptr<State> state);
  ~MediaItem() override;

  [[nodiscard]] Result<std::uint32_t> GetNumberOfStreams() const;
  [[nodiscard]] Result<bool> GetStreamSelection(std::uint32_t stream) const;
  HRESULT SetStreamSelection(std::uint32_t stream, bool enabled);
  // VT_UI8 in 100 ns.
  HRESULT GetDuration(const GUID& time_format, PropVariant* duration) const;
  // Either position may be left as it is with a null type; VT_EMPTY clears it (start 0, stop
  // the end).
  HRESULT SetStartStopPosition(const GUID* start_format, const PropVariant* start, const GUID* stop_format,
                               const PropVariant* stop);
  HRESULT GetStartStopPosition(GUID* start_format, PropVariant* start, GUID* stop_format, PropVariant* stop) const;
  [[nodiscard]] std::uintptr_t GetUserData() const noexcept;
  [[nodiscard]] const State& state() const noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

class MediaPlayer : public IUnknown {
 public:
  struct Impl;
  explicit MediaPlayer(std::unique_ptr<Impl> impl);
  ~MediaPlayer() override;  // shuts down when that was not done

  // Synchronous creation only (E_NOTIMPL otherwise); the platform must be started.
  [[nodiscard]] Result<std::shared_ptr<MediaItem>> CreateMediaItemFromURL(const char16_t* url, bool sync,
                                                                          std::uintptr_t user_data);
  HRESULT SetMediaItem(std::shared_ptr<MediaItem> item);
  HRESULT ClearMediaItem();
  HRESULT Play();
  HRESULT Pause();
  HRESULT Stop();
  [[nodiscard]] Result<MFP_MEDIAPLAYER_STATE> GetState() const;
  HRESULT SetPosition(const GUID& time_format, const PropVariant& position);
  // VT_I8 in 100 ns.
  HRESULT GetPosition(const GUID& time_format, PropVariant* position);
  HRESULT SetRate(float rate);
  [[nodiscard]] Result<float> GetRate() const;
  HRESULT SetVolume(float volume);
  [[nodiscard]] Result<float> GetVolume() const;
  HRESULT Shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// No URL (a player starts empty) and no window; a callback needs MFP_OPTION_FREE_THREADED_CALLBACK.
// The device is `core_audio::audio_backend()` as it stands at creation.
[[nodiscard]] Result<std::shared_ptr<MediaPlayer>> MFPCreateMediaPlayer(const char16_t* url, bool start_playback,
                                                                        std::uint32_t options,
                                                                        std::shared_ptr<MediaPlayerCallback> callback,
                                                                        void* window);

// Test hook: every event of every player passes `filter` before it is posted; none drops it,
// else its status is replaced by the answer. Null restores plain posting.
using MediaPlayerEventFilter = std::function<std::optional<HRESULT>(MFP_EVENT_TYPE type, HRESULT status)>;
void set_media_player_event_filter(MediaPlayerEventFilter filter);

}  // namespace velmor::mf
