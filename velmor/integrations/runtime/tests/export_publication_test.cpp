// Exports over the real engine (the loopback plug-in), published once through the staging folder
// and its receipt; interruptions made real with a child process that is killed mid-render or whose
// files may not grow past a limit (a disk that fills).
#include <velmor/integrations/runtime/export_publication.hpp>

#include <fstream>
#include <iterator>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QProcess>
#include <gtest/gtest.h>

#include "loopback_runtime_plugin.hpp"
#include "process.hpp"
#include "runtime_test_support.hpp"
#include "support/media_fixtures.hpp"
#include <velmor_async/manual_executor.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace velmor::integrations::runtime {
namespace {

using editor::CommandRejected;
using namespace testing;

// A clip long enough that its render is still running when the child is killed. Coded once for the
// build's test media (each test runs in a process of its own) and copied in.
const fs::path& longClip() {
  static const fs::path clip = [] {
    // Static, so the folder and the clip in it outlive this initializer and stay until the process
    // ends; a local folder would be gone before the first use of the path.
    static TemporaryFolder folder;
    const fs::path file = folder.path() / "long.mp4";
    // The source is 40 seconds at 30 frames a second, 1200 frames to render, against 1 second for
    // the fixture's own plan.
    fs::copy_file(
        ffmpeg::testing::cached_ffmpeg_output("export_publication_long.mp4",
                                              {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=40", "-c:v",
                                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
        file);
    return file;
  }();
  return clip;
}

// Runs exports inside the test process on a manual executor, so nothing posted to it proceeds
// until a helper such as run() drives it. The child process is used only where an export has to be
// killed or starved of disk space.
class ExportPublicationTest : public ::testing::Test {
 protected:
  ExportPublicationTest() { testApplication(); }
  ~ExportPublicationTest() override {
    // The order matters: the exporter goes first and its queued jobs run while the plug-in and
    // engine still exist. Then the plug-in goes, the engine shuts down, and the last drain runs
    // what those steps posted while the executor is still alive.
    exports.reset();
    executor.runUntilIdle();
    plugin.reset();
    engine->shutdown();
    executor.runUntilIdle();
  }

  template <class T>
  T run(async::Task<T> task) {
    return finish(executor, std::move(task), std::chrono::minutes(3));
  }

  // The code and message of the CommandRejected the task ends with.
  template <class T>
  std::pair<std::string, std::string> rejection(async::Task<T> task) {
    // Only CommandRejected becomes a pair; another exception passes through and fails the test. A
    // task that succeeds gives "none", which matches none of the expected codes.
    try {
      (void)run(std::move(task));
    } catch (const CommandRejected& e) {
      return {e.code(), e.what()};
    }
    return {"none", ""};
  }

  [[nodiscard]] std::string destination(const std::string& name) const { return fileUri(folder.path() / name); }
  // Built from the same destination and operation as an export, this names the same folder,
  // receipt and staged file, so a test can inspect or prepare them from outside.
  [[nodiscard]] ExportPublication publication(const std::string& name, const std::string& operation) {
    return ExportPublication(destination(name), operation, files);
  }

  // What the child printed.
  static std::string runChild(const std::vector<std::string>& arguments) {
    QProcess child;
    QStringList list;
    for (const std::string& a : arguments) list << QString::fromStdString(a);
    child.start(QString::fromUtf8(VELMOR_EXPORT_CHILD), list);
    // Waits at most 300,000 ms, five minutes, which is shorter than the ten minutes the child
    // allows its own export. Only standard output is returned, so a usage error, printed to
    // standard error, comes back as an empty string.
    child.waitForFinished(300'000);
    return child.readAllStandardOutput().trimmed().toStdString();
  }

  // Declared first and so destroyed last, after the worker and the executor that may still have
  // used files in it.
  TemporaryFolder folder;
  async::ManualExecutor executor;
  ui_engine::EngineMessenger* engine =
      ui_engine::EngineMessenger::create([this](std::function<void()> job) { executor.post(std::move(job)); });
  std::optional<native_bridge::testing::LoopbackRuntimePlugin> plugin{
      std::in_place, engine->platformEnd(), executor,
      native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)};
  const native_bridge::VelmorRuntime runtime{engine->appEnd()};
  std::optional<RuntimeEditorExport> exports{std::in_place, executor, runtime};
  async::Worker files{executor, "export-test-files"};
  const native_bridge::ExecutionPlan plan = clipPlan(testClip(), 1);
};

TEST_F(ExportPublicationTest, AMovieIsPublishedOnceWithItsReceiptAndARetryConfirmsIt) {
  const std::string uri = destination("movie.mp4");
  EXPECT_EQ(run(exports->exportRecoverable(plan, uri, "op-1")), uri);
  const ExportPublication made = publication("movie.mp4", "op-1");
  // The folder name hashes the operation and the destination together, so a new operation for the
  // same movie gets a folder of its own, while a retry finds the old one.
  EXPECT_EQ(made.directory().filename().string(), ".velmor-export-" + project::sha256Hex("op-1|" + uri));
  EXPECT_EQ(made.directory().parent_path(), folder.path());
  const fs::path movie = folder.path() / "movie.mp4";
  ASSERT_TRUE(fs::is_regular_file(movie));
  EXPECT_FALSE(fs::exists(made.staged()));
  EXPECT_EQ(ffmpeg::testing::ffprobe_lines(movie.string(), "stream=codec_name,width,height", "v"),
            std::vector<std::string>{"h264,320,180"});
  EXPECT_EQ(ffmpeg::testing::ffprobe_lines(movie.string(), "stream=codec_name", "a"), std::vector<std::string>{"aac"});
  // Compared as exact text, so the order of the keys, the missing spaces and the byte count
  // written as a number are all part of the format. Size and digest are taken from the published
  // movie and must equal those recorded for it.
  EXPECT_EQ(readText(made.receipt()), R"({"operationId":"op-1","destination":")" + uri + R"(","fingerprint":")" +
                                          RuntimeEditorExport::fingerprintOf(plan) + R"(","bytes":)" +
                                          std::to_string(fs::file_size(movie)) + R"(,"sha256":")" +
                                          project::sha256FileHex(movie) + R"("})");

  // The plug-in's count of answers stands in for work done by the engine: if it does not move,
  // both the retry and the recovery were settled from the receipt and the file.
  const std::uint64_t before = plugin->answered();
  EXPECT_EQ(run(exports->exportRecoverable(plan, uri, "op-1")), uri) << "the same operation again";
  EXPECT_EQ(run(exports->recoverExport(uri, "op-1")), uri);
  EXPECT_EQ(plugin->answered(), before) << "nothing rendered again";

  // Same operation and destination, but a plan of 2 seconds instead of 1, so the fingerprint
  // differs. The export is refused instead of handing back the earlier movie as if it were the new
  // one.
  EXPECT_EQ(rejection(exports->exportRecoverable(clipPlan(testClip(), 2), uri, "op-1")),
            (std::pair<std::string, std::string>{"operationIdConflict", "Export snapshot changed"}));
  writeText(movie, "edited");
  const std::pair<std::string, std::string> changed{
      "exportArtifactChanged", "Export output is missing or changed; choose a new destination to retry"};
  EXPECT_EQ(rejection(exports->recoverExport(uri, "op-1")), changed);
  EXPECT_EQ(rejection(exports->exportRecoverable(plan, uri, "op-1")), changed);
  // A missing movie is reported exactly like an edited one; neither leads to a silent second
  // render under the old operation.
  fs::remove(movie);
  EXPECT_EQ(rejection(exports->recoverExport(uri, "op-1")), changed) << "deleted";

  // A receipt in this operation's folder that names another request.
  writeText(made.receipt(), R"({"operationId":"op-2","destination":")" + uri + R"(","fingerprint":"x"})");
  // The movie is still deleted at this point, so the answer also shows that a receipt of another
  // request takes precedence over the missing output.
  EXPECT_EQ(rejection(exports->recoverExport(uri, "op-1")),
            (std::pair<std::string, std::string>{"operationIdConflict", "Export receipt belongs to another request"}));
}

