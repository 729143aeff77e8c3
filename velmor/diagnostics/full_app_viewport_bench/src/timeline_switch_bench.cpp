/*
 * Clicks timeline tabs in the running editor and measures how long a switch takes to reach the
 * workspace, the project state and the native preview. prepare waits for the editor, finds its
 * provider container and chooses the timelines, which the later steps depend on. Then either
 * measurement times a first visit and three round trips, or rapid sends five quick clicks and
 * checks that the latest one wins. Callbacks share Times and RapidLog with the coroutines through
 * shared pointers. done.json is written last, and only if nothing threw.
 */
#include <velmor/diagnostics/benches/timeline_switch_bench.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor/diagnostics/benches/bench_input.hpp>
#include <velmor/diagnostics/benches/bench_records.hpp>
#include <velmor/diagnostics/benches/bench_start.hpp>
#include <velmor/diagnostics/benches/bench_stopwatch.hpp>
#include <velmor/features/editor/editor_workspace.hpp>
#include <velmor/features/preview/editor_preview_panel.hpp>
#include <velmor/features/preview/editor_preview_provider.hpp>
#include <velmor/workspace/editor_timeline_provider.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor/workspace/preview_controller_registry.hpp>
#include <velmor/workspace/projects.hpp>
#include <velmor_async/delay.hpp>
#include <velmor_async/timeout.hpp>
#include <velmor_base/json.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>
#include <velmor_preview/preview_controller.hpp>
#include <velmor_ui/frame_clock.hpp>

namespace velmor::diagnostics::benches {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ProjectsValue = providers::AsyncValue<workspace::ProjectState>;

constexpr std::int64_t kTapDevice = 51;

// Null gives an empty text, which matters for the timeout message in measure, where a preview
// error may not exist.
std::string failureText(const std::exception_ptr& failure) {
  if (!failure) return {};
  return describeBenchFailure(failure) + "\n" + benchFailureStack(failure);
}

Json failureJson(const std::exception_ptr& failure) { return failure ? Json(describeBenchFailure(failure)) : Json(); }

features::editor::EditorWorkspace* mountedWorkspace() {
  return static_cast<features::editor::EditorWorkspace*>(findMountedView(
      [](QWidget& view) { return dynamic_cast<features::editor::EditorWorkspace*>(&view) != nullptr; }));
}

// container is null until prepare sets it, so the accessors must not be used earlier. start is a
// copy of the project state from before the first tap, and rapid picks its third timeline from
// that list.
struct Switch {
  Switch(std::filesystem::path d, BenchEnvironment env, async::Executor& e)
      : directory(std::move(d)), environment(std::move(env)), executor(e) {}

  std::filesystem::path directory;
  BenchEnvironment environment;
  async::Executor& executor;
  providers::ProviderContainer* container = nullptr;
  std::string projectId;
  std::string initial;
  std::string target;
  workspace::ProjectState start;
  Json rows = Json::array();
  std::int64_t pointer = 500;

