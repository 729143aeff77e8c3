/*
 * Supplies tests with one Qt application, a short encoded clip, and the model objects that refer
 * to it. The application and the clip are function-local statics, built on the first call and kept
 * for the rest of the program. Paths become URIs through fileUri, for media references and render
 * plans alike, so the path from testClip can go straight into mediaOf or clipPlan. spinUntil makes
 * the application itself before it touches the event loop, and finishOnQt in the header waits
 * through it.
 */
#include "runtime_test_support.hpp"

#include <fstream>
#include <iterator>
#include <unistd.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include "process.hpp"
#include "support/media_fixtures.hpp"
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>

namespace velmor::integrations::runtime::testing {

QApplication& testApplication() {
  // QApplication keeps references to argc and argv, so all three are static and outlive it. The
  // platform variable has to be set before the constructor reads it, and a value already in the
  // environment wins. The application is never deleted, so no destructor runs at exit.
  static int argc = 1;
  static char name[] = "velmor_integrations_runtime_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& file, const std::string& text) {
  // A bare file name has an empty parent path, which names no folder to make.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Made once for the build and copied into the program's own folder: every test runs in a program of its own.
const fs::path& testClip() {
  static const fs::path clip = [] {
    // Static, so that the folder and the copy in it last beyond this lambda, until the program
    // ends.
    static TemporaryFolder folder;
    const fs::path file = folder.path() / "clip.mp4";
    // At 30 fps, 2 s make 60 frames, and "-g 15" puts a key frame at least every half second,
    // which keeps seeks short.
    const fs::path& kept = ffmpeg::testing::cached_ffmpeg_output(
        "integrations_runtime_clip.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=2", "-f",
                                          "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-c:v",
                                          "libx264", "-pix_fmt", "yuv420p", "-g", "15", "-c:a", "aac", "-shortest"});
    fs::copy_file(kept, file, fs::copy_options::overwrite_existing);
    return file;
  }();
  return clip;
}

std::string fileUri(const fs::path& path) { return native_bridge::fileUriOf(path.string()); }

// The id is the file name without its extension: "/media/a.mp4" gets "a". Files of the same stem
// in different folders therefore share an id and differ only in their URI.
std::shared_ptr<const native_bridge::MediaReference> mediaOf(const fs::path& path, bool isImage) {
  return std::make_shared<const native_bridge::MediaReference>(path.stem().string(), fileUri(path), std::nullopt,
                                                               isImage);
}

timeline::ElementRecord clipRecord(const std::string& payload, std::int64_t duration,
                                   std::optional<std::int64_t> mediaStart, std::optional<std::int64_t> mediaDuration,
                                   bool detached) {
  std::optional<timeline::ParameterIndex> parameters;
  // Without detachment the record carries no parameter index at all, rather than an empty one.
  if (detached) {
    parameters = timeline::ParameterIndex::empty().set(
        std::string(editor::kAudioDetachedId),
        timeline::ParameterCurveRecord::fromDto(editor::ClipAudioGain::detachmentCurve(true)));
  }
  return timeline::ElementRecord({.id = timeline::ElementId("element-" + payload),
                                  .structure = timeline::ElementStructure::content,
                                  .sourceStart = 0,
                                  .sourceDuration = duration,
                                  .duration = duration,
                                  .mediaStart = mediaStart,
                                  .mediaDuration = mediaDuration,
                                  .payloadRef = timeline::PayloadRef(payload),
                                  .parameters = parameters});
}

native_bridge::ExecutionPlan clipPlan(const fs::path& clip, std::int64_t seconds) {
  using namespace native_bridge;
  // Both layers name their medium by the id "clip", so this id must match theirs whatever the file
  // is called.
  const auto media = std::make_shared<const MediaReference>("clip", fileUri(clip));
  const MediaRange range(MediaTime(0, 1), MediaTime(seconds, 1));
  auto video = std::make_shared<const VisualLayer>(
      VisualLayerFields{.id = "video:clip:0", .mediaId = "clip", .sourceRange = range, .timelineRange = range});
  auto audio = std::make_shared<const AudioLayer>(
      AudioLayerFields{.id = "audio:clip:0", .mediaId = "clip", .sourceRange = range, .timelineRange = range});
  return ExecutionPlan(ExecutionPlanFields{.audioLayers = {audio},
                                           .duration = MediaTime(seconds, 1),
                                           .frameDuration = MediaTime(1, 30),
                                           .media = {media},
                                           .renderSize = RenderSize(320, 180),
                                           .toneMapping = RenderToneMapping::none(),
                                           .visualLayers = {video},
                                           .revision = 1});
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  testApplication();
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    // WaitForMoreEvents blocks until something happens. This 5 ms timer guarantees an event, so
    // the condition and the limit are looked at again even when the loop is otherwise silent.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(5);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace velmor::integrations::runtime::testing