TEST_F(ExportPublicationTest, AFileMadeAtTheDestinationDuringTheRenderIsNeverReplaced) {
  const ExportPublication p = publication("taken.mp4", "op-taken");
  // Writes to the destination after the render has finished but before run() publishes, which
  // makes the collision happen every time. A coroutine lambda reads its captures from the closure
  // object, so the closure is kept in a local that outlives the task.
  const auto render = [this, output = p.output()](std::string staged) -> async::Task<void> {
    auto exporting = exports->exportPlan(plan, std::move(staged));
    co_await std::move(exporting);
    writeText(output, "someone else's");
  };
  ExportPublication running = publication("taken.mp4", "op-taken");
  EXPECT_EQ(rejection(running.run(RuntimeEditorExport::fingerprintOf(plan), render)).first, "exportArtifactChanged");
  EXPECT_EQ(readText(p.output()), "someone else's");
  EXPECT_TRUE(fs::is_regular_file(p.staged())) << "the verified movie stays staged";
}

TEST_F(ExportPublicationTest, AStagedMovieWithItsDigestRecordedIsPublishedByRecovery) {
  // The state a stop after the second receipt write leaves: verified, not yet renamed.
  ExportPublication p = publication("late.mp4", "op-late");
  // The export below writes straight to the staged path without going through run(), so the folder
  // has to be made by hand.
  fs::create_directory(p.directory());
  (void)run(exports->exportPlan(plan, fileUri(p.staged())));
  // An ordered object keeps the keys as inserted, in the same order as the receipt text checked in
  // the first test.
  nlohmann::ordered_json receipt = nlohmann::ordered_json::object();
  receipt["operationId"] = "op-late";
  receipt["destination"] = destination("late.mp4");
  receipt["fingerprint"] = RuntimeEditorExport::fingerprintOf(plan);
  receipt["bytes"] = static_cast<std::int64_t>(fs::file_size(p.staged()));
  receipt["sha256"] = run(p.digest(p.staged()));
  (void)run(p.save(receipt));
  // Saving must not leave its temporary file beside the finished receipt.
  EXPECT_FALSE(fs::exists(p.directory() / "receipt.json.tmp"));
  // Recovery is given no plan, only the destination and the operation, so what it publishes rests
  // on the receipt and the staged file.
  EXPECT_EQ(run(exports->recoverExport(destination("late.mp4"), "op-late")), destination("late.mp4"));
  EXPECT_TRUE(fs::is_regular_file(p.output()));
  EXPECT_FALSE(fs::exists(p.staged()));
}

