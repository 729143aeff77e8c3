// Transcription and subtitle translation tasks over a real project folder: the recognition window
// of a clip, reuse of finished work, the busy rule across both kinds, cancel and close at each
// stage, the cue preview, the task cap, reconfiguration, and restore after a restart (with the
// published output read back, and past a damaged record).
#include <gtest/gtest.h>

#include "support/transcription_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor::transcription_tasks_test {
namespace {

using project::Json;
using testing::failureOf;
using testing::TranscriptionHarness;
using timeline::SequenceId;

// One second of source in ticks: a window starting at kTicks reaches the recogniser below as a
// seek of 1000 ms.
constexpr std::int64_t kTicks = 1'411'200'000;

// Lists the keys in the order the object holds them, so a comparison checks field order as well as
// the field set.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Reads the record from disk instead of asking the service, so a test sees what would survive a
// restart. The file is named by the SHA-256 of the task id, and a missing file makes the parse
// throw.
Json storedRecord(const TranscriptionHarness& h, const std::string& taskId) {
  std::ifstream in(h.records() / (project::sha256Hex(taskId) + ".json"));
  return Json::parse(in);
}

TEST(TranscriptionTasks, AClipsSourceIntervalBecomesTheRecognitionWindow) {
  TranscriptionHarness h;
  // The gate holds the recogniser after its start, so the running state can be inspected until
  // complete() is called.
  h.recognition->gate.emplace();
  auto task = h.start({.language = "en", .clipId = "window"}, "t1");
  h.until([&] { return h.recognition->starts == 1; });
  EXPECT_EQ(task->status, TranscriptionStatus::running);
  // The window runs from 1 s to 3.0001 s.
  EXPECT_EQ(task->range, std::pair(kTicks, kTicks * 30001 / 10000));
  const Json& request = task->request;
  // Comparing the dumped text also pins the key order. The destination is copied from the request
  // because it is checked separately below. The window of 2000.1 ms is rounded up to 2001, so the
  // end of the clip is not cut off.
  EXPECT_EQ(request.dump(), Json({{"source", "/media/speech.mov"},
                                  {"destination", request.at("destination")},
                                  {"model", "/models/asr"},
                                  {"sourceDurationMs", 2001},
                                  {"sourceStartMs", 500},
                                  {"audioStream", 0}})
                                .dump());
  EXPECT_EQ(h.recognition->transcriptions.at(0).sourceSeekMs, 1000);
  // The output folder is the one the recovery key names while nothing is published there.
  const std::string key =
      R"({"type":"transcription","source":"file:///media/speech.mov","model":"file:///models/asr","language":"en",)"
      R"("audioStream":0,"sourceDurationMs":100000,"sourceStartMs":500,"sourceSeekMs":1000,"recognitionDurationMs":2001})";
  // The key has sourceDurationMs as 100000 while the request carries 2001 under that same name;
  // the key gives the window length as recognitionDurationMs.
  const std::string expected = h.fx.f.run(h.fx.f.saveSession->createRecoverableArtifactDestination(key));
  EXPECT_EQ(native_bridge::fileUriOf(request.at("destination").get<std::string>()), expected);

  h.recognition->gate->complete();
  h.until([&] { return task->done.fired(); });
  EXPECT_EQ(task->status, TranscriptionStatus::succeeded);
  EXPECT_EQ(task->sourceStartMs, 500);
  const Json record = storedRecord(h, "t1");
  // The record holds the request but no result field, so a restored task has to get its cues from
  // the published output.
  EXPECT_EQ(keysOf(record),
            (std::vector<std::string>{"kind", "id", "command", "range", "status", "error", "request", "updatedAt"}));
  EXPECT_EQ(record.at("status"), "succeeded");
  const Json query = task->toJson();
  EXPECT_EQ(query.at("result").at("cueCount"), 2);
  EXPECT_FALSE(query.contains("timelineCues"));
}

TEST(TranscriptionTasks, ClipsThatGiveNoAudioAreRefusedOrFail) {
  TranscriptionHarness h;
  struct Case {
    const char* clip;
    const char* failure;
  };
  // These cases throw from the start itself, before a task is registered, so the list stays empty.
  // The last id has a leading space and is reported like an unknown clip.
  const Case refusals[] = {
      {"frozen", "noAudio: Clip has no moving source interval"},
      {"lead", "sourceMismatch: Target clip does not use the selected audio stream"},
      {"missing", "missingClip: Target clip does not exist"},
      {" bad", "missingClip: Target clip does not exist"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.clip);
    EXPECT_EQ(failureOf([&] { (void)h.start({.language = "en", .clipId = c.clip}); }), c.failure);
  }
  EXPECT_TRUE(h.service().transcriptionTaskList().empty());

  auto reverse = h.finished({.language = "en", .clipId = "reverse"});
  // A reversed clip is accepted, and its range is still given in ascending source order, 3 s to 5
  // s.
  EXPECT_EQ(reverse->range, std::pair(3 * kTicks, 5 * kTicks));
  EXPECT_EQ(reverse->status, TranscriptionStatus::succeeded);

  // The clip ends before the audio track begins.
  auto early = h.finished({.language = "en", .clipId = "early"});
  // Unlike the refusals above, this start is accepted and the task itself ends as failed. The
  // recogniser count stays at one, from the reversed clip.
  EXPECT_EQ(early->status, TranscriptionStatus::failed);
  EXPECT_EQ(early->error, "noAudio");
  EXPECT_EQ(h.recognition->starts, 1);
}

TEST(TranscriptionTasks, ARepeatedRequestReusesTheFinishedTask) {
  TranscriptionHarness h;
  auto first = h.finished({.language = "en"}, "first");
  ASSERT_EQ(first->status, TranscriptionStatus::succeeded);
  const auto recordCount = [&] {
    return std::distance(std::filesystem::directory_iterator(h.records()), std::filesystem::directory_iterator());
  };
  const auto records = recordCount();

  // The id "second" is dropped: the caller gets the task that finished as "first", with no new run
  // and no new record.
  auto again = h.start({.language = "en"}, "second");
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->taskId, "first");
  EXPECT_EQ(h.recognition->starts, 1);
  EXPECT_EQ(recordCount(), records);

