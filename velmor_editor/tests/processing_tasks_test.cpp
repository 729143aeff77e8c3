// The session's processing task services over a real project folder: backend configuration, the
// restore of the task records (once, again after a failure, past a record that does not read),
// the lookup order of a task id, and the publication of a generated medium.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/editor_fixture.hpp"
#include "support/session_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/workflows/background_removal.hpp>
#include <velmor_editor/workflows/vocal_separation.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>

namespace velmor::editor::processing_tasks_test {
namespace {

using project::Json;
using testing::failureOf;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");

// Both halves are set, which is what configuration asks for; these tests do not create the model
// file, so being available here rests on the pair being present.
ProcessingBackendPair pair() {
  return ProcessingBackendPair{std::make_shared<native_bridge::VelmorProcessing>(), "file:///models/m.bin"};
}
// The model member is left at its default, giving the half pair that configuration must refuse.
ProcessingBackendPair backendOnly() {
  return ProcessingBackendPair{std::make_shared<native_bridge::VelmorProcessing>()};
}
ProcessingBackendPair modelOnly() { return ProcessingBackendPair{nullptr, "file:///models/m.bin"}; }

// The range is stored as a two-element array and is read back as a pair of integers after a
// restore. The request is filled in here, so a test that wants a task without one has to null it
// itself.
Json transcriptionRecord(const std::string& id, const std::string& status) {
  return Json{{"kind", "transcription"},
              {"id", id},
              {"command",
               {{"mediaId", "asset-1"},
                {"clipId", "a"},
                {"destination", nullptr},
                {"language", "en"},
                {"audioStream", 1},
                {"threads", 4}}},
              {"range", Json::array({0, 2000})},
              {"status", status},
              {"error", nullptr},
              {"request", Json{{"model", "m"}}}};
}

// Unlike a transcription it names a source path and two languages in its command and carries no
// range, and its request is null.
Json translationRecord(const std::string& id, const std::string& status) {
  return Json{{"kind", "translation"},
              {"id", id},
              {"command",
               {{"source", "/subs/a.json"},
                {"sourceLanguage", "en"},
                {"targetLanguage", "es"},
                {"destination", nullptr},
                {"threads", 6}}},
              {"status", status},
              {"error", nullptr},
              {"request", nullptr}};
}

// Vocal records nest their media under a command, while any other kind gets the flat form with
// sequence, clip, media and name. The status is written unchecked, so a test can store one that no
// service knows.
Json taskRecord(const std::string& kind, const std::string& id, const std::string& status) {
  if (kind == "vocal") {
    return Json{{"kind", kind},
                {"id", id},
                {"command", {{"mediaId", "asset-1"}, {"destination", nullptr}, {"audioStream", 0}, {"threads", 2}}},
                {"status", status},
                {"error", nullptr},
                {"request", nullptr}};
  }
  return Json{{"kind", kind},         {"id", id},        {"sequence", "sequence-1"}, {"clipId", "a"},
              {"mediaId", "asset-1"}, {"name", "a.mov"}, {"status", status},         {"error", nullptr}};
}

class ProcessingTasksTest : public ::testing::Test {
 protected:
  // The key chooses the record's file and is independent of the id inside the record; the lookup
  // test relies on that to store several records claiming one id.
  void write(const std::string& key, const Json& record) { f.run(f.saveSession->writeProcessingTask(key, record)); }
  // Rebuilds the on-disk location: a folder named by the encoded timeline id, then a file named by
  // the SHA-256 of the key. Tests need it to plant a file that is not JSON and to read stored
  // records without going through the session.
  [[nodiscard]] std::filesystem::path recordPath(const std::string& taskId) {
    return f.folder / "p.velmor" / "artifacts" / project::base64Url("timeline-1") / "records" /
           (project::sha256Hex(taskId) + ".json");
  }
  // A second session over the same save session, made with the given backends.
  std::unique_ptr<EditorSession> sessionWith(const EditorProcessingBackends& backends) {
    // The save session is passed by reference and the executor is the fixture's own, so the
    // returned session must not outlive the fixture. The timeline is loaded afresh from the
    // project for each one.
    return std::make_unique<EditorSession>(f.executor, std::map<std::string, std::string>{}, nullptr,
                                           f.run(f.project->loadTimeline("timeline-1")), *f.saveSession,
                                           EditorSessionServices{.processing = backends});
  }
  void restore() { f.await(f.session->restoreProcessingTasks()); }

