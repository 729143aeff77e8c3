/*
 * Replays a fixed script of pinch, control-scroll and pan input on the mounted timeline and checks
 * the camera after each step. save takes a snapshot of camera, playhead and version into Replay,
 * script sends the events, and record compares the live state with the snapshot. Zoom steps must
 * keep the playhead at its screen position, while the pan must move it without changing the zoom.
 * The saved camera is put back after a failed script too, and done.json is written only on
 * success.
 */
#include <velmor/diagnostics/benches/timeline_gesture_bench.hpp>

#include <chrono>
#include <cmath>
#include <optional>

#include <QtGui/QGuiApplication>
#include <QtWidgets/QWidget>

#include <velmor/diagnostics/benches/bench_config.hpp>
#include <velmor/diagnostics/benches/bench_input.hpp>
#include <velmor/diagnostics/benches/bench_records.hpp>
#include <velmor/diagnostics/benches/bench_start.hpp>
#include <velmor/diagnostics/benches/gesture_trace.hpp>
#include <velmor_async/delay.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_base/json.hpp>
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_ruler.hpp>
#include <velmor_timeline_ui/timeline_view_controller.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::diagnostics::benches {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using timeline::layout::TimelineCamera;
using timeline::layout::TimelineViewportRect;

constexpr const char* kGestureInputRoute =
    "Qt window-system native gesture and wheel events (QWindowSystemInterface) -> TimelineInteractionRegion of the "
    "normal full application";

// save must fill this before script or record runs, because saved and version are dereferenced
// there. The saved values are the baseline of the comparisons.
struct Replay {
  Replay(std::filesystem::path d, async::Executor& e) : directory(std::move(d)), executor(e) {}

  std::filesystem::path directory;
  async::Executor& executor;
  QWidget* surface = nullptr;
  timeline_ui::TimelineViewController* controller = nullptr;
  TimelineViewportRect viewport{0, 0};
  QPointF point;
  std::optional<TimelineCamera> saved;
  std::int64_t playhead = 0;
  std::optional<timeline::layout::LayoutVersion> version;
  double playheadX = 0;
  Json rows = Json::array();
};

bool insideRuler(QWidget& widget) {
  for (QWidget* up = widget.parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (dynamic_cast<timeline_ui::TimelineRuler*>(up) != nullptr) return true;
  }
  return false;
}

async::Task<void> endOfNextFrame(QWidget& surface) {
  async::Completer<> framed;
  // The future is taken before the completer moves into the callback, since the moved-from object
  // could no longer supply it.
  auto done = framed.future();
  ui::FrameClock::of(&surface).addPostFrameCallback(
      [framed = std::make_shared<async::Completer<>>(std::move(framed))] { framed->complete(); });
  co_await done;
}

// Uses the saved playhead tick with the live camera, so a difference from playheadX comes from the
// camera alone.
double playheadXNow(const Replay& replay) {
  return replay.controller->camera().screenXForTick(replay.playhead, replay.viewport);
}

// A zoom from 0.02 to 0.03 pixels per tick gives a scaleRatio of 1.5, and the playhead may then
// drift by at most 0.001 pixels. anchorCheck is off for a pan, which is meant to move the
// playhead. The playhead tick and the timeline version must stay the same in either case.
void record(Replay& replay, const std::string& scenario, bool anchorCheck = true) {
  const TimelineCamera& camera = replay.controller->camera();
  const double drift = playheadXNow(replay) - replay.playheadX;
  const bool unchanged = replay.controller->playheadTick() == replay.playhead &&
                         replay.controller->version().identity() == replay.version->identity();
  Json row = Json::object();
  row["scenario"] = scenario;
  row["playheadPixelDrift"] = drift;
  row["scaleRatio"] = camera.pixelsPerTick() / replay.saved->pixelsPerTick();
  row["verticalDrift"] = camera.verticalOffset() - replay.saved->verticalOffset();
  row["timelineUnchanged"] = unchanged;
  row["cameraBaseTick"] = camera.baseTick();
  row["savedCameraBaseTick"] = replay.saved->baseTick();
  replay.rows.push_back(std::move(row));
  // Written before the check can throw, so the failing row is in the file.
  writeJsonFile(replay.directory / "progress.json", replay.rows);
  if (!unchanged || (anchorCheck && std::abs(drift) > 0.001)) {
    throw BenchStateError(scenario + " changed the timeline or moved the zoom anchor");
  }
}

// Releases control on the failure path too; otherwise the key would stay down for later input.
void controlScroll(const Replay& replay) {
  sendControlKey(true, 0);
  try {
    sendScroll(replay.point, QPointF(0, -120));
  } catch (...) {
    sendControlKey(false, 1);
    throw;
  }
  sendControlKey(false, 1);
}

