#pragma once
// The canvas of a session that never previews a plan, for the tests of what stands around the
// canvas. It accepts every plan handed to it and keeps none, so it answers as
// an idle canvas does: commands that need a plan fail with "No plan" (recover with "No plan to
// recover"; the interactive prepare, begin and update too), pause, the skimming begin and the
// interactive end succeed, the snapshot is position 0/1 at rate 0 with all counters 0, and the
// preview configuration is checked and kept. The video scopes are computed for real over
// whatever its presenter has published. It publishes no frames of its own and runs no threads.

#include <memory>
#include <mutex>

#include <velmor_ffi/lib/canvas_session.hpp>

namespace velmor::ffi {

class IdleCanvasSession : public CanvasSession {
 public:
  IdleCanvasSession();
  ~IdleCanvasSession() override;

  CanvasResult<void> play() override;
  CanvasResult<void> pause() override;
  CanvasResult<void> recover() override;
  CanvasResult<void> set_rate(float rate) override;
  CanvasResult<void> seek(Time time, bool exact) override;
  CanvasResult<void> skim(Time time) override;
  CanvasResult<void> begin_skimming(bool audible) override;
  CanvasResult<void> end_skimming(Time time) override;
  CanvasResult<void> configure_preview(const PreviewConfiguration& configuration) override;
  CanvasResult<CanvasSnapshot> query_snapshot() const override;
  CanvasPlaybackState playback_state() const override;
  CanvasResult<void> prepare_interactive_transform(std::uint64_t revision, Time time) override;
  CanvasResult<void> begin_interactive_transform(const std::string& token, std::uint64_t revision,
                                                 std::optional<Time> time) override;
  CanvasResult<void> update_interactive_transform(
      const std::string& token, std::vector<playback_contract::InteractiveTransform> transforms) override;
  CanvasResult<void> end_interactive_transform(const std::string& token) override;
  CanvasResult<void> configure_scopes(std::optional<ScopeConfiguration> configuration) override;
  CanvasResult<std::optional<ScopeFrame>> compute_scopes() override;
  std::expected<void, RuntimeError> canvas_install_plan(const playback_contract::PlaybackPlan& plan) override;
  [[nodiscard]] std::shared_ptr<const PresenterState> presenter() const override { return presenter_; }
  void close() override;

  // The presenter, writable: frames published here reach the frame functions.
  [[nodiscard]] const std::shared_ptr<PresenterState>& publisher() const noexcept { return presenter_; }

 protected:
  // Fails when closed; the common first step of every operation.
  [[nodiscard]] CanvasResult<void> open_check() const;

 private:
  std::shared_ptr<PresenterState> presenter_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool skimming_ = false;
  PreviewConfiguration configuration_;
};

}  // namespace velmor::ffi
