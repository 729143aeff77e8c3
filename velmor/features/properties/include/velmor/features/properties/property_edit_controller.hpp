#pragma once
// PropertyEditController: a property edit boundary for the editors that run one command at the
// playhead (distortion, effects, strokes). It adds the flags their views show — running while an
// edit is in flight, failed after an edit threw until the next run starts — and turns every
// failure into a false answer (the diagnostics scope has recorded it).
//
// Listeners hear of each flag change; none after `dispose`. Disposing (or destroying) the
// controller while an edit is in flight is safe: the run's answer still arrives, the controller is
// not touched again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <velmor/features/properties/property_clip_animation.hpp>
#include <velmor/features/properties/property_edit_boundary.hpp>
#include <velmor_providers/change_notifier.hpp>

namespace velmor::editor {
class EditorPropertyCommands;
}  // namespace velmor::editor

namespace velmor::features::properties {

class PropertyEditController final : public providers::ChangeNotifier {
 public:
  struct Options {
    timeline::ElementId clipId;
    std::string operation;  // "setTransform", "editEffect", "editStroke"
    std::string projectId;
    timeline::SequenceId sequenceId;
    PropertyEditSession* session = nullptr;  // not owned; required
    std::string timelineId;
    std::chrono::milliseconds pauseTimeout = PropertyEditBoundary::kPauseTimeout;
  };
  // Issues its command synchronously; what it returns is not looked at.
  using Edit = std::function<void(editor::EditorPropertyCommands& commands, std::int64_t playheadTick)>;

  explicit PropertyEditController(Options options);
  ~PropertyEditController() override;

  // True when the edit ran; false when refused, stale or failed.
  [[nodiscard]] async::Task<bool> run(PropertyEditPreview* preview, Edit edit, bool seek = false);
  // The clip's record in the sequence's current version with the playhead's offset from the
  // clip's start (negative before it, at or beyond its duration after it); none once the clip is
  // gone from the version.
  [[nodiscard]] std::optional<PropertyClipAnimation> animation();
  void dispose();

  [[nodiscard]] bool running() const noexcept { return flags_->running; }
  [[nodiscard]] bool failed() const noexcept { return flags_->failed; }
  [[nodiscard]] bool disposed() const noexcept { return flags_->disposed; }
  [[nodiscard]] const Options& options() const noexcept { return options_; }

 private:
  struct Flags {
    bool disposed = false;
    bool running = false;
    bool failed = false;
  };
  PropertyEditBoundary& boundary();
  static async::Task<bool> runSteps(PropertyEditController* self, std::shared_ptr<Flags> flags,
                                    PropertyEditPreview* preview, Edit edit, bool seek);

  Options options_;
  std::unique_ptr<PropertyEditBoundary> boundary_;
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

}  // namespace velmor::features::properties