  testing::SessionFixture f;
};

// Follows one session through its whole life after the constructor checks, so the steps depend on
// order: no service, a refused configuration, an empty one, models arriving, models leaving, a
// failing task, and finally close.
TEST_F(ProcessingTasksTest, BackendPairsAreConfiguredTogether) {
  struct Case {
    const char* name;
    EditorProcessingBackends backends;
    const char* failure;
  };
  // Each row sets half a pair for one role and leaves the other roles empty, so the message must
  // name the role at fault.
  const Case cases[] = {
      {"recognition backend alone",
       {.recognition = backendOnly()},
       "Transcription backend and model must be configured together"},
      {"translation model alone",
       {.translation = modelOnly()},
       "Translation backend and model must be configured together"},
      {"vocal backend alone",
       {.vocalSeparation = backendOnly()},
       "Vocal separation backend and model must be configured together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor itself must throw, so a half configured session never comes into being.
    EXPECT_EQ(failureOf([&] { (void)sessionWith(c.backends); }), c.failure);
  }

  // Translation is left out on purpose: one service covers recognition and translation, so it
  // exists as soon as either has models and reports each of them separately.
  auto full = sessionWith({.recognition = pair(), .vocalSeparation = pair()});
  ASSERT_NE(full->transcriptions(), nullptr);
  EXPECT_TRUE(full->transcriptions()->recognitionAvailable());
  EXPECT_FALSE(full->transcriptions()->translationAvailable());
  ASSERT_NE(full->vocalSeparations(), nullptr);
  EXPECT_TRUE(full->vocalSeparations()->available());
  full->dispose();

  // The plain session has neither until models arrive; a configured service outlives its models.
  EXPECT_EQ(f.session->transcriptions(), nullptr);
  EXPECT_EQ(f.session->vocalSeparations(), nullptr);
  // The first pair is valid and only the second is broken. The service still being null afterwards
  // shows that both are checked before either is applied.
  EXPECT_EQ(failureOf([&] { f.session->configureProcessing(pair(), modelOnly()); }),
            "Each processing backend requires its own model");
  EXPECT_EQ(f.session->transcriptions(), nullptr);
  // Two empty pairs are valid input and create nothing, so a service appears only once there is a
  // pair to serve.
  f.session->configureProcessing({}, {});
  EXPECT_EQ(f.session->transcriptions(), nullptr);
  f.session->configureProcessing({}, pair());
  ASSERT_NE(f.session->transcriptions(), nullptr);
  EXPECT_TRUE(f.session->transcriptions()->translationAvailable());
  // The same empty call now meets an existing service: it takes the translation models away but
  // keeps the object, so the pointer stays non-null and only availability turns false.
  f.session->configureProcessing({}, {});
  ASSERT_NE(f.session->transcriptions(), nullptr);
  EXPECT_FALSE(f.session->transcriptions()->translationAvailable());

  // Without the project's media a started task fails in its run.
  f.session->configureProcessing(pair(), {});
  // Starting succeeds and hands back the task at once; the missing media shows up later, as a
  // status and an error on that task rather than as an exception from start.
  const auto started =
      f.run(f.session->transcriptions()->start(std::make_shared<StartTranscription>("asset-1"), "op", kSequence));
  // The run needs the executor to be driven until the task signals its end; status and error are
  // read only after that.
  ASSERT_TRUE(f.executor.runUntil([&] { return started->done.fired(); }));
  EXPECT_EQ(started->status, TranscriptionStatus::failed);
  EXPECT_EQ(started->error, "mediaNoLongerExists");
  f.await(f.session->close());
  EXPECT_EQ(failureOf([&] { f.session->configureProcessing({}, {}); }), "closed: Project session is closing or closed");
  // Closing the session closed its services.
  EXPECT_EQ(
      failureOf([&] {
        // The service pointer is still valid after close, so late callers get a clear refusal.
        // Background removal refuses too, with a message of its own.
        f.run(f.session->transcriptions()->start(std::make_shared<StartTranscription>("asset-1"), "op", kSequence));
      }),
      "closed: Project session is closing or closed");
  EXPECT_EQ(failureOf([&] { f.run(f.session->backgroundRemovals().cancel("b1")); }), "closed: Task service is closed");
}

// Stores one record of each kind plus two that cannot be restored, then checks that the good ones
// load regardless of the bad ones.
TEST_F(ProcessingTasksTest, RestoreReadsEveryKindOnceAndInterruptsUnfinishedTasks) {
  Json running = transcriptionRecord("t1", "running");
  // A task may be stored before it has a request, so a null here must restore as well.
  running["request"] = nullptr;
  write("t1", running);
  write("t2", translationRecord("t2", "succeeded"));
  write("v1", taskRecord("vocal", "v1", "queued"));
  write("b1", taskRecord("backgroundRemoval", "b1", "failed"));
  // Valid JSON with a status no service knows; it has to be skipped and reported without stopping
  // the others.
  write("bad", taskRecord("vocal", "bad", "exploded"));
  {
    // Written straight to disk because the save session takes a JSON value and so cannot produce
    // broken text. The inner scope closes the stream, which flushes the file before the restore
    // reads it.
    std::ofstream damaged(recordPath("damaged"));
    damaged << "{not json";
  }

  // This first future is not awaited; the helper on the next line asks again and waits for that
  // one. A restore run twice would show up below as a second event.
  const async::SharedFuture<> restoring = f.session->restoreProcessingTasks();
  restore();
  // Transcription and vocal separation came into being for their records, without backends.
  ASSERT_NE(f.session->transcriptions(), nullptr);
  EXPECT_FALSE(f.session->transcriptions()->recognitionAvailable());
  ASSERT_NE(f.session->vocalSeparations(), nullptr);
  EXPECT_FALSE(f.session->vocalSeparations()->available());

  // Without published output a restored transcription or translation is interrupted, whatever its
  // record said, and its record is left as it was.
  const auto t1 = f.session->transcriptions()->task("t1");
  EXPECT_EQ(t1->status, TranscriptionStatus::interrupted);
  const std::pair<std::int64_t, std::int64_t> range(0, 2000);
  EXPECT_EQ(t1->range, range);
  // The record said succeeded, yet the task comes back interrupted.
  EXPECT_EQ(f.session->transcriptions()->translationTask("t2")->status, TranscriptionStatus::interrupted);
  EXPECT_EQ(f.session->vocalSeparations()->task("v1")->status, VocalSeparationStatus::interrupted);
  ASSERT_EQ(f.session->backgroundRemovals().tasks().size(), 1U);
  // Background removal keeps the failed status it was stored with, and the general lookup returns
  // the task as JSON.
  EXPECT_EQ(f.session->processingTask("b1")->at("status"), "failed");
  EXPECT_FALSE(f.session->processingTask("bad"));
  EXPECT_EQ(failureOf([&] { (void)f.session->vocalSeparations()->task("bad"); }),
            "missingTask: Vocal separation task does not exist");
  // Two records could not be used but one event is expected: it names the record with the unknown
  // status, and the file that is not JSON adds none.
  ASSERT_EQ(f.events.size(), 1U);
  EXPECT_EQ(f.events.front().operation, "restoreProcessingTasks");
  EXPECT_EQ(f.events.front().context.at("taskId"), "bad");

  // Restoring rewrites no record.
  for (const char* id : {"t1", "v1"}) {
    std::ifstream stored(recordPath(id));
    // The id is a C string, so one side is turned into std::string to compare text and not
    // pointers.
    EXPECT_EQ(Json::parse(stored).at("status"), id == std::string("t1") ? "running" : "queued");
  }

  // Later calls share the restore that ran: a record written since is not read.
  write("t3", transcriptionRecord("t3", "succeeded"));
  const async::SharedFuture<> again = f.session->restoreProcessingTasks();
  // Already complete without driving the executor, so no new reading was started.
  EXPECT_TRUE(again.isCompleted());
  EXPECT_FALSE(f.session->processingTask("t3"));
  (void)restoring;
}

// Each kind is stored with its own status, so the status that comes back tells which service
// answered.
TEST_F(ProcessingTasksTest, ATaskIdIsLookedUpInOrder) {
  // Records under other keys claiming the same task id: background removal comes first, then
  // transcription, translation and vocal separation.
  write("k1", taskRecord("vocal", "same", "failed"));
  write("k2", translationRecord("same", "cancelled"));
  write("k3", transcriptionRecord("same", "succeeded"));
  write("k4", taskRecord("backgroundRemoval", "same", "interrupted"));
  write("k5", taskRecord("vocal", "v", "failed"));
  // Ids v and w both exist as vocal and translation tasks, with the order of their keys swapped:
  // vocal is k5 and translation k6 for v, translation k7 and vocal k8 for w. Cancelled wins both
  // times, so the kind decides and not the order of the records. It also shows that a cancelled
  // translation keeps its status through a restore.
  write("k6", translationRecord("v", "cancelled"));
  write("k7", translationRecord("w", "cancelled"));
  write("k8", taskRecord("vocal", "w", "failed"));
  restore();
  EXPECT_EQ(f.session->processingTask("same")->at("status"), "interrupted");
  EXPECT_EQ(f.session->processingTask("v")->at("status"), "cancelled");
  EXPECT_EQ(f.session->processingTask("w")->at("status"), "cancelled");
  EXPECT_FALSE(f.session->processingTask("none"));
}

// Payload type, asset, timeline edit and undo step must arrive together or not at all, so each
// failure is followed by checks that the revision and the payload type did not move.
TEST_F(ProcessingTasksTest, GeneratedMediaArePublishedAsOneCommitOrLeaveNothing) {
  // The media id is the one listed in the payload document below, which ties the payload to its
  // source.
  const PreparedEditorMedia media{.asset = {.mediaId = "asset-9", .name = "Cutout"},
                                  .sourceUri = "file:///media/cutout.mov",
                                  .duration = timeline::RationalTime(2, 1),
                                  .audioTrackTimings = {}};
  // Builds a preview that sets the opacity of clip a to 0.5. Access and handle are fetched inside
  // the lambda, so each call works from the timeline as it is then; the change takes effect only
  // when publishing commits the preview.
  const auto opacityEdit = [&] {
    EditorTimelineAccess access = f.session->timeline(kSequence);
    const timeline::ElementHandle handle =
        *access.kernel.current()->sharedQuery().elementById(timeline::ElementId("a"));
    return timeline::layout::kLayoutIntervalEdit.preview(
        [&](timeline::TimelineTransaction& t) {
          t.setParameterCurve(handle, testing::curve("canvas.opacity", 0.5, {}, 1));
        },
        access.layout, access.kernel, access.layout.currentComponents()->sceneProjection());
  };
  const auto payload = [](const std::string& id) {
    return project::PayloadDocument(id, "video", Json{{"videoTrackIndex", 0}}, {"asset-9"});
  };

  // A preparation that fails leaves no type behind; during it the id is already taken.
  std::optional<std::string> typeDuringPreparation;
  EXPECT_EQ(failureOf([&] {
              f.session->publishGeneratedMedia(
                  [&]() -> LayoutConnectionEditPreview {
                    // Captures the type from inside the preparation, the only moment at which the
                    // id is taken but nothing is committed. The throw then forces that reservation
                    // to be undone.
                    typeDuringPreparation = f.session->payloadType("generated-1");
                    throw timeline::StateFailure("Clip no longer exists");
                  },
                  media, payload("generated-1"), kSequence);
            }),
            "Clip no longer exists");
  EXPECT_EQ(typeDuringPreparation, "video");
  EXPECT_FALSE(f.session->payloadType("generated-1"));
  EXPECT_EQ(f.session->revision(), 0);

  // Read after the failed attempt, so the increase of one below belongs to the successful
  // publication alone.
  const int layouts = f.session->layoutsPublished;
  f.session->publishGeneratedMedia(opacityEdit, media, payload("generated-1"), kSequence);
  EXPECT_EQ(f.session->revision(), 1);
  // Media, payload and edit form a single undo step, matching the single new revision.
  EXPECT_EQ(f.session->undoPosition(kSequence), 1);
  EXPECT_EQ(f.session->layoutsPublished, layouts + 1);
  EXPECT_EQ(f.session->payloadType("generated-1"), "video");
  ASSERT_NE(f.session->payloadFor("generated-1"), nullptr);
  EXPECT_EQ(f.session->assetUris().at("asset-9"), "file:///media/cutout.mov");
  EXPECT_DOUBLE_EQ(f.opacity("a"), 0.5);

  // One id comes from the publication just made and the other was there from the start; both are
  // refused in the same way, so an existing payload is never replaced.
  for (const std::string id : {"generated-1", "payload-a"}) {
    EXPECT_EQ(failureOf([&] { f.session->publishGeneratedMedia(opacityEdit, media, payload(id), kSequence); }),
              "Payload already exists");
  }
  // An id with a leading space must be refused, but the message is left open: the check only asks
  // that something failed.
  EXPECT_NE(failureOf([&] { f.session->publishGeneratedMedia(opacityEdit, media, payload(" x"), kSequence); }),
            "no failure");
  EXPECT_FALSE(f.session->payloadType(" x"));
  // Still 1 after three refused attempts, so none of them committed anything.
  EXPECT_EQ(f.session->revision(), 1);
}

}  // namespace
}  // namespace velmor::editor::processing_tasks_test
