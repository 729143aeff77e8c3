#pragma once
// The command interface of one session's canvas: what the request handlers hand to the canvas
// worker and what they read back. Every operation answers nothing (or its value) or the
// runtime's error, which the handler passes on unchanged. Once `close` has run, every operation
// answers closed "Playback session is closed". Plan installation (`canvas_install_plan`) comes
// from `PlanCanvas`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_ffi/lib/presenter_state.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/engine_error.hpp>
#include <velmor_playback_contract/interactive_transform.hpp>
#include <velmor_playback_contract/plan_canvas.hpp>
#include <velmor_runtime/canvas_session.hpp>
#include <velmor_runtime/video_scopes.hpp>

namespace velmor::ffi {

using playback_contract::RuntimeError;
using playback_contract::Time;
using runtime::ScopeConfiguration;
using runtime::ScopeFrame;

template <class T>
using CanvasResult = std::expected<T, RuntimeError>;

enum class PreviewQuality : std::uint8_t { performance = 0, balanced = 1, quality = 2 };
enum class PreviewMediaMode : std::uint8_t { automatic = 0, original = 1, proxy = 2 };

struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend constexpr bool operator==(const PreviewSize&, const PreviewSize&) noexcept = default;
};

struct PreviewConfiguration {
  double position_update_frequency = 30.0;  // Hz
  std::optional<PreviewSize> maximum_resolution;
  bool allows_proxy_fallback_to_original = true;
  PreviewQuality quality = PreviewQuality::balanced;
  PreviewMediaMode media_mode = PreviewMediaMode::automatic;
  friend constexpr bool operator==(const PreviewConfiguration&, const PreviewConfiguration&) noexcept = default;
};

// What the snapshot query reads without entering the worker.
struct CanvasSnapshot {
  Time position;
  float rate = 0.0F;
  std::optional<std::uint64_t> presented_video_frame_count;
  std::optional<std::uint64_t> dropped_video_frame_count;
  std::optional<double> maximum_video_frame_gap_ms;
  std::optional<std::uint64_t> maximum_video_frame_gap_after_frame;
};

struct CanvasPlaybackState {
  using Kind = runtime::PlaybackState::Kind;
  Kind kind = Kind::idle;
  std::optional<std::uint64_t> revision;  // preparing .. paused
  std::optional<RuntimeError> failure;    // failed
};

class CanvasSession : public playback_contract::PlanCanvas {
 public:
  ~CanvasSession() override = default;

  virtual CanvasResult<void> play() = 0;
  virtual CanvasResult<void> pause() = 0;
  virtual CanvasResult<void> recover() = 0;
  virtual CanvasResult<void> set_rate(float rate) = 0;
  virtual CanvasResult<void> seek(Time time, bool exact) = 0;
  // Never waits for the worker.
  virtual CanvasResult<void> skim(Time time) = 0;
  virtual CanvasResult<void> begin_skimming(bool audible) = 0;
  virtual CanvasResult<void> end_skimming(Time time) = 0;
  virtual CanvasResult<void> configure_preview(const PreviewConfiguration& configuration) = 0;
  virtual CanvasResult<CanvasSnapshot> query_snapshot() const = 0;
  // Never fails; a closed session reads closed.
  virtual CanvasPlaybackState playback_state() const = 0;

  // Interactive transforms of the installed plan; only engine tokens reach the canvas. Begin
  // without a time uses the current playback position.
  virtual CanvasResult<void> prepare_interactive_transform(std::uint64_t revision, Time time) = 0;
  virtual CanvasResult<void> begin_interactive_transform(const std::string& token, std::uint64_t revision,
                                                         std::optional<Time> time) = 0;
  virtual CanvasResult<void> update_interactive_transform(
      const std::string& token, std::vector<playback_contract::InteractiveTransform> transforms) = 0;
  virtual CanvasResult<void> end_interactive_transform(const std::string& token) = 0;

  // Video scopes; neither waits for the worker. None switches them off.
  virtual CanvasResult<void> configure_scopes(std::optional<ScopeConfiguration> configuration) = 0;
  // None while the scopes are off or nothing was published.
  virtual CanvasResult<std::optional<ScopeFrame>> compute_scopes() = 0;

  // The presenter's published frames, shared with the frame functions.
  [[nodiscard]] virtual std::shared_ptr<const PresenterState> presenter() const = 0;
  // Marks the session closed, closes the frame signal (waking every waiter), stops the threads
  // and drops the frames. Called once, under the session lock.
  virtual void close() = 0;
};

// The runtime's form of a configuration.
[[nodiscard]] runtime::PreviewConfiguration runtime_configuration(const PreviewConfiguration& configuration);

// The runtime's closed error that every session method answers once the session is closed.
using runtime::session_closed_error;

}  // namespace velmor::ffi
