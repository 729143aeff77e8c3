// A live transform on the real engine (the runtime client's loopback plug-in over the built engine
// library, a 3 s clip made by the ffmpeg command), each row beside its anchor:
//   BM_EditUpdateToDisplayed / BM_BareInteractiveUpdate: one `edit.update` of the transform
//   session until the native preview acknowledges it (`displayedRevision` + 1), against one bare
//   "updateInteractiveTransform" round trip on the same open interactive transform (aim ≤ 1.2×).
// Each row reports the machine's load average.

#include <cstdlib>
#include <filesystem>

#include <QtCore/QUuid>
#include <benchmark/benchmark.h>

#include "loopback_runtime_plugin.hpp"
#include "preview_access.hpp"
#include "preview_fixture.hpp"
#include "process.hpp"
#include <velmor_execution/editor_execution.hpp>
#include <velmor_native_bridge/session/interactive_transform.hpp>

namespace velmor::preview::testing {
namespace preview_live_bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Access = PreviewControllerAccess;

// The path is built once and only named here; livePreview() creates the folder. The process id in
// the name keeps two runs at the same time from sharing a folder.
fs::path liveFolder() {
  static const fs::path folder = fs::temp_directory_path() / ("velmor-preview-live-" + std::to_string(::getpid()));
  return folder;
}

// A started preview over the engine with one transform edit open; kept for the run.
struct LivePreview {
  // Needs clip.mp4 to be in liveFolder() already. The body builds the messenger, then its two
  // ends, then the view and the controller, since each is handed what came before it.
  LivePreview()
      : m(previewDocument({{"v", "asset-v", 3}}, timeline::RationalTime(1, 30)),
          {{"asset-v", "file://" + (liveFolder() / "clip.mp4").string()}}),
        library(native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)) {
    // Every messenger job goes through the fixture's executor, so answers arrive only while
    // runUntil() is pumping it.
    messenger =
        ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor().post(std::move(job)); });
    plugin.emplace(messenger->platformEnd(), executor(), library);
    runtime.emplace(messenger->appEnd());
    timeline::layout::TimelineLayoutEngine& layout = m.f.session->layout(kSequence);
    timeline_ui::TimelineViewController::EditableOptions options{
        timeline_ui::TimelineCamera(0, 60.0 / kSecond),
        &layout,
        timeline::layout::TimelineViewportGeometry({}, 88, 0),
        [] { return timeline::ConnectionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
        [] { return timeline::ElementId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()); },
        {}};
    view = timeline_ui::TimelineViewController::editable(std::move(options));
    preview = std::make_unique<PreviewController>([] { return std::optional(kSequence); }, *runtime, *m.f.session,
                                                  [this](const SequenceId&) { return view.get(); });
    const auto started = watch(preview->initialize());
    if (!executor().runUntil([&] { return started->done; }, 60s) || !preview->ready()) {
      throw std::runtime_error("the preview did not get ready on the engine");
    }
    // One second lies inside the 3 s clip, so there is a visible layer for visuals().at(0) to
    // return below.
    view->seekTo(kSecond);
    const auto settled = watch(preview->waitForPendingPreview());
    executor().runUntil([&] { return settled->done; }, 60s);
    edit = preview->transforms().begin(preview->visuals().at(0));
    if (!edit) throw std::runtime_error("no edit");
    // Read before the first update, so that step() offsets the untouched transform each time and
    // the moves don't add up.
    base = edit->value();
    // The first update runs to its acknowledgement here, outside both timed loops.
    step();
  }
  async::ManualExecutor& executor() { return m.f.executor; }
  // One update of the edit until the native preview shows it.
  void step() {
    // Read before the update is sent: a revision read afterwards could already include the
    // acknowledgement, and the wait would then time out.
    const std::int64_t before = preview->transforms().displayedRevision();
    ClipTransform next = base;
    // Alternating offsets make each update differ from the one before: count 1 gives base.x + 0.1,
    // count 2 gives base.x + 0.05, count 3 gives + 0.1 again.
    next.x += (++count % 2 == 0) ? 0.05 : 0.1;
    edit->update(next);
    if (!executor().runUntil([&] { return preview->transforms().displayedRevision() > before; }, 30s)) {
      throw std::runtime_error("the update was not acknowledged");
    }
  }
  // One bare call on the same native transform.
  void bare() {
    // Only x is set, and it is 0.05 or 0.1 itself, not an offset from base as in step().
    native_bridge::InteractiveTransformValues values{.layerId = preview->visuals().at(0).layerId};
    values.x = (++count % 2 == 0) ? 0.05 : 0.1;
    bool done = false;
    const auto sent = watch(Access::nativeTransform(*preview)->update(values, [&] { done = true; }));
    // The round trip ends when both the callback has run and the returned operation has finished,
    // whichever comes last.
    if (!executor().runUntil([&] { return done && sent->done; }, 30s)) throw std::runtime_error("no answer");
  }

  // Declared first, so destroyed last: the executor and the session in it are used by the members
  // below. Lambdas in the constructor capture this, so a LivePreview must stay at its address.
  editor::testing::MediaSessionFixture m;
  native_bridge::testing::EngineLibrary library;
  ui_engine::EngineMessenger* messenger;
  // Optional because the messenger they connect to exists only once the constructor body runs.
  std::optional<native_bridge::testing::LoopbackRuntimePlugin> plugin;
  std::optional<native_bridge::VelmorRuntime> runtime;
  std::unique_ptr<timeline_ui::TimelineViewController> view;
  std::unique_ptr<PreviewController> preview;
  std::shared_ptr<PreviewTransformEdit> edit;
  ClipTransform base;
  // Shared by step() and bare(), so the alternation carries on across both benchmarks.
  int count = 0;
};