  // Another thread count is another request.
  auto other = h.finished({.language = "en", .threads = 2}, "third");
  EXPECT_NE(other, first);
  EXPECT_EQ(h.recognition->starts, 2);
}

TEST(TranscriptionTasks, OneUnfinishedTaskAcrossBothKindsAndACancelWhilePreparing) {
  TranscriptionHarness h;
  // The media gate stops the task before the recogniser is reached. It is not released in this
  // test, so cancel has to end the wait by itself.
  h.media.gate.emplace();
  auto task = h.start({.language = "en"}, "held");
  // A second transcription and a translation are both refused while one task is unfinished, each
  // with its own message. The different thread count makes this a distinct request, not a repeat
  // of the held one.
  EXPECT_EQ(failureOf([&] { (void)h.start({.language = "en", .threads = 3}); }),
            "busy: A transcription is already running");
  EXPECT_EQ(failureOf([&] {
              (void)h.fx.f.run(h.service().startTranslation(
                  std::make_shared<StartSubtitleTranslation>("/subs/a.json", "en", "es"), std::nullopt));
            }),
            "busy: Another processing task is running");

  h.service().cancel("held");
  h.until([&] { return task->done.fired(); });
  EXPECT_EQ(task->status, TranscriptionStatus::cancelled);
  EXPECT_EQ(h.recognition->starts, 0);
  const Json record = storedRecord(h, "held");
  EXPECT_EQ(record.at("status"), "cancelled");
  EXPECT_EQ(record.at("error"), "cancelled");
  EXPECT_EQ(failureOf([&] { h.service().cancel("nope"); }), "missingTask: Transcription task does not exist");
}

