/*
 * Implements exports that end when a test says so, and renderers that answer with a preset frame.
 * start_export() creates an ExportControl, keeps it for the test and shares it with a
 * ControlledJob, whose thread waits on the control's mutex and condition variable. An outcome from
 * finish(), a set cancellation flag or the job's destruction ends that thread. The pipeline's own
 * mutex guards its records and is separate from each control's mutex.
 */
#include "scripted_export_pipeline.hpp"

#include <chrono>
#include <stdexcept>

namespace velmor::ffi::testing {

// Returns without waiting for the job: is_finished() may still be false until the job's thread has
// woken and set done_.
void ExportControl::finish(std::expected<std::string, EngineError> outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
  changed_.notify_all();
}

void ExportControl::set_progress(double progress) {
  std::lock_guard lock(mutex_);
  progress_ = progress;
}

// Runs on its own thread until the test finishes it or its flag is set.
class ControlledJob final : public ExportJob {
 public:
  explicit ControlledJob(std::shared_ptr<ExportControl> control)
      : ExportJob(std::make_shared<std::atomic<bool>>(false)), control_(std::move(control)) {
    // The flag is stored before the thread starts. start_export() also holds the pipeline's mutex
    // meanwhile, so a test calling control() cannot see it unset.
    control_->flag = cancellation();
    thread_ = std::thread([this] { run(); });
  }
  ~ControlledJob() override {
    {
      std::lock_guard lock(control_->mutex_);
      // Records a cancellation that came after the thread's last poll, which would be lost if the
      // job were dropped now.
      if (cancellation()->load()) control_->saw_cancel_ = true;
      stopping_ = true;
    }
    // The mutex must be free by this point: run() needs it to leave its wait, so joining while
    // holding it would deadlock.
    control_->changed_.notify_all();
    thread_.join();
  }

  bool is_finished() const override {
    std::lock_guard lock(control_->mutex_);
    return done_;
  }
  double progress() const override {
    // Checked before locking, which works because the switch is atomic.
    if (control_->throw_on_progress_) throw std::runtime_error("injected progress fault");
    std::lock_guard lock(control_->mutex_);
    return control_->progress_;
  }
  std::expected<std::string, EngineError> wait() override {
    std::unique_lock lock(control_->mutex_);
    // Waits for done_ rather than for the outcome. Only destruction sets done_ without an outcome,
    // so the job must outlive this call.
    control_->changed_.wait(lock, [this] { return done_; });
    return *control_->outcome_;
  }

 private:
  // An outcome that is already set wins over a later cancellation, because the loop condition is
  // tested before the flag.
  void run() {
    std::unique_lock lock(control_->mutex_);
    // The flag is polled like a real export polls it.
    while (!control_->outcome_ && !stopping_) {
      if (cancellation()->load()) {
        control_->saw_cancel_ = true;
        control_->outcome_ =
            std::expected<std::string, EngineError>(std::unexpect, EngineError{.message = "Export cancelled",
                                                                               .platform_details = {},
                                                                               .retryable = false,
                                                                               .domain = ErrorDomain::render,
                                                                               .code = ErrorCode::cancelled});
        break;
      }
      // Setting the cancellation flag notifies nobody, so the wait has to time out every
      // millisecond to look at it again.
      control_->changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    done_ = true;
    control_->changed_.notify_all();
  }

  std::shared_ptr<ExportControl> control_;
  bool done_ = false;
  bool stopping_ = false;  // released unfinished
  std::thread thread_;
};

namespace {

class ScriptedRenderer final : public OffscreenRenderer {
 public:
  // Holds a plain reference, so the pipeline must outlive its renderers.
  explicit ScriptedRenderer(ScriptedExportPipeline& pipeline) : pipeline_(pipeline) {}
  std::expected<RenderedFrame, EngineError> render_frame(playback_contract::Time) override {
    std::lock_guard lock(pipeline_.mutex);
    pipeline_.rendered_by.push_back("prepared");
    return pipeline_.frame;
  }

 private:
  ScriptedExportPipeline& pipeline_;
};

}  // namespace

std::expected<std::unique_ptr<ExportJob>, EngineError> ScriptedExportPipeline::start_export(
    ExportRequest request, std::shared_ptr<SharedMediaContext>) {
  std::lock_guard lock(mutex);
  // Recorded before the error check, so refused requests are listed too, while started() counts
  // only those that got a job.
  requests.push_back(std::move(request));
  if (start_error) return std::unexpected(*start_error);
  auto control = std::make_shared<ExportControl>();
  controls_.push_back(control);
  return std::make_unique<ControlledJob>(std::move(control));
}

RenderAssessment ScriptedExportPipeline::evaluate_render_request(const ExportRequest& request) {
  std::lock_guard lock(mutex);
  // Goes into the same list as the export requests, in call order.
  requests.push_back(request);
  return RenderAssessment{.issues = issues, .limitations = {0, 1, 2}};
}

std::expected<std::unique_ptr<OffscreenRenderer>, EngineError> ScriptedExportPipeline::prepare_offscreen_renderer(
    std::shared_ptr<SharedMediaContext>, const playback_contract::PlaybackPlan&) {
  std::lock_guard lock(mutex);
  ++renderers_built;
  return std::make_unique<ScriptedRenderer>(*this);
}

std::expected<RenderedFrame, EngineError> ScriptedExportPipeline::render_frame_once(
    std::shared_ptr<SharedMediaContext>, const playback_contract::PlaybackPlan&, playback_contract::Time) {
  std::lock_guard lock(mutex);
  rendered_by.push_back("once");
  return frame;
}

std::shared_ptr<ExportControl> ScriptedExportPipeline::control(std::size_t index) const {
  std::lock_guard lock(mutex);
  // at() throws for an export that never started.
  return controls_.at(index);
}

std::size_t ScriptedExportPipeline::started() const {
  std::lock_guard lock(mutex);
  return controls_.size();
}

}  // namespace velmor::ffi::testing