  workspace::Projects& projects() const { return container->notifier(workspace::projectsProvider); }
  [[nodiscard]] const ProjectsValue& state() const { return container->read(workspace::projectsProvider); }
  [[nodiscard]] std::exception_ptr editorError(const std::string& timeline) const {
    return container->read(workspace::editorTimelineProvider(workspace::TimelineKey{projectId, timeline})).error;
  }
  [[nodiscard]] std::exception_ptr previewError(const std::string& timeline) const {
    return container->read(features::preview::editorPreviewProvider(workspace::TimelineKey{projectId, timeline})).error;
  }
  // Null when there is no registry, no cached controller or no session in it; callers read each
  // case as not ready yet.
  [[nodiscard]] std::shared_ptr<native_bridge::NativeRuntimeSession> nativeSession(const std::string& timeline) const {
    const auto& registry = container->read(workspace::previewControllerRegistryProvider);
    const auto controller = registry ? registry->cached({projectId, timeline}) : nullptr;
    return controller ? controller->runtimeSession() : nullptr;
  }
};

std::string openTimelineId(const workspace::ProjectState& state) {
  return state.timeline ? state.timeline->id() : std::string();
}

// Sends a full click, from added to removed, at the centre of the tab and under a new pointer id.
// A tab without size is refused, since its centre is no place to click. Down and up carry times
// from the caller's stopwatch.
void tap(Switch& run, const std::string& timeline, const BenchStopwatch& clock) {
  const std::string key = "timeline-tab-" + timeline;
  QWidget* tab = findMountedView([&key](QWidget& view) { return view.objectName() == QString::fromStdString(key); });
  if (tab == nullptr || tab->width() <= 0 || tab->height() <= 0) {
    throw BenchStateError("Tab not laid out: " + timeline);
  }
  const QPointF centre = tab->mapToGlobal(QRectF(tab->rect()).center());
  const std::int64_t pointer = ++run.pointer;
  BenchPointerInput& input = windowSystemPointerInput();
  input.send({BenchPointerPhase::added, kTapDevice, pointer, centre, {}, std::nullopt});
  input.send({BenchPointerPhase::down, kTapDevice, pointer, centre, {}, clock.elapsedUs()});
  input.send({BenchPointerPhase::up, kTapDevice, pointer, centre, {}, clock.elapsedUs()});
  input.send({BenchPointerPhase::removed, kTapDevice, pointer, centre, {}, std::nullopt});
}

async::Task<void> waitForGate(const Switch& run) {
  const auto gate = run.environment.find("VELMOR_TIMELINE_SWITCH_GATE");
  if (gate == run.environment.end()) co_return;
  // Checks 601 times with 600 waits of 200 ms between, two minutes in total; the break avoids one
  // more wait after the last check. An empty gate value never matches.
  for (int wait = 0; wait <= 600; ++wait) {
    if (!gate->second.empty() && std::filesystem::exists(gate->second)) co_return;
    if (wait == 600) break;
    co_await async::Delay(run.executor, 200ms);
  }
  throw BenchStateError("Start gate timed out");
}

// Takes the target from the environment if given, otherwise the first timeline that is not open:
// with A, B and C listed and A open, it is B.
void chooseTimelines(Switch& run) {
  const ProjectsValue& value = run.state();
  if (!value.value || !value.value->activeProject) throw BenchStateError("Normal editor is not open");
  run.start = *value.value;
  run.projectId = run.start.activeProject->id;
  run.initial = openTimelineId(run.start);
  const auto target = run.environment.find("VELMOR_TIMELINE_SWITCH_TARGET");
  if (target != run.environment.end()) {
    run.target = target->second;
  } else {
    for (const auto& summary : run.start.timelines) {
      if (summary.id != run.initial) {
        run.target = summary.id;
        break;
      }
    }
    if (run.target.empty()) throw BenchStateError("The project has no other timeline");
  }
  if (run.target == run.initial) throw BenchStateError("Target already active");
}

Json startupJson(const Switch& run) {
  Json json = Json::object();
  json["initialTimelineId"] = run.initial;
  json["editorError"] = failureJson(run.editorError(run.initial));
  json["previewError"] = failureJson(run.previewError(run.initial));
  const auto diagnostics = AppDiagnostics::instance();
  json["diagnosticsDirectory"] = diagnostics ? Json(diagnostics->store().folder().string()) : Json();
  return json;
}

// Polls 3000 times, 20 ms apart, so the limit is about a minute. Errors are tested first, so a
// failed editor or preview ends the wait at once. Success means that a native session exists, not
// that it has shown a frame.
async::Task<void> waitForInitialPreview(const Switch& run) {
  for (int poll = 0; poll < 3000; ++poll) {
    if (const auto error = run.editorError(run.initial)) {
      throw BenchStateError("Initial editor failed: " + failureText(error));
    }
    if (const auto error = run.previewError(run.initial)) {
      throw BenchStateError("Initial preview failed: " + failureText(error));
    }
    if (run.nativeSession(run.initial) != nullptr) co_return;
    co_await async::Delay(run.executor, 20ms);
  }
  throw BenchStateError("Initial preview is not ready");
}

async::Task<void> prepare(Switch& run) {
  std::filesystem::create_directories(run.directory);
  co_await async::Delay(run.executor, 6s);
  co_await waitForGate(run);
  auto* workspace = mountedWorkspace();
  if (workspace == nullptr || workspace->preview() == nullptr) throw BenchStateError("Normal editor is not open");
  run.container = &workspace->preview()->container();
  chooseTimelines(run);
  const auto session = run.projects().cachedTimelineSession(run.projectId, run.initial);
  if (session == nullptr) throw BenchStateError("Initial timeline session is not cached");
  const auto sequence = session->activeSequenceId();
  // Written before the wait below, so the file exists even when the preview does not become ready.
  writeJsonFile(run.directory / "startup.json", startupJson(run));
  // A timeline with no active sequence, or one of zero length, goes on without waiting for a
  // preview.
  if (sequence && session->sequenceDurationTicks(*sequence) > 0) co_await waitForInitialPreview(run);
}

// The times of one switch, each set once by whichever stage sees it first.
struct Times {
  explicit Times(async::Executor& executor) : clock(executor) {}