TEST(TranscriptionTasks, CloseInterruptsARunAndARestartRecoversPublishedOutput) {
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "published" : "not published");
    TranscriptionHarness h;
    h.recognition->gate.emplace();
    h.recognition->publishBeforeGate = published;
    auto task = h.start({.language = "en"}, "run");
    h.until([&] { return h.recognition->starts == 1; });
    // The gate is still closed, so close has to interrupt the run instead of waiting for it to
    // finish. Both variants are interrupted at this point, even when the output is already
    // published.
    h.await(h.session().close());
    EXPECT_EQ(task->status, TranscriptionStatus::interrupted);
    EXPECT_EQ(task->toJson().at("retryAvailable"), true);

    h.fx.open();
    // The restore settles the final status: published output turns the interrupted run into a
    // success with no retry, while a run without output stays interrupted and can be retried.
    h.fx.f.await(h.session().restoreProcessingTasks());
    const auto restored = h.service().task("run");
    EXPECT_EQ(restored->status, published ? TranscriptionStatus::succeeded : TranscriptionStatus::interrupted);
    EXPECT_EQ(restored->toJson().at("retryAvailable"), !published);
    EXPECT_TRUE(restored->done.fired());
    if (published) {
      EXPECT_EQ(restored->result->cues.size(), 2U);
    }
  }
}

TEST(TranscriptionTasks, TheQueryFormPreviewsAtMost200Cues) {
  TranscriptionHarness h;
  h.recognition->cues.clear();
  // Each cue starts 10 ms after the one before and lasts 5 ms, so they are in order and do not
  // overlap. The last covers 2000 to 2005 ms.
  for (int i = 0; i < 201; ++i) h.recognition->cues.push_back({i * 10, i * 10 + 5, "cue " + std::to_string(i)});
  h.recognition->gate.emplace();
  auto task = h.start({.language = "en"});
  // The run is held at the gate, so these cues reach the task before any result exists.
  h.until([&] { return task->cues.size() == 201; });
  Json query = task->toJson();
  EXPECT_EQ(query.at("timelineCueCount"), 201);
  EXPECT_EQ(query.at("timelineCues").size(), 200U);
  EXPECT_EQ(query.at("timelineCuesTruncated"), true);
  EXPECT_EQ(query.at("progress"), (Json{{"stage", "recognise"}, {"completed", 1}, {"total", 2}}));

  h.recognition->gate->complete();
  h.until([&] { return task->done.fired(); });
  query = task->toJson();
  EXPECT_FALSE(query.contains("timelineCues"));
  EXPECT_EQ(query.at("result").at("cues").size(), 200U);
  EXPECT_EQ(query.at("result").at("cuesTruncated"), true);
}

TEST(TranscriptionTasks, IncrementalCuesOutOfOrderFailTheRun) {
  TranscriptionHarness h;
  // The second cue starts at 100 ms, before the first one at 500 ms. The whole run fails; the cues
  // are not sorted into order.
  h.recognition->cues = {{500, 900, "late"}, {100, 200, "early"}};
  auto task = h.finished({.language = "en"});
  EXPECT_EQ(task->status, TranscriptionStatus::failed);
  EXPECT_EQ(task->error, "invalidResult");
}

