#pragma once
// A program preview as the application builds it, on a virtual clock: a real editing session over
// a real project folder, the view controller of its sequence, and the runtime client over a real
// messenger whose platform end is the scripted engine.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_fixture.hpp"
#include "scripted_runtime.hpp"
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>

namespace velmor::preview::testing {

inline constexpr std::int64_t kSecond = 1'411'200'000;
inline const timeline::SequenceId kSequence("sequence-1");

struct Clip {
  std::string id;
  std::string asset;
  std::int64_t seconds;
  std::string name{};
  // A clip with an anchor is connected above that clip, `at` seconds into it.
  std::string anchor{};
  std::int64_t at = 0;
  // A title clip of this text (96 px, white, centred) instead of media.
  std::string title{};
};

// "sequence-1" of the clips one after another on the primary storyline (those with an anchor
// connected above it), each showing 20 s of its asset ("file:///media/<asset>.mp4"), frames of
// `frame`.
[[nodiscard]] project::TimelineDocument previewDocument(const std::vector<Clip>& clips, timeline::RationalTime frame);
// A probe reply: one video track of 1920 × 1080 (colour space unknown), one audio track.
[[nodiscard]] WireMap probeReply(std::int64_t seconds = 20);

// The outcome of a task or future, watched while the executor runs.
struct Outcome {
  bool done = false;
  std::string failure;  // what() of the failure, "" when it succeeded
  std::exception_ptr error;
};
std::shared_ptr<Outcome> watch(async::SharedFuture<> future);
std::shared_ptr<Outcome> watch(async::Task<void> task);

class PreviewFixture {
 public:
  explicit PreviewFixture(std::vector<Clip> clips = {{"v", "asset-v", 10}},
                          timeline::RationalTime frame = timeline::RationalTime(1, 30), bool withSink = true);
  ~PreviewFixture();

  // Initialises the preview and runs until it is ready (or failed).
  void start();
  void runUntilIdle() { executor().runUntilIdle(); }
  void advance(std::chrono::milliseconds d) {
    executor().advance(d);
    executor().runUntilIdle();
  }
  // One edit of clip `clip`: its "canvas.position.x" becomes value.
  void edit(double value, const std::string& clip = "v");
  // Closes the preview and runs until the close has ended.
  std::shared_ptr<Outcome> closePreview();
  // The engine's time of the seeks sent, as ticks.
  [[nodiscard]] std::vector<std::int64_t> seekTicks() const;

  [[nodiscard]] async::ManualExecutor& executor() { return m.f.executor; }
  [[nodiscard]] editor::EditorSession& session() { return *m.f.session; }
  [[nodiscard]] std::int64_t revision() const;

  editor::testing::MediaSessionFixture m;
  ui_engine::EngineMessenger* messenger;
  std::optional<ScriptedRuntime> engine;
  std::vector<native_bridge::DiagnosticEvent> events;
  std::optional<native_bridge::VelmorRuntime> runtime;
  std::unique_ptr<timeline_ui::TimelineViewController> view;
  std::optional<timeline::SequenceId> active = kSequence;
  std::unique_ptr<PreviewController> preview;
  int notifications = 0;
  int positionNotifications = 0;
};

}  // namespace velmor::preview::testing
