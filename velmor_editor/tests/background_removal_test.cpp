// Background removal tasks over a real project folder (operation ids, the busy rule, the result's
// name, edits while the task runs, close and restore) and the replacement of a clip's media by a
// generated file in one undoable edit.
#include <gtest/gtest.h>

#include "support/media_task_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/workflows/generated_media_replacement.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::editor::background_removal_test {
namespace {

using project::Json;
using testing::failureOf;
using testing::MediaTaskHarness;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");

// Keeps the order in which the object lists its keys, so the comparisons below fix the order as
// well as the names.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// One committed edit of the sequence through the kernel's transaction.
void edit(MediaTaskHarness& h,
          const std::function<void(timeline::TimelineTransaction&, const timeline::TimelineVersionRef&)>& change) {
  // The version is read once and handed to the change, so handles looked up in it belong to the
  // state the edit is prepared from.
  EditorTimelineAccess access = h.session().timeline(kSequence);
  const timeline::TimelineVersionRef version = access.kernel.current();
  LayoutConnectionEditPreview preview = timeline::layout::detail::prepareConnectionEdit(
      [&](timeline::TimelineTransaction& t) { change(t, version); }, access.layout, access.kernel,
      access.layout.currentComponents()->sceneProjection());
  h.session().publishLayout(kSequence, preview);
}

// The clip must exist in the given version, since the lookup's result is dereferenced directly.
timeline::ElementHandle handleOf(const timeline::TimelineVersionRef& version, const char* clip) {
  return *version->sharedQuery().elementById(timeline::ElementId(clip));
}

// Follows the clip's payload reference to its media binding. A payload without a binding gives an
// empty string, so tests can tell that apart from any asset id.
std::string shownMedia(MediaTaskHarness& h, const char* clip) {
  const auto binding = h.session().mediaBinding(h.clip(clip).payloadRef()->value());
  return binding ? binding->media.id() : "";
}

TEST(BackgroundRemovalTasks, AStillIsReplacedByItsForegroundAndSaved) {
  MediaTaskHarness h;
  auto task = h.removeBackground("photo", "asset-3", "photo.final.jpg", "b1");
  h.until([&] { return task->terminal(); });
  EXPECT_EQ(keysOf(task->toJson()), (std::vector<std::string>{"taskId", "sequenceId", "clipId", "mediaId", "name",
                                                              "status", "error", "progress"}));
  // A task form keeps the error key and sets it to null when nothing failed.
  EXPECT_EQ(task->toJson().at("error"), nullptr);
  ASSERT_EQ(task->status, BackgroundRemovalStatus::succeeded) << task->error.value_or("");
  ASSERT_EQ(h.worker->executed.size(), 1U);
  const Json& operation = h.worker->executed.front();
  EXPECT_EQ(operation.at("type"), "removeBackground");
  EXPECT_EQ(operation.at("model"), "/models/birefnet.onnx");
  EXPECT_TRUE(operation.at("destination").get<std::string>().ends_with("/foreground.png"));
  // As the last recorded media call, the import is also the final thing the task asks of the media
  // service.
  EXPECT_EQ(h.media.calls.back(), "importGenerated photo.final-foreground.png");
  EXPECT_NE(shownMedia(h, "photo"), "asset-3");
  // The task saved the timeline itself; the test never calls save.
  EXPECT_FALSE(h.session().dirty());
  const Json record = h.storedRecord("b1");
  // The stored record is not the task form: it says id and sequence where the form says taskId and
  // sequenceId, leaves the progress out and adds updatedAt.
  EXPECT_EQ(keysOf(record), (std::vector<std::string>{"kind", "id", "sequence", "clipId", "mediaId", "name", "status",
                                                      "error", "updatedAt"}));
  EXPECT_EQ(record.at("status"), "succeeded");

  // The same operation id for the same request is that task; for another clip it is refused.
  EXPECT_EQ(h.removeBackground("photo", "asset-3", "photo.final.jpg", "b1"), task);
  EXPECT_EQ(failureOf([&] { (void)h.removeBackground("speech", "asset-3", "photo.final.jpg", "b1"); }),
            "operationIdConflict: Task ID belongs to a different request");
}

TEST(BackgroundRemovalTasks, TheResultIsNamedAfterTheMediaWithoutItsLastExtension) {
  struct Case {
    const char* name;
    bool still;
    const char* expected;
  };
  // The text from the last dot on is cut off only if something follows that dot: "take." keeps its
  // dot, while ".hidden" is all extension and leaves an empty stem. A still gets .png, a video
  // .mov.
  for (const Case c :
       {Case{"photo.final.jpg", true, "photo.final-foreground.png"}, Case{"clip", false, "clip-foreground.mov"},
        Case{"take.", false, "take.-foreground.mov"}, Case{".hidden", true, "-foreground.png"}}) {
    EXPECT_EQ(foregroundName(c.name, c.still), c.expected) << c.name;
  }
  MediaTaskHarness h;
  // The operation type follows the kind of media: this video clip gets its own operation, where
  // the photo above used the one for stills.
  auto video = h.removeBackground("mute", "asset-4", "clip");
  h.until([&] { return video->terminal(); });
  EXPECT_EQ(video->status, BackgroundRemovalStatus::succeeded) << video->error.value_or("");
  EXPECT_EQ(h.worker->executed.front().at("type"), "removeVideoBackground");
  EXPECT_EQ(h.media.calls.back(), "importGenerated clip-foreground.mov");
}

TEST(BackgroundRemovalTasks, OneRunsAtATimeUntilItsReplacementIsDone) {
  MediaTaskHarness h;
  // Tries a different clip each time, so the refusal comes from the running task and not from a
  // repeated request.
  const auto busy = [&] { return failureOf([&] { (void)h.removeBackground("mute", "asset-4", "clip"); }); };
  // Three gates hold the task in turn: media preparation keeps it queued, the worker keeps it
  // running, the import keeps it applying. The busy rule is tried in each state.
  h.media.gate.emplace();
  auto task = h.removeBackground("photo", "asset-3", "photo.jpg");
  EXPECT_EQ(task->status, BackgroundRemovalStatus::queued);
  EXPECT_EQ(busy(), "busy: A background removal task is already running");
  // The next gate is set before the current one opens; otherwise the task could run through the
  // following stage before the test looks at it.
  h.worker->gate.emplace();
  h.media.gate->complete();
  h.until([&] { return h.worker->starts == 1; });
  EXPECT_EQ(task->status, BackgroundRemovalStatus::running);
  ASSERT_TRUE(task->progress);
  EXPECT_EQ(task->toJson().at("progress").at("stage"), "matte");
  EXPECT_EQ(busy(), "busy: A background removal task is already running");
  EXPECT_EQ(h.removals().runningCount(), 1);
  // An edit that leaves the clip's media alone while the worker runs does not matter.
  h.fx.f.setOpacity("photo", 0.5);
  h.media.importGate.emplace();
  h.worker->gate->complete();
  h.until([&] { return h.media.generatedImports == 1; });
  EXPECT_EQ(task->status, BackgroundRemovalStatus::applying);
  EXPECT_EQ(busy(), "busy: A background removal task is already running");
  h.media.importGate->complete();
  h.until([&] { return task->terminal(); });
  EXPECT_EQ(task->status, BackgroundRemovalStatus::succeeded);
  // The opacity set while the worker ran is still there, so the replacement was built on the
  // current timeline and not on the one the task started from.
  EXPECT_DOUBLE_EQ(h.fx.f.opacity("photo"), 0.5);
}

TEST(BackgroundRemovalTasks, ChangesOfTheTimelineUnderTheTaskFailIt) {
  // whileWorking runs while the worker is held, duringImport runs inside the import; a case sets
  // one of them and leaves the other null.
  struct Case {
    const char* name;
    std::function<void(MediaTaskHarness&)> whileWorking;
    std::function<void(MediaTaskHarness&)> duringImport;
    const char* error;
  };
  const Case cases[] = {
      {"clip deleted",
       [](MediaTaskHarness& h) {
         // The clip is addressed by its position in the primary storyline, so this case depends on
         // the order of the harness's clips.
         edit(h, [](timeline::TimelineTransaction& t, const timeline::TimelineVersionRef& v) {
           t.erase(4, v->roots().primaryStoryline);
         });
       },
       nullptr, "sourceMismatch"},
      {"other media",
       [](MediaTaskHarness& h) {
         // The clip stays but now points at another payload. The task reports this just as it
         // reports a deleted clip, because its source media is no longer what the clip shows.
         edit(h, [](timeline::TimelineTransaction& t, const timeline::TimelineVersionRef& v) {
           t.setPayloadRef(handleOf(v, "photo"), timeline::PayloadRef("p-mute"));
         });
       },
       nullptr, "sourceMismatch"},
      {"edit during the import", nullptr, [](MediaTaskHarness& h) { h.fx.f.setOpacity("speech", 0.5); },
       "staleVersion"},
  };
  for (const Case& c : cases) {
    // A fresh harness for each case, since the edits and the failed task would otherwise carry
    // over.
    MediaTaskHarness h;
    h.worker->gate.emplace();
    auto task = h.removeBackground("photo", "asset-3", "photo.jpg");
    h.until([&] { return h.worker->starts == 1; });
    if (c.whileWorking) c.whileWorking(h);
    // The edit changes "speech" and not the task's clip, and still fails the task: during the
    // import any new timeline version counts, while an unrelated edit during the worker's run is
    // accepted.
    if (c.duringImport) h.media.duringImport = [&] { c.duringImport(h); };
    h.worker->gate->complete();
    h.until([&] { return task->terminal(); });
    EXPECT_EQ(task->status, BackgroundRemovalStatus::failed) << c.name;
    EXPECT_EQ(task->error, c.error) << c.name;
  }
  // An audio clip is turned down before any operation reaches the worker, which is why the start
  // count stays at 0.
  MediaTaskHarness h;
  auto audio = h.removeBackground("music", "asset-2", "music.wav");
  h.until([&] { return audio->terminal(); });
  EXPECT_EQ(audio->error, "invalidMedia");
  EXPECT_EQ(h.worker->starts, 0);
}

TEST(BackgroundRemovalTasks, CloseInterruptsAndARestartListsTheTasksAgain) {
  MediaTaskHarness h;
  // One task runs at a time, so each must reach a final status before the next can be started.
  auto failed = h.removeBackground("music", "asset-2", "music.wav", "failed");
  h.until([&] { return failed->terminal(); });
  // This gate is never opened. It holds the photo task until it is cancelled and then the mute
  // task until the restart interrupts it.
  h.worker->gate.emplace();
  auto cancelled = h.removeBackground("photo", "asset-3", "photo.jpg", "cancelled");
  h.until([&] { return h.worker->starts == 1; });
  h.run(h.removals().cancel("cancelled"));
  h.until([&] { return cancelled->terminal(); });
  EXPECT_EQ(cancelled->status, BackgroundRemovalStatus::cancelled);
  auto running = h.removeBackground("mute", "asset-4", "clip", "running");
  h.until([&] { return h.worker->starts == 2; });
  // Written straight to storage to stand for a process that ended while applying a result. Its
  // error is null, which shows below that restoring changes the status to interrupted but leaves
  // the error alone.
  h.fx.f.run(h.fx.f.saveSession->writeProcessingTask("applying", Json{{"kind", "backgroundRemoval"},
                                                                      {"id", "applying"},
                                                                      {"sequence", "sequence-1"},
                                                                      {"clipId", "speech"},
                                                                      {"mediaId", "asset-1"},
                                                                      {"name", "a"},
                                                                      {"status", "applying"},
                                                                      {"error", nullptr}}));
  // The sequence id begins with a space, which makes this record unusable. It must be left out of
  // the restored list without keeping the other records from loading.
  h.fx.f.run(h.fx.f.saveSession->writeProcessingTask("broken", Json{{"kind", "backgroundRemoval"},
                                                                    {"id", "broken"},
                                                                    {"sequence", " bad"},
                                                                    {"clipId", "speech"},
                                                                    {"mediaId", "asset-1"},
                                                                    {"name", "a"},
                                                                    {"status", "failed"},
                                                                    {"error", nullptr}}));
  h.restart();
  EXPECT_EQ(running->status, BackgroundRemovalStatus::interrupted);
  EXPECT_EQ(running->error, "interrupted");

  // Collected by task id, so the order in which the service lists restored tasks is left open.
  std::map<std::string, std::pair<std::string, Json>> restored;
  for (const auto& task : h.removals().tasks()) {
    const Json form = task->toJson();
    restored[task->taskId] = {form.at("status").get<std::string>(), form.at("error")};
  }
  // The two interrupted tasks differ in their error: the one stopped by the close was given
  // "interrupted", the one found as applying keeps its null. "broken" is missing altogether.
  const std::map<std::string, std::pair<std::string, Json>> expected{{"failed", {"failed", "invalidMedia"}},
                                                                     {"cancelled", {"cancelled", "cancelled"}},
                                                                     {"running", {"interrupted", "interrupted"}},
                                                                     {"applying", {"interrupted", nullptr}}};
  EXPECT_EQ(restored, expected);
  // An id the service does not hold is a missing task, for the query and for cancel alike.
  EXPECT_EQ(failureOf([&] { (void)h.removals().task("broken"); }),
            "missingTask: Background removal task does not exist");
  EXPECT_EQ(failureOf([&] { h.run(h.removals().cancel("broken")); }),
            "missingTask: Background removal task does not exist");
}

TEST(GeneratedMediaReplacement, TheClipKeepsItsTimingAndShowsTheGeneratedMedia) {
  struct Case {
    const char* clip;
    const char* source;
    const char* file;
    bool audio;
    const char* type;
    Json data;
  };
  // The generated file decides the payload: a video without sound has a video track index alone,
  // one with sound gains an audio track index, and a still has no track data at all.
  const Case cases[] = {
      {"speech", "asset-1", "cut.mov", false, "video", Json{{"videoTrackIndex", 0}}},
      {"speech", "asset-1", "cut.mov", true, "video", Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}}},
      {"photo", "asset-3", "cut.png", false, "image", Json::object()},
  };
  for (const Case& c : cases) {
    MediaTaskHarness h;
    h.media.generatedAudio = c.audio;
    const std::filesystem::path file = h.fx.f.folder / c.file;
    testing::writeFile(file, "generated");
    // Taken before the replacement, to compare the source range, duration and name afterwards.
    const timeline::ElementDto before = h.clip(c.clip);
    const PreparedEditorMedia media = h.run(EditorGeneratedMediaReplacement::replaceClipWithGeneratedMedia(
        h.session(), kSequence, c.clip, c.source, file.string(), c.file, {}));
    const timeline::ElementDto after = h.clip(c.clip);
    const auto payload = h.session().payloadFor(after.payloadRef()->value());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->type(), c.type) << c.file;
    EXPECT_EQ(payload->data().value(), c.data) << c.file;
    EXPECT_EQ(payload->assetIds(), std::vector<std::string>{media.asset.mediaId});
    // The id comes from the file's absolute path with a prefix, so the same path gives the same
    // asset id again.
    EXPECT_EQ(media.asset.mediaId, project::sha256Hex("generated:" + std::filesystem::absolute(file).string()));
    EXPECT_EQ(after.sourceRange(), before.sourceRange());
    EXPECT_EQ(after.duration(), before.duration());
    EXPECT_EQ(after.name(), before.name());

    // One undo brings the old media back, so the whole replacement is a single step; redo returns
    // to the same generated asset without another import.
    h.session().undo(kSequence);
    EXPECT_EQ(shownMedia(h, c.clip), c.source);
    h.session().redo(kSequence);
    EXPECT_EQ(shownMedia(h, c.clip), media.asset.mediaId);
  }
}