// Runs four recorded steps. The camera is reset to the saved one after the pinch and again after
// the control scroll, so each kind of input starts from the same baseline.
async::Task<void> script(Replay& replay) {
  const QPointF at = replay.point;
  sendPanZoom(BenchPanZoomPhase::start, at);
  sendPanZoom(BenchPanZoomPhase::update, at, {50, 30}, 1.2);
  co_await async::Delay(replay.executor, 16ms);
  sendPanZoom(BenchPanZoomPhase::update, at, {100, 60}, 1.5);
  co_await endOfNextFrame(*replay.surface);
  record(replay, "native-pinch-with-translation");
  const TimelineCamera kept = replay.controller->camera();
  // Only the translation changes here. The scale is a total since the start, not a step, so
  // repeating 1.5 asks for no further zoom and the camera must stay exactly as kept.
  sendPanZoom(BenchPanZoomPhase::update, at, {140, 90}, 1.5);
  co_await endOfNextFrame(*replay.surface);
  record(replay, "pinch-scale-pauses");
  if (!(replay.controller->camera() == kept)) throw BenchStateError("Pinch tail became a pan");
  sendPanZoom(BenchPanZoomPhase::end, at);
  replay.controller->setCamera(*replay.saved);
  controlScroll(replay);
  co_await endOfNextFrame(*replay.surface);
  record(replay, "control-scroll-zoom");
  replay.controller->setCamera(*replay.saved);
  sendPanZoom(BenchPanZoomPhase::start, at);
  sendPanZoom(BenchPanZoomPhase::update, at, {-30, 0}, 1);
  co_await async::Delay(replay.executor, 16ms);
  sendPanZoom(BenchPanZoomPhase::update, at, {-70, 0}, 1);
  co_await endOfNextFrame(*replay.surface);
  record(replay, "plain-two-finger-pan", false);
  sendPanZoom(BenchPanZoomPhase::end, at);
  const double shift = std::abs(playheadXNow(replay) - replay.playheadX);
  // A pan must shift the playhead by at least one pixel and leave the zoom exactly equal. The
  // negated comparison also rejects NaN.
  if (!(shift >= 1) || replay.controller->camera().pixelsPerTick() != replay.saved->pixelsPerTick()) {
    throw BenchStateError("Ordinary pan stopped working");
  }
}

Json results(const Replay& replay) {
  Json json = Json::object();
  json["inputRoute"] = kGestureInputRoute;
  json["inputKind"] = "synthetic driver-protocol replay; not physical fingers";
  json["playheadTick"] = replay.playhead;
  json["playheadScreenX"] = replay.playheadX;
  json["rows"] = replay.rows;
  return json;
}

void save(Replay& replay, const GestureBenchTarget& target) {
  replay.surface = target.surface;
  replay.controller = target.controller;
  const double w = target.surface->width();
  const double h = target.surface->height();
  replay.viewport = TimelineViewportRect(w, h);
  // The point lies 80 percent across and halfway down, in global coordinates: local (800, 200) on
  // a surface of 1000 by 400.
  replay.point = target.surface->mapToGlobal(QPointF(0.8 * w, 0.5 * h));
  replay.saved = replay.controller->camera();
  replay.playhead = replay.controller->playheadTick();
  replay.version = replay.controller->version();
  replay.playheadX = replay.saved->screenXForTick(replay.playhead, replay.viewport);
  if (replay.playheadX < 0 || replay.playheadX > w) throw BenchStateError("Playhead must be visible");
}

Json completeJson() {
  Json json = Json::object();
  json["complete"] = true;
  return json;
}

}  // namespace

// Regions nested in a ruler are skipped, so the search goes on to one outside it.
QWidget* timelineSurface() {
  return findMountedView([](QWidget& view) {
    return dynamic_cast<timeline_ui::TimelineInteractionRegion*>(&view) != nullptr && !insideRuler(view);
  });
}

async::Task<void> runTimelineGestureBench(std::filesystem::path directory, async::Executor& executor,
                                          GestureBenchLocator locate) {
  std::filesystem::create_directories(directory);
  co_await async::Delay(executor, 6s);
  const GestureBenchTarget target = locate();
  if (target.surface == nullptr || target.controller == nullptr) {
    throw BenchStateError("Normal timeline surface is not open");
  }
  // A modifier already held would mix with the control key that controlScroll presses and
  // releases.
  if (QGuiApplication::keyboardModifiers() != Qt::NoModifier) {
    throw BenchStateError("Release keyboard modifiers before replay");
  }
  Replay replay(directory, executor);
  save(replay, target);
  setGestureReplay(true);
  BenchPointerEvent added{BenchPointerPhase::added, 7200, 7200, replay.point, {}, std::nullopt};
  windowSystemPointerInput().send(added);
  std::exception_ptr failure;
  try {
    co_await script(replay);
    writeJsonFile(directory / "results.json", results(replay));
  } catch (...) {
    failure = std::current_exception();
  }
  // Pairs with the added event by using the same ids, and is sent after a failed script too.
  BenchPointerEvent removed{BenchPointerPhase::removed, 7200, 7200, replay.point, {}, std::nullopt};
  windowSystemPointerInput().send(removed);
  replay.controller->setCamera(*replay.saved);
  setGestureReplay(false);
  if (failure) std::rethrow_exception(failure);
  // Reached only after success, so the file marks a complete run.
  writeJsonFile(directory / "done.json", completeJson());
}

}  // namespace velmor::diagnostics::benches
