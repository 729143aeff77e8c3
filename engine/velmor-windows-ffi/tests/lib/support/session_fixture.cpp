#include "session_fixture.hpp"

#include <stdexcept>
#include <velmor_ffi/lib/session_request.hpp>

namespace velmor::ffi::testing {

CanvasResult<void> RecordingCanvas::play() {
  if (fault_on_play) throw std::runtime_error("injected canvas fault");
  return IdleCanvasSession::play();
}

CanvasResult<void> RecordingCanvas::seek(Time time, bool exact) {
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
  if (plan_refusal) return std::unexpected(*plan_refusal);
  return IdleCanvasSession::canvas_install_plan(plan);
}

SessionFixture::SessionFixture()
    : registry([this]() -> std::unique_ptr<CanvasSession> {
        if (failing_builds.load() > 0) {
          failing_builds -= 1;
          throw std::runtime_error("injected build fault");
        }
        auto canvas = std::make_unique<RecordingCanvas>();
        std::lock_guard lock(mutex_);
        canvases.push_back(canvas.get());
        return canvas;
      }) {}

std::string SessionFixture::reply_text(std::uint64_t session_id, const char* request) const {
  char* reply = session_request(registry, session_id, request);
  if (reply == nullptr) return {};
  std::string text(reply);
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

nlohmann::json request_for(const std::string& method, nlohmann::json members) {
  members["contractVersion"] = 1;
  members["method"] = method;
  return members;
}

}  // namespace velmor::ffi::testing