TEST(TranscriptionTasks, TheThirtyThirdTaskEvictsTheOldestButNotItsRecord) {
  TranscriptionHarness h;
  const std::filesystem::path out = h.fx.f.folder / "outputs";
  for (int i = 0; i < 33; ++i) {
    // A separate destination makes each request distinct. Equal requests would reuse the finished
    // task, and the list would not grow.
    auto task =
        h.finished({.language = "en", .destination = (out / std::to_string(i)).string()}, "t" + std::to_string(i));
    ASSERT_EQ(task->status, TranscriptionStatus::succeeded) << i;
  }
  // The tasks are t0 to t32. With 32 kept, only t0 leaves memory, and its record file stays in
  // place.
  EXPECT_EQ(h.service().transcriptionTaskList().size(), 32U);
  EXPECT_EQ(failureOf([&] { (void)h.service().task("t0"); }), "missingTask: Transcription task does not exist");
  EXPECT_EQ(h.service().task("t1")->taskId, "t1");
  EXPECT_TRUE(std::filesystem::exists(h.records() / (project::sha256Hex("t0") + ".json")));
}

TEST(TranscriptionTasks, ModelsChangeOnlyWhileNoTaskRuns) {
  TranscriptionHarness h;
  h.recognition->gate.emplace();
  (void)h.start({.language = "en"});
  // Passing the backend and model already in use is accepted during a run, since nothing would
  // change. A different model is refused while the task runs.
  const ProcessingBackendPair same{h.recognition, testing::kRecognitionModel};
  const ProcessingBackendPair translation{h.translator, testing::kTranslationModel};
  EXPECT_EQ(failureOf([&] { h.session().configureProcessing(same, translation); }), "no failure");
  EXPECT_EQ(failureOf([&] { h.session().configureProcessing({h.recognition, "file:///models/other"}, translation); }),
            "busy: Wait for subtitle tasks before changing models");
  // A backend without a model gets this message and not the busy one, although a task is still
  // running.
  EXPECT_EQ(failureOf([&] { h.service().checkConfiguration({h.recognition, std::nullopt}, translation); }),
            "Each processing backend requires its own model");
  h.recognition->gate->complete();
}

TEST(TranscriptionTasks, ARecordThatCannotBeWrittenFailsTheStart) {
  TranscriptionHarness h;
  // A folder under the name of the record's temporary file blocks the write, because a folder
  // cannot be opened as a file for writing.
  std::filesystem::create_directories(h.records() / (project::sha256Hex("blocked") + ".json.tmp"));
  EXPECT_NE(failureOf([&] { (void)h.start({.language = "en"}, "blocked"); }), "no failure");
  // The start throws, yet the task stays known to the service as failed and done has fired, so
  // waiters are released. The recogniser is not started for a task that has no record.
  const auto task = h.service().task("blocked");
  EXPECT_EQ(task->status, TranscriptionStatus::failed);
  EXPECT_EQ(task->error, "persistenceFailed");
  EXPECT_TRUE(task->done.fired());
  EXPECT_EQ(h.recognition->starts, 0);
}

