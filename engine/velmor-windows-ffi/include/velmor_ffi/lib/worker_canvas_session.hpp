#pragma once
// The shipped canvas of a session: the runtime's canvas session with its command and presenter
// threads. Plans, transport, recovery, skimming, interactive transforms and preview configuration
// go to its command thread (a skim only queues there); the snapshot, playback state and scopes
// read its shared record.

#include <memory>

#include <velmor_ffi/lib/canvas_session.hpp>
#include <velmor_media/backend_assessment.hpp>

namespace velmor::ffi {

class WorkerCanvasSession : public CanvasSession {
 public:
  // `assessments`: the engine session's back-end assessment registry, shared with its media
  // services and kept for the canvas's lifetime.
  explicit WorkerCanvasSession(runtime::CanvasSessionServices services = {},
                               media::AssessmentRegistryRef assessments = nullptr);
  ~WorkerCanvasSession() override;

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
  std::expected<void, RuntimeError> canvas_install_patched_plan(const playback_contract::PlaybackPlan& plan,
                                                                const playback_contract::PlanChange& change) override;
  [[nodiscard]] std::shared_ptr<const PresenterState> presenter() const override { return session_.shared(); }
  void close() override;

  [[nodiscard]] runtime::CanvasSession& runtime_session() noexcept { return session_; }
  [[nodiscard]] const media::AssessmentRegistryRef& assessment_registry() const noexcept { return assessments_; }

 private:
  [[nodiscard]] CanvasResult<void> open_check() const;

  media::AssessmentRegistryRef assessments_;
  runtime::CanvasSession session_;
};

}  // namespace velmor::ffi
