// Subtitle jobs over a real project folder: a transcription through the session's commands, the
// decision on the translation step, cancel, retry, the running count, and jobs after a restart.
#include <gtest/gtest.h>

#include "support/transcription_fixture.hpp"
#include <velmor_editor/session/editor_session.hpp>

namespace velmor::editor::subtitle_workflows_test {
namespace {

using testing::failureOf;
using testing::TranscriptionHarness;
using timeline::SequenceId;

const SequenceId kSequence("sequence-1");

// Adds the start of a subtitle job on "asset-1" to the transcription harness, and the wait for the
// end of that job.
struct WorkflowHarness : TranscriptionHarness {
  using TranscriptionHarness::TranscriptionHarness;

  EditorSubtitleWorkflows& workflows() { return session().subtitleWorkflows(); }
  // Runs only the start of the job and hands back its task, whose steps may still be open. Call
  // finish() before reading results, or hold a gate to look at the job midway.
  std::shared_ptr<SubtitleBackgroundTask> job(const std::string& language, const std::string& target,
                                              std::int64_t threads = 6) {
    return fx.f.run(
        workflows().start(std::make_shared<StartTranscription>(
                              "asset-1", StartTranscriptionOptions{.language = language, .threads = threads}),
                          "Speech", kSequence, target));
  }
  void finish(const std::shared_ptr<SubtitleBackgroundTask>& job) {
    // Waits for the whole job, the translation step included, not just for its recognition.
    until([&] { return job->terminal(); });
  }
};

TEST(SubtitleWorkflows, TheTranslationStepFollowsTheSpokenLanguage) {
  WorkflowHarness h;
  // An empty `from` means that no translation may be started. An `error` can be expected on top of
  // that, so the two tell "not needed" from "not possible".
  struct Case {
    const char* name;
    const char* language;
    std::vector<std::string> detected;
    const char* target;
    std::optional<std::string> from;
    std::optional<std::string> error;
  };
  // With "auto" the detected languages are tried in order: {"yue", "zh"} passes over "yue" and
  // translates from "zh", while {"yue"} alone leaves no source and gives the error.
  const Case cases[] = {
      {"no translation wanted", "en", {"en"}, "none", std::nullopt, std::nullopt},
      {"already the target", "en", {"en"}, "en", std::nullopt, std::nullopt},
      {"first detected language in the table", "auto", {"yue", "zh"}, "en", "zh", std::nullopt},
      {"nothing in the table", "auto", {"yue"}, "en", std::nullopt, "sourceLanguageUnknown"},
  };
  // Counts up from 1, so no two of the four transcriptions are asked for with equal options.
  std::int64_t threads = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the job starts, since its recognition reports these languages.
    h.recognition->detected = c.detected;
    auto job = h.job(c.language, c.target, threads++);
    h.finish(job);
    EXPECT_EQ(job->recognition->taskId, job->id + ":recognition");
    EXPECT_EQ(job->error, c.error);
    EXPECT_FALSE(job->followingUp);
    // Without an expected source there is no translation task to look into, so the case ends
    // before the checks that dereference it.
    if (!c.from) {
      EXPECT_EQ(job->translation, nullptr);
      continue;
    }
    ASSERT_NE(job->translation, nullptr);
    EXPECT_EQ(job->translation->taskId, job->id + ":translation");
    EXPECT_EQ(job->translation->command->sourceLanguage(), *c.from);
    // This case recognised with 3 threads, so the 6 here is not taken over from the job's options.
    EXPECT_EQ(job->translation->command->threads(), 6);
    EXPECT_EQ(job->translation->command->destination(), std::nullopt);
    EXPECT_EQ(job->translation->status, TranscriptionStatus::succeeded);
  }
}

// The recognition still ends as succeeded. The error on the job belongs to the step after it, and
// a finished transcript is not turned into a failure.
TEST(SubtitleWorkflows, WithoutTranslationTheFollowUpKeepsTheRefusal) {
  WorkflowHarness h(false);
  auto job = h.job("en", "es");
  h.finish(job);
  EXPECT_EQ(job->recognition->status, TranscriptionStatus::succeeded);
  EXPECT_EQ(job->error, "unsupported");
}

TEST(SubtitleWorkflows, CancelStopsTheRunningTranslationAndRetryReusesTheRecognition) {
  WorkflowHarness h;
  // Holds the translation open, so that the cancel below meets it while it runs.
  h.translator->gate.emplace();
  auto job = h.job("en", "es");
  // The pointer alone would not do: the translator must have started too, or the cancel could come
  // before there is any work to stop.
  h.until([&] { return job->translation != nullptr && h.translator->starts == 1; });
  EXPECT_EQ(h.workflows().runningCount(), 1);
  h.fx.f.run(h.workflows().cancel(job));
  h.finish(job);
  EXPECT_TRUE(job->cancelled);
  EXPECT_EQ(job->translation->status, TranscriptionStatus::cancelled);
  EXPECT_EQ(h.workflows().runningCount(), 0);

  // Taken away before the retry, so that the second translation is not held like the first.
  h.translator->gate.reset();
  h.fx.f.run(h.workflows().retry(job));
  ASSERT_EQ(h.workflows().tasks().size(), 2U);
  // A retry adds a new task at the back and leaves the cancelled one in the list.
  const auto again = h.workflows().tasks().back();
  h.finish(again);
  // Compares pointers: both jobs share one recognition task, which is why the recogniser's start
  // count stays at 1.
  EXPECT_EQ(again->recognition, job->recognition);
  EXPECT_EQ(h.recognition->starts, 1);
  ASSERT_NE(again->translation, nullptr);
  EXPECT_EQ(again->translation->status, TranscriptionStatus::succeeded);
}

TEST(SubtitleWorkflows, TheRunningCountCountsEachTranscriptionOnce) {
  WorkflowHarness h;
  h.recognition->gate.emplace();
  // Started outside the subtitle workflows, yet their count includes it.
  auto standalone = h.start({.language = "en", .threads = 2});
  EXPECT_EQ(h.workflows().runningCount(), 1);
  h.recognition->gate->complete();
  h.until([&] { return standalone->done.fired(); });
  EXPECT_EQ(h.workflows().runningCount(), 0);

  // The first gate is already complete, so a fresh one is needed to hold the second recognition.
  h.recognition->gate.emplace();
  auto job = h.job("en", "none");
  // The job and the transcription inside it are one piece of work: the count is 1, not 2.
  EXPECT_EQ(h.workflows().runningCount(), 1);
  h.recognition->gate->complete();
  h.finish(job);
  EXPECT_EQ(h.workflows().runningCount(), 0);
}

TEST(SubtitleWorkflows, JobsComeBackAfterARestart) {
  WorkflowHarness h;
  // One job waits for its recognition when the session closes; another is refused "busy".
  h.recognition->gate.emplace();
  auto waiting = h.job("en", "es");
  // The held recognition makes this second start fail, but its job is still kept, as the restart
  // shows.
  EXPECT_EQ(failureOf([&] { (void)h.job("en", "de", 3); }), "busy: A transcription is already running");
  h.restart();
  ASSERT_EQ(h.workflows().tasks().size(), 2U);
  // The order of the restored jobs is left open, so they are told apart by id. If the waiting job
  // is at index 0 the refused one is at 1, and the other way round.
  const bool waitingFirst = h.workflows().tasks()[0]->id == waiting->id;
  const auto restored = h.workflows().tasks()[waitingFirst ? 0 : 1];
  EXPECT_EQ(restored->id, waiting->id);
  EXPECT_EQ(restored->recognition->status, TranscriptionStatus::interrupted);
  EXPECT_EQ(restored->error, "interrupted");
  EXPECT_TRUE(restored->terminal());
  const auto refused = h.workflows().tasks()[waitingFirst ? 1 : 0];
  EXPECT_EQ(refused->recognition->status, TranscriptionStatus::interrupted);
  EXPECT_EQ(refused->targetLanguage, "de");
  // The refused job comes back as "interrupted" as well, not with the "busy" its start threw.
  EXPECT_EQ(refused->error, "interrupted");
}

}  // namespace
}  // namespace velmor::editor::subtitle_workflows_test
