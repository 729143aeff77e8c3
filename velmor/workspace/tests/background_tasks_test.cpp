// Background task snapshots from the task services' own records (stand-alone transcriptions first
// with the last matching translation, removals newest first, a job's own error failing it, at
// most three recent cues), and the registry's bookkeeping over real sessions.
#include <velmor/workspace/background_tasks.hpp>

#include "workspace_test_support.hpp"
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using editor::BackgroundRemovalTask;
using editor::EditorSubtitleTranslationTask;
using editor::EditorTranscriptionTask;
using editor::SubtitleBackgroundTask;

// Cue i runs from i * 1000 to i * 1000 + 900. The result is set only when a folder is given,
// whatever the status.
std::shared_ptr<EditorTranscriptionTask> recognitionTask(const std::string& id, TranscriptionStatus status,
                                                         std::vector<std::string> cues = {},
                                                         const std::string& resultFolder = "") {
  auto task = std::make_shared<EditorTranscriptionTask>();
  task->taskId = id;
  task->command = std::make_shared<const editor::StartTranscription>(
      "media-" + id, editor::StartTranscriptionOptions{.language = "en"});
  task->status = status;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    task->cues.push_back({static_cast<std::int64_t>(i) * 1000, static_cast<std::int64_t>(i) * 1000 + 900, cues[i]});
  }
  if (!resultFolder.empty()) {
    task->result =
        native_bridge::AudioTranscriptionResult{.directory = resultFolder, .cues = task->cues, .detectedLanguages = {}};
  }
  return task;
}

std::shared_ptr<EditorSubtitleTranslationTask> translationTask(const std::string& source, const std::string& target,
                                                               TranscriptionStatus status) {
  // The progress is 2 of 5 whatever the status, so a test can tell that an entry's `completed`
  // came from the translation.
  auto task = std::make_shared<EditorSubtitleTranslationTask>();
  task->taskId = "translate-" + target;
  task->command = std::make_shared<const editor::StartSubtitleTranslation>(source, "en", target);
  task->status = status;
  task->progress = native_bridge::ProcessingProgress{.stage = "translating", .completed = 2, .total = 5};
  return task;
}

std::shared_ptr<BackgroundRemovalTask> removalTask(const std::string& id, BackgroundRemovalStatus status) {
  return std::make_shared<BackgroundRemovalTask>(BackgroundRemovalTask{.taskId = id,
                                                                       .sequence = kMainSequence,
                                                                       .clipId = "video",
                                                                       .mediaId = "clip",
                                                                       .name = id + ".png",
                                                                       .status = status});
}

