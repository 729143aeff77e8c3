#pragma once
// A registry of test sessions whose canvases record what reached them, and request helpers that
// go through the request entry and read the reply text back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <idle_canvas_session.hpp>
#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/session_registry.hpp>

namespace velmor::ffi::testing {

// The idle canvas, remembering the last value of each command; `play` can be made to fault and
// plan installation to fail.
class RecordingCanvas : public IdleCanvasSession {
 public:
  CanvasResult<void> play() override;
  CanvasResult<void> seek(Time time, bool exact) override;
  CanvasResult<void> begin_skimming(bool audible) override;
  CanvasResult<void> set_rate(float rate) override;
  CanvasResult<void> configure_preview(const PreviewConfiguration& configuration) override;
  // Refuses while `plan_refusal` is set; records every plan handed to it either way.
  std::expected<void, RuntimeError> canvas_install_plan(const playback_contract::PlaybackPlan& plan) override;

  std::atomic<bool> fault_on_play{false};
  std::optional<RuntimeError> plan_refusal;
  std::vector<playback_contract::PlaybackPlan> received_plans;
  media::AssessmentRegistryRef assessment_registry;  // what the session builder handed over
  std::optional<bool> seek_exact;
  std::optional<Time> seek_time;
  std::optional<bool> skim_audible;
  std::optional<float> rate;
  std::optional<PreviewConfiguration> configuration;

  // Interactive transforms: the begin is accepted (and later ones refused while `begin_refusal`
  // is set); every engine token that reached the canvas is kept.
  CanvasResult<void> begin_interactive_transform(const std::string& token, std::uint64_t revision,
                                                 std::optional<Time> time) override;
  CanvasResult<void> update_interactive_transform(
      const std::string& token, std::vector<playback_contract::InteractiveTransform> transforms) override;
  CanvasResult<void> end_interactive_transform(const std::string& token) override;
  CanvasPlaybackState playback_state() const override;

  std::optional<RuntimeError> begin_refusal;
  std::vector<std::string> begun_tokens;
  std::vector<std::optional<Time>> begin_times;
  std::vector<std::string> updated_tokens;
  std::vector<std::string> ended_tokens;
  std::optional<CanvasPlaybackState> state;  // replaces the idle state when set
};

class SessionFixture {
 public:
  SessionFixture();

  // What the next sessions get besides their canvas; the engine's own unless a test replaces it
  // before `registry.create()`.
  SessionServices services = default_session_services();
  SessionRegistry registry;
  // The canvases in creation order (they stay alive with their sessions only).
  std::vector<RecordingCanvas*> canvases;
  std::atomic<int> failing_builds{0};  // the next this many builds throw

  // Parses the reply to `request`; reply text null gives JSON null.
  nlohmann::json ask(std::uint64_t session_id, const nlohmann::json& request) const;
  nlohmann::json ask_text(std::uint64_t session_id, const char* request) const;
  std::string reply_text(std::uint64_t session_id, const char* request) const;

 private:
  std::mutex mutex_;
};

// A test with one session of its own fixture; `prepare` runs before the session is created.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare();
    id = fixture.registry.create();
  }
  virtual void prepare() {}
  nlohmann::json ask(const nlohmann::json& request) const { return fixture.ask(id, request); }
  [[nodiscard]] RecordingCanvas& canvas() const { return *fixture.canvases.at(0); }

  SessionFixture fixture;
  std::uint64_t id = 0;
};

// Plan pieces: a time n/d, a range of whole seconds, a layer showing "m1" from `start`.
nlohmann::json time_json(long long numerator, unsigned denominator = 1);
nlohmann::json range_json(long long start, long long duration);
nlohmann::json layer_json(const std::string& id, long long start);
// Ten seconds of one clip shown by one layer "v1".
nlohmann::json plan_json(const std::string& revision);

// The reply {"error": ...} of an error with domain platform, not retryable.
nlohmann::json platform_error(const std::string& code, const std::string& message,
                              nlohmann::json details = nlohmann::json::object());

// {"contractVersion": 1, "method": method} with the extra members.
nlohmann::json request_for(const std::string& method, nlohmann::json members = nlohmann::json::object());

}  // namespace velmor::ffi::testing