TEST_F(ExportPublicationTest, AStopWhileRenderingRefusesTheSameOperationAndANewOneWorks) {
  const std::string uri = destination("killed.mp4");
  const ExportPublication p = publication("killed.mp4", "op-killed");
  QProcess child;
  child.start(QString::fromUtf8(VELMOR_EXPORT_CHILD), {"recoverable", QString::fromStdString(longClip().string()), "40",
                                                       QString::fromStdString(uri), "op-killed"});
  ASSERT_TRUE(child.waitForStarted());
  // The receipt appearing shows that the export has begun. The second condition ends the wait
  // early if the child exits first, and the assertion below then reports it.
  ASSERT_TRUE(spinUntil([&] { return fs::exists(p.receipt()) || child.state() == QProcess::NotRunning; }, 60s));
  ASSERT_EQ(child.state(), QProcess::Running) << "the render ended before it could be stopped";
  ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
  // Waits until the killed process is gone, so that it cannot write while recovery looks at its
  // folder.
  child.waitForFinished();

  // An operation stopped before its movie was sealed gives no URI, and recovery does not treat
  // that as an error.
  EXPECT_EQ(run(exports->recoverExport(uri, "op-killed")), std::nullopt);
  // The plan repeats the child's clip and its 40 seconds, so the request is the same one and the
  // refusal is about the interruption, not about a changed snapshot.
  EXPECT_EQ(
      rejection(exports->exportRecoverable(clipPlan(longClip(), 40), uri, "op-killed")),
      (std::pair<std::string, std::string>{
          "exportInterrupted", "Export was interrupted before publication; explicitly retry with a new operation"}));
  EXPECT_EQ(run(exports->exportRecoverable(plan, uri, "op-again")), uri);
  EXPECT_TRUE(fs::exists(p.receipt())) << "the stopped operation's folder stays";
  EXPECT_FALSE(fs::exists(p.output().string() + ".tmp"));
}

