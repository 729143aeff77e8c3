#pragma once
// The engine's playback state as the UI sees it, decoded from a pushed or refreshed snapshot map.
// Integer fields are read through their text form (42 and "42" are 42, 12.5 fails); a state
// that names no PlaybackState, a missing position or rate, or a bad counter fails the decoding
// with WireArgumentError "Invalid runtime snapshot: <field>".

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <velmor_native_bridge/model/media.hpp>

namespace velmor::native_bridge {

enum class PlaybackState : std::uint8_t { idle, closed, preparing, ready, waiting, playing, paused, failed };

[[nodiscard]] std::string_view name(PlaybackState state) noexcept;

struct PlaybackLifecycle {
  std::set<std::string> suspensions;
  bool requiresRecovery = false;
  bool requiresNativeRebuild = false;
  std::int64_t version = 0;

  [[nodiscard]] static PlaybackLifecycle fromMap(const WireMap& map);
};

struct RuntimeSnapshot {
  PlaybackState state = PlaybackState::idle;
  std::optional<std::int64_t> revision;
  MediaTime position = MediaTime::zero();
  double rate = 0;
  std::optional<std::int64_t> presentedVideoFrameCount;
  std::optional<std::int64_t> droppedVideoFrameCount;
  std::optional<double> maximumVideoFrameGapMs;
  std::optional<std::int64_t> maximumVideoFrameGapAfterFrame;
  std::optional<std::string> message;
  std::optional<std::int64_t> observation;
  // None when the map has no lifecycle map.
  std::optional<PlaybackLifecycle> lifecycle;

  [[nodiscard]] static RuntimeSnapshot fromMap(const WireMap& map);
};

}  // namespace velmor::native_bridge
