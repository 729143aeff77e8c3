#pragma once
// The open timeline as the inspector's edits see it, over a real editing session, project folder
// and timeline view controller (the timeline view tests' fixture), and a preview whose pause and
// live transform edit the test holds.

#include <optional>

#include "timeline_view_fixture.hpp"
#include <velmor/features/properties/property_edit_session.hpp>

namespace velmor::features::properties::testing {

class FixtureTimelineSession final : public PropertyEditSession {
 public:
  FixtureTimelineSession() = default;
  [[nodiscard]] editor::EditorSession& editorSession() override { return fixture.session(); }
  [[nodiscard]] std::optional<timeline::SequenceId> activeSequenceId() const override { return active; }
  [[nodiscard]] timeline_ui::TimelineViewController& view(const timeline::SequenceId& sequence) override;

  [[nodiscard]] async::ManualExecutor& executor() { return fixture.f.executor; }
  // The element record of a clip in the current version, and its start.
  [[nodiscard]] timeline::ElementRecord record(const std::string& clip);
  // Failure events the session reported.
  [[nodiscard]] std::vector<editor::DiagnosticEvent> failures() const;

  timeline_ui::testing::ViewFixture fixture;
  std::optional<timeline::SequenceId> active = timeline_ui::testing::kSequence;
  int views = 0;
};

class ScriptedPreview final : public PropertyEditPreview {
 public:
  [[nodiscard]] bool hasLiveTransformEdit() const override { return liveEdit; }
  // A pending pause until `finishPause`; with `pausing` false, an already completed one.
  [[nodiscard]] async::SharedFuture<> pausePlayback() override;
  void finishPause();

  bool liveEdit = false;
  bool pausing = false;
  int pauses = 0;

 private:
  std::optional<async::Completer<>> pause_;
};

}  // namespace velmor::features::properties::testing