TEST_F(ExportPublicationTest, ADiskThatFillsWhileStagingLeavesNothingAtTheDestination) {
  const std::string uri = destination("full.mp4");
  const ExportPublication p = publication("full.mp4", "op-full");
  // The last argument caps each file the child writes at 20,000 bytes. The child ignores SIGXFSZ,
  // so a write past the cap fails with an error it can report instead of ending the process.
  const std::string failed = runChild({"recoverable", testClip().string(), "1", uri, "op-full", "20000"});
  EXPECT_TRUE(failed.starts_with("failed")) << failed;
  EXPECT_FALSE(fs::exists(p.output()));
  EXPECT_EQ(readText(p.receipt()).find("sha256"), std::string::npos) << "started, never sealed";

  // Without an operation the engine's partial movie is removed, so a retry is not refused.
  const std::string plain = destination("plain.mp4");
  // The dash only fills the operation's place, because the limit is read by position; plain mode
  // does not use it.
  EXPECT_TRUE(runChild({"plain", testClip().string(), "1", plain, "-", "20000"}).starts_with("failed"));
  EXPECT_FALSE(fs::exists(folder.path() / "plain.mp4"));
  EXPECT_EQ(run(exports->exportPlan(plan, plain)), plain);
}

TEST_F(ExportPublicationTest, ExportsRefuseATakenPathOrAMissingFolderBeforeAnythingIsMade) {
  fs::create_directory(folder.path() / "folder.mp4");
  // The link's target does not exist. An existence check that follows links would call this path
  // free, so the link itself has to count as taken.
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "link.mp4");
  writeText(folder.path() / "file.mp4", "x");
  for (const char* taken : {"folder.mp4", "link.mp4", "file.mp4"}) {
    EXPECT_EQ(rejection(exports->exportPlan(plan, destination(taken))),
              (std::pair<std::string, std::string>{"destinationExists", "Destination already exists"}))
        << taken;
  }
  const std::pair<std::string, std::string> missing{"invalidDestination", "Destination directory does not exist"};
  EXPECT_EQ(rejection(exports->exportPlan(plan, destination("no/movie.mp4"))), missing);
  EXPECT_EQ(rejection(exports->exportRecoverable(plan, destination("no/movie.mp4"), "op-missing")), missing);
  // Neither kind of export may create the missing parent folder on its way to refusing.
  EXPECT_FALSE(fs::exists(folder.path() / "no"));
  EXPECT_EQ(rejection(exports->exportRecoverable(plan, destination("file.mp4"), "op-file")).first, "destinationExists");

  const editor::RuntimeExportCapabilities capabilities = run(exports->capabilities());
  // The expected values come from the engine's own report, so the test holds whether or not this
  // engine offers each capability.
  const native_bridge::RuntimeCapabilities reported = run(runtime.capabilities());
  using native_bridge::CapabilityAvailability;
  EXPECT_EQ(capabilities.imageProbe, reported.query("media.imageProbe") == CapabilityAvailability::available);
  EXPECT_EQ(capabilities.toneMapping, reported.query("render.toneMapping") == CapabilityAvailability::available);
  const std::optional<native_bridge::MediaInfo> info = run(exports->probe(*mediaOf(testClip())));
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration.seconds(), 2.0, 0.1);
}

}  // namespace
}  // namespace velmor::integrations::runtime
