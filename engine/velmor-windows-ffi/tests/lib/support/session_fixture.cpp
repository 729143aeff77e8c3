/*
 * Connects a real session registry to canvases and media services that tests control. Creating a
 * session runs the fixture's factory, which builds a RecordingCanvas; requests go from ask() as
 * JSON text through session_request() and come back parsed. The canvas notes the arguments and
 * mostly forwards to IdleCanvasSession. The functions at the end build the JSON for requests,
 * plans and expected errors.
 */
#include "session_fixture.hpp"

#include <stdexcept>

#include <velmor_ffi/lib/session_request.hpp>

namespace velmor::ffi::testing {

using nlohmann::json;

CanvasResult<void> RecordingCanvas::play() {
  // Throws instead of returning an error result, to show how callers cope with an exception from
  // the canvas.
  if (fault_on_play) throw std::runtime_error("injected canvas fault");
  return IdleCanvasSession::play();
}

CanvasResult<void> RecordingCanvas::seek(Time time, bool exact) {
  // Noted before the base class decides, so a refused seek leaves its arguments behind too.
  seek_time = time;
  seek_exact = exact;
  return IdleCanvasSession::seek(time, exact);
}

CanvasResult<void> RecordingCanvas::begin_skimming(bool audible) {
  skim_audible = audible;
  return IdleCanvasSession::begin_skimming(audible);
}

CanvasResult<void> RecordingCanvas::set_rate(float value) {
  rate = value;
  return IdleCanvasSession::set_rate(value);
}

CanvasResult<void> RecordingCanvas::configure_preview(const PreviewConfiguration& value) {
  configuration = value;
  return IdleCanvasSession::configure_preview(value);
}

std::expected<void, RuntimeError> RecordingCanvas::canvas_install_plan(const playback_contract::PlaybackPlan& plan) {
  received_plans.push_back(plan);
  // A refused plan is still listed in received_plans but never reaches the base class, so it is
  // not installed.
  if (plan_refusal) return std::unexpected(*plan_refusal);
  return IdleCanvasSession::canvas_install_plan(plan);
}

CanvasResult<void> RecordingCanvas::begin_interactive_transform(const std::string& token, std::uint64_t /*revision*/,
                                                                std::optional<Time> time) {
  // A closed canvas returns here and records nothing, whereas begin_refusal below applies after
  // the token and time are noted.
  if (auto open = open_check(); !open) return open;
  begun_tokens.push_back(token);
  begin_times.push_back(time);
  if (begin_refusal) return std::unexpected(*begin_refusal);
  return {};
}

CanvasResult<void> RecordingCanvas::update_interactive_transform(
    const std::string& token, std::vector<playback_contract::InteractiveTransform> /*transforms*/) {
  updated_tokens.push_back(token);
  return {};
}

CanvasResult<void> RecordingCanvas::end_interactive_transform(const std::string& token) {
  ended_tokens.push_back(token);
  return {};
}

CanvasPlaybackState RecordingCanvas::playback_state() const {
  // A state set by the test hides the real one, including the closed state, until it is cleared.
  return state ? *state : IdleCanvasSession::playback_state();
}

SessionFixture::SessionFixture()
    : registry(
          [this](const media::AssessmentRegistryRef& assessments) -> std::unique_ptr<CanvasSession> {
            // Counts down one failure per build and throws before a canvas exists, so a failed
            // build adds nothing to canvases.
            if (failing_builds.load() > 0) {
              failing_builds -= 1;
              throw std::runtime_error("injected build fault");
            }
            auto canvas = std::make_unique<RecordingCanvas>();
            canvas->assessment_registry = assessments;
            std::lock_guard lock(mutex_);
            // A bare pointer for the test's use: the session owns the canvas, so it is valid only
            // while that session keeps it.
            canvases.push_back(canvas.get());
            return canvas;
          },
          [this] { return services; }) {}

std::string SessionFixture::reply_text(std::uint64_t session_id, const char* request) const {
  char* reply = session_request(registry, session_id, request);
  // No reply becomes an empty string, which ask_text() turns into a null JSON value instead of
  // trying to parse it.
  if (reply == nullptr) return {};
  std::string text(reply);
  // The reply belongs to the caller and must go back through free_reply(), after its text has been
  // copied.
  free_reply(reply);
  return text;
}

nlohmann::json SessionFixture::ask_text(std::uint64_t session_id, const char* request) const {
  auto text = reply_text(session_id, request);
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

nlohmann::json SessionFixture::ask(std::uint64_t session_id, const nlohmann::json& request) const {
  return ask_text(session_id, request.dump().c_str());
}

nlohmann::json time_json(long long numerator, unsigned denominator) {
  // The numerator travels as a string and the denominator as a number: time_json(1, 30) gives "1"
  // and 30.
  return {{"numerator", std::to_string(numerator)}, {"denominator", denominator}};
}

nlohmann::json range_json(long long start, long long duration) {
  // The second member is a length, not an end: range_json(3, 2) covers 3 to 5.
  return {{"start", time_json(start)}, {"duration", time_json(duration)}};
}

// Plays the first two seconds of the source at the given start. The media id is fixed to "m1",
// which plan_json() declares, so a plan using this layer needs that entry.
nlohmann::json layer_json(const std::string& id, long long start) {
  return {
      {"id", id},  {"mediaId", "m1"}, {"sourceRange", range_json(0, 2)},        {"timelineRange", range_json(start, 2)},
      {"lane", 0}, {"opacity", 1},    {"trackSelection", {{"kind", "default"}}}};
}

nlohmann::json plan_json(const std::string& revision) {
  return {{"revision", revision},
          {"duration", time_json(10)},
          {"renderSize", {{"width", 1920}, {"height", 1080}}},
          {"frameDuration", time_json(1, 30)},
          {"media", json::array({{{"id", "m1"}, {"uri", "file:///clip.mp4"}}})},
          {"visualLayers", json::array({layer_json("v1", 0)})},
          {"audioLayers", json::array()}};
}

nlohmann::json platform_error(const std::string& code, const std::string& message, nlohmann::json details) {
  return {{"error",
           {{"code", code},
            {"domain", "platform"},
            {"message", message},
            {"platformDetails", std::move(details)},
            {"retryable", false}}}};
}

nlohmann::json request_for(const std::string& method, nlohmann::json members) {
  // Written last, so these two replace members of the same name passed in by the caller.
  members["contractVersion"] = 1;
  members["method"] = method;
  return members;
}

}  // namespace velmor::ffi::testing
