#pragma once
// The playhead and camera of each sequence of a timeline, kept per project and timeline in the
// settings database.
//
// `prepare` applies a timeline's saved view state to its session once (a preparation that runs is
// shared by every caller); any failure to load, also an invalid stored camera, gives the empty
// state and default views. A binding, attached for as long as a view shows the session, saves the
// active sequence's view 500 ms after its last change, and on a switch of the active sequence the
// old sequence's view, then the new one's. Writes of one binding run one after another in call
// order; a write that would store what the last write of the active sequence stored is skipped,
// and a failed write is dropped (the next save of that sequence tries again). UI thread only.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <velmor/persistence/settings/view_settings_repositories.hpp>
#include <velmor_async/restartable_timer.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>

namespace velmor::workspace {

class EditorTimelineSession;

using persistence::TimelineSequenceViewState;
using persistence::TimelineViewSettingsRepository;
using persistence::TimelineViewState;

class TimelineViewStateBinding {
 public:
  static constexpr std::chrono::milliseconds kSaveDebounce{500};

  // Applies the saved state once per session.
  static async::SharedFuture<> prepare(std::string projectId,
                                       std::shared_ptr<TimelineViewSettingsRepository> repository,
                                       std::shared_ptr<EditorTimelineSession> session, std::string timelineId);
  [[nodiscard]] static bool isPrepared(EditorTimelineSession& session) noexcept;
  // Ends at once for a prepared session (nothing restored), else after loading and restoring.
  static async::Task<std::unique_ptr<TimelineViewStateBinding>> attach(
      std::string projectId, std::shared_ptr<TimelineViewSettingsRepository> repository,
      std::shared_ptr<EditorTimelineSession> session, std::string timelineId);

  TimelineViewStateBinding(const TimelineViewStateBinding&) = delete;
  TimelineViewStateBinding& operator=(const TimelineViewStateBinding&) = delete;
  // Without close: stops listening; writes already queued still run.
  ~TimelineViewStateBinding();

  // Effective once: stops listening, queues a last save of the active sequence and ends when every
  // write has.
  async::SharedFuture<> close();

  struct State;

 private:
  explicit TimelineViewStateBinding(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmor::workspace
