// Vocal separation tasks over a real project folder (the busy rule, reuse of finished and
// published work, cancel and close, the stored and answered forms, the task cap, restore after a
// restart) and their stems imported and connected below the separated clip.
#include <gtest/gtest.h>

#include "support/media_task_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor::vocal_separation_test {
namespace {

using project::Json;
using testing::failureOf;
using testing::MediaTaskHarness;
using timeline::SequenceId;

// Keys come back in iteration order, so comparing the result with a Keys list checks which fields
// are present and also their order.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

using Keys = std::vector<std::string>;

// The gate keeps the first run open long enough to look at its running form, its stored request
// and the refusal of a second start. Once it is completed, the same harness shows when a start
// reuses the finished task and when it runs the worker again.
TEST(VocalSeparationTasks, OneRunsAtATimeAndASucceededTaskIsReturnedAgain) {
  MediaTaskHarness h;
  // The gate has to be in place before the start, or the run could finish before the running state
  // is looked at.
  h.worker->gate.emplace();
  auto first = h.separate("v1");
  // separate returns before the worker has been reached. Waiting for the first start makes sure
  // the request read from the stored record below is already filled in.
  h.until([&] { return h.worker->starts == 1; });
  EXPECT_EQ(first->status, VocalSeparationStatus::running);
  // A running task has neither a result nor an error key; the result key joins at the end of the
  // list once the task has succeeded.
  EXPECT_EQ(keysOf(first->toJson()), (Keys{"taskId", "mediaId", "status", "retryAvailable", "retryInstruction",
                                           "provider", "audioStream", "progress"}));
  // This start uses the same defaults as v1 and is still refused. Reuse applies to a finished task
  // only, as the v3 start shows further down; while a run is open, even an identical request is
  // busy.
  EXPECT_EQ(failureOf([&] { (void)h.separate("v2"); }), "busy: A vocal separation is already running");
  // The stored request names the prepared file, the output folder and the model as paths.
  const Json request = h.storedRecord("v1").at("request");
  EXPECT_EQ(keysOf(request), (Keys{"source", "destination", "model", "sourceDurationMs"}));
  EXPECT_EQ(request.at("source"), "/media/speech.mov");
  EXPECT_EQ(request.at("model"), "/models/melband.onnx");
  EXPECT_EQ(request.at("sourceDurationMs"), 100'000);
  EXPECT_TRUE(request.at("destination").get<std::string>().ends_with("/"));

  // The gate stays in place after this. A completed gate lets later runs pass, which is why v4 can
  // finish below without touching it.
  h.worker->gate->complete();
  h.until([&] { return first->done.fired(); });
  ASSERT_EQ(first->status, VocalSeparationStatus::succeeded);
  const Json form = first->toJson();
  EXPECT_EQ(keysOf(form), (Keys{"taskId", "mediaId", "status", "retryAvailable", "retryInstruction", "provider",
                                "audioStream", "progress", "result"}));
  EXPECT_EQ(form.at("provider"), "melBand");
  EXPECT_EQ(form.at("retryAvailable"), false);
  EXPECT_EQ(form.at("retryInstruction"), "Repeat the original start request to retry; completed artifacts are reused.");
  EXPECT_EQ(keysOf(form.at("result")), (Keys{"durationMs", "vocals", "instrumental", "manifest", "managedMedia"}));
  // The result's length is that of the published stems, not the 100'000 ms of the source in the
  // request.
  EXPECT_EQ(form.at("result").at("durationMs"), 1000);
  // managedMedia starts out empty and gains an entry for a stem when that stem is imported into
  // the project.
  EXPECT_EQ(form.at("result").at("managedMedia"), Json::object());
  EXPECT_EQ(h.storedRecord("v1").at("status"), "succeeded");

  // The same request, under whatever id, is the finished task.
  EXPECT_EQ(h.separate("v3"), first);
  EXPECT_EQ(h.worker->starts, 1);
  EXPECT_EQ(h.separations().tasks().size(), 1U);
  // Another thread count is another request.
  auto other = h.separated("v4", 3);
  EXPECT_EQ(other->status, VocalSeparationStatus::succeeded);
  EXPECT_EQ(h.worker->starts, 2);
  // Each distinct request writes to its own folder, so output made with three threads cannot be
  // taken for output made with the default count.
  EXPECT_NE(other->request.at("destination"), first->request.at("destination"));
}

// Two tasks are carried over a restart, one finished and one cut off. The cut-off one is then
// completed from files found in its folder, without a run, and a change of model finally forces a
// real run.
TEST(VocalSeparationTasks, ARestartAttachesPublishedOutputAndResumesInTheStoredFolder) {
  MediaTaskHarness h;
  auto done = h.separated("v1");
  ASSERT_EQ(done->status, VocalSeparationStatus::succeeded);
  // This gate is never completed, so v2 cannot finish by itself and is still running when the
  // harness restarts.
  h.worker->gate.emplace();
  auto held = h.separate("v2", 4);
  h.until([&] { return h.worker->starts == 2; });
  const std::string folder = held->request.at("destination").get<std::string>();
  // Closing mid-run interrupts the task and waits for its final record.
  h.restart();
  // The handle from before the restart is still held by the test, so it shows how the old session
  // left the task; the stored record is checked separately.
  EXPECT_EQ(held->status, VocalSeparationStatus::interrupted);
  EXPECT_EQ(h.storedRecord("v2").at("status"), "interrupted");
  EXPECT_EQ(h.storedRecord("v2").at("error"), "interrupted");

  auto restoredDone = h.separations().task("v1");
  EXPECT_EQ(restoredDone->status, VocalSeparationStatus::succeeded);
  ASSERT_TRUE(restoredDone->result);
  EXPECT_EQ(restoredDone->result->durationMs, 1000);
  const Json interrupted = h.separations().task("v2")->toJson();
  EXPECT_EQ(interrupted.at("status"), "interrupted");
  EXPECT_EQ(interrupted.at("retryAvailable"), true);
  // A restored task shows no error of its own, only its state.
  EXPECT_FALSE(interrupted.contains("error"));

  // The worker's output appears where the interrupted run was writing; the same start picks it up.
  testing::publishStems(native_bridge::fileUriOf(folder), 22'050);
  // The count is taken here so that the checks below measure only what happens after the restart.
  const int starts = h.worker->starts;
  // The thread count must be 4 again, because it is part of what makes two requests the same. The
  // id may differ: v3 still gets the folder stored for v2.
  auto retried = h.separated("v3", 4);
  EXPECT_EQ(retried->status, VocalSeparationStatus::succeeded);
  EXPECT_EQ(h.worker->starts, starts);
  EXPECT_EQ(retried->request.at("destination"), folder);
  EXPECT_EQ(retried->result->durationMs, 500);

  // A new model: the earlier tasks' output is not reused.
  h.worker->gate.reset();
  h.separations().configure({h.worker, "file:///models/other.onnx"});
  auto remodelled = h.separated("v4", 4);
  EXPECT_EQ(remodelled->status, VocalSeparationStatus::succeeded);
  // Media and thread count match v3, so the model is the only difference that can have caused this
  // extra run.
  EXPECT_EQ(h.worker->starts, starts + 1);
}

// A cancel during the media step and three sources without usable sound all end before the worker
// is called. The last two checks cover calls that are refused outright and leave no task behind to
// look at.
TEST(VocalSeparationTasks, StopsAndSourcesWithoutAudioEndTheRunWithoutTheWorker) {
  MediaTaskHarness h;
  // Holding the media step keeps the task short of the worker, so the cancel is sure to arrive
  // before any run has started.
  h.media.gate.emplace();
  auto task = h.separate("c1");
  h.separations().cancel("c1");
  // The gate is still closed here, so the task must end on the cancel itself and not when the
  // media step returns.
  h.until([&] { return task->done.fired(); });
  EXPECT_EQ(task->status, VocalSeparationStatus::cancelled);
  EXPECT_EQ(task->error, "cancelled");
  // Opened only after the cancel has been seen; the cases below go through the same media step and
  // would otherwise hang in it.
  h.media.gate->complete();

  struct Case {
    const char* media;
    std::int64_t stream;
  };
  // The last case asks asset-1 for stream 2 and gets the same error, so the chosen stream is
  // checked and not just whether the file has sound.
  for (const Case c : {Case{"asset-3", 0}, Case{"asset-4", 0}, Case{"asset-1", 2}}) {
    auto failed = h.separate(std::nullopt, 2, c.media, c.stream);
    h.until([&] { return failed->done.fired(); });
    EXPECT_EQ(failed->status, VocalSeparationStatus::failed) << c.media;
    EXPECT_EQ(failed->error, "noAudio") << c.media;
  }
  EXPECT_EQ(h.worker->starts, 0);
  // A thread count of 0 is refused by the call itself, whereas missing sound is reported later
  // through the task's status and error.
  EXPECT_EQ(failureOf([&] { (void)h.separate("bad", 0); }), "invalidArguments: Invalid separation request");
  EXPECT_EQ(failureOf([&] { h.separations().cancel("none"); }), "missingTask: Vocal separation task does not exist");
}

// Tasks t0 to t32 are 33, one more than the table holds, so exactly the oldest, t0, has to go.
TEST(VocalSeparationTasks, TheTableKeepsTheNewest32) {
  MediaTaskHarness h;
  for (int i = 0; i < 33; ++i) {
    // The request is the same each time, yet every start makes its own task, because a failed task
    // is not handed out again. The missing sound ends each one without the worker, and waiting for
    // it avoids the busy refusal on the next start.
    auto failed = h.separate("t" + std::to_string(i), 2, "asset-3");
    h.until([&] { return failed->done.fired(); });
  }
  EXPECT_EQ(h.separations().tasks().size(), 32U);
  EXPECT_EQ(h.separations().tasks().front()->taskId, "t1");
  // Dropping a task from the table leaves its record on disk, under the SHA-256 of its id. The
  // restart therefore finds 33 records and has to apply the cap again, keeping the same 32 in the
  // same order.
  EXPECT_TRUE(std::filesystem::exists(h.records() / (project::sha256Hex("t0") + ".json")));
  h.restart();
  EXPECT_EQ(h.separations().tasks().size(), 32U);
  EXPECT_EQ(h.separations().tasks().front()->taskId, "t1");
  EXPECT_EQ(h.separations().tasks().back()->taskId, "t32");
}

// Three records are written, one readable and two broken in a single field each. Restoring must
// keep the good one and go on past the others.
TEST(VocalSeparationTasks, ARecordThatDoesNotReadIsSkippedAndReported) {
  MediaTaskHarness h;
  // The null request and destination are part of the check: a record without them is still
  // restored.
  const Json good{{"kind", "vocal"},
                  {"id", "ok"},
                  {"command", {{"mediaId", "asset-1"}, {"destination", nullptr}, {"audioStream", 0}, {"threads", 2}}},
                  {"status", "running"},
                  {"error", nullptr},
                  {"request", nullptr}};
  // Each broken record gets its own id as well, so that it is stored beside the good one instead
  // of replacing it.
  Json unknownStatus = good;
  unknownStatus["id"] = "status";
  unknownStatus["status"] = "exploded";
  Json missingThreads = good;
  missingThreads["id"] = "threads";
  missingThreads["command"].erase("threads");
  for (const Json& record : {good, unknownStatus, missingThreads}) {
    // The records are written through the session that is still open, since they are only read
    // during the restart that follows.
    h.fx.f.run(h.fx.f.saveSession->writeProcessingTask(record.at("id").get<std::string>(), record));
  }
  h.restart();
  ASSERT_EQ(h.separations().tasks().size(), 1U);
  // The record says running, but no run survives a restart, so the task comes back as interrupted
  // and can be retried.
  EXPECT_EQ(h.separations().task("ok")->status, VocalSeparationStatus::interrupted);
  // One event is expected for each unreadable record and none for the good one, which makes two.
  EXPECT_EQ(std::ranges::count_if(h.fx.f.events,
                                  [](const DiagnosticEvent& e) { return e.operation == "restoreProcessingTasks"; }),
            2);
  // Starting still works after such a restore.
  EXPECT_EQ(h.separated("next")->status, VocalSeparationStatus::succeeded);
}

TEST(VocalStems, OneStemIsImportedOnceAndKeptWithTheTask) {
  MediaTaskHarness h;
  auto task = h.separated("v1");
  const Json first = h.run(h.apply("v1", {VocalStem::instrumental}));
  ASSERT_EQ(keysOf(first), (Keys{"inserted", "mediaIds"}));
  // No target clip was given, so the stem only becomes a project asset. The answer has no clipIds
  // and the timeline is left alone.
  EXPECT_EQ(first.at("inserted"), false);
  const std::string id = first.at("mediaIds").at(0).get<std::string>();
  EXPECT_EQ(h.media.generatedImports, 1);
  EXPECT_EQ(h.media.calls.back(), "importGenerated 伴奏.wav");
  const auto assets = h.fx.f.run(h.fx.f.project->listAssets());
  EXPECT_TRUE(std::ranges::any_of(assets, [&](const auto& a) { return a.id() == id && a.name() == "伴奏.wav"; }));

  // The second call finds the asset id kept with the task and answers from it, so the import count
  // stays at 1.
  EXPECT_EQ(h.run(h.apply("v1", {VocalStem::instrumental})), first);
  EXPECT_EQ(h.media.generatedImports, 1);
  EXPECT_EQ(task->toJson().at("result").at("managedMedia"), Json({{"instrumental", id}}));

  // After a restart the stem is imported again and the project gives back the same asset.
  h.restart();
  EXPECT_EQ(h.run(h.apply("v1", {VocalStem::instrumental})), first);
}

// The clip "slow" carries the timing that the stems have to copy: source range, duration and each
// retime segment. Both stems arrive as a single revision, so a single undo has to remove both.
TEST(VocalStems, BothStemsAreConnectedBelowTheClipInOneEdit) {
  MediaTaskHarness h;
  h.separated("v1");
  const auto before = h.session().revision();
  const Json inserted = h.run(h.apply("v1", {VocalStem::vocals, VocalStem::instrumental}, "slow", true));
  ASSERT_EQ(keysOf(inserted), (Keys{"inserted", "clipIds", "mediaIds"}));
  EXPECT_EQ(h.session().revision(), before + 1);
  const timeline::ElementDto slow = h.clip("slow");
  timeline::TimelineKernel& kernel = h.fx.f.saveSession->timeline(SequenceId("sequence-1"));
  const timeline::TimelineQuery& query = kernel.current()->sharedQuery();
  const auto slowHandle = *query.elementById(timeline::ElementId("slow"));
  // The names follow the order in which the stems were requested. clipIds and mediaIds follow it
  // too, so index i means the same stem in all three.
  const char* names[] = {"人声", "伴奏"};
  for (int i = 0; i < 2; ++i) {
    const std::string id = inserted.at("clipIds").at(i).get<std::string>();
    const timeline::ElementDto stem = h.clip(id);
    EXPECT_EQ(stem.name(), names[i]);
    EXPECT_EQ(stem.sourceRange(), slow.sourceRange());
    EXPECT_EQ(stem.duration(), slow.duration());
    // This has to stop the test on a mismatch, because the loop runs over the clip's segments and
    // uses the same index on the stem's.
    ASSERT_EQ(stem.retimeSegments().size(), slow.retimeSegments().size());
    for (std::size_t k = 0; k < slow.retimeSegments().size(); ++k) {
      const timeline::RetimeSegmentDto& a = stem.retimeSegments()[k];
      const timeline::RetimeSegmentDto& b = slow.retimeSegments()[k];
      EXPECT_EQ(a.projectDuration(), b.projectDuration());
      EXPECT_EQ(a.sourceStart(), b.sourceStart());
      EXPECT_EQ(a.sourceDelta(), b.sourceDelta());
    }
    const auto handle = *query.elementById(timeline::ElementId(id));
    EXPECT_EQ(query.absoluteStart(handle), query.absoluteStart(slowHandle));
    const auto connection = query.connectionForTarget(handle);
    ASSERT_TRUE(connection);
    // The payload leads from the stem's clip to its media, which must be the asset named at the
    // same position in the answer.
    const auto binding = h.session().mediaBinding(stem.payloadRef()->value());
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->media.id(), inserted.at("mediaIds").at(i).get<std::string>());
    EXPECT_EQ(h.session().payloadType(stem.payloadRef()->value()), "audio");
  }
  h.session().undo(SequenceId("sequence-1"));
  // The query is fetched again after the undo, so that the lookups below run on the state the undo
  // produced.
  const timeline::TimelineQuery& undone = kernel.current()->sharedQuery();
  for (const auto& id : inserted.at("clipIds")) {
    EXPECT_FALSE(undone.elementById(timeline::ElementId(id.get<std::string>()))) << id;
  }
}

// Several cases are wrong in more than one way, so the expected message also fixes the order of
// the checks: stems first, then the task, then the clip id, the clip and its source.
TEST(VocalStems, TheTargetAndTheTaskAreCheckedBeforeAnyImport) {
  MediaTaskHarness h;
  h.separated("v1");
  struct Case {
    std::vector<VocalStem> stems;
    std::string taskId;
    std::optional<std::string> clip;
    const char* failure;
  };
  // The first case has both a repeated stem and an unknown task, and the stem error wins. The
  // "second" and "music" clips exist but do not show the separated source, which is a different
  // failure from the missing clip "gone".
  const Case cases[] = {
      {{VocalStem::vocals, VocalStem::vocals}, "none", "speech", "invalidArguments: Select one or two unique stems"},
      {{}, "v1", "speech", "invalidArguments: Select one or two unique stems"},
      {{VocalStem::vocals}, "none", "speech", "missingTask: Vocal separation task does not exist"},
      {{VocalStem::vocals}, "v1", std::nullopt, "invalidArguments: Timeline insertion requires clipId"},
      {{VocalStem::vocals}, "v1", "gone", "missingClip: Target clip does not exist"},
      {{VocalStem::vocals}, "v1", "second", "sourceMismatch: Target does not match the separated source"},
      {{VocalStem::vocals}, "v1", "music", "sourceMismatch: Target does not match the separated source"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { h.run(h.apply(c.taskId, c.stems, c.clip, true)); }), c.failure);
  }
  EXPECT_EQ(h.media.generatedImports, 0);

  // A task that failed or still runs is not ready.
  auto failed = h.separate("f1", 2, "asset-3");
  h.until([&] { return failed->done.fired(); });
  EXPECT_EQ(failureOf([&] { h.run(h.apply("f1", {VocalStem::vocals})); }),
            "taskNotReady: Separation must succeed first");
  h.worker->gate.emplace();
  // Five threads make this a new request. With the default count the finished v1 task would be
  // returned and there would be no running task to test.
  auto running = h.separate("r1", 5);
  EXPECT_EQ(failureOf([&] { h.run(h.apply("r1", {VocalStem::vocals})); }),
            "taskNotReady: Separation must succeed first");
  h.worker->gate->complete();
  h.until([&] { return running->done.fired(); });

  // Without a service any task id is not ready.
  MediaTaskHarness bare(false);
  EXPECT_EQ(failureOf([&] { bare.run(bare.apply("v1", {VocalStem::vocals})); }),
            "taskNotReady: Separation must succeed first");
}

// The timeline changes between the start of the import and the insertion. The insertion must be
// refused, but the imported stems stay with the task, so a second attempt needs no import.
TEST(VocalStems, AnEditDuringTheImportsRefusesTheInsertionAndKeepsTheStems) {
  MediaTaskHarness h;
  auto task = h.separated("v1");
  // The hook clears itself on its first call, so only the first of the two imports edits the
  // timeline and the revision moves by one.
  h.media.duringImport = [&] {
    h.media.duringImport = nullptr;
    h.fx.f.setOpacity("music", 0.5);
  };
  const auto revision = h.session().revision();
  EXPECT_EQ(failureOf([&] { h.run(h.apply("v1", {VocalStem::vocals, VocalStem::instrumental}, "speech", true)); }),
            "staleVersion: Timeline changed while importing stems");
  // The one step is the opacity edit; the refused insertion added no revision of its own.
  EXPECT_EQ(h.session().revision(), revision + 1);
  EXPECT_EQ(task->managedMedia.size(), 2U);
  EXPECT_EQ(h.media.generatedImports, 2);
  const Json inserted = h.run(h.apply("v1", {VocalStem::vocals, VocalStem::instrumental}, "speech", true));
  EXPECT_EQ(inserted.at("inserted"), true);
  EXPECT_EQ(h.media.generatedImports, 2);
  // Counted from before the first attempt: one step for the opacity edit and one for the insertion
  // of both stems.
  EXPECT_EQ(h.session().revision(), revision + 2);
}

}  // namespace
}  // namespace velmor::editor::vocal_separation_test