// The first caller pays for the clip and the engine start. The object is never deleted, so no
// destructor runs at exit; only the folder is removed. If the setup throws, the static stays unset
// and the next call tries again.
LivePreview& livePreview() {
  static LivePreview* live = [] {
    // This first call also constructs the static path inside liveFolder() before the exit handler
    // is registered, so the handler runs before that path is destroyed.
    fs::create_directories(liveFolder());
    // Length and frame rate match the document built in LivePreview: 3 s at 30 frames per second.
    ffmpeg::testing::run_checked({"ffmpeg", "-v",      "error",     "-y",
                                  "-f",     "lavfi",   "-i",        "testsrc2=size=320x240:rate=30:duration=3",
                                  "-f",     "lavfi",   "-i",        "sine=frequency=440:sample_rate=48000:duration=3",
                                  "-c:v",   "libx264", "-pix_fmt",  "yuv420p",
                                  "-c:a",   "aac",     "-shortest", (liveFolder() / "clip.mp4").string()});
    std::atexit([] {
      // The error_code overload reports failure without throwing; an exception leaving an exit
      // handler would end the process through std::terminate.
      std::error_code ignored;
      fs::remove_all(liveFolder(), ignored);
    });
    return new LivePreview();
  }();
  return *live;
}

void reportLoad(benchmark::State& state) {
  double load[1] = {0};
  // getloadavg returns how many samples it wrote, or -1; without a sample the row simply has no
  // load counter.
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

void BM_EditUpdateToDisplayed(benchmark::State& state) {
  // Fetched before the loop, so the setup is not timed. Repeated runs of the benchmark reuse the
  // same open edit.
  LivePreview& live = livePreview();
  for (auto _ : state) live.step();
  reportLoad(state);
}
// Wall-clock time, since much of a step can be spent waiting for the acknowledgement, which this
// thread's CPU time would leave out.
BENCHMARK(BM_EditUpdateToDisplayed)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareInteractiveUpdate(benchmark::State& state) {
  LivePreview& live = livePreview();
  for (auto _ : state) live.bare();
  reportLoad(state);
}
BENCHMARK(BM_BareInteractiveUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace preview_live_bench
}  // namespace velmor::preview::testing
