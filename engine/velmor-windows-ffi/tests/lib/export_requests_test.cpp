/*
 * Drives the export and render requests of a session against a scripted pipeline, whose jobs the
 * tests steer through control(n), n counting started jobs from 0. A started export is watched by a
 * monitor thread that records its end, so the tests ask for the task's snapshot until its state is
 * no longer running. The blocking export request is run on a second thread, because it answers
 * when its job has ended. The last test uses a fixture without this pipeline and fixes the answers
 * given in that case.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scripted_export_pipeline.hpp"
#include "support/session_fixture.hpp"

namespace velmor::ffi {
namespace {

using nlohmann::json;
using testing::plan_json;
using testing::request_for;
using testing::ScriptedExportPipeline;
using testing::SessionFixture;
using testing::time_json;

// A null value is the reply of a command with nothing to report, and also of a lookup that finds
// nothing, such as a pruned task.
const json kOk = {{"value", nullptr}};

// Threads of this process whose OS name is `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  // Linux lists the threads of the process here. comm holds at most 15 characters, so a longer
  // name would match nothing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread can end between the listing and the read; its name then cannot be read and it is
    // not counted.
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

json export_request(json changes = json::object()) {
  json request = {{"plan", plan_json("1")}, {"destination", "file:///out/movie.mp4"}};
  // update replaces top-level keys whole, so a changed plan has to be given complete. A key set to
  // null is sent as null and not removed, which the video case relies on.
  request.update(changes);
  return request;
}
json start(json changes = json::object()) {
  return request_for("startExport", {{"request", export_request(std::move(changes))}});
}
json task(const std::string& id) { return request_for("mediaTask", {{"id", id}}); }
json cancel(const std::string& id) { return request_for("cancelMediaTask", {{"id", id}}); }

EngineError failure(ErrorCode code, const char* message) {
  return EngineError{
      .message = message, .platform_details = {}, .retryable = false, .domain = ErrorDomain::render, .code = code};
}

class ExportRequestsTest : public testing::SessionTest {
 protected:
  void prepare() override {
    fixture.services.exports = pipeline;
    // Expected ids below, such as windows-export-3-1 and the prefix windows-render-3-, depend on
    // this number.
    fixture.registry.set_last_id(2);  // the session is 3
  }
  std::string started_id(std::uint64_t session, json changes = json::object()) const {
    const json reply = fixture.ask(session, start(std::move(changes)));
    EXPECT_TRUE(reply.contains("value")) << reply.dump();
    return reply["value"]["id"].get<std::string>();
  }
  // Waits for the monitor to record the end (it polls the job every 20 ms).
  json ended_snapshot(const std::string& task_id) const {
    // The time limit turns a task that does not end into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    json snapshot;
    do {
      snapshot = ask(task(task_id))["value"];
      // Any state but running ends the wait, cancelled and failed included, so callers must check
      // which one they got.
      if (snapshot["state"] != "running") return snapshot;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    // ADD_FAILURE is used because the fatal ASSERT macros need a function that returns void.
    ADD_FAILURE() << "task " << task_id << " did not end";
    return snapshot;
  }

  // Shared with the services, so a test can steer jobs and read the recorded requests while the
  // session uses the pipeline.
  std::shared_ptr<ScriptedExportPipeline> pipeline = std::make_shared<ScriptedExportPipeline>();
};

// The first test of its program, so the process-wide counter starts here.
TEST_F(ExportRequestsTest, TaskIdsNameTheSessionAndOneProcessWideCounter) {
  ASSERT_EQ(id, 3U);
  const std::string first = started_id(id);
  EXPECT_EQ(first, "windows-export-3-1");
  const auto other = fixture.registry.create();
  // The id holds the session and then the count. The second session, 4, gets 2 and not 1, since
  // the count does not start again for a new session.
  EXPECT_EQ(started_id(other), "windows-export-4-2");
  // One monitor a running export, its name cut to 15 characters; a monitor names itself once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads_named("velmor-export-m") < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(threads_named("velmor-export-m"), 2U);
  EXPECT_EQ(ask(task(first))["value"],
            json::parse(R"({"errorCode": null, "id": ")" + first + R"(", "kind": "renderExport", "progress": 0.0,
                            "state": "running"})"));
  pipeline->control(0)->finish("/out/movie.mp4");
  pipeline->control(1)->finish("/out/movie.mp4");
  ended_snapshot(first);
}

TEST_F(ExportRequestsTest, EndedTasksKeepTheirSnapshots) {
  const std::string done = started_id(id);
  pipeline->control(0)->set_progress(0.5);
  pipeline->control(0)->finish("/out/movie.mp4");
  // The job last reported 0.5, yet the completed task shows 1.0: completion sets the progress
  // itself.
  EXPECT_EQ(ended_snapshot(done), json::parse(R"({"errorCode": null, "id": ")" + done +
                                              R"(", "kind": "renderExport", "progress": 1.0, "state": "completed"})"));
  EXPECT_EQ(ask(cancel(done)), kOk) << "cancelling an ended export changes nothing";
  EXPECT_EQ(ended_snapshot(done)["state"], "completed");

  const std::string cancelled = started_id(id);
  // No finish call follows: cancelling alone brings the job to its end, and the snapshot then has
  // the error code cancelled.
  EXPECT_EQ(ask(cancel(cancelled)), kOk);
  EXPECT_EQ(ended_snapshot(cancelled)["state"], "cancelled");
  EXPECT_EQ(ended_snapshot(cancelled)["errorCode"], "cancelled");
  EXPECT_TRUE(pipeline->control(1)->cancelled());

  const std::string failed = started_id(id);
  pipeline->control(2)->finish(std::unexpected(failure(ErrorCode::resourceMissing, "Source vanished")));
  // The snapshot takes over the code of the job's error but has no field for its message.
  EXPECT_EQ(ended_snapshot(failed)["state"], "failed");
  EXPECT_EQ(ended_snapshot(failed)["errorCode"], "resourceMissing");
}

TEST_F(ExportRequestsTest, ASessionRunsAtMostTwoExports) {
  const std::string first = started_id(id);
  started_id(id);
  const json third = ask(start());
  EXPECT_EQ(third, json::parse(R"({"error": {"code": "resourceExhausted", "domain": "render",
      "message": "Two exports are already active", "platformDetails": {}, "retryable": true}})"));
  // The refused request did not reach the pipeline, so it used up no control number and the next
  // accepted job is control(2).
  EXPECT_EQ(pipeline->started(), 2U);
  pipeline->control(0)->finish("/out/movie.mp4");
  // The monitor has to record the end before another start is sure of a place; until then the
  // finished job may still count as active.
  ended_snapshot(first);
  started_id(id);
  EXPECT_EQ(pipeline->started(), 3U);
  pipeline->control(1)->finish("/out/movie.mp4");
  pipeline->control(2)->finish("/out/movie.mp4");
}

TEST_F(ExportRequestsTest, AFullHistoryOfEndedTasksIsPruned) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kExportTaskLimit; ++i) {
    ids.push_back(started_id(id));
    // Each job ends before the next one starts, so the limit of two active exports is not met on
    // the way to a full history.
    pipeline->control(i)->finish("/out/movie.mp4");
    ended_snapshot(ids.back());
  }
  // One start beyond the limit makes room by dropping the oldest ended task; the new one is kept
  // and running.
  const std::string next = started_id(id);
  EXPECT_EQ(ask(task(ids.front())), kOk) << "pruned: no task has the id any more";
  EXPECT_EQ(ask(task(next))["value"]["state"], "running");
  pipeline->control(kExportTaskLimit)->finish("/out/movie.mp4");
  ended_snapshot(next);
}

TEST_F(ExportRequestsTest, ExportReleasesTheSessionWhileItWaits) {
  ASSERT_EQ(ask(request_for("load", {{"plan", plan_json("1")}})), (json{{"value", "1"}}));
  // The async policy is essential. A deferred call would not run until get, and the wait for the
  // pipeline below would not end.
  auto reply = std::async(std::launch::async, [&] { return ask(request_for("export", export_request())); });
  while (pipeline->started() == 0) std::this_thread::yield();
  EXPECT_EQ(ask(request_for("revision")), (json{{"value", "1"}})) << "answered while the export waits";
  // The job must finish before get is called, as the export request replies only after its job has
  // ended.
  pipeline->control(0)->finish("/out/my movie.mp4");
  // The pipeline gives a plain path and the reply a file URI, so the space becomes %20.
  EXPECT_EQ(reply.get(), (json{{"value", "file:///out/my%20movie.mp4"}}));

  reply = std::async(std::launch::async, [&] { return ask(request_for("export", export_request())); });
  while (pipeline->started() == 1) std::this_thread::yield();
  // Here the job's error becomes the reply of the request itself, message included, whereas a task
  // started with startExport keeps just the code.
  pipeline->control(1)->finish(std::unexpected(failure(ErrorCode::failed, "Encoder failed")));
  EXPECT_EQ(reply.get()["error"]["message"], "Encoder failed");
}

TEST_F(ExportRequestsTest, AFaultingJobBreaksOnlyItsTask) {
  const std::string faulty = started_id(id);
  pipeline->control(0)->fail_progress_reads();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  json reply;
  do {
    // The fault shows once progress is read again, so the first replies may still hold a value.
    // The loop asks until an error comes or the time is up.
    reply = ask(task(faulty));
  } while (reply.contains("value") && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reply["error"]["message"], "Export task unavailable");
  EXPECT_EQ(ask(request_for("revision")), kOk) << "the process and the session live on";
  pipeline->control(0)->finish("/out/movie.mp4");
}

TEST_F(ExportRequestsTest, AMonitorThatCannotStartCancelsItsExport) {
  fixture.services.launch_thread = [](const char*, std::function<void()>) {
    // std::thread reports a lack of threads with this same exception and error code.
    throw std::system_error(EAGAIN, std::generic_category());
  };
  const auto session = fixture.registry.create();
  const json reply = fixture.ask(session, start());
  EXPECT_EQ(reply["error"]["message"], "Cannot start export monitor");
  EXPECT_EQ(reply["error"]["code"], "resourceExhausted");
  // The job is already running when its monitor fails to start. It has to be cancelled, or it
  // would go on with nothing to record its end.
  EXPECT_TRUE(pipeline->control(0)->cancelled());
}

TEST_F(ExportRequestsTest, DecodingTheExportRequest) {
  json audio_plan = plan_json("1");
  audio_plan["audioLayers"] = json::array({json{{"id", "a1"},
                                                {"mediaId", "m1"},
                                                {"sourceRange", testing::range_json(0, 2)},
                                                {"timelineRange", testing::range_json(0, 2)},
                                                {"volume", 1},
                                                {"trackSelection", {{"kind", "default"}}}}});
  // renderEvaluate hands the decoded request to the pipeline without starting an export, so the
  // defaults can be read from the recorded requests.
  const json with_audio = ask(request_for("renderEvaluate", {{"request", export_request({{"plan", audio_plan}})}}));
  ASSERT_EQ(with_audio["value"]["accepted"], true) << with_audio.dump();
  ASSERT_EQ(
      ask(request_for("renderEvaluate", {{"request", export_request({{"video", nullptr}})}}))["value"]["accepted"],
      true);
  ASSERT_EQ(pipeline->requests.size(), 2U);
  // An omitted video key gives the default video output, while an explicit null, in the second
  // request, gives none. With audio layers and no audioOutputs, a single stereo output named mix
  // at 48000 is filled in.
  const auto& defaults = pipeline->requests[0];
  EXPECT_EQ(defaults.destination, "/out/movie.mp4");
  EXPECT_EQ(defaults.container, MovieContainer::mp4);
  ASSERT_TRUE(defaults.video);
  EXPECT_EQ(*defaults.video, VideoOutput{});
  ASSERT_EQ(defaults.audio_outputs.size(), 1U);
  EXPECT_EQ(defaults.audio_outputs[0].id, "mix");
  EXPECT_EQ(defaults.audio_outputs[0].sample_rate, 48000.0);
  EXPECT_EQ(defaults.audio_outputs[0].layout.kind, AudioLayout::Kind::stereo);
  EXPECT_FALSE(pipeline->requests[1].video);
  EXPECT_TRUE(pipeline->requests[1].audio_outputs.empty()) << "a plan without audio layers";

  struct Case {
    json changes;
    const char* message;
  };
  // The first destination has no scheme; the second is a valid URI but not a local one. 5000000000
  // is more than an unsigned 32-bit number can hold (4294967295).
  const Case cases[] = {
      {{{"destination", "movie.mp4"}}, "Invalid output URI"},
      {{{"destination", "https://example.com/movie.mp4"}}, "Export needs a local file URI"},
      {{{"audioOutputs", json::array({{{"id", "x"}, {"layout", {{"discrete", 5000000000ULL}}}}})}},
       "Invalid discrete audio layout"},
  };
  for (const Case& c : cases) {
    const json reply = ask(request_for("renderEvaluate", {{"request", export_request(c.changes)}}));
    EXPECT_EQ(reply["error"]["message"], c.message) << c.changes.dump();
    // Faults found while decoding carry the domain platform, unlike the pipeline's own errors,
    // which carry render.
    EXPECT_EQ(reply["error"]["domain"], "platform") << c.changes.dump();
  }
  // An issue the pipeline raises is not an error reply: the assessment arrives as a value with
  // accepted false and the issue listed in it.
  pipeline->issues = {failure(ErrorCode::unsupported, "HDR output")};
  EXPECT_EQ(ask(request_for("renderEvaluate", {{"request", export_request()}}))["value"],
            json::parse(R"({"accepted": false, "issues": [{"code": "unsupported", "domain": "render",
                "message": "HDR output", "platformDetails": {}, "retryable": false}],
                "limitations": ["sdrBGRA8", "mixedAudioGroups", "executionTimeResources"]})"));
}

TEST_F(ExportRequestsTest, PreparedRenderersAreReusedForAnEqualPlan) {
  const json prepare = request_for("renderPrepare", {{"plan", plan_json("1")}});
  const json first = ask(prepare);
  ASSERT_TRUE(first.contains("value")) << first.dump();
  const std::string renderer = first["value"]["id"];
  EXPECT_TRUE(renderer.starts_with("windows-render-3-")) << renderer;
  // The whole reply is equal, id included, and the build count stays at 1: an equal plan finds the
  // renderer already prepared.
  EXPECT_EQ(ask(prepare), first);
  EXPECT_EQ(pipeline->renderers_built, 1);

  pipeline->frame = RenderedFrame{.pixel_format = "rgba8",
                                  .pixels = {1, 2, 3, 4, 5, 6, 7, 8},
                                  .bytes_per_row = 8,
                                  .width = 2,
                                  .height = 1,
                                  .actual_time = Time{1, 30}};
  const json frame = ask(request_for("renderFrame", {{"plan", plan_json("1")}, {"time", time_json(0)}}));
  // Red and blue change places on the way out: pixels 1,2,3,4 and 5,6,7,8 leave as 3,2,1,4 and
  // 7,6,5,8, which is the base64 text shown.
  EXPECT_EQ(frame["value"], json::parse(R"({"actualTime": {"denominator": 30, "numerator": "1"}, "bytesPerRow": 8,
      "data": "AwIBBAcGBQg=", "pixelFormat": "bgra8888", "size": {"height": 1.0, "width": 2.0}})"));
  ASSERT_TRUE(ask(request_for("renderFrame", {{"plan", plan_json("2")}, {"time", time_json(0)}})).contains("value"));
  // Plan 1 was drawn by its prepared renderer. Plan 2 had none, so a renderer was made for that
  // one frame.
  EXPECT_EQ(pipeline->rendered_by, (std::vector<std::string>{"prepared", "once"}));
  EXPECT_EQ(ask(prepare), first) << "the temporary renderer left the prepared one in place";

  const json other = ask(request_for("renderPrepare", {{"plan", plan_json("2")}}));
  EXPECT_NE(other["value"]["id"], renderer);
  // Two prepared renderers, one for each plan; the temporary one is not part of this count.
  EXPECT_EQ(pipeline->renderers_built, 2);
}

TEST_F(ExportRequestsTest, RenderedFramesMustFitTheTransferContract) {
  const auto render = [&](std::string format, std::size_t bytes) {
    pipeline->frame = RenderedFrame{.pixel_format = std::move(format),
                                    .pixels = std::vector<std::uint8_t>(bytes),
                                    .bytes_per_row = 7680,
                                    .width = 1920,
                                    .height = 1080,
                                    .actual_time = Time{0, 1}};
    return ask(request_for("renderFrame", {{"plan", plan_json("1")}, {"time", time_json(0)}}));
  };
  // 1920 pixels of 4 bytes make a row of 7680, and 1080 rows make 8294400 bytes, an exact fit.
  EXPECT_TRUE(render("rgba8", 8294400).contains("value"));
  // 67108868 is four bytes above 64 MiB, and the 10 bytes below are far too few for the size; both
  // give the same message.
  EXPECT_EQ(render("rgba8", 67108868)["error"]["message"], "Rendered frame exceeds transfer contract");
  EXPECT_EQ(render("rgba8", 10)["error"]["message"], "Rendered frame exceeds transfer contract");
  // These 8 bytes do not fit the size either, but the format is what gets reported.
  EXPECT_EQ(render("rgba16f", 8)["error"]["message"], "Rendered frame pixel format is unsupported");
}

TEST(ExportStandIn, AnswersNotImplementedUntilTheExportPipelineExists) {
  // No pipeline is set on this fixture, so the answers come from the services as the fixture
  // provides them.
  SessionFixture fixture;
  const auto id = fixture.registry.create();
  EXPECT_EQ(fixture.ask(id, request_for("export", export_request())),
            json::parse(R"({"error": {"code": "unsupported", "domain": "render",
                "message": "render.export is not implemented on Windows",
                "platformDetails": {"capability": "render.export", "reason": "notImplemented"}, "retryable": false}})"));
  EXPECT_EQ(fixture.ask(id, start())["error"]["message"], "render.export is not implemented on Windows");
  // Evaluation still replies with a value: the message that is an error for export appears here as
  // an issue, with accepted false.
  const json assessment = fixture.ask(id, request_for("renderEvaluate", {{"request", export_request()}}))["value"];
  EXPECT_EQ(assessment["accepted"], false);
  EXPECT_EQ(assessment["issues"][0]["message"], "render.export is not implemented on Windows");
  // The message names the capability of the request, render.frame here, not render.export.
  EXPECT_EQ(fixture.ask(
                id, request_for("renderFrame", {{"plan", plan_json("1")}, {"time", time_json(0)}}))["error"]["message"],
            "render.frame is not implemented on Windows");
}

}  // namespace
}  // namespace velmor::ffi