TEST(GeneratedMediaReplacement, TheClipIsCheckedBeforeAndAfterTheImport) {
  MediaTaskHarness h;
  const std::filesystem::path file = h.fx.f.folder / "cut.mov";
  testing::writeFile(file, "generated");
  const auto replace = [&](const char* clip, const char* source) {
    return failureOf([&] {
      (void)h.run(EditorGeneratedMediaReplacement::replaceClipWithGeneratedMedia(h.session(), kSequence, clip, source,
                                                                                 file.string(), "cut.mov", {}));
    });
  };
  // All three refusals come before the import, as the count of 0 below confirms. A clip that does
  // not exist gives the same failure as one showing other media.
  EXPECT_EQ(replace("music", "asset-2"), "invalidClip: Target clip is not visual");
  EXPECT_EQ(replace("speech", "asset-3"), "sourceMismatch: Target clip no longer references the processed media");
  EXPECT_EQ(replace("nothing", "asset-1"), "sourceMismatch: Target clip no longer references the processed media");
  EXPECT_EQ(h.media.generatedImports, 0);

  // A move while the file is imported: the clip keeps its media, the asset stays.
  h.media.duringImport = [&] {
    edit(h, [](timeline::TimelineTransaction& t, const timeline::TimelineVersionRef& v) {
      t.setDuration(handleOf(v, "speech"), timeline::RationalTime(3, 1));
    });
  };
  EXPECT_EQ(replace("speech", "asset-1"), "staleVersion: Timeline changed while importing generated media");
  EXPECT_EQ(shownMedia(h, "speech"), "asset-1");
  const auto assets = h.fx.f.run(h.fx.f.project->listAssets());
  // The import is not taken back when the replacement is refused: the project still lists the
  // asset although no clip was switched to it.
  EXPECT_TRUE(std::ranges::any_of(assets, [](const auto& a) { return a.name() == "cut.mov"; }));
}

}  // namespace
}  // namespace velmor::editor::background_removal_test