TEST(BackgroundTasksSnapshotTest, ListsStandaloneTranscriptionsFirstAndRemovalsNewestFirst) {
  const std::string folder = "file:///tmp/out/";
  // A translation names its source as a file path, while a transcription's result holds a folder
  // URI. The snapshot has to match `subtitles.json` in that folder with this path to pair them.
  const std::string document = native_bridge::processingPathOf(folder + "subtitles.json");
  const auto standalone = recognitionTask("alone", TranscriptionStatus::succeeded, {"a", "b", "c", "d", "e"}, folder);
  // Goes into the transcriptions below as well as into the job, so the snapshot must leave it out
  // as a stand-alone entry or it would appear twice.
  const auto wrapped = recognitionTask("wrapped", TranscriptionStatus::succeeded, {"x"}, "file:///tmp/other/");
  auto job = std::make_shared<SubtitleBackgroundTask>(SubtitleBackgroundTask{
      .id = "job", .sequence = kMainSequence, .name = "Job", .recognition = wrapped, .targetLanguage = "fr"});
  job->translation = translationTask("/tmp/other/subtitles.json", "fr", TranscriptionStatus::succeeded);
  // Recognition and translation both succeeded, so only this error can make the job's entry fail.
  job->error = "sourceLanguageUnknown";

  SessionTaskLists first;
  first.owner.projectId = "p";
  first.activeSequence = kMainSequence;
  first.jobs = {job};
  first.transcriptions = {standalone, wrapped};
  // The first two translate the document of `alone`: the failed `de` comes first, the running `ja`
  // later, and the later one decides the entry's language, status and progress. The third belongs
  // to the job.
  first.translations = {translationTask(document, "de", TranscriptionStatus::failed),
                        translationTask(document, "ja", TranscriptionStatus::running), job->translation};
  first.removals = {removalTask("older", BackgroundRemovalStatus::running),
                    removalTask("newer", BackgroundRemovalStatus::succeeded)};
  first.subtitleRunningCount = 1;
  SessionTaskLists second;
  second.owner.projectId = "q";
  second.transcriptions = {recognitionTask("hidden", TranscriptionStatus::running)};
  second.removals = {removalTask("third", BackgroundRemovalStatus::queued)};

  StandaloneSubtitleJobs jobs;
  const BackgroundTasksSnapshot snapshot = backgroundTasksSnapshot({first, second}, jobs);
  ASSERT_EQ(snapshot.subtitles.size(), 2U) << "without an active sequence a transcription is not listed alone";
  const SubtitleTaskEntry& alone = snapshot.subtitles[0];
  EXPECT_EQ(alone.job->id, "alone");
  EXPECT_EQ(alone.name, "media-alone");
  EXPECT_EQ(alone.targetLanguage, "ja") << "the last translation of its document";
  EXPECT_EQ(alone.status, TranscriptionStatus::running);
  EXPECT_EQ(alone.completed, 2);
  // The last three of the five cues, in their own order; `resultCues` keeps all five.
  EXPECT_EQ(alone.recentCues, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(alone.resultCues, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(alone.recognizedCues, 5);
  const SubtitleTaskEntry& failed = snapshot.subtitles[1];
  EXPECT_EQ(failed.job->id, "job");
  EXPECT_EQ(failed.status, TranscriptionStatus::failed) << "its own error, although the translation succeeded";
  EXPECT_EQ(failed.error, "sourceLanguageUnknown");
  EXPECT_TRUE(failed.hasTranslation);

  std::vector<std::string> removals;
  for (const RemovalTaskEntry& entry : snapshot.removals) removals.push_back(entry.task->taskId);
  // The reversal is per session, and the sessions keep the order they were passed in: `newer` and
  // `older` from the first, then `third` from the second. Reversing the joined list would put
  // `third` first.
  EXPECT_EQ(removals, (std::vector<std::string>{"newer", "older", "third"}));
  // The first session's own `subtitleRunningCount`, then the running `older`, then the queued
  // `third`. The finished `newer` adds nothing, and neither does `hidden`.
  EXPECT_EQ(snapshot.runningCount, 1 + 1 + 1);

  // No list held a job for `alone`, so the job in its entry was made for the snapshot. The same
  // `jobs` goes into both calls.
  EXPECT_EQ(backgroundTasksSnapshot({first, second}, jobs), snapshot)
      << "an unchanged state gives an equal snapshot, stand-alone jobs included";
  // Takes off the job's `fr` and then `ja`, which leaves the failed `de` as the only translation
  // of the document.
  first.translations.pop_back();
  first.translations.pop_back();
  EXPECT_EQ(backgroundTasksSnapshot({first}, jobs).subtitles[0].targetLanguage, "de");
  EXPECT_EQ(backgroundTasksSnapshot({}, jobs), BackgroundTasksSnapshot{});
}

TEST(BackgroundTaskRegistryTest, KeepsEachSessionOnceAndPassesItsChangesOn) {
  WorkspaceFixture f;
  const auto session = f.openSession(f.makeProject("Tasks"));
  BackgroundTaskRegistry registry;
  int notified = 0;
  registry.addListener([&] { ++notified; });
  registry.registerSession("p", "Project", session);
  // Registering the same session again adds no entry and tells no listener: the count stays at 1.
  registry.registerSession("p", "Project", session);
  ASSERT_EQ(registry.entries().size(), 1U);
  EXPECT_EQ(registry.entries()[0].timelineId, "timeline-1");
  EXPECT_EQ(registry.entries()[0].timelineName, "Clips");
  EXPECT_EQ(notified, 1);
  session->notifyListeners();
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(registry.runningCount(), 0);

  // Opening the timeline again gives the session that is already open, not a second one.
  const auto other = f.run(f.workspace->openTimelineSession(
      f.workspace->activeProject()->id,
      *f.workspace->cachedTimelineDocument(f.workspace->activeProject()->id, "timeline-1")));
  EXPECT_EQ(other, session) << "the workspace's own registry holds it; this one is separate";
  BackgroundTaskRegistry unrelated;
  // This registry never held the session, so the call must leave `registry` and its listener
  // alone; the third notice comes from the next line.
  unrelated.unregisterSession(*session);
  registry.unregisterSession(*session);
  EXPECT_EQ(notified, 3);
  session->notifyListeners();
  EXPECT_EQ(notified, 3) << "no longer listened to";
  // This registration gives the fourth and last notice. After `dispose` neither a session change
  // nor another registration reaches the listener, and the entries are empty.
  registry.registerSession("p", "Project", session);
  registry.dispose();
  session->notifyListeners();
  registry.registerSession("p", "Project", session);
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_EQ(notified, 4);
}

TEST(BackgroundTaskRegistryTest, TheWorkspaceRegistersTheSessionsItOpensAndUnregistersThoseItCloses) {
  WorkspaceFixture f;
  const auto session = f.openSession(f.makeProject("Registered"));
  const std::shared_ptr<BackgroundTaskRegistry> registry = f.workspace->registry();
  ASSERT_EQ(registry->entries().size(), 1U);
  EXPECT_EQ(registry->entries()[0].projectName, "Registered");
  EXPECT_EQ(registry->entries()[0].session, session);

  providers::ProviderContainer container(f.executor);
  const auto& single = backgroundTasksProvider(BackgroundTasksKey{nullptr, session.get(), session});
  int changes = 0;
  auto subscription =
      container.listen(single, [&](const BackgroundTasksSnapshot*, const BackgroundTasksSnapshot&) { ++changes; });
  EXPECT_TRUE(container.read(single).subtitles.empty());
  // With no tasks, the snapshot after this notice equals the one before it.
  session->notifyListeners();
  EXPECT_EQ(changes, 0) << "an unchanged snapshot tells nobody";

  // Closing the workspace disposes its sessions and its own registry; the test holds shared
  // pointers to both, so they can still be asked afterwards.
  f.await(f.workspace->close());
  EXPECT_TRUE(registry->disposed()) << "the registry the workspace made for itself";
  EXPECT_TRUE(session->disposed());
}

}  // namespace
}  // namespace velmor::workspace
