/*
 * Hands edits the fixture's one sequence and a pause that finishes on demand, counting view
 * requests and pauses so that a test can check them.
 */
#include "property_session_fixture.hpp"

#include <stdexcept>

#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::features::properties::testing {

timeline_ui::TimelineViewController& FixtureTimelineSession::view(const timeline::SequenceId& sequence) {
  if (sequence != timeline_ui::testing::kSequence) throw std::invalid_argument("Unknown sequence");
  ++views;
  return *fixture.view;
}

timeline::ElementRecord FixtureTimelineSession::record(const std::string& clip) {
  return fixture.query().element(fixture.handle(clip));
}

std::vector<editor::DiagnosticEvent> FixtureTimelineSession::failures() const {
  std::vector<editor::DiagnosticEvent> found;
  for (const editor::DiagnosticEvent& event : fixture.f.events) {
    if (event.error) found.push_back(event);
  }
  return found;
}

async::SharedFuture<> ScriptedPreview::pausePlayback() {
  ++pauses;
  if (!pausing) {
    async::Completer<> done;
    done.complete();
    return done.future();
  }
  // Repeated calls while a pause is pending wait on the same one.
  if (!pause_) pause_.emplace();
  return pause_->future();
}

void ScriptedPreview::finishPause() {
  // Needs a pending pause. The member is emptied before completing, so a waiter that resumes and
  // pauses again gets a fresh one.
  async::Completer<> pause = std::move(*pause_);
  pause_.reset();
  pause.complete();
}

}  // namespace velmor::features::properties::testing
