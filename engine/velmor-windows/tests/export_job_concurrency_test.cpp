/*
 * Checks that a running export can be stopped from another thread and then reports
 * ErrorCode::cancelled or its message. The first two tests pass start_export_with a worker body
 * that loops until its flag is raised, so only cancellation can end it; the last runs start_export
 * with a video and an audio output. All of them work through the started export's two handles: the
 * flag, which other threads may raise, and the job, which gives progress, completion and result.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <support/media_fixtures.hpp>
#include <support/test_canvas_source.hpp>

#include <velmor_media/media_services.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_windows/export_job.hpp>

namespace velmor::render_windows {
namespace {

using playback_contract::ErrorCode;

// A request that passes validation: audio only, one audio layer, into a folder that exists. The
// worker body is the test's own, so nothing is read or written.
ffi::ExportRequest valid_request() {
  ffi::ExportRequest request;
  request.plan.revision = 1;
  request.plan.duration = Time{2, 1};
  // With a duration of 2 this makes 60 frame steps.
  request.plan.frame_duration = Time{1, 30};
  request.plan.render_size = {64, 36};
  request.plan.media.push_back(
      playback_contract::MediaReference{"m", "file:///tmp/none.wav", false, std::nullopt, false});
  playback_contract::AudioLayer sound;
  sound.id = "a";
  // Must match the id of the media entry above; a test that swaps the plan has to set it again.
  sound.media_id = "m";
  sound.timeline_range = sound.source_range = {Time{0, 1}, Time{2, 1}};
  sound.volume = 1.0;
  sound.pitch_policy = "shift";
  request.plan.audio_layers.push_back(std::move(sound));
  ffi::AudioOutput mix;
  mix.id = "mix";
  request.audio_outputs.push_back(std::move(mix));
  request.destination = "/tmp/velmor-export-job-concurrency-never-written.mp4";
  return request;
}

// Raises progress until cancelled, as run_export does between frames.
ExportResult until_cancelled(ffi::ExportRequest, const CancelFlag& cancel, const ProgressCell& progress,
                             std::shared_ptr<ffi::SharedMediaContext>) {
  for (int frame = 0; !cancel->load(std::memory_order_relaxed); ++frame) {
    // Never falls and never reaches 1: frame 500 stores 0.5, and from frame 990 on the value stays
    // at 0.99. The first test depends on this order.
    progress->store(std::min(0.99, frame / 1000.0), std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The teardown test compares this message word for word.
  return std::unexpected(EngineError{.message = "Export cancelled",
                                     .platform_details = {},
                                     .retryable = false,
                                     .domain = playback_contract::ErrorDomain::render,
                                     .code = ErrorCode::cancelled});
}

// The context exists but its services pointer is null, which is enough because until_cancelled
// ignores the context.
std::shared_ptr<ffi::SharedMediaContext> no_media() {
  return std::make_shared<ffi::SharedMediaContext>(ffi::SharedMediaContext{nullptr});
}

TEST(ExportJobConcurrency, AnyHolderOfTheFlagCancelsWhileTheOwnerPolls) {
  auto started = start_export_with(no_media(), valid_request(), until_cancelled);
  ASSERT_TRUE(started) << started.error().message;
  // The thread holds its own copy of the flag and shares nothing else with the polling loop.
  std::thread canceller([flag = started->cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag->store(true);
  });
  double last = 0;
  // Ends only through the canceller, as the worker body has no other way out. Equal readings are
  // accepted because polling can outrun the worker's 200 microsecond steps.
  while (!started->job->is_finished()) {
    const double now = started->job->progress();
    EXPECT_GE(now, last);
    last = now;
    std::this_thread::yield();
  }
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  const auto outcome = started->job->result();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::cancelled);
}

TEST(ExportJobConcurrency, TeardownStopsEveryRunningExport) {
  std::vector<StartedExport> running;
  for (int i = 0; i < 3; ++i) {
    auto started = start_export_with(no_media(), valid_request(), until_cancelled);
    ASSERT_TRUE(started) << started.error().message;
    running.push_back(std::move(*started));
  }
  // Nothing in this test raises a flag, so the shutdown alone must stop all three exports within
  // ten seconds. The loop below does not wait again, so each job has to be finished by the time
  // this returns.
  EXPECT_TRUE(shutdown_exports(std::chrono::seconds(10)));
  for (auto& started : running) {
    EXPECT_TRUE(started.job->is_finished());
    // error() is read without a check for a value because until_cancelled returns nothing but an
    // error.
    EXPECT_EQ(started.job->result().error().message, "Export cancelled");
  }
}

// A real export: the test source's frames and a WAV file's sound, written by the encoder thread
// while the worker renders; cancelled from a third thread once some frames are in the file.
TEST(ExportJobConcurrency, ARealExportCancelledWhileItsEncoderWrites) {
  ffmpeg::testing::TempDir dir;
  auto request = valid_request();
  // Replaces the whole plan, so the medium and audio layer from valid_request are gone and sound
  // is added again below; the audio output sits outside the plan and remains.
  request.plan = runtime::testing::session_plan(2, {"v"}, 1, {320, 240});
  request.plan.media.push_back(
      playback_contract::MediaReference{"s",
                                        *playback_contract::file_url_from_local_path(
                                            ffmpeg::testing::media(ffmpeg::testing::Media::pcm48_stereo).string()),
                                        false, std::nullopt, false});
  auto sound = valid_request().plan.audio_layers.front();
  sound.media_id = "s";
  request.plan.audio_layers = {sound};
  request.video = ffi::VideoOutput{};
  request.destination = (dir.path() / "cancelled.mp4").string();
  // The callback below captures this pointer by value, so the controls live as long as any copy of
  // the services.
  const auto controls = std::make_shared<runtime::testing::TestSourceControls>();
  const ExportServices services{.renderer =
                                    [controls] {
                                      return runtime::CanvasSessionServices{
                                          .clock = nullptr,
                                          .source = runtime::testing::make_test_canvas_source(controls),
                                          .audio = nullptr,
                                          .startup_failure = std::nullopt,
                                          .without_command_thread = false};
                                    },
                                .link = {},
                                .audio_written = {}};
  auto media = std::make_shared<ffi::SharedMediaContext>(
      ffi::SharedMediaContext{media::create_media_services(media::new_media_service_store())});
  auto started = start_export(media, std::move(request), services);
  ASSERT_TRUE(started) << started.error().message;
  // The job is captured by reference, so the thread must be joined before started goes out of
  // scope.
  std::thread canceller([flag = started->cancel, &job = *started->job] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for a tenth of the progress so that the cancel lands in the middle of the work. An
    // export that ends early stops the wait, and the deadline covers one that stalls; the flag is
    // raised in each case.
    while (job.progress() < 0.1 && !job.is_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flag->store(true);
  });
  // Called while the export may still be running, so this waits for the outcome. The folder is
  // checked right after, which means the clean-up must be complete before the result is handed
  // out.
  const auto outcome = started->job->result();
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::cancelled) << outcome.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no movie, no temporary file
}

}  // namespace
}  // namespace velmor::render_windows