  BenchStopwatch clock;
  std::optional<double> ui;
  std::optional<double> data;
  std::optional<double> native;
};

std::shared_ptr<Times> switchTimes(const Switch& run) { return std::make_shared<Times>(run.executor); }

// Each callback registers the next one itself, until the target is seen or 60 seconds have passed.
// The shared pointer keeps Times alive for a callback that fires after measure has given up.
void observeFrame(const std::shared_ptr<Times>& times, std::string timeline) {
  QWidget* anchor = mountedWorkspace();
  ui::FrameClock& frames = ui::FrameClock::of(anchor);
  frames.addPostFrameCallback([times, timeline] {
    // Looked up again in each callback, because the switch may have replaced the widget.
    auto* workspace = mountedWorkspace();
    if (!times->ui && workspace != nullptr && workspace->inputs().timelineId == timeline) {
      times->ui = times->clock.elapsedMs();
    }
    if (!times->ui && times->clock.elapsedMs() < 60'000) observeFrame(times, timeline);
  });
}

// Asks the session for its counters and wants both above zero; a missing or non-numeric entry
// counts as not presented. A session kept from an earlier visit can already satisfy this, so a
// warm time need not mean a newly decoded frame.
async::Task<bool> nativePresented(const Switch& run, const std::string& timeline) {
  const auto session = run.nativeSession(timeline);
  if (session == nullptr) co_return false;
  const Json map = co_await async::withTimeout(run.executor, session->previewDiagnostics(), 2s);
  const auto positive = [&map](const char* key) {
    return map.contains(key) && map.at(key).is_number() && map.at(key).get<double>() > 0;
  };
  co_return positive("sourceSubmitted") && positive("presented");
}

Json rowJson(const std::string& scenario, const std::string& timeline, bool cached, const Times& times) {
  Json row = Json::object();
  row["scenario"] = scenario;
  row["timelineId"] = timeline;
  row["sessionCachedBeforeClick"] = cached;
  row["clickToUiPostFrameMs"] = *times.ui;
  row["clickToDataMs"] = *times.data;
  row["clickToNativeFrameObservedMs"] = *times.native;
  return row;
}

Json resultsJson(const Switch& run) {
  Json json = Json::object();
  json["projectId"] = run.projectId;
  json["initialTimelineId"] = run.initial;
  json["inputRoute"] =
      "Qt window-system mouse taps (QWindowSystemInterface, synchronous) -> real timeline tab "
      "button -> Projects";
  json["uiClock"] = "stopwatch until the first frame after the target EditorWorkspace is shown";
  json["nativeClock"] = "20 ms polling; cached frames are reuse, not new decode";
  json["rows"] = run.rows;
  return json;
}

// The session is queried only once the other two times are known, so the native time is not below
// theirs. The 20 ms pause limits the resolution: a frame presented at 131 ms may be reported at
// 140. Running out of polls is no error here; measure turns the empty value into one.
async::Task<void> pollNative(const Switch& run, const std::string& timeline, Times& times) {
  for (int poll = 0; poll < 3000 && !times.native; ++poll) {
    if (times.ui && times.data && co_await nativePresented(run, timeline)) {
      times.native = times.clock.elapsedMs();
      break;
    }
    co_await async::Delay(run.executor, 20ms);
  }
}

async::Task<void> measure(Switch& run, std::string timeline, std::string scenario) {
  // Read before the tap, since the switch itself may cache the session.
  const bool cached = run.projects().cachedTimelineSession(run.projectId, timeline) != nullptr;
  auto times = switchTimes(run);
  // Data counts as arrived when the target is loaded and no opening is pending; the first such
  // state sets the time.
  auto listening = run.container->listen(
      workspace::projectsProvider, [times, timeline](const ProjectsValue*, const ProjectsValue& next) {
        if (next.value && openTimelineId(*next.value) == timeline && !next.value->openingTimelineId && !times->data) {
          times->data = times->clock.elapsedMs();
        }
      });
  // Listener and frame observer are in place before the tap, which is sent synchronously and may
  // change the state before it returns.
  observeFrame(times, timeline);
  tap(run, timeline, times->clock);
  co_await pollNative(run, timeline, *times);
  listening.close();
  if (!times->ui || !times->data) throw BenchStateError("Switch timed out: " + scenario);
  if (!times->native) {
    throw BenchStateError("Native frame timed out: " + scenario + "; " + failureText(run.previewError(timeline)));
  }
  run.rows.push_back(rowJson(scenario, timeline, cached, *times));
  // Rewritten after each row, so earlier rows survive a later failure.
  writeJsonFile(run.directory / "results.json", resultsJson(run));
}

// One first visit and three round trips give seven rows, starting from the initial timeline and
// ending on the target.
async::Task<void> measurement(Switch& run) {
  co_await measure(run, run.target, "cold-target");
  for (int k = 1; k <= 3; ++k) {
    co_await async::Delay(run.executor, 200ms);
    co_await measure(run, run.initial, "warm-return-" + std::to_string(k));
    co_await async::Delay(run.executor, 200ms);
    co_await measure(run, run.target, "warm-target-" + std::to_string(k));
  }
}

// latest starts as the initial timeline, so a state logged before the first click has something to
// be compared with.
struct RapidLog {
  RapidLog(async::Executor& executor, std::string initial) : clock(executor), latest(std::move(initial)) {}

  BenchStopwatch clock;
  std::string latest;
  Json inputs = Json::array();
  Json states = Json::array();
};

void logState(RapidLog& log, const ProjectsValue& value) {
  if (!value.value) return;
  const workspace::ProjectState& state = *value.value;
  Json entry = Json::object();
  entry["ms"] = log.clock.elapsedMs();
  entry["latestInput"] = log.latest;
  // A timeline being opened counts as visible: with A loaded and B opening, visible and pending
  // are B and loaded is A.
  entry["visible"] = state.openingTimelineId ? *state.openingTimelineId : openTimelineId(state);
  entry["loaded"] = openTimelineId(state);
  entry["pending"] = state.openingTimelineId ? Json(*state.openingTimelineId) : Json();
  entry["error"] = state.error ? Json(state.error->toString()) : Json();
  log.states.push_back(std::move(entry));
}

Json rapidJson(const RapidLog& log, const std::string& finalTimeline) {
  Json json = Json::object();
  json["inputRoute"] = "Qt window-system mouse taps (QWindowSystemInterface, synchronous) -> real timeline tabs";
  json["inputs"] = log.inputs;
  json["states"] = log.states;
  json["finalTimelineId"] = finalTimeline;
  // A constant, because rapid writes this after latestWon has returned true.
  json["latestWins"] = true;
  // Matches the 5 s delay in rapid; change both together.
  json["stabilityWindowMs"] = 5000;
  return json;
}

// Requires the target loaded, nothing opening and no error at the end, and in each logged state
// the visible timeline equal to the newest click. A brief fall back to an older timeline therefore
// fails the run even if the end is right.
bool latestWon(const Switch& run, const RapidLog& log) {
  const ProjectsValue& value = run.state();
  if (!value.value || openTimelineId(*value.value) != run.target || value.value->openingTimelineId ||
      value.value->error) {
    return false;
  }
  for (const auto& state : log.states) {
    if (state["visible"] != state["latestInput"]) return false;
  }
  return true;
}

// With A open, B as target and C as third, the order is B, A, C, A, B. It must end on the target,
// which latestWon expects.
std::vector<std::string> rapidOrder(const Switch& run, const std::string& third) {
  return {run.target, run.initial, third, run.initial, run.target};
}

std::shared_ptr<RapidLog> rapidLog(const Switch& run) {
  auto log = std::make_shared<RapidLog>(run.executor, run.initial);
  return log;
}

async::Task<void> rapid(Switch& run) {
  std::string third;
  for (const auto& summary : run.start.timelines) {
    if (summary.id != run.target && summary.id != run.initial) {
      third = summary.id;
      break;
    }
  }
  if (third.empty()) throw BenchStateError("The project has no third timeline");
  auto log = rapidLog(run);
  auto listening = run.container->listen(
      workspace::projectsProvider, [log](const ProjectsValue*, const ProjectsValue& next) { logState(*log, next); });
  for (const std::string& timeline : rapidOrder(run, third)) {
    // Set before the tap, so states logged while the tap is handled are compared with the new
    // click.
    log->latest = timeline;
    Json input = Json::object();
    input["ms"] = log->clock.elapsedMs();
    input["timelineId"] = timeline;
    log->inputs.push_back(std::move(input));
    tap(run, timeline, log->clock);
    // The pause does not wait for a load, so a click can arrive while an earlier one is still
    // opening.
    co_await async::Delay(run.executor, 16ms);
  }
  // The listener stays open for these 5 seconds to catch a late load that would bring back an
  // older timeline.
  co_await async::Delay(run.executor, 5s);
  listening.close();
  if (!latestWon(run, *log)) throw BenchStateError("Rapid navigation did not preserve the latest request");
  writeJsonFile(run.directory / "rapid.json", rapidJson(*log, run.target));
}

Json switchCompleteJson() {
  Json json = Json::object();
  json["complete"] = true;
  return json;
}

}  // namespace

async::Task<void> runTimelineSwitchBench(std::filesystem::path directory, BenchEnvironment environment,
                                         async::Executor& executor) {
  Switch run(std::move(directory), std::move(environment), executor);
  co_await prepare(run);
  if (timelineSwitchMode(run.environment) == TimelineSwitchMode::rapid) {
    co_await rapid(run);
  } else {
    co_await measurement(run);
  }
  writeJsonFile(run.directory / "done.json", switchCompleteJson());
}

}  // namespace velmor::diagnostics::benches