TEST(SubtitleTranslationTasks, RefusalsReuseAndCancelBeforeTheOutputIsKnown) {
  TranscriptionHarness h;
  auto recognised = h.finished({.language = "en"});
  const std::string subtitles = native_bridge::processingPathOf(recognised->result->subtitles());
  // Each call waits for the start only, not for the translation. Calls that differ just in threads
  // count as different requests.
  const auto translate = [&](std::string source, std::string from, std::string to, std::int64_t threads = 6) {
    return h.fx.f.run(
        h.service().startTranslation(std::make_shared<StartSubtitleTranslation>(std::move(source), std::move(from),
                                                                                std::move(to), std::nullopt, threads),
                                     std::nullopt));
  };
  EXPECT_EQ(failureOf([&] { (void)translate(subtitles, "en", "en"); }),
            "invalidArguments: Invalid translation request");
  EXPECT_EQ(failureOf([&] { (void)translate("subs/a.json", "en", "es"); }),
            "invalidArguments: Invalid translation request");
  EXPECT_TRUE(h.service().translationTasks().empty());

  auto first = translate(subtitles, "en", "es");
  h.until([&] { return first->done.fired(); });
  ASSERT_EQ(first->status, TranscriptionStatus::succeeded);
  EXPECT_EQ(first->result->cues.at(0).text, "es hello");
  EXPECT_EQ(translate(subtitles, "en", "es"), first);
  EXPECT_EQ(h.translator->starts, 1);

  // Cancelled before its output folder is known (when the start announces it): no worker runs.
  const EditorListener canceller = std::make_shared<const std::function<void()>>([&] {
    // The listener runs on session notifications and sees the new task while it is still queued.
    // The status test passes over the finished first task.
    for (const Json& t : h.service().translationTasks()) {
      if (t.at("status") == "queued") h.service().cancelTranslation(t.at("taskId").get<std::string>());
    }
  });
  h.session().addListener(canceller);
  // Two threads instead of six make this a new request; otherwise the finished first task would
  // come back and nothing would be cancelled.
  auto cancelled = translate(subtitles, "en", "es", 2);
  h.session().removeListener(canceller);
  h.until([&] { return cancelled->done.fired(); });
  EXPECT_EQ(cancelled->status, TranscriptionStatus::cancelled);
  EXPECT_EQ(h.translator->starts, 1);

  // Restored with and without published output.
  h.restart();
  EXPECT_EQ(h.service().translationTask(first->taskId)->status, TranscriptionStatus::succeeded);
  EXPECT_EQ(h.service().translationTask(first->taskId)->toJson().at("result").at("cueCount"), 2);
  EXPECT_EQ(h.service().translationTask(cancelled->taskId)->status, TranscriptionStatus::cancelled);
}

TEST(SubtitleTranslationTasks, WithoutABackendTranslationIsUnavailable) {
  TranscriptionHarness h(false);
  EXPECT_EQ(failureOf([&] {
              (void)h.fx.f.run(h.service().startTranslation(
                  std::make_shared<StartSubtitleTranslation>("/subs/a.json", "en", "es"), std::nullopt));
            }),
            "unavailable: Subtitle translation is unavailable");
}

TEST(ProcessingTaskRestore, ADamagedRecordIsSkippedAndReported) {
  TranscriptionHarness h;
  auto good = h.finished({.language = "en"}, "good");
  ASSERT_EQ(good->status, TranscriptionStatus::succeeded);
  // These records go straight to the save session, past the service's own checks. The first has a
  // number as its media id, the second lacks an id, and the third names a sequence with a leading
  // space.
  h.fx.f.run(h.fx.f.saveSession->writeProcessingTask(
      "damaged", Json{{"kind", "transcription"}, {"id", "damaged"}, {"command", {{"mediaId", 7}}}}));
  h.fx.f.run(h.fx.f.saveSession->writeProcessingTask("no-id", Json{{"kind", "translation"}}));
  h.fx.f.run(h.fx.f.saveSession->writeProcessingTask(
      "job", Json{{"kind", "subtitleWorkflow"}, {"id", "job"}, {"sequence", " bad"}, {"name", "Speech"}}));
  // Earlier events are dropped so that only those raised by the restart are counted.
  h.fx.f.events.clear();
  h.restart();
  EXPECT_EQ(h.service().task("good")->status, TranscriptionStatus::succeeded);
  std::vector<Json> contexts;
  for (const auto& event : h.fx.f.events) {
    if (event.operation == "restore") contexts.push_back(event.context);
  }
  ASSERT_EQ(contexts.size(), 3U);
  EXPECT_EQ(contexts[0].at("taskId"), "damaged");
  // A record without an id is still reported, but its context cannot name a task.
  EXPECT_FALSE(contexts[1].contains("taskId"));
  EXPECT_EQ(contexts[2].at("taskId"), "job");
  EXPECT_TRUE(h.session().subtitleWorkflows().tasks().empty());
  // Commands still run after the restore.
  auto next = h.finished({.language = "en", .threads = 4});
  EXPECT_EQ(next->status, TranscriptionStatus::succeeded);
}

}  // namespace
}  // namespace velmor::editor::transcription_tasks_test
