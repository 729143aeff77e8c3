#pragma once
// PropertyEditBoundary: the guard every picture, distortion, effect and stroke edit of one clip
// runs through.
//
// - One edit at a time: a second run while one is under way answers false (it is not queued). The
//   busy flag is set before the first suspension, so the very next caller sees it.
// - An edit runs only against what the user saw when asking: the same active sequence, playhead
//   tick and timeline version (compared by identity), and no live transform gesture on the
//   preview; checked before and after playback is paused.
// - Every real edit runs in an edit diagnostics scope of the editor session with {"clipIds",
//   "entryPoint": "property", "playheadTick"}, so its failure is recorded once with that context.
//
// Refusals answer false without a message. Failures of the edit (and of the pause) pass through
// unchanged. UI thread only. A run outlives its boundary safely: it holds the boundary's state,
// and once disposed every context it made is stale.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <velmor/features/properties/property_edit_session.hpp>
#include <velmor_async/task.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::timeline {
class TimelineVersion;
}  // namespace velmor::timeline

namespace velmor::features::properties {

// What one edit was asked against.
class PropertyEditContext {
 public:
  PropertyEditContext(std::int64_t playheadTick, std::shared_ptr<const timeline::TimelineVersion> version,
                      std::function<bool()> currentCheck, timeline_ui::TimelineViewController& view)
      : playheadTick_(playheadTick), version_(std::move(version)), check_(std::move(currentCheck)), view_(&view) {}

  [[nodiscard]] std::int64_t playheadTick() const noexcept { return playheadTick_; }
  // The kernel version the view showed, kept by identity.
  [[nodiscard]] const std::shared_ptr<const timeline::TimelineVersion>& version() const noexcept { return version_; }
  [[nodiscard]] timeline_ui::TimelineViewController& view() const noexcept { return *view_; }
  // The boundary's check, the playhead unchanged, and the view (synchronised with the newest
  // published layout) still on the very version recorded here.
  [[nodiscard]] bool isCurrent() const;

 private:
  std::int64_t playheadTick_;
  std::shared_ptr<const timeline::TimelineVersion> version_;
  std::function<bool()> check_;
  timeline_ui::TimelineViewController* view_;
};

struct PropertyEditRunOptions {
  // The caller's own current-check, asked before the run and with every context check.
  std::function<bool()> isCurrent;
  // Moves the playhead or starts a canvas mode without changing the timeline: no diagnostics scope.
  bool seek = false;
};

class PropertyEditBoundary {
 public:
  // How long a run waits for playback to pause before it fails.
  static constexpr std::chrono::seconds kPauseTimeout{10};

  using Edit = std::function<async::Task<bool>(const PropertyEditContext&)>;
  using RunOptions = PropertyEditRunOptions;

  PropertyEditBoundary(PropertyEditSession& session, timeline::SequenceId sequence, timeline::ElementId clip,
                       std::chrono::milliseconds pauseTimeout = kPauseTimeout);
  PropertyEditBoundary(const PropertyEditBoundary&) = delete;
  PropertyEditBoundary& operator=(const PropertyEditBoundary&) = delete;
  ~PropertyEditBoundary();

  // Not disposed, not busy, the boundary's sequence active, and no live transform edit on the
  // preview when one is given.
  [[nodiscard]] bool canRun(const PropertyEditPreview* preview) const;
  // True when the edit ran and answered true. `onStart` runs once the run is committed to, before
  // the pause. The preview, when given, must outlive the run. AsyncException(timeout) when the
  // pause does not complete in time (the edit is then not called).
  [[nodiscard]] async::Task<bool> run(PropertyEditPreview* preview, Edit edit, std::string operation,
                                      std::function<void()> onStart, RunOptions options = {});
  // Later runs refuse; a run in flight is not interrupted, but its context stops being current.
  void dispose() noexcept;

  [[nodiscard]] bool disposed() const noexcept;
  [[nodiscard]] bool busy() const noexcept;
  [[nodiscard]] const timeline::SequenceId& sequenceId() const noexcept { return sequence_; }
  [[nodiscard]] const timeline::ElementId& clipId() const noexcept { return clip_; }

  // An edit that answers at once.
  [[nodiscard]] static Edit immediate(std::function<bool(const PropertyEditContext&)> edit);

 private:
  struct State {
    bool disposed = false;
    bool busy = false;
  };
  [[nodiscard]] static bool checks(const std::shared_ptr<State>& state, PropertyEditSession& session,
                                   const timeline::SequenceId& sequence, const PropertyEditPreview* preview,
                                   const std::function<bool()>& isCurrent);
  static async::Task<bool> runSteps(std::shared_ptr<State> state, PropertyEditSession& session,
                                    timeline::SequenceId sequence, timeline::ElementId clip,
                                    std::chrono::milliseconds pauseTimeout, PropertyEditPreview* preview, Edit edit,
                                    std::string operation, std::function<void()> onStart, RunOptions options);

  PropertyEditSession& session_;
  timeline::SequenceId sequence_;
  timeline::ElementId clip_;
  std::chrono::milliseconds pauseTimeout_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmor::features::properties
