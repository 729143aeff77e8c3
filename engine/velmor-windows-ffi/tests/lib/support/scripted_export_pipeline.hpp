#pragma once
// An export pipeline whose exports run on real threads until the test ends them, and whose
// renderers hand out a frame the test sets.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/lib/export_pipeline.hpp>

namespace velmor::ffi::testing {

// One export as the test sees it.
class ExportControl {
 public:
  // Ends the export: the output path, or its error.
  void finish(std::expected<std::string, EngineError> outcome);
  void set_progress(double progress);
  // From now on reading the progress throws.
  void fail_progress_reads() { throw_on_progress_ = true; }
  // Whether the export saw its cancellation flag set.
  [[nodiscard]] bool cancelled() const { return saw_cancel_; }
  // The job's flag, held weakly: the test must not keep a finished export alive.
  std::weak_ptr<std::atomic<bool>> flag;

 private:
  std::atomic<bool> saw_cancel_{false};
  friend class ControlledJob;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::expected<std::string, EngineError>> outcome_;
  double progress_ = 0.0;
  std::atomic<bool> throw_on_progress_{false};
};

class ScriptedExportPipeline : public ExportPipeline {
 public:
  std::expected<std::unique_ptr<ExportJob>, EngineError> start_export(
      ExportRequest request, std::shared_ptr<SharedMediaContext> context) override;
  RenderAssessment evaluate_render_request(const ExportRequest& request) override;
  std::expected<std::unique_ptr<OffscreenRenderer>, EngineError> prepare_offscreen_renderer(
      std::shared_ptr<SharedMediaContext> context, const playback_contract::PlaybackPlan& plan) override;
  std::expected<RenderedFrame, EngineError> render_frame_once(std::shared_ptr<SharedMediaContext> context,
                                                              const playback_contract::PlaybackPlan& plan,
                                                              playback_contract::Time time) override;

  // The controls of the started exports, in start order.
  [[nodiscard]] std::shared_ptr<ExportControl> control(std::size_t index) const;
  [[nodiscard]] std::size_t started() const;

  mutable std::mutex mutex;
  std::vector<ExportRequest> requests;
  std::optional<EngineError> start_error;
  std::vector<EngineError> issues;
  RenderedFrame frame;  // what every renderer answers
  int renderers_built = 0;
  std::vector<std::string> rendered_by;  // "prepared" or "once", per frame

 private:
  std::vector<std::shared_ptr<ExportControl>> controls_;
};

}  // namespace velmor::ffi::testing
